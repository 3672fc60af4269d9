#include "SpeechCapture.h"

#include "SpeechPermission.h"
#include "store/QuilFailure.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace {

const QString notAllowed = QStringLiteral("请先在设置中允许麦克风和语音识别，再开始说话。");
const QString recognizerUnavailable = QStringLiteral("系统语音识别暂时不可用，请检查语言或网络后重试。");
const QString onDeviceUnavailable = QStringLiteral("这台电脑的所选语言离线识别暂不可用。可在设置中切换系统联网识别。");
const QString noMicrophone = QStringLiteral("未找到可用麦克风。");
const QString microphoneFailed = QStringLiteral("麦克风启动失败，请检查设备与权限。");
const QString interrupted = QStringLiteral("语音识别中断：");
const QString noFinalResult = QStringLiteral("系统尚未返回最终识别结果。请先检查预览，再决定填入。");
const QString cloudNotInThisBuild = QStringLiteral("此功能尚未在本版本提供。");

// The stop fallback: how long the recogniser has to deliver its final result.
constexpr int finalResultWait = 1200;

// Our objects may be in the middle of calling us back, so they are never deleted on the spot.
template <class T>
void release(std::unique_ptr<T> &object)
{
    if (object)
        object.release()->deleteLater();
}

} // namespace

DictationSession::~DictationSession() = default;

SpeechPlatform SpeechPlatform::from(const Desktop &desktop)
{
    SpeechPlatform platform;
    platform.audioInput = desktop.audioInput;
    platform.recognizer = desktop.recognizer;
    platform.microphoneAllowed = desktop.microphoneExists;
    platform.recognitionAllowed = desktop.recognizerInstalled;
    platform.schedule = [](int milliseconds, std::function<void()> task) {
        QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(task));
    };
    return platform;
}

SpeechCapture::SpeechCapture(SpeechPlatform platform)
    : platform_(std::move(platform)), self_(std::make_shared<SpeechCapture *>(this))
{
}

SpeechCapture::~SpeechCapture()
{
    cancel();
}

SpeechCapture *SpeechCapture::current(const Weak &weak, qint64 run)
{
    const std::shared_ptr<SpeechCapture *> self = weak.lock();
    if (!self || (*self)->generation_ != run)
        return nullptr;
    return *self;
}

double SpeechCapture::level(const PcmBuffer &buffer)
{
    // Summed in single precision over the samples as -1…1.
    float sum = 0;
    for (const qint16 sample : buffer) {
        const float value = float(sample) / 32768.0f;
        sum += value * value;
    }
    const float rms = std::sqrt(sum / float(std::max<qsizetype>(buffer.size(), 1)));
    return std::min(1.0, 8.0 * double(rms));
}

void SpeechCapture::start(const QString &language, bool onDevice, bool useCloud)
{
    cancel();
    const qint64 run = ++generation_;
    if (useCloud)
        startCloud(language, run);
    else
        startSystem(language, onDevice, run);
}

void SpeechCapture::startCloud(const QString &language, qint64 run)
{
    std::unique_ptr<DictationSession> session = platform_.cloudDictation ? platform_.cloudDictation() : nullptr;
    if (!session) {
        cancel();
        throw QuilFailure(cloudNotInThisBuild);
    }
    cloud_ = std::move(session);
    running_ = true;
    const Weak weak = self_;
    cloud_->onText = [weak, run](const QString &text) {
        if (SpeechCapture *self = current(weak, run)) {
            self->transcript_ = text;
            if (const auto callback = self->onText)
                callback(text);
        }
    };
    cloud_->onLevel = [weak, run](double value) {
        if (SpeechCapture *self = current(weak, run)) {
            if (const auto callback = self->onLevel)
                callback(value);
        }
    };
    cloud_->onReady = [weak, run] {
        if (SpeechCapture *self = current(weak, run)) {
            if (const auto callback = self->onReady)
                callback();
        }
    };
    cloud_->onFinish = [weak, run](const QString &text, const std::optional<QString> &error) {
        if (SpeechCapture *self = current(weak, run)) {
            self->transcript_ = text;
            self->complete(error);
        }
    };
    try {
        cloud_->start(language);
    } catch (...) {
        cancel();
        throw;
    }
}

