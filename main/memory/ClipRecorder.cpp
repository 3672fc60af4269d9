#include "ClipRecorder.h"

#include "store/Identifiers.h"
#include "store/QuilFailure.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <algorithm>
#include <cmath>

namespace {

const QString notAllowed = QStringLiteral("请先允许麦克风权限。");
const QString lowSpace = QStringLiteral("存储空间不足，录音未开启。");
const QString couldNotStart = QStringLiteral("录音未能启动。");
const QString rotationFailed = QStringLiteral("录音停止：存储空间或设备不可用");
const QString interruptedSentence = QStringLiteral("录音已中断，已有片段保留");

// The floor of the meter: silence, or a tick without any sound delivered yet.
constexpr double silentDecibels = -160;

} // namespace

std::optional<qint64> RecorderPlatform::volumeAvailableBytes(const QString &folder)
{
    const QStorageInfo volume(folder);
    if (!volume.isValid() || !volume.isReady())
        return std::nullopt;
    return volume.bytesAvailable();
}

qint64 RecorderPlatform::monotonicMilliseconds()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.elapsed();
}

ClipRecorder::ClipRecorder(RecorderPlatform platform, QObject *parent)
    : QObject(parent), m_platform(std::move(platform)), m_began(m_platform.clock())
{
    m_timer.setInterval(tickMilliseconds);
    // The timer belongs to the recorder and goes with it, so a tick never outlives it.
    connect(&m_timer, &QTimer::timeout, this, &ClipRecorder::meterTick);
}

ClipRecorder::~ClipRecorder()
{
    m_timer.stop();
    releaseMicrophone();
    if (m_writer)
        m_writer->finish();
}

double ClipRecorder::levelFor(double decibels)
{
    return std::min(std::pow(10.0, decibels / 30.0), 1.0);
}

void ClipRecorder::report(const QString &text, double level)
{
    if (const auto callback = onState)
        callback(text, level);
}

void ClipRecorder::start(const QString &directory)
{
    if (!m_platform.microphoneAllowed || !m_platform.microphoneAllowed())
        throw QuilFailure(notAllowed);
    // Also while paused: a second start would leave two clips and two meters behind.
    if (m_state != idle || m_writer)
        return;
    m_directory = directory;
    m_sumOfSquares = 0;
    m_samplesSinceTick = 0;
    m_lastDecibels = silentDecibels;
    segment();
    m_state = recording;
    m_timer.start();
    report(recording, 0);
}

void ClipRecorder::segment()
{
    if (!m_directory)
        return;
    // An empty folder name would put clips wherever the program happens to run.
    if (m_directory->isEmpty())
        throw QuilFailure(couldNotStart);
    if (const std::optional<qint64> available = m_platform.availableBytes ? m_platform.availableBytes(*m_directory) : std::nullopt;
        available && *available < minimumFreeBytes)
        throw QuilFailure(lowSpace);

    const QString path = QDir(*m_directory).filePath(Identifiers::newUuid() + QStringLiteral(".m4a"));
    std::unique_ptr<AudioClipWriter> writer = m_platform.clipWriter ? m_platform.clipWriter() : nullptr;
    // The writer's own description is in English and names the folder; the user gets the
    // sentence, whatever the cause (a missing folder, a full disk, no encoder).
    if (!writer || writer->open(path))
        throw QuilFailure(couldNotStart);

    if (!m_listening) {
        if (!m_microphone) {
            m_microphone = m_platform.microphone ? m_platform.microphone() : nullptr;
            if (m_microphone) {
                const QPointer<ClipRecorder> self(this);
                m_microphone->onBuffer = [self](const PcmBuffer &buffer) {
                    if (self)
                        self->receive(buffer);
                };
                m_microphone->onFailure = [self](const QString &) {
                    if (self && self->m_listening)
                        self->interrupted();
                };
            }
        }
        if (!m_microphone || !m_microphone->available() || !m_microphone->start()) {
            writer.reset();
            QFile::remove(path);
            releaseMicrophone();
            throw QuilFailure(couldNotStart);
        }
        m_listening = true;
    }
    m_writer = std::move(writer);
    m_file = path;
    m_began = m_platform.clock();
    m_beganElapsed = m_platform.elapsedMilliseconds();
}

