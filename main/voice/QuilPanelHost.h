#pragma once

#include "voice/InputTarget.h"
#include "voice/QuilMode.h"

#include <QString>
#include <optional>

class LocalStore;

// What the input panel asks of the application controller.
class QuilPanelHost {
public:
    virtual ~QuilPanelHost() = default;
    virtual void cancelQuil() = 0;
    virtual void modeChanged() = 0;
    virtual void editorChanged() = 0;
    virtual void startSpeechFromPanel() = 0;
    virtual void finishSpeech() = 0;
    virtual bool speechRunning() const = 0;
    virtual void commit(const QString &text, QuilMode mode, const std::optional<InputTarget> &target,
                        const QString &context, const QString &sourceID, const QString &contextType,
                        const QString &sourceLabel, bool allowPublicResearch) = 0;
    virtual void openSubscription() = 0;
    virtual void refresh() = 0;
    virtual LocalStore &store() = 0;
};
