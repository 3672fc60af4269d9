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

#include <memory>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace {

const QString modelRoot = QStringLiteral("/usr/share/pocketsphinx/model");

// A partial result is looked at after every 300 ms of audio.
constexpr qsizetype partialEvery = AudioInput::sampleRate * 3 / 10;

// Shown to the user after "语音识别中断：", so each is a finished sentence of its own.
const QString modelFailed = QStringLiteral("无法加载语音识别模型。");
const QString decodingFailed = QStringLiteral("语音识别无法解读这段声音。");

// Runs on one decoding thread with a decoder of its own, loaded on first use and kept; one
// utterance at a time. The engine gives it a task only while it has none, so a task never
// takes the decoder from another.
class SphinxWorker final : public QObject {
public:
    using Report = std::function<void(quint64 task, const std::optional<SpeechResult> &, const std::optional<QString> &)>;

    explicit SphinxWorker(Report report) : m_report(std::move(report)) {}

    ~SphinxWorker() override
    {
        if (m_decoder)
            ps_free(m_decoder);
        if (m_config)
            cmd_ln_free_r(m_config);
    }

    // Tasks the main thread gave up on; their queued work is skipped.
    QMutex mutex;
    QSet<quint64> cancelled;

    void begin(quint64 task, const QString &folder, bool partial)
    {
        if (isCancelled(task))
            return;
        // A task still open here was cancelled (its lane was given out again): it ends
        // silently.
        close();
        {
            // Work is queued in task order, so nothing of an earlier task can still come in.
            QMutexLocker lock(&mutex);
            cancelled.removeIf([task](quint64 earlier) { return earlier < task; });
        }
        if (!load(folder)) {
            m_report(task, std::nullopt, modelFailed);
            return;
        }
        if (ps_start_utt(m_decoder) < 0) {
            m_report(task, std::nullopt, decodingFailed);
            return;
        }
        m_open = task;
        m_partial = partial;
        m_sincePartial = 0;
        m_lastPartial.clear();
    }

    void feed(quint64 task, const PcmBuffer &buffer)
    {
        if (task != m_open || buffer.isEmpty())
            return;
        if (isCancelled(task)) {
            close();
            return;
        }
        if (ps_process_raw(m_decoder, buffer.constData(), size_t(buffer.size()), FALSE, FALSE) < 0) {
            close();
            m_report(task, std::nullopt, decodingFailed);
            return;
        }
        m_sincePartial += buffer.size();
        if (!m_partial || m_sincePartial < partialEvery)
            return;
        m_sincePartial = 0;
        const QString text = hypothesis();
        if (text != m_lastPartial) {
            m_lastPartial = text;
            m_report(task, SpeechResult{text, false}, std::nullopt);
        }
    }

    void end(quint64 task)
    {
        if (task != m_open)
            return;
        if (isCancelled(task)) {
            close();
            return;
        }
        const bool ended = ps_end_utt(m_decoder) >= 0;
        m_open = 0;
        if (!ended) {
            m_report(task, std::nullopt, decodingFailed);
            return;
        }
        m_report(task, SpeechResult{hypothesis(), true}, std::nullopt);
    }

private:
    bool isCancelled(quint64 task)
    {
        QMutexLocker lock(&mutex);
        return cancelled.contains(task);
    }

    void close()
    {
        if (m_open != 0)
            ps_end_utt(m_decoder);
        m_open = 0;
    }

    QString hypothesis()
    {
        const char *text = ps_get_hyp(m_decoder, nullptr);
        return text ? QString::fromUtf8(text).trimmed() : QString();
    }

    bool load(const QString &folder)
    {
        if (m_decoder && folder == m_folder)
            return true;
        if (m_decoder) {
            ps_free(m_decoder);
            m_decoder = nullptr;
        }
        if (m_config) {
            cmd_ln_free_r(m_config);
            m_config = nullptr;
        }
        // The library writes its settings and every hypothesis to its log; keep it silent.
        err_set_logfp(nullptr);
        const QByteArray name = QFileInfo(folder).fileName().toUtf8();
        const QByteArray hmm = QFile::encodeName(folder + QLatin1Char('/') + QString::fromUtf8(name));
        const QByteArray lm = QFile::encodeName(folder + QLatin1Char('/') + QString::fromUtf8(name) + QStringLiteral(".lm.bin"));
        const QByteArray dict = QFile::encodeName(folder + QStringLiteral("/cmudict-") + QString::fromUtf8(name) + QStringLiteral(".dict"));
        m_config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                              dict.constData(), "-logfn", "/dev/null", nullptr);
        if (!m_config)
            return false;
        m_decoder = ps_init(m_config);
        if (!m_decoder)
            return false;
        m_folder = folder;
        return true;
    }

    Report m_report;
    cmd_ln_t *m_config = nullptr;
    ps_decoder_t *m_decoder = nullptr;
    QString m_folder;
    quint64 m_open = 0;
    bool m_partial = false;
    qsizetype m_sincePartial = 0;
    QString m_lastPartial;
};

// The decoding lanes and the main-thread side that hands their results to the recogniser that
// owns the task, if that recogniser still exists. Each running task has a lane (a thread and
// a decoder) to itself, so that a clip transcribed in the background never ends a dictation
// nor slows it down. A lane is given out again once its task has been answered or cancelled;
// lanes are few (one per recognition running at the same moment) and are kept, as loading a
// decoder takes a while.
class SphinxEngine final {
public:
    // Made on first use on the main thread; stopped when the application object goes.
    static SphinxEngine &instance()
    {
        if (!m_instance) {
            m_instance = new SphinxEngine;
            qAddPostRoutine([] {
                delete m_instance;
                m_instance = nullptr;
            });
        }
        return *m_instance;
    }