void ClipRecorder::receive(const PcmBuffer &buffer)
{
    if (!m_listening)
        return;
    for (const qint16 sample : buffer) {
        const double value = double(sample) / 32768.0;
        m_sumOfSquares += value * value;
    }
    m_samplesSinceTick += buffer.size();
    if (!m_writer)
        return;
    m_samplesInClip += buffer.size();
    if (m_writer->write(buffer))
        interrupted();
}

void ClipRecorder::meterTick()
{
    if (m_state != recording || !m_writer)
        return;
    if (m_samplesSinceTick > 0)
        m_lastDecibels = std::max(silentDecibels, 10.0 * std::log10(m_sumOfSquares / double(m_samplesSinceTick)));
    m_sumOfSquares = 0;
    m_samplesSinceTick = 0;

    const QPointer<ClipRecorder> alive(this);
    report(recording, levelFor(m_lastDecibels));
    if (!alive || m_state != recording || !m_writer)
        return;
    if (m_platform.elapsedMilliseconds() - m_beganElapsed < clipMilliseconds)
        return;

    // The microphone keeps running: what arrives after this point goes into the next clip.
    finishSegment();
    // Whoever took the clip may have stopped recording (a clip that could not be saved);
    // then no new clip is opened behind their back.
    if (!alive || m_state != recording)
        return;
    try {
        segment();
    } catch (...) {
        stop();
        if (alive)
            report(rotationFailed, 0);
    }
}

void ClipRecorder::finishSegment()
{
    // Cleared before anyone hears of the clip, so that a stop from inside onSegment finds
    // nothing open and the clip is handed over once.
    std::unique_ptr<AudioClipWriter> writer = std::move(m_writer);
    const std::optional<QString> file = std::exchange(m_file, std::nullopt);
    const Timestamp began = m_began;
    const bool heardSomething = std::exchange(m_samplesInClip, 0) > 0;
    if (writer)
        writer->finish(); // a clip that could not be completed is still handed over below
    writer.reset();
    if (!file)
        return;
    // A clip without a single sample (stopped right after the cut) holds nothing but its
    // header: it is not a memory, and nothing else would ever remove it.
    if (!heardSomething) {
        QFile::remove(*file);
        return;
    }
    const QFileInfo info(*file);
    if (!info.exists() || info.size() < 1)
        return;
    if (const auto callback = onSegment)
        callback(*file, began);
}

void ClipRecorder::stop()
{
    // A stop from inside the clip's hand-over: the outer stop finishes the job and reports.
    if (m_stopping)
        return;
    m_stopping = true;
    const QPointer<ClipRecorder> alive(this);
    m_timer.stop();
    drainMicrophone();
    releaseMicrophone();
    finishSegment();
    if (!alive)
        return;
    m_stopping = false;
    m_state = idle;
    report(idle, 0);
}

void ClipRecorder::pause()
{
    if (m_state != recording)
        return;
    const QPointer<ClipRecorder> alive(this);
    drainMicrophone();
    m_listening = false;
    if (m_microphone)
        m_microphone->stop();
    finishSegment();
    if (!alive || m_state != recording)
        return;
    m_state = paused;
    report(paused, 0);
}

void ClipRecorder::resume()
{
    if (m_state != paused)
        return;
    segment();
    m_state = recording;
    report(recording, 0);
}

void ClipRecorder::drainMicrophone()
{
    // What the device recorded and has not delivered yet (up to a few tens of milliseconds,
    // the end of the last word) goes into the clip before the microphone is closed.
    if (!m_listening || !m_microphone || !m_writer)
        return;
    const PcmBuffer rest = m_microphone->takeRecorded();
    if (rest.isEmpty())
        return;
    m_samplesInClip += rest.size();
    // A failed write ends the clip just as the stop does; the clip keeps what it has.
    m_writer->write(rest);
}

void ClipRecorder::interrupted()
{
    const QPointer<ClipRecorder> alive(this);
    stop();
    if (alive)
        report(interruptedSentence, 0);
}

void ClipRecorder::releaseMicrophone()
{
    m_listening = false;
    if (!m_microphone)
        return;
    m_microphone->stop();
    // Possibly inside one of its own callbacks: it goes once control is back in the loop.
    m_microphone.release()->deleteLater();
}
