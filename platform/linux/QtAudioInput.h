#pragma once

#include "platform/AudioInput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QPointer>
#include <memory>

class QAudioSource;
class QIODevice;

// The desktop's default microphone through Qt Multimedia (PulseAudio or PipeWire). Asks for
// 16 kHz mono 16-bit when the device takes it; otherwise records the device's own format
// and converts: first channel only, resampled, clipped to 16 bits. Reads on the main thread.
class QtAudioInput final : public AudioInput {
public:
    explicit QtAudioInput(QObject *parent = nullptr);
    ~QtAudioInput() override;

    // Whether the desktop has a default audio input with a usable format.
    static bool deviceExists();

    bool available() const override;
    bool start() override;
    void stop() override;

private:
    void readAvailable();
    void stateChanged();
    void convert(const char *data, qint64 bytes);
    void deliver(bool partial);

    QAudioDevice device_;
    QAudioFormat format_;
    QAudioSource *source_ = nullptr;
    QPointer<QIODevice> io_;
    bool running_ = false;
    // Resampling state, kept across reads so that no phase is lost between buffers.
    double position_ = 0;
    float previous_ = 0;
    bool havePrevious_ = false;
    QByteArray partialFrame_;
    PcmBuffer pending_;
};
