#include "QtAudioInput.h"

#include <utility>

#include <QAudioSource>
#include <QMediaDevices>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

QAudioFormat recognizerFormat()
{
    QAudioFormat format;
    format.setSampleRate(AudioInput::sampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

bool usable(const QAudioFormat &format)
{
    return format.isValid() && format.sampleRate() > 0 && format.channelCount() > 0
           && format.sampleFormat() != QAudioFormat::Unknown;
}

// The recogniser's own format when the device takes it (the sound server converts then),
// else what the device records natively, which we convert ourselves.
QAudioFormat formatFor(const QAudioDevice &device)
{
    if (device.isNull())
        return {};
    const QAudioFormat wanted = recognizerFormat();
    return device.isFormatSupported(wanted) ? wanted : device.preferredFormat();
}

// Shown to the user after "语音识别中断：", so each is a finished sentence of its own.
QString describe(QAudio::Error error)
{
    switch (error) {
    case QAudio::OpenError:
        return QStringLiteral("无法打开音频设备。");
    case QAudio::IOError:
        return QStringLiteral("音频设备停止传送声音。");
    case QAudio::UnderrunError:
        return QStringLiteral("音频设备没有送来声音数据。");
    case QAudio::FatalError:
        return QStringLiteral("音频设备已不可用。");
    case QAudio::NoError:
        break;
    }
    return QStringLiteral("音频设备已停止。");
}

} // namespace

QtAudioInput::QtAudioInput(QObject *parent) : QtAudioInput(Timing{}, parent) {}

QtAudioInput::QtAudioInput(Timing timing, QObject *parent)
    : AudioInput(parent), device_(QMediaDevices::defaultAudioInput()), format_(formatFor(device_)), timing_(timing)
{
    watchdog_.setSingleShot(true);
    connect(&watchdog_, &QTimer::timeout, this, &QtAudioInput::stalled);
}

QtAudioInput::~QtAudioInput()
{
    stop();
}

bool QtAudioInput::deviceExists()
{
    return usable(formatFor(QMediaDevices::defaultAudioInput()));
}

bool QtAudioInput::available() const
{
    return !device_.isNull() && usable(format_);
}

bool QtAudioInput::start()
{
    stop();
    if (!available())
        return false;
    converter_.emplace(format_);
    pending_.clear();

    source_ = new QAudioSource(device_, format_, this);
    // Small reads keep the level meter and the partial results lively.
    source_->setBufferSize(format_.bytesForFrames(framesPerBuffer) * 2);
    io_ = source_->start();
    if (!io_ || source_->error() != QAudio::NoError) {
        stop();
        return false;
    }
    running_ = true;
    // Until the first buffer the device may still be waking up; the stall clock starts then.
    watchdog_.setInterval(timing_.firstBuffer);
    watchdog_.start();
    connect(io_, &QIODevice::readyRead, this, &QtAudioInput::readAvailable);
    connect(source_, &QAudioSource::stateChanged, this, &QtAudioInput::stateChanged);
    return true;
}

void QtAudioInput::stop()
{
    running_ = false;
    watchdog_.stop();
    if (source_) {
        // Possibly inside one of the source's own signals: silence it now, delete it later.
        source_->disconnect(this);
        if (io_)
            io_->disconnect(this);
        source_->stop();
        source_->deleteLater();
        source_ = nullptr;
    }
    io_.clear();
    pending_.clear();
}

PcmBuffer QtAudioInput::takeRecorded()
{
    if (!running_ || !io_)
        return {};
    // What the sound server has handed over but no readyRead has reported yet, and the
    // part buffer that was waiting to be filled.
    converter_->convert(io_->readAll(), pending_);
    return std::exchange(pending_, {});
}

void QtAudioInput::stateChanged()
{
    if (!running_ || !source_)
        return;
    const QAudio::Error error = source_->error();
    if (source_->state() != QAudio::StoppedState || error == QAudio::NoError)
        return;
    stop();
    if (const auto failed = onFailure)
        failed(describe(error));
}

void QtAudioInput::stalled()
{
    if (!running_ || !source_)
        return;
    // The sound server gave up on the stream (its device went away and nothing took its
    // place). Qt does not report that as an error, and stopping or deleting such a source
    // blocks for a minute and then crashes, so it is abandoned as it is: one small leak per
    // lost device instead of a frozen or crashed application.
    running_ = false;
    watchdog_.stop();
    source_->disconnect(this);
    if (io_)
        io_->disconnect(this);
    source_->setParent(nullptr);
    source_ = nullptr;
    io_.clear();
    pending_.clear();
    if (const auto failed = onFailure)
        failed(describe(QAudio::IOError));
}

void QtAudioInput::readAvailable()
{
    if (!running_ || !io_)
        return;
    const QByteArray bytes = io_->readAll();
    if (!bytes.isEmpty()) {
        watchdog_.setInterval(timing_.stall);
        watchdog_.start();
    }
    converter_->convert(bytes, pending_);
    const QPointer<QtAudioInput> alive(this);
    while (alive && running_ && pending_.size() >= framesPerBuffer) {
        const PcmBuffer buffer = pending_.first(framesPerBuffer);
        pending_.remove(0, framesPerBuffer);
        if (const auto deliver = onBuffer)
            deliver(buffer);
    }
}

float PcmConverter::firstChannel(const char *frame) const
{
    // Full scale is 2^(bits-1) for every integer format, so that 16-bit input comes out
    // exactly as it went in.
    switch (format_.sampleFormat()) {
    case QAudioFormat::UInt8:
        return (float(quint8(frame[0])) - 128.0f) / 128.0f;
    case QAudioFormat::Int16:
        return float(qFromUnaligned<qint16>(frame)) / 32768.0f;
    case QAudioFormat::Int32:
        return float(double(qFromUnaligned<qint32>(frame)) / 2147483648.0);
    case QAudioFormat::Float:
        return qFromUnaligned<float>(frame);
    default:
        return 0;
    }
}

PcmConverter::PcmConverter(const QAudioFormat &format)
    : format_(format), passThrough_(format == recognizerFormat())
{
}

void PcmConverter::convert(const QByteArray &bytes, PcmBuffer &out)
{
    const int frameBytes = format_.bytesPerFrame();
    if (frameBytes <= 0)
        return;
    const QByteArray input = partialFrame_ + bytes;
    const qsizetype frames = input.size() / frameBytes;
    partialFrame_ = input.mid(frames * frameBytes);

    const auto toPcm = [](float value) {
        return qint16(std::clamp(std::lround(double(value) * 32768.0), -32768L, 32767L));
    };

    if (passThrough_) {
        const qsizetype start = out.size();
        out.resize(start + frames);
        memcpy(out.data() + start, input.constData(), size_t(frames) * sizeof(qint16));
        return;
    }

    // Only the first channel is kept, as floats, then resampled by linear interpolation.
    // The position and the last sample carry over to the next read so the signal has no seam.
    QList<float> samples;
    samples.reserve(frames + 1);
    if (havePrevious_)
        samples.append(previous_);
    for (qsizetype i = 0; i < frames; ++i)
        samples.append(firstChannel(input.constData() + i * frameBytes));
    if (samples.size() < 2) {
        if (!samples.isEmpty()) {
            previous_ = samples.last();
            havePrevious_ = true;
        }
        return;
    }
    const double step = double(format_.sampleRate()) / double(AudioInput::sampleRate);
    const double last = double(samples.size() - 1);
    while (position_ <= last) {
        const qsizetype index = qsizetype(position_);
        const double fraction = position_ - double(index);
        const float next = index + 1 < samples.size() ? samples[index + 1] : samples[index];
        out.append(toPcm(float(samples[index] * (1.0 - fraction) + next * fraction)));
        position_ += step;
    }
    // The last sample becomes index 0 of the next read.
    position_ -= last;
    previous_ = samples.last();
    havePrevious_ = true;
}