    quint64 begin(PocketSphinxRecognizer *owner, const QString &folder, bool partial)
    {
        const quint64 task = ++m_lastTask;
        Lane &lane = freeLane();
        lane.task = task;
        m_owners.insert(task, owner);
        post(lane, [worker = lane.worker, task, folder, partial] { worker->begin(task, folder, partial); });
        return task;
    }

    void feed(quint64 task, const PcmBuffer &buffer)
    {
        if (Lane *lane = laneOf(task))
            post(*lane, [worker = lane->worker, task, buffer] { worker->feed(task, buffer); });
    }

    void end(quint64 task)
    {
        if (Lane *lane = laneOf(task))
            post(*lane, [worker = lane->worker, task] { worker->end(task); });
    }

    void cancel(quint64 task)
    {
        m_owners.remove(task);
        Lane *lane = laneOf(task);
        if (!lane)
            return;
        {
            QMutexLocker lock(&lane->worker->mutex);
            lane->worker->cancelled.insert(task);
        }
        // Whatever of the task is still queued there is skipped, so the lane is free at once.
        lane->task = 0;
    }

private:
    struct Lane {
        QThread thread;
        SphinxWorker *worker = nullptr;
        // The task it works on, 0 when it is free. Main thread only.
        quint64 task = 0;
    };

    SphinxEngine() { m_mailbox = new QObject; }

    ~SphinxEngine()
    {
        for (const std::unique_ptr<Lane> &lane : m_lanes) {
            {
                QMutexLocker lock(&lane->worker->mutex);
                for (quint64 task = 1; task <= m_lastTask; ++task)
                    lane->worker->cancelled.insert(task);
            }
            lane->thread.quit();
        }
        for (const std::unique_ptr<Lane> &lane : m_lanes) {
            lane->thread.wait();
            delete lane->worker;
        }
        m_lanes.clear();
        delete m_mailbox;
    }

    Lane &freeLane()
    {
        for (const std::unique_ptr<Lane> &lane : m_lanes) {
            if (lane->task == 0)
                return *lane;
        }
        auto lane = std::make_unique<Lane>();
        lane->worker = new SphinxWorker([this](quint64 task, const std::optional<SpeechResult> &result,
                                               const std::optional<QString> &error) {
            // From the decoding thread to the main thread; the mailbox lives as long as this.
            QMetaObject::invokeMethod(m_mailbox, [this, task, result, error] { route(task, result, error); },
                                      Qt::QueuedConnection);
        });
        lane->worker->moveToThread(&lane->thread);
        lane->thread.setObjectName(QStringLiteral("speech-decoder"));
        lane->thread.start();
        m_lanes.push_back(std::move(lane));
        return *m_lanes.back();
    }

    Lane *laneOf(quint64 task) const
    {
        if (task == 0)
            return nullptr;
        for (const std::unique_ptr<Lane> &lane : m_lanes) {
            if (lane->task == task)
                return lane.get();
        }
        return nullptr;
    }

    static void post(Lane &lane, std::function<void()> work)
    {
        QMetaObject::invokeMethod(lane.worker, std::move(work), Qt::QueuedConnection);
    }

    void route(quint64 task, const std::optional<SpeechResult> &result, const std::optional<QString> &error)
    {
        const bool last = error || (result && result->isFinal);
        if (last) {
            // The task is answered: its lane may take the next one.
            if (Lane *lane = laneOf(task))
                lane->task = 0;
        }
        PocketSphinxRecognizer *owner = m_owners.value(task);
        if (!owner)
            return;
        if (last)
            m_owners.remove(task);
        owner->deliver(task, result, error);
    }

    static inline SphinxEngine *m_instance = nullptr;
    QObject *m_mailbox = nullptr;
    std::vector<std::unique_ptr<Lane>> m_lanes;
    quint64 m_lastTask = 0;
    // Main thread only.
    QHash<quint64, PocketSphinxRecognizer *> m_owners;
};

} // namespace

PocketSphinxRecognizer::PocketSphinxRecognizer(const QString &language, QObject *parent)
    : SpeechRecognizer(parent), m_model(modelFolder(language))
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
    return m_model.has_value();
}

bool PocketSphinxRecognizer::supportsOnDevice() const
{
    return true;
}

void PocketSphinxRecognizer::start(bool partialResults, bool)
{
    cancel();
    if (!m_model)
        return;
    m_task = SphinxEngine::instance().begin(this, *m_model, partialResults);
}

void PocketSphinxRecognizer::append(const PcmBuffer &buffer)
{
    if (m_task != 0)
        SphinxEngine::instance().feed(m_task, buffer);
}

void PocketSphinxRecognizer::endAudio()
{
    if (m_task != 0)
        SphinxEngine::instance().end(m_task);
}

void PocketSphinxRecognizer::cancel()
{
    if (m_task == 0)
        return;
    SphinxEngine::instance().cancel(m_task);
    m_task = 0;
}

void PocketSphinxRecognizer::deliver(quint64 task, const std::optional<SpeechResult> &result,
                                     const std::optional<QString> &error)
{
    if (task != m_task)
        return;
    if (error || (result && result->isFinal))
        m_task = 0;
    if (const auto callback = onResult)
        callback(result, error);
}