void SpeechCapture::startSystem(const QString &language, bool onDevice, qint64 run)
{
    // A missing device is said first: no setting can grant a microphone that is not there,
    // and on this desktop the permission answer is itself "a device exists", so asking the
    // user to allow it would send them to settings for nothing.
    std::unique_ptr<AudioInput> engine = platform_.audioInput ? platform_.audioInput() : nullptr;
    if (!engine || !engine->available()) {
        release(engine);
        throw QuilFailure(noMicrophone);
    }
    const bool microphone = platform_.microphoneAllowed && platform_.microphoneAllowed();
    const bool recognition = platform_.recognitionAllowed && platform_.recognitionAllowed();
    if (!microphone || !recognition) {
        release(engine);
        throw QuilFailure(notAllowed);
    }

    std::unique_ptr<SpeechRecognizer> recognizer = platform_.recognizer ? platform_.recognizer(language) : nullptr;
    if (!recognizer || !recognizer->available()) {
        release(recognizer);
        release(engine);
        throw QuilFailure(recognizerUnavailable);
    }
    if (onDevice && !recognizer->supportsOnDevice()) {
        release(recognizer);
        release(engine);
        throw QuilFailure(onDeviceUnavailable);
    }

    engine_ = std::move(engine);
    task_ = std::move(recognizer);
    transcript_.clear();
    stopping_ = false;
    running_ = true;

    const Weak weak = self_;
    task_->onResult = [weak, run](const std::optional<SpeechResult> &result, const std::optional<QString> &error) {
        handleResult(weak, run, result, error);
    };
    task_->start(true, onDevice);

    engine_->onBuffer = [weak, run](const PcmBuffer &buffer) { handleBuffer(weak, run, buffer); };
    engine_->onFailure = [weak, run](const QString &description) {
        if (SpeechCapture *self = current(weak, run); self && !self->stopping_)
            self->interrupt(description);
    };
    if (!engine_->start()) {
        cancel();
        throw QuilFailure(microphoneFailed);
    }
    if (const auto ready = onReady)
        ready();
}

void SpeechCapture::handleBuffer(const Weak &weak, qint64 run, const PcmBuffer &buffer)
{
    SpeechCapture *self = current(weak, run);
    if (!self)
        return;
    if (self->task_)
        self->task_->append(buffer);
    if (const auto callback = self->onLevel)
        callback(level(buffer));
}

void SpeechCapture::handleResult(const Weak &weak, qint64 run, const std::optional<SpeechResult> &result,
                                 const std::optional<QString> &error)
{
    SpeechCapture *self = current(weak, run);
    if (!self)
        return;
    if (result) {
        self->transcript_ = result->text;
        if (const auto callback = self->onText)
            callback(result->text);
        // onText may have ended the session or deleted the capture.
        self = current(weak, run);
        if (!self)
            return;
        if (result->isFinal) {
            self->complete(std::nullopt);
            return;
        }
    }
    // While stopping, an error only means the audio ended early; the final result or the
    // stop fallback ends the session.
    if (error && !self->stopping_)
        self->interrupt(*error);
}

void SpeechCapture::interrupt(const QString &description)
{
    const QString text = transcript_;
    cancel();
    completedSessionID_.reset();
    finish(text, interrupted + description);
}

void SpeechCapture::stop()
{
    if (!running_ || stopping_)
        return;
    stopping_ = true;
    if (cloud_) {
        cloud_->stop();
        return;
    }
    if (engine_) {
        engine_->stop();
        release(engine_);
    }
    if (task_)
        task_->endAudio();
    const Weak weak = self_;
    const qint64 run = generation_;
    const auto fallback = [weak, run] {
        SpeechCapture *self = current(weak, run);
        if (!self || !self->running_)
            return;
        const QString text = self->transcript_;
        self->cancel();
        self->completedSessionID_.reset();
        self->finish(text, noFinalResult);
    };
    if (platform_.schedule)
        platform_.schedule(finalResultWait, fallback);
}

void SpeechCapture::complete(const std::optional<QString> &error)
{
    const QString text = transcript_;
    std::optional<QString> sessionID;
    if (!error && cloud_)
        sessionID = cloud_->completedSessionID();
    cancel();
    completedSessionID_ = sessionID;
    finish(text, error);
}

void SpeechCapture::finish(const QString &text, const std::optional<QString> &error)
{
    // Last, from a copy: the receiver may delete this capture.
    if (const auto callback = onFinish)
        callback(text, error);
}

void SpeechCapture::cancel()
{
    ++generation_;
    completedSessionID_.reset();
    if (cloud_) {
        cloud_->cancel();
        release(cloud_);
    }
    running_ = false;
    stopping_ = false;
    if (engine_) {
        engine_->stop();
        release(engine_);
    }
    if (task_) {
        task_->cancel();
        release(task_);
    }
}
