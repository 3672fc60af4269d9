#pragma once

#include "platform/AudioInput.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// What the recogniser has heard so far. A final result is the last one of a task.
struct SpeechResult {
    QString text;
    bool isFinal = false;
};

// A speech recogniser for one language, running one recognition task at a time over audio
// that is handed to it as it is recorded.
//
// Threading: every member is called on the main thread; the recogniser may decode on a
// thread of its own, but onResult is always delivered on the main thread, never from inside
// one of the calls below. A QObject so that its owner can release it with deleteLater()
// from inside onResult.
class SpeechRecognizer : public QObject {
public:
    ~SpeechRecognizer() override;

    // Whether a model for the language is installed and can be loaded.
    virtual bool available() const = 0;

    // Whether recognition runs on this computer without a network.
    virtual bool supportsOnDevice() const = 0;

    // Starts a task. With partial results on, onResult reports the text heard so far every
    // few hundred milliseconds while audio comes in.
    virtual void start(bool partialResults, bool requireOnDevice) = 0;

    // Feeds recorded audio to the running task.
    virtual void append(const PcmBuffer &buffer) = 0;

    // Marks the end of the audio: the task finishes decoding what it has and reports a final
    // result (or an error).
    virtual void endAudio() = 0;

    // Ends the task at once; nothing more is reported for it.
    virtual void cancel() = 0;

    // A result, an error description the user reads (a finished Chinese sentence), or
    // (rarely) both.
    std::function<void(const std::optional<SpeechResult> &result, const std::optional<QString> &error)> onResult;

protected:
    explicit SpeechRecognizer(QObject *parent = nullptr) : QObject(parent) {}
};
