/*
 * Runs one dictation session at a time, either on a desktop recogniser fed with live microphone
 * buffers or through a service session. start() cancels any earlier run and bumps a generation
 * counter. Every callback handed to the engine, recogniser or service captures a weak pointer to
 * the capture and that generation, so current() drops calls from an older run or a destroyed
 * capture. Text and level flow into m_transcript, onText and onLevel. A run ends through
 * complete(), interrupt() or the stop fallback; each cancels first and calls finish() last.
 */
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
    // The pointer is empty afterwards either way, so later checks such as if (m_engine) treat the
    // object as gone.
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
    // Both permission answers are wired to whether the thing exists; cloudDictation stays empty
    // here, so a cloud start from this platform throws.
    platform.microphoneAllowed = desktop.microphoneExists;
    platform.recognitionAllowed = desktop.recognizerInstalled;
    platform.schedule = [](int milliseconds, std::function<void()> task) {
        QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(task));
    };
    return platform;
}

SpeechCapture::SpeechCapture(SpeechPlatform platform)
    : m_platform(std::move(platform)), m_self(std::make_shared<SpeechCapture *>(this))
{
}

SpeechCapture::~SpeechCapture()
{
    // Bumping the generation and releasing every object here means no callback of a running
    // session reaches a destroyed capture.
    cancel();
}

SpeechCapture *SpeechCapture::current(const Weak &weak, qint64 run)
{
    const std::shared_ptr<SpeechCapture *> self = weak.lock();
    // For example, a result carrying run 3 after cancel() has moved the generation to 4 returns
    // null and is ignored.
    if (!self || (*self)->m_generation != run)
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
    // The max with 1 keeps an empty buffer from dividing by zero; it gives level 0. Samples of
    // 1024 give 1/32 RMS, so level 0.25; samples of 4096 or more reach the cap of 1.
    const float rms = std::sqrt(sum / float(std::max<qsizetype>(buffer.size(), 1)));
    return std::min(1.0, 8.0 * double(rms));
}

void SpeechCapture::start(const QString &language, bool onDevice, bool useCloud)
{
    cancel();
    // cancel() has already bumped the generation, so this run number is new and no callback of an
    // earlier run matches it.
    const qint64 run = ++m_generation;
    if (useCloud)
        startCloud(language, run);
    else
        startSystem(language, onDevice, run);
}

void SpeechCapture::startCloud(const QString &language, qint64 run)
{
    std::unique_ptr<DictationSession> session = m_platform.cloudDictation ? m_platform.cloudDictation() : nullptr;
    if (!session) {
        // Whatever the reason, a failed start leaves nothing running and reports through no
        // callback.
        cancel();
        throw QuilFailure(cloudNotInThisBuild);
    }
    m_cloud = std::move(session);
    m_running = true;
    const Weak weak = m_self;
    m_cloud->onText = [weak, run](const QString &text) {
        if (SpeechCapture *self = current(weak, run)) {
            self->m_transcript = text;
            if (const auto callback = self->onText)
                callback(text);
        }
    };
    m_cloud->onLevel = [weak, run](double value) {
        if (SpeechCapture *self = current(weak, run)) {
            if (const auto callback = self->onLevel)
                callback(value);
        }
    };
    m_cloud->onReady = [weak, run] {
        if (SpeechCapture *self = current(weak, run)) {
            if (const auto callback = self->onReady)
                callback();
        }
    };
    m_cloud->onFinish = [weak, run](const QString &text, const std::optional<QString> &error) {
        if (SpeechCapture *self = current(weak, run)) {
            self->m_transcript = text;
            // complete() reads the session id before cancel() releases the service session.
            self->complete(error);
        }
    };
    try {
        m_cloud->start(language);
    } catch (...) {
        // The session is released and the generation bumped before the original exception goes on
        // to the caller.
        cancel();
        throw;
    }
}

