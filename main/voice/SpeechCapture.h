#pragma once

#include "platform/AudioInput.h"
#include "platform/Desktop.h"
#include "platform/SpeechRecognizer.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// A dictation run by the service rather than by the desktop's recogniser: the same four
// callbacks as SpeechCapture, delivered on the main thread. A QObject so that it can be
// released with deleteLater() from inside one of its own callbacks.
class DictationSession : public QObject {
public:
    ~DictationSession() override;

    // Connects and starts listening, or throws QuilFailure with the user sentence.
    virtual void start(const QString &language) = 0;
    // Ends the audio; the result arrives through onFinish.
    virtual void stop() = 0;
    // Ends at once, with no callback.
    virtual void cancel() = 0;
    // The service's id of the session once it finished with a complete result.
    virtual std::optional<QString> completedSessionID() const = 0;

    std::function<void(const QString &text)> onText;
    std::function<void(double level)> onLevel;
    std::function<void()> onReady;
    std::function<void(const QString &text, const std::optional<QString> &error)> onFinish;

protected:
    explicit DictationSession(QObject *parent = nullptr) : QObject(parent) {}
};

// Everything SpeechCapture takes from the desktop, replaceable by tests.
struct SpeechPlatform {
    // A new, unopened microphone for one session.
    std::function<std::unique_ptr<AudioInput>()> audioInput;
    // The recogniser for a language identifier such as "en-US"; null when there is none.
    std::function<std::unique_ptr<SpeechRecognizer>(const QString &language)> recognizer;
    // The two permission answers (see SpeechPermission).
    std::function<bool()> microphoneAllowed;
    std::function<bool()> recognitionAllowed;
    // Runs `task` on the main thread after `milliseconds`.
    std::function<void(int milliseconds, std::function<void()> task)> schedule;
    // The service's dictation; empty where this build has none.
    std::function<std::unique_ptr<DictationSession>()> cloudDictation;

    // The desktop's microphone, recogniser and their two answers, with a single-shot timer.
    static SpeechPlatform from(const Desktop &desktop);
};

// One dictation session at a time, on the desktop's recogniser over live microphone audio
// or handed to the service. Every member is called on the main thread and every callback
// arrives there. Each callback is run last, from a copy, so that it may delete this object.
class SpeechCapture final {
public:
    explicit SpeechCapture(SpeechPlatform platform);
    ~SpeechCapture();
    SpeechCapture(const SpeechCapture &) = delete;
    SpeechCapture &operator=(const SpeechCapture &) = delete;

    // The text recognised so far, each time it changes.
    std::function<void(const QString &text)> onText;
    // The microphone level, 0 to 1.
    std::function<void(double level)> onLevel;
    // The session has ended: the final or last known text, and an error sentence or none.
    std::function<void(const QString &text, const std::optional<QString> &error)> onFinish;
    // The microphone is open and listening has begun.
    std::function<void()> onReady;

    // Ends any running session silently, then starts a new one. Throws QuilFailure with the
    // user sentence; a start that throws reports nothing.
    void start(const QString &language, bool onDevice, bool useCloud);
    // Ends the audio of the running session, once; the result comes through onFinish.
    void stop();
    // Ends the session at once, with no callback.
    void cancel();

    bool running() const { return m_running; }
    std::optional<QString> completedSessionID() const { return m_completedSessionID; }

    // The level shown for one buffer: eight times its RMS (samples as -1…1), at most 1.
    static double level(const PcmBuffer &buffer);

private:
    using Weak = std::weak_ptr<SpeechCapture *>;
    // This capture if it still exists and `run` is still its current run, else null.
    static SpeechCapture *current(const Weak &weak, qint64 run);
    static void handleResult(const Weak &weak, qint64 run, const std::optional<SpeechResult> &result,
                             const std::optional<QString> &error);
    static void handleBuffer(const Weak &weak, qint64 run, const PcmBuffer &buffer);

    void startSystem(const QString &language, bool onDevice, qint64 run);
    void startCloud(const QString &language, qint64 run);
    void interrupt(const QString &description);
    void complete(const std::optional<QString> &error);
    void finish(const QString &text, const std::optional<QString> &error);

    SpeechPlatform m_platform;
    // Callbacks handed out hold a weak pointer to this and the run they belong to.
    std::shared_ptr<SpeechCapture *> m_self;
    std::unique_ptr<DictationSession> m_cloud;
    std::unique_ptr<AudioInput> m_engine;
    std::unique_ptr<SpeechRecognizer> m_task;
    qint64 m_generation = 0;
    bool m_stopping = false;
    QString m_transcript;
    bool m_running = false;
    std::optional<QString> m_completedSessionID;
};
