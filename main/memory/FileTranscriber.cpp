/*
 * Transcribes clip files one at a time through a queue of jobs. transcribe checks permission,
 * recogniser and reader, answering refusals at once, and otherwise appends a job; pump decodes the
 * first job's file on the global thread pool; decoded, back on the main thread, feeds the samples
 * to that job's recogniser; recognised turns its result into answer, which removes the job, calls
 * its completion and lets pump start the next job. Every asynchronous hop carries the job's key
 * and a weak pointer to the transcriber, so late callbacks for a finished job or a destroyed
 * transcriber are dropped.
 */
#include "FileTranscriber.h"

#include "store/Identifiers.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <algorithm>

namespace {

// These sentences are what completions receive: the first when permission or a recogniser is
// missing, the second when on-device work is asked for and unsupported, the third for every
// failure after that.
const QString waitingForRecognition = QStringLiteral("等待语音识别权限或语言服务");
const QString offlineModelMissing = QStringLiteral("当前语言离线模型不可用，原音已保留");
const QString notFinished = QStringLiteral("片段转写未完成，原音仍保留，可重试");

// How much sound goes to the recogniser in one piece.
constexpr qsizetype feedSamples = AudioInput::sampleRate;

// Our recognisers may be in the middle of calling us back, so they are never deleted on the
// spot.
void release(std::unique_ptr<SpeechRecognizer> &recognizer)
{
    if (!recognizer)
        return;
    // It is cancelled first and then handed to deleteLater, so the object still exists until
    // control returns to the event loop.
    recognizer->cancel();
    recognizer.release()->deleteLater();
}

} // namespace

// The key is a fresh UUID that ties decoder and recogniser callbacks to this job; a file queued
// twice still gets two separate jobs.
struct FileTranscriber::Job {
    QString key;
    QString file;
    bool onDevice = false;
    std::unique_ptr<SpeechRecognizer> recognizer;
    Completion completion;
};

// m_self holds the only strong reference to a pointer to this object; the worker and the
// recogniser callbacks get weak copies of it.
FileTranscriber::FileTranscriber(TranscriberPlatform platform)
    : m_platform(std::move(platform)), m_self(std::make_shared<FileTranscriber *>(this))
{
}

FileTranscriber::~FileTranscriber()
{
    // Expiring m_self first makes any queued decode or recognition callback find nothing to lock;
    // completions of jobs still pending are never called.
    m_self.reset();
    for (const std::shared_ptr<Job> &job : std::as_const(m_tasks))
        release(job->recognizer);
}

// Counts the job in progress together with the ones waiting.
qsizetype FileTranscriber::running() const
{
    return m_tasks.size();
}

void FileTranscriber::transcribe(const QString &file, const DesktopSettings &settings, Completion completion)
{
    // A refusal runs the completion synchronously, before transcribe returns, and nothing is
    // queued.
    const auto refuse = [&completion](const QString &message) {
        if (completion)
            completion(std::nullopt, message);
    };
    // A missing permission function counts as not allowed.
    if (!m_platform.recognitionAllowed || !m_platform.recognitionAllowed())
        return refuse(waitingForRecognition);
    // No model for the language is a refusal: the clip is never heard in another language.
    std::unique_ptr<SpeechRecognizer> recognizer = m_platform.recognizer ? m_platform.recognizer(settings.language) : nullptr;
    if (!recognizer || !recognizer->available()) {
        release(recognizer);
        return refuse(waitingForRecognition);
    }
    // The settings are checked only in that direction: without preferOnDevice, a recogniser
    // without on-device support is still used.
    if (settings.preferOnDevice && !recognizer->supportsOnDevice()) {
        release(recognizer);
        return refuse(offlineModelMissing);
    }
    // A reader is checked now so that a job never reaches pump without one.
    if (!m_platform.reader) {
        release(recognizer);
        return refuse(notFinished);
    }
    auto job = std::make_shared<Job>();
    job->key = Identifiers::newUuid();
    job->file = file;
    job->onDevice = settings.preferOnDevice;
    job->recognizer = std::move(recognizer);
    job->completion = std::move(completion);
    m_tasks.append(job);
    // The job only starts at once when no other job is in progress; otherwise it waits its turn in
    // m_tasks.
    pump();
}

