#pragma once

#include "platform/AudioClipWriter.h"
#include "platform/AudioInput.h"
#include "store/Timestamp.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

// Everything the recorder takes from the desktop, replaceable by tests.
struct RecorderPlatform {
    // Whether the program may record the microphone.
    std::function<bool()> microphoneAllowed;
    // A new, unopened microphone for one recording.
    std::function<std::unique_ptr<AudioInput>()> microphone;
    // A new writer for one clip.
    std::function<std::unique_ptr<AudioClipWriter>()> clipWriter;
    // Bytes free for the user on the volume of a folder; nothing when that cannot be told.
    std::function<std::optional<qint64>(const QString &folder)> availableBytes = &RecorderPlatform::volumeAvailableBytes;
    // The wall clock, for the moment each clip began.
    Clock clock = systemClock();
    // A monotonic clock in milliseconds, for the clips' lengths.
    std::function<qint64()> elapsedMilliseconds = &RecorderPlatform::monotonicMilliseconds;

    static std::optional<qint64> volumeAvailableBytes(const QString &folder);
    static qint64 monotonicMilliseconds();
};

// Records the microphone, on the user's request, into clips of about 60 seconds: AAC files
// named by a new upper-case UUID + ".m4a" in the folder it is given. The microphone stays
// open from one clip to the next, so that no sound falls between them; a pause really
// closes it, after taking what the device still holds into the clip, as a stop does. Every
// finished clip with sound goes to onSegment with the moment it began; a clip without any
// is removed.
//
// Every member is called on the main thread and every callback arrives there. A callback may
// stop the recorder (the owner does when a clip cannot be saved); the recorder checks its
// state again after each one. Callbacks must not throw: they run inside timer and
// microphone events.
class ClipRecorder final : public QObject {
public:
    static inline const QString idle = QStringLiteral("idle");
    static inline const QString recording = QStringLiteral("recording");
    static inline const QString paused = QStringLiteral("paused");

    static constexpr int tickMilliseconds = 120;
    static constexpr qint64 clipMilliseconds = 60 * 1000;
    static constexpr qint64 minimumFreeBytes = 64 * 1024 * 1024;

    explicit ClipRecorder(RecorderPlatform platform, QObject *parent = nullptr);
    // Closes an open clip so that its file stays playable, without reporting it.
    ~ClipRecorder() override;

    // A state name ("idle", "recording", "paused") with level 0 after each change, "recording"
    // with the input level (0 to 1) on every tick, or a sentence for the user with level 0
    // when recording ended by itself (after an "idle" report).
    std::function<void(const QString &stateOrSentence, double level)> onState;
    // A finished clip with content: its file and the moment it began.
    std::function<void(const QString &file, Timestamp began)> onSegment;

    const QString &state() const { return m_state; }
    // Whether the 0.12-second meter is scheduled.
    bool ticking() const { return m_timer.isActive(); }

    // Begins recording into `directory`. Throws QuilFailure; nothing changes then. Does
    // nothing unless the recorder is idle.
    void start(const QString &directory);
    // Ends recording from any state; the open clip is handed over.
    void stop();
    // From "recording" only: hands the open clip over and closes the microphone.
    void pause();
    // From "paused" only: opens the microphone and a new clip. Throws QuilFailure.
    void resume();

    // The meter: reports the level and starts the next clip once the open one is 60 seconds
    // long. Run by the timer; public for tests that move a fake clock.
    void meterTick();

    // The level shown for a mean power in decibels (0 dB full scale).
    static double levelFor(double decibels);

private:
    void segment();
    void finishSegment();
    void receive(const PcmBuffer &buffer);
    void drainMicrophone();
    void interrupted();
    void report(const QString &text, double level);
    void releaseMicrophone();

    RecorderPlatform m_platform;
    std::unique_ptr<AudioInput> m_microphone;
    bool m_listening = false;
    std::unique_ptr<AudioClipWriter> m_writer;
    QTimer m_timer;
    std::optional<QString> m_file;
    qsizetype m_samplesInClip = 0;
    Timestamp m_began;
    qint64 m_beganElapsed = 0;
    QString m_state = idle;
    std::optional<QString> m_directory;
    bool m_stopping = false;
    // Sound since the last tick, for the meter.
    double m_sumOfSquares = 0;
    qint64 m_samplesSinceTick = 0;
    double m_lastDecibels = -160;
};
