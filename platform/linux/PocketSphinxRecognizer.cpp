#include "PocketSphinxRecognizer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace {

const QString modelRoot = QStringLiteral("/usr/share/pocketsphinx/model");

// A partial result is looked at after every 300 ms of audio.
constexpr qsizetype partialEvery = AudioInput::sampleRate * 3 / 10;

// Shown to the user after "语音识别中断：", so each is a finished sentence of its own.
const QString modelFailed = QStringLiteral("无法加载语音识别模型。");
const QString decodingFailed = QStringLiteral("语音识别无法解读这段声音。");
const QString superseded = QStringLiteral("另一次语音识别占用了识别器。");

// Runs on the decoding thread. One decoder for the process, loaded on first use and kept;
// one utterance at a time.
class SphinxWorker final : public QObject {
public:
    using Report = std::function<void(quint64 task, const std::optional<SpeechResult> &, const std::optional<QString> &)>;

    explicit SphinxWorker(Report report) : report_(std::move(report)) {}

    ~SphinxWorker() override
    {
        if (decoder_)
            ps_free(decoder_);
        if (config_)
            cmd_ln_free_r(config_);
    }

    // Tasks the main thread gave up on; their queued work is skipped.
    QMutex mutex;
    QSet<quint64> cancelled;

    void begin(quint64 task, const QString &folder, bool partial)
    {
        if (isCancelled(task))
            return;
        if (open_ != 0) {
            ps_end_utt(decoder_);
            if (!isCancelled(open_))
                report_(open_, std::nullopt, superseded);
            open_ = 0;
        }
        {
            // Work is queued in task order, so nothing of an earlier task can still come in.
            QMutexLocker lock(&mutex);
            cancelled.removeIf([task](quint64 earlier) { return earlier < task; });
        }
        if (!load(folder)) {
            report_(task, std::nullopt, modelFailed);
            return;
        }
        if (ps_start_utt(decoder_) < 0) {
            report_(task, std::nullopt, decodingFailed);
            return;
        }
        open_ = task;
        partial_ = partial;
        sincePartial_ = 0;
        lastPartial_.clear();
    }

    void feed(quint64 task, const PcmBuffer &buffer)
    {
        if (task != open_ || buffer.isEmpty())
            return;
        if (isCancelled(task)) {
            close();
            return;
        }
        if (ps_process_raw(decoder_, buffer.constData(), size_t(buffer.size()), FALSE, FALSE) < 0) {
            close();
            report_(task, std::nullopt, decodingFailed);
            return;
        }
        sincePartial_ += buffer.size();
        if (!partial_ || sincePartial_ < partialEvery)
            return;
        sincePartial_ = 0;
        const QString text = hypothesis();
        if (text != lastPartial_) {
            lastPartial_ = text;
            report_(task, SpeechResult{text, false}, std::nullopt);
        }
    }

    void end(quint64 task)
    {
        if (task != open_)
            return;
        if (isCancelled(task)) {
            close();
            return;
        }
        const bool ended = ps_end_utt(decoder_) >= 0;
        open_ = 0;
        if (!ended) {
            report_(task, std::nullopt, decodingFailed);
            return;
        }
        report_(task, SpeechResult{hypothesis(), true}, std::nullopt);
    }

private:
    bool isCancelled(quint64 task)
    {
        QMutexLocker lock(&mutex);
        return cancelled.contains(task);
    }

    void close()
    {
        if (open_ != 0)
            ps_end_utt(decoder_);
        open_ = 0;
    }

    QString hypothesis()
    {
        const char *text = ps_get_hyp(decoder_, nullptr);
        return text ? QString::fromUtf8(text).trimmed() : QString();
    }

    bool load(const QString &folder)
    {
        if (decoder_ && folder == folder_)
            return true;
        if (decoder_) {
            ps_free(decoder_);
            decoder_ = nullptr;
        }
        if (config_) {
            cmd_ln_free_r(config_);
            config_ = nullptr;
        }
        // The library writes its settings and every hypothesis to its log; keep it silent.
        err_set_logfp(nullptr);
        const QByteArray name = QFileInfo(folder).fileName().toUtf8();
        const QByteArray hmm = QFile::encodeName(folder + QLatin1Char('/') + QString::fromUtf8(name));
        const QByteArray lm = QFile::encodeName(folder + QLatin1Char('/') + QString::fromUtf8(name) + QStringLiteral(".lm.bin"));
        const QByteArray dict = QFile::encodeName(folder + QStringLiteral("/cmudict-") + QString::fromUtf8(name) + QStringLiteral(".dict"));
        config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                              dict.constData(), "-logfn", "/dev/null", nullptr);
        if (!config_)
            return false;
        decoder_ = ps_init(config_);
        if (!decoder_)
            return false;
        folder_ = folder;
        return true;
    }

    Report report_;
    cmd_ln_t *config_ = nullptr;
    ps_decoder_t *decoder_ = nullptr;
    QString folder_;
    quint64 open_ = 0;
    bool partial_ = false;
    qsizetype sincePartial_ = 0;
    QString lastPartial_;
};

