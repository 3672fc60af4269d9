#pragma once

#include "voice/InputTarget.h"
#include "voice/QuilMode.h"

#include <QString>
#include <optional>

class LocalStore;

// What the panel hands to its route when the user sends: the text, where it goes and what
// it carries along.
struct QuilSubmission {
    QString text;
    QuilMode mode = QuilMode::input;
    std::optional<InputTarget> target;
    QString context;
    QString sourceID;
    QString contextType;
    QString sourceLabel;
    bool allowPublicResearch = false;
};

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
    virtual void commit(const QuilSubmission &submission) = 0;
    virtual void openSubscription() = 0;
    virtual void refresh() = 0;
    virtual LocalStore &store() = 0;
};
