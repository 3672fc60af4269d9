#pragma once

#include "platform/AudioInput.h"

#include <QString>
#include <QTimer>
#include <functional>

// A microphone that plays a recording: a raw file of 16 kHz mono signed 16-bit little-endian
// samples, in buffers of 1024 frames, one per timer tick, then silence until it is stopped.
// An interval of 64 ms plays in real time; 0 plays as fast as the event loop turns.
class RawFileAudioInput final : public AudioInput {
public:
    explicit RawFileAudioInput(const QString &path, int intervalMilliseconds = 64, QObject *parent = nullptr);

    // The file could be read and holds at least one sample.
    bool available() const override;
    bool start() override;
    void stop() override;

    // Called once, right after the last buffer of the file went out.
    std::function<void()> onEnd;

    // Buffers delivered so far, silence included.
    int delivered() const { return delivered_; }

private:
    void tick();

    PcmBuffer samples_;
    qsizetype position_ = 0;
    int delivered_ = 0;
    bool ended_ = false;
    QTimer timer_;
};