// The decoding thread and the main-thread side that hands its results to the recogniser
// that owns the task, if that recogniser still exists.
class SphinxEngine final {
public:
    // Made on first use on the main thread; stopped when the application object goes.
    static SphinxEngine &instance()
    {
        if (!instance_) {
            instance_ = new SphinxEngine;
            qAddPostRoutine([] {
                delete instance_;
                instance_ = nullptr;
            });
        }
        return *instance_;
    }

    quint64 begin(PocketSphinxRecognizer *owner, const QString &folder, bool partial)
    {
        const quint64 task = ++lastTask_;
        owners_.insert(task, owner);
        post([this, task, folder, partial] { worker_->begin(task, folder, partial); });
        return task;
    }

    void feed(quint64 task, const PcmBuffer &buffer)
    {
        post([this, task, buffer] { worker_->feed(task, buffer); });
    }

    void end(quint64 task)
    {
        post([this, task] { worker_->end(task); });
    }

    void cancel(quint64 task)
    {
        owners_.remove(task);
        QMutexLocker lock(&worker_->mutex);
        worker_->cancelled.insert(task);
    }

private:
    SphinxEngine()
    {
        mailbox_ = new QObject;
        worker_ = new SphinxWorker([this](quint64 task, const std::optional<SpeechResult> &result,
                                          const std::optional<QString> &error) {
            // From the decoding thread to the main thread; the mailbox lives as long as this.
            QMetaObject::invokeMethod(mailbox_, [this, task, result, error] { route(task, result, error); },
                                      Qt::QueuedConnection);
        });
        worker_->moveToThread(&thread_);
        thread_.setObjectName(QStringLiteral("speech-decoder"));
        thread_.start();
    }

    ~SphinxEngine()
    {
        {
            QMutexLocker lock(&worker_->mutex);
            for (quint64 task = 1; task <= lastTask_; ++task)
                worker_->cancelled.insert(task);
        }
        thread_.quit();
        thread_.wait();
        delete worker_;
        delete mailbox_;
    }

    void post(std::function<void()> work)
    {
        QMetaObject::invokeMethod(worker_, std::move(work), Qt::QueuedConnection);
    }

    void route(quint64 task, const std::optional<SpeechResult> &result, const std::optional<QString> &error)
    {
        PocketSphinxRecognizer *owner = owners_.value(task);
        if (!owner)
            return;
        if (error || (result && result->isFinal))
            owners_.remove(task);
        owner->deliver(task, result, error);
    }

    static inline SphinxEngine *instance_ = nullptr;
    QThread thread_;
    QObject *mailbox_ = nullptr;
    SphinxWorker *worker_ = nullptr;
    quint64 lastTask_ = 0;
    // Main thread only.
    QHash<quint64, PocketSphinxRecognizer *> owners_;
};

} // namespace

PocketSphinxRecognizer::PocketSphinxRecognizer(const QString &language, QObject *parent)
    : SpeechRecognizer(parent), model_(modelFolder(language))
{
}

PocketSphinxRecognizer::~PocketSphinxRecognizer()
{
    cancel();
}

std::optional<QString> PocketSphinxRecognizer::modelFolder(const QString &language)
{
    // Only English has a model here: "en", "en-US", "en_us", "EN-GB", …
    static const QRegularExpression english(QStringLiteral("^en([-_][a-z0-9]+)*$"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (!english.match(language).hasMatch())
        return std::nullopt;
    const QString folder = modelRoot + QStringLiteral("/en-us");
    const bool complete = QFileInfo(folder + QStringLiteral("/en-us")).isDir()
                          && QFileInfo(folder + QStringLiteral("/en-us.lm.bin")).isFile()
                          && QFileInfo(folder + QStringLiteral("/cmudict-en-us.dict")).isFile();
    if (!complete)
        return std::nullopt;
    return folder;
}

bool PocketSphinxRecognizer::installed()
{
    return modelFolder(QStringLiteral("en")).has_value();
}

bool PocketSphinxRecognizer::available() const
{
    return model_.has_value();
}

bool PocketSphinxRecognizer::supportsOnDevice() const
{
    return true;
}

void PocketSphinxRecognizer::start(bool partialResults, bool)
{
    cancel();
    if (!model_)
        return;
    task_ = SphinxEngine::instance().begin(this, *model_, partialResults);
}

void PocketSphinxRecognizer::append(const PcmBuffer &buffer)
{
    if (task_ != 0)
        SphinxEngine::instance().feed(task_, buffer);
}

void PocketSphinxRecognizer::endAudio()
{
    if (task_ != 0)
        SphinxEngine::instance().end(task_);
}

void PocketSphinxRecognizer::cancel()
{
    if (task_ == 0)
        return;
    SphinxEngine::instance().cancel(task_);
    task_ = 0;
}

void PocketSphinxRecognizer::deliver(quint64 task, const std::optional<SpeechResult> &result,
                                     const std::optional<QString> &error)
{
    if (task != task_)
        return;
    if (error || (result && result->isFinal))
        task_ = 0;
    if (const auto callback = onResult)
        callback(result, error);
}
