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
    : AudioInput(parent), m_device(QMediaDevices::defaultAudioInput()), m_format(formatFor(m_device)), m_timing(timing)
{
    m_watchdog.setSingleShot(true);
    connect(&m_watchdog, &QTimer::timeout, this, &QtAudioInput::stalled);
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
    return !m_device.isNull() && usable(m_format);
}

bool QtAudioInput::start()
{
    stop();
    if (!available())
        return false;
    m_converter.emplace(m_format);
    m_pending.clear();

    m_source = new QAudioSource(m_device, m_format, this);
    // Small reads keep the level meter and the partial results lively.
    m_source->setBufferSize(m_format.bytesForFrames(framesPerBuffer) * 2);
    m_io = m_source->start();
    if (!m_io || m_source->error() != QAudio::NoError) {
        stop();
        return false;
    }
    m_running = true;
    // Until the first buffer the device may still be waking up; the stall clock starts then.
    m_watchdog.setInterval(m_timing.firstBuffer);
    m_watchdog.start();
    connect(m_io, &QIODevice::readyRead, this, &QtAudioInput::readAvailable);
    connect(m_source, &QAudioSource::stateChanged, this, &QtAudioInput::stateChanged);
    return true;
}

void QtAudioInput::stop()
{
    m_running = false;
    m_watchdog.stop();
    if (m_source) {
        // Possibly inside one of the source's own signals: silence it now, delete it later.
        m_source->disconnect(this);
        if (m_io)
            m_io->disconnect(this);
        m_source->stop();
        m_source->deleteLater();
        m_source = nullptr;
    }
    m_io.clear();
    m_pending.clear();
}

PcmBuffer QtAudioInput::takeRecorded()
{
    if (!m_running || !m_io)
        return {};
    // What the sound server has handed over but no readyRead has reported yet, and the
    // part buffer that was waiting to be filled.
    m_converter->convert(m_io->readAll(), m_pending);
    return std::exchange(m_pending, {});
}

void QtAudioInput::stateChanged()
{
    if (!m_running || !m_source)
        return;
    const QAudio::Error error = m_source->error();
    if (m_source->state() != QAudio::StoppedState || error == QAudio::NoError)
        return;
    stop();
    if (const auto failed = onFailure)
        failed(describe(error));
}

void QtAudioInput::stalled()
{
    if (!m_running || !m_source)
        return;
    // The sound server gave up on the stream (its device went away and nothing took its
    // place). Qt does not report that as an error, and stopping or deleting such a source
    // blocks for a minute and then crashes, so it is abandoned as it is: one small leak per
    // lost device instead of a frozen or crashed application.
    m_running = false;
    m_watchdog.stop();
    m_source->disconnect(this);
    if (m_io)
        m_io->disconnect(this);
    m_source->setParent(nullptr);
    m_source = nullptr;
    m_io.clear();
    m_pending.clear();
    if (const auto failed = onFailure)
        failed(describe(QAudio::IOError));
}

void QtAudioInput::readAvailable()
{
    if (!m_running || !m_io)
        return;
    const QByteArray bytes = m_io->readAll();
    if (!bytes.isEmpty()) {
        m_watchdog.setInterval(m_timing.stall);
        m_watchdog.start();
    }
    m_converter->convert(bytes, m_pending);
    const QPointer<QtAudioInput> alive(this);
    while (alive && m_running && m_pending.size() >= framesPerBuffer) {
        const PcmBuffer buffer = m_pending.first(framesPerBuffer);
        m_pending.remove(0, framesPerBuffer);
        if (const auto deliver = onBuffer)
            deliver(buffer);
    }
}

float PcmConverter::firstChannel(const char *frame) const
{
    // Full scale is 2^(bits-1) for every integer format, so that 16-bit input comes out
    // exactly as it went in.
    switch (m_format.sampleFormat()) {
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
    : m_format(format), m_passThrough(format == recognizerFormat())
{
}

void PcmConverter::convert(const QByteArray &bytes, PcmBuffer &out)
{
    const int frameBytes = m_format.bytesPerFrame();
    if (frameBytes <= 0)
        return;
    const QByteArray input = m_partialFrame + bytes;
    const qsizetype frames = input.size() / frameBytes;
    m_partialFrame = input.mid(frames * frameBytes);

    const auto toPcm = [](float value) {
        return qint16(std::clamp(std::lround(double(value) * 32768.0), -32768L, 32767L));
    };

    if (m_passThrough) {
        const qsizetype start = out.size();
        out.resize(start + frames);
        memcpy(out.data() + start, input.constData(), size_t(frames) * sizeof(qint16));
        return;
    }

    // Only the first channel is kept, as floats, then resampled by linear interpolation.
    // The position and the last sample carry over to the next read so the signal has no seam.
    QList<float> samples;
    samples.reserve(frames + 1);
    if (m_havePrevious)
        samples.append(m_previous);
    for (qsizetype i = 0; i < frames; ++i)
        samples.append(firstChannel(input.constData() + i * frameBytes));
    if (samples.size() < 2) {
        if (!samples.isEmpty()) {
            m_previous = samples.last();
            m_havePrevious = true;
        }
        return;
    }
    const double step = double(m_format.sampleRate()) / double(AudioInput::sampleRate);
    const double last = double(samples.size() - 1);
    while (m_position <= last) {
        const qsizetype index = qsizetype(m_position);
        const double fraction = m_position - double(index);
        const float next = index + 1 < samples.size() ? samples[index + 1] : samples[index];
        out.append(toPcm(float(samples[index] * (1.0 - fraction) + next * fraction)));
        m_position += step;
    }
    // The last sample becomes index 0 of the next read.
    m_position -= last;
    m_previous = samples.last();
    m_havePrevious = true;
}