void SpeechCapture::startSystem(const QString &language, bool onDevice, qint64 run)
{
    // A missing device is said first: no setting can grant a microphone that is not there,
    // and on this desktop the permission answer is itself "a device exists", so asking the
    // user to allow it would send them to settings for nothing.
    std::unique_ptr<AudioInput> engine = m_platform.audioInput ? m_platform.audioInput() : nullptr;
    if (!engine || !engine->available()) {
        release(engine);
        throw QuilFailure(noMicrophone);
    }
    const bool microphone = m_platform.microphoneAllowed && m_platform.microphoneAllowed();
    const bool recognition = m_platform.recognitionAllowed && m_platform.recognitionAllowed();
    if (!microphone || !recognition) {
        release(engine);
        throw QuilFailure(notAllowed);
    }

    // Each failing check releases whatever was created before it, through deferred deletion.
    std::unique_ptr<SpeechRecognizer> recognizer = m_platform.recognizer ? m_platform.recognizer(language) : nullptr;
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

    m_engine = std::move(engine);
    m_task = std::move(recognizer);
    m_transcript.clear();
    m_stopping = false;
    m_running = true;

    const Weak weak = m_self;
    m_task->onResult = [weak, run](const std::optional<SpeechResult> &result, const std::optional<QString> &error) {
        handleResult(weak, run, result, error);
    };
    // The recogniser is started before the microphone, so buffers appended from handleBuffer reach
    // a task that is already running.
    m_task->start(true, onDevice);

    m_engine->onBuffer = [weak, run](const PcmBuffer &buffer) { handleBuffer(weak, run, buffer); };
    m_engine->onFailure = [weak, run](const QString &description) {
        if (SpeechCapture *self = current(weak, run); self && !self->m_stopping)
            self->interrupt(description);
    };
    if (!m_engine->start()) {
        // If the microphone will not open, cancel() also tears down the recogniser that was
        // already started.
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
    if (self->m_task)
        self->m_task->append(buffer);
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
        self->m_transcript = result->text;
        if (const auto callback = self->onText)
            callback(result->text);
        // onText may have ended the session or deleted the capture.
        self = current(weak, run);
        if (!self)
            return;
        if (result->isFinal) {
            // A final result ends the run with no error sentence.
            self->complete(std::nullopt);
            return;
        }
    }
    // While stopping, an error only means the audio ended early; the final result or the
    // stop fallback ends the session.
    if (error && !self->m_stopping)
        self->interrupt(*error);
}

void SpeechCapture::interrupt(const QString &description)
{
    const QString text = m_transcript;
    cancel();
    m_completedSessionID.reset();
    // The error sentence is the interrupted prefix followed by the description. No session id is
    // reported for an interrupted run.
    finish(text, interrupted + description);
}

void SpeechCapture::stop()
{
    // A stop with nothing running, or a second stop, does nothing.
    if (!m_running || m_stopping)
        return;
    m_stopping = true;
    if (m_cloud) {
        m_cloud->stop();
        // The service delivers its end through onFinish, so no fallback timer is set for it.
        return;
    }
    if (m_engine) {
        // The microphone is closed first so that no more buffers arrive, then endAudio() tells the
        // recogniser the audio is over.
        m_engine->stop();
        release(m_engine);
    }
    if (m_task)
        m_task->endAudio();
    const Weak weak = m_self;
    const qint64 run = m_generation;
    const auto fallback = [weak, run] {
        // If the final result came first, complete() has bumped the generation and this finds
        // null. With no schedule function there is no fallback, and the run waits for the
        // recogniser.
        SpeechCapture *self = current(weak, run);
        if (!self || !self->m_running)
            return;
        const QString text = self->m_transcript;
        self->cancel();
        self->m_completedSessionID.reset();
        self->finish(text, noFinalResult);
    };
    if (m_platform.schedule)
        m_platform.schedule(finalResultWait, fallback);
}

void SpeechCapture::complete(const std::optional<QString> &error)
{
    const QString text = m_transcript;
    std::optional<QString> sessionID;
    // Only a service run that ended without an error yields an id.
    if (!error && m_cloud)
        sessionID = m_cloud->completedSessionID();
    cancel();
    // Set after cancel(), which resets it.
    m_completedSessionID = sessionID;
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
    // This invalidates every outstanding callback and any pending stop fallback at once.
    ++m_generation;
    m_completedSessionID.reset();
    if (m_cloud) {
        m_cloud->cancel();
        release(m_cloud);
    }
    m_running = false;
    m_stopping = false;
    if (m_engine) {
        m_engine->stop();
        release(m_engine);
    }
    if (m_task) {
        m_task->cancel();
        release(m_task);
    }
}
