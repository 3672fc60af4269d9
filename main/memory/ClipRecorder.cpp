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
    : QObject(parent), platform_(std::move(platform)), began_(platform_.clock())
{
    timer_.setInterval(tickMilliseconds);
    // The timer belongs to the recorder and goes with it, so a tick never outlives it.
    connect(&timer_, &QTimer::timeout, this, &ClipRecorder::meterTick);
}

ClipRecorder::~ClipRecorder()
{
    timer_.stop();
    releaseMicrophone();
    if (writer_)
        writer_->finish();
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
    if (!platform_.microphoneAllowed || !platform_.microphoneAllowed())
        throw QuilFailure(notAllowed);
    // Also while paused: a second start would leave two clips and two meters behind.
    if (state_ != idle || writer_)
        return;
    directory_ = directory;
    sumOfSquares_ = 0;
    samplesSinceTick_ = 0;
    lastDecibels_ = silentDecibels;
    segment();
    state_ = recording;
    timer_.start();
    report(recording, 0);
}

void ClipRecorder::segment()
{
    if (!directory_)
        return;
    // An empty folder name would put clips wherever the program happens to run.
    if (directory_->isEmpty())
        throw QuilFailure(couldNotStart);
    if (const std::optional<qint64> available = platform_.availableBytes ? platform_.availableBytes(*directory_) : std::nullopt;
        available && *available < minimumFreeBytes)
        throw QuilFailure(lowSpace);

    const QString path = QDir(*directory_).filePath(Identifiers::newUuid() + QStringLiteral(".m4a"));
    std::unique_ptr<AudioClipWriter> writer = platform_.clipWriter ? platform_.clipWriter() : nullptr;
    // The writer's own description is in English and names the folder; the user gets the
    // sentence, whatever the cause (a missing folder, a full disk, no encoder).
    if (!writer || writer->open(path))
        throw QuilFailure(couldNotStart);

    if (!listening_) {
        if (!microphone_) {
            microphone_ = platform_.microphone ? platform_.microphone() : nullptr;
            if (microphone_) {
                const QPointer<ClipRecorder> self(this);
                microphone_->onBuffer = [self](const PcmBuffer &buffer) {
                    if (self)
                        self->receive(buffer);
                };
                microphone_->onFailure = [self](const QString &) {
                    if (self && self->listening_)
                        self->interrupted();
                };
            }
        }
        if (!microphone_ || !microphone_->available() || !microphone_->start()) {
            writer.reset();
            QFile::remove(path);
            releaseMicrophone();
            throw QuilFailure(couldNotStart);
        }
        listening_ = true;
    }
    writer_ = std::move(writer);
    file_ = path;
    began_ = platform_.clock();
    beganElapsed_ = platform_.elapsedMilliseconds();
}

void ClipRecorder::receive(const PcmBuffer &buffer)
{
    if (!listening_)
        return;
    for (const qint16 sample : buffer) {
        const double value = double(sample) / 32768.0;
        sumOfSquares_ += value * value;
    }
    samplesSinceTick_ += buffer.size();
    if (!writer_)
        return;
    samplesInClip_ += buffer.size();
    if (writer_->write(buffer))
        interrupted();
}

void ClipRecorder::meterTick()
{
    if (state_ != recording || !writer_)
        return;
    if (samplesSinceTick_ > 0)
        lastDecibels_ = std::max(silentDecibels, 10.0 * std::log10(sumOfSquares_ / double(samplesSinceTick_)));
    sumOfSquares_ = 0;
    samplesSinceTick_ = 0;

    const QPointer<ClipRecorder> alive(this);
    report(recording, levelFor(lastDecibels_));
    if (!alive || state_ != recording || !writer_)
        return;
    if (platform_.elapsedMilliseconds() - beganElapsed_ < clipMilliseconds)
        return;

    // The microphone keeps running: what arrives after this point goes into the next clip.
    finishSegment();
    // Whoever took the clip may have stopped recording (a clip that could not be saved);
    // then no new clip is opened behind their back.
    if (!alive || state_ != recording)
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
    std::unique_ptr<AudioClipWriter> writer = std::move(writer_);
    const std::optional<QString> file = std::exchange(file_, std::nullopt);
    const Timestamp began = began_;
    const bool heardSomething = std::exchange(samplesInClip_, 0) > 0;
    if (writer)
        writer->finish(); // a clip that could not be completed is still handed over below
    writer.reset();
    // A clip without a single sample (stopped right after the cut) is as empty as a file of
    // no bytes: it stays where it is, unreported.
    if (!file || !heardSomething)
        return;
    const QFileInfo info(*file);
    if (!info.exists() || info.size() < 1)
        return;
    if (const auto callback = onSegment)
        callback(*file, began);
}

void ClipRecorder::stop()
{
    // A stop from inside the clip's hand-over: the outer stop finishes the job and reports.
    if (stopping_)
        return;
    stopping_ = true;
    const QPointer<ClipRecorder> alive(this);
    timer_.stop();
    releaseMicrophone();
    finishSegment();
    if (!alive)
        return;
    stopping_ = false;
    state_ = idle;
    report(idle, 0);
}

void ClipRecorder::pause()
{
    if (state_ != recording)
        return;
    const QPointer<ClipRecorder> alive(this);
    listening_ = false;
    if (microphone_)
        microphone_->stop();
    finishSegment();
    if (!alive || state_ != recording)
        return;
    state_ = paused;
    report(paused, 0);
}

void ClipRecorder::resume()
{
    if (state_ != paused)
        return;
    segment();
    state_ = recording;
    report(recording, 0);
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
    listening_ = false;
    if (!microphone_)
        return;
    microphone_->stop();
    // Possibly inside one of its own callbacks: it goes once control is back in the loop.
    microphone_.release()->deleteLater();
}