void FileTranscriber::pump()
{
    // m_working stays true from here until answer removes the job in progress.
    if (m_working || m_tasks.isEmpty())
        return;
    m_working = true;
    // Key and file are copied because the worker must not touch the job, which the main thread may
    // erase while decoding runs.
    const QString key = m_tasks.first()->key;
    const QString file = m_tasks.first()->file;
    // The worker holds its own reference to the reader, so the reader outlives a transcriber that
    // is destroyed mid-decode.
    const std::shared_ptr<const AudioClipReader> reader = m_platform.reader;
    const std::weak_ptr<FileTranscriber *> weak = m_self;
    QThreadPool::globalInstance()->start([reader, file, key, weak] {
        DecodedClip clip;
        try {
            clip = reader->read(file);
        } catch (...) {
            // A throwing reader becomes a clip with an error, so decoded still runs and the job is
            // answered.
            clip = DecodedClip{{}, QStringLiteral("The clip could not be decoded.")};
        }
        // Back to the main thread; the application object outlives every transcriber.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, key, clip] {
                // When the transcriber is gone, the lock fails and the decoded clip is dropped.
                if (const std::shared_ptr<FileTranscriber *> self = weak.lock())
                    (*self)->decoded(key, clip);
            },
            Qt::QueuedConnection);
    });
}

void FileTranscriber::decoded(const QString &key, const DecodedClip &clip)
{
    // A clip whose key is not the first job's belongs to a job that was already answered.
    if (m_tasks.isEmpty() || m_tasks.first()->key != key)
        return;
    // An empty clip is treated like a failed decode.
    if (clip.error || clip.samples.isEmpty())
        return answer(key, std::nullopt, notFinished);
    Job &job = *m_tasks.first();
    const std::weak_ptr<FileTranscriber *> weak = m_self;
    job.recognizer->onResult = [weak, key](const std::optional<SpeechResult> &result, const std::optional<QString> &error) {
        if (const std::shared_ptr<FileTranscriber *> self = weak.lock())
            (*self)->recognised(key, result, error);
    };
    // The recogniser is started only now, after decoding succeeded, with the job's on-device
    // choice.
    job.recognizer->start(false, job.onDevice);
    // With a sampleRate of 16000, 40000 samples go in pieces starting at 0, 16000 and 32000, the
    // last holding 8000 samples.
    for (qsizetype at = 0; at < clip.samples.size(); at += feedSamples)
        job.recognizer->append(clip.samples.mid(at, feedSamples));
    job.recognizer->endAudio();
}

void FileTranscriber::recognised(const QString &key, const std::optional<SpeechResult> &result,
                                 const std::optional<QString> &error)
{
    // Only a final result answers; partial results are ignored.
    if (result && result->isFinal) {
        // Nothing heard is not a transcript: saving it would show an empty memory as done.
        if (result->text.trimmed().isEmpty())
            return answer(key, std::nullopt, notFinished);
        return answer(key, result->text, std::nullopt);
    }
    // A result that is neither final nor paired with an error leaves the job waiting.
    if (error)
        answer(key, std::nullopt, notFinished);
}

void FileTranscriber::answer(const QString &key, const std::optional<QString> &text, const std::optional<QString> &message)
{
    // The search is by key across the whole queue, and a second answer for the same key finds
    // nothing.
    const auto found = std::find_if(m_tasks.cbegin(), m_tasks.cend(), [&key](const auto &job) { return job->key == key; });
    if (found == m_tasks.cend())
        return; // answered already
    const bool wasCurrent = found == m_tasks.cbegin();
    const std::shared_ptr<Job> job = *found;
    // The job is removed before its completion runs, so running() already excludes it there.
    m_tasks.erase(found);
    release(job->recognizer);
    if (wasCurrent)
        m_working = false;
    const Completion completion = std::move(job->completion);
    // The next clip starts before the completion runs, which may delete this transcriber;
    // starting it answers nothing synchronously.
    pump();
    if (completion)
        completion(text, message);
}
