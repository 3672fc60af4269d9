/*
 * Reads the whole recording into samples when constructed, then hands it out from a timer: start()
 * rewinds and starts ticking, each tick sends the next buffer through onBuffer, and the tick that
 * sends the last of the file also calls onEnd.
 */
#include "RawFileAudioInput.h"

#include <QFile>
#include <QtEndian>
#include <algorithm>

RawFileAudioInput::RawFileAudioInput(const QString &path, int intervalMilliseconds, QObject *parent)
    : AudioInput(parent)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        // A trailing odd byte is dropped: a 5-byte file gives 2 samples.
        samples_.resize(bytes.size() / 2);
        for (qsizetype i = 0; i < samples_.size(); ++i)
            samples_[i] = qFromLittleEndian<qint16>(bytes.constData() + 2 * i);
    }
    timer_.setInterval(intervalMilliseconds);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

bool RawFileAudioInput::available() const
{
    return !samples_.isEmpty();
}

bool RawFileAudioInput::start()
{
    if (samples_.isEmpty())
        return false;
    // Each start() replays the file from its first sample.
    position_ = 0;
    ended_ = false;
    timer_.start();
    return true;
}

void RawFileAudioInput::stop()
{
    timer_.stop();
}

void RawFileAudioInput::tick()
{
    PcmBuffer buffer;
    bool endsNow = false;
    if (position_ < samples_.size()) {
        // With 2500 samples and 1024 frames per buffer, ticks send 1024, 1024 and 452 samples, and
        // the third one ends the file.
        const qsizetype count = std::min<qsizetype>(framesPerBuffer, samples_.size() - position_);
        buffer = samples_.mid(position_, count);
        position_ += count;
        endsNow = position_ >= samples_.size();
    } else {
        // Once the file is spent, every tick sends a full buffer of zeros.
        buffer = PcmBuffer(framesPerBuffer, 0);
    }
    ++delivered_;
    if (endsNow)
        ended_ = true;
    // Either callback may stop or delete this input; nothing is touched after them.
    const auto buffered = onBuffer;
    // endsNow is true only on the tick that crosses the end, so onEnd fires once per start().
    const auto end = endsNow ? onEnd : std::function<void()>();
    if (buffered)
        buffered(buffer);
    if (end)
        end();
}
