#pragma once

#include "platform/AudioInput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

class QAudioSource;
class QIODevice;

// Turns audio in any format Qt can describe into 16 kHz mono 16-bit: the first channel only,
// resampled by linear interpolation, clipped. Reads may split anywhere, even inside a frame:
// the position, the last sample and a partial frame carry over, so the output is the same as
// for one read of everything.
class PcmConverter final {
public:
    explicit PcmConverter(const QAudioFormat &format);
    // Appends what `bytes` completes to `out`.
    void convert(const QByteArray &bytes, PcmBuffer &out);

private:
    float firstChannel(const char *frame) const;

    QAudioFormat m_format;
    bool m_passThrough = false;
    double m_position = 0;
    float m_previous = 0;
    bool m_havePrevious = false;
    QByteArray m_partialFrame;
};

// The desktop's default microphone through Qt Multimedia (PulseAudio or PipeWire). Asks for
// 16 kHz mono 16-bit when the device takes it; otherwise records the device's own format
// and converts: first channel only, resampled, clipped to 16 bits. Reads on the main thread.
class QtAudioInput final : public AudioInput {
public:
    // How long the microphone may stay silent on the wire before it counts as stopped.
    struct Timing {
        // From opening to the first buffer: a Bluetooth headset switching to its microphone
        // profile can take several seconds to deliver anything.
        std::chrono::milliseconds firstBuffer{8000};
        // Between buffers once audio flows: a live device delivers every few tens of
        // milliseconds, silence included, so this long without a byte means the stream died.
        std::chrono::milliseconds stall{2000};
    };

    explicit QtAudioInput(QObject *parent = nullptr);
    explicit QtAudioInput(Timing timing, QObject *parent = nullptr);
    ~QtAudioInput() override;

    // Whether the desktop has a default audio input with a usable format.
    static bool deviceExists();

    bool available() const override;
    bool start() override;
    void stop() override;
    PcmBuffer takeRecorded() override;

private:
    void readAvailable();
    void stateChanged();
    void stalled();

    QAudioDevice m_device;
    QAudioFormat m_format;
    QAudioSource *m_source = nullptr;
    QPointer<QIODevice> m_io;
    bool m_running = false;
    Timing m_timing;
    QTimer m_watchdog;
    std::optional<PcmConverter> m_converter;
    PcmBuffer m_pending;
};
