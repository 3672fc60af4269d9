#pragma once

#include "memorycloud/MemoryCloudRecords.h"
#include "store/NativeSession.h"
#include "store/Records.h"
#include "store/Timestamp.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class LocalStore;

// The consented cloud memory. Under one time-boxed consent of the signed-in account on this
// device it turns new memories into agent tasks (segment summaries, daily reviews, memory
// questions) whose request bodies are frozen together with a proof of their sources, hands
// them to the owner for sending, and checks every one against its proof before each send.
// Nothing is sent outside the consent, twice past the retry ladder, or after a stop.
//
// Everything runs on the main thread. The owner's callbacks come back into the engine
// synchronously (a dispatch leads to a send, which saves the store, which tells the engine
// its sources changed); `busy` keeps the engine's steps from re-entering each other.
class MemoryCloudEngine final {
public:
    using SessionProvider = std::function<std::optional<NativeSession>()>;

    // Reads "memory-cloud.json" from the store's directory. Never throws: an unreadable
    // document leaves the engine in its storage error, with the file untouched.
    MemoryCloudEngine(LocalStore &store, SessionProvider sessionProvider, Clock clock = systemClock());

    MemoryCloudEngine(const MemoryCloudEngine &) = delete;
    MemoryCloudEngine &operator=(const MemoryCloudEngine &) = delete;

    // Asks the owner to send the task with this id.
    std::function<void(const QString &taskID)> onDispatch;
    // The engine's state changed.
    std::function<void()> onChange;
    // The device's current time-zone id, read when a consent is granted.
    std::function<QByteArray()> systemZone;

    const std::optional<MemoryCloudConsent> &consent() const { return m_disk.consent; }
    const QList<MemoryCloudRecord> &records() const { return m_disk.records; }
    const std::optional<Timestamp> &lastBatchAt() const { return m_disk.lastBatchAt; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    const std::optional<QString> &storageError() const { return m_storageError; }
    bool busy() const { return m_busy; }
    bool isDispatched(const QString &taskID) const { return m_dispatched.contains(taskID); }
    const QString &file() const { return m_file; }
    const QString &revocationFile() const { return m_revocationFile; }
    QString statusText() const;

    // The consent lifecycle.
    void start(MemoryCloudScope scope, int durationHours);
    void stop(const QString &reason = QStringLiteral("用户停止"));
    void persist();
    void quarantineConsent();
    MemoryCloudConsent validConsent() const;

    // Dispatch and verification.
    void tick();
    void dispatch(const QString &taskID);
    void preflight(const AgentTask &task) const;
    void didAttempt(const QString &taskID);
    void didUpdate(const QString &taskID);
    void invalidateSources(const QString &reason);
    void sourcesChanged();

    // The user's commands; each refuses while another engine step runs.
    std::optional<QString> forceBatch();
    std::optional<QString> dailyReview(Timestamp day);
    std::optional<QString> ask(const QString &question);

    // The day of `at` in the consent's time zone, as "YYYY-MM-DD".
    static QString dayKey(Timestamp at, const MemoryCloudConsent &consent);
    // The search terms of a trimmed question.
    static QSet<QString> terms(const QString &question);
    // The fingerprint of a memory as it is now.
    static MemoryCloudSourceRef sourceRef(const MemoryEntry &memory);
    static QJsonObject contextRow(const MemoryEntry &memory);

    // The most text, in Unicode scalars, of one memory and of all the texts of one task.
    static constexpr qsizetype scalarBudget = 48000;
    static inline const QString busyMessage = QStringLiteral("正在整理本机来源，请稍后再试。");
    static inline const QString oversizedMessage =
        QStringLiteral("授权范围内有记录超过 48000 字，未上传；请在本机分段后明确提交，原文仍完整保留。");

private:
    friend class MemoryCloudBusy;

    // The text of any error, as the user is shown it.
    static QString describe(const std::exception &error);
    Timestamp now() const { return m_clock(); }
    bool markerExists() const;
    std::optional<NativeSession> liveSession() const;
    std::optional<AgentTask> task(const QString &id) const;
    const MemoryCloudRecord *proof(const QString &taskID) const;
    qsizetype proofIndex(const QString &taskID) const;
    void setLastError(const std::optional<QString> &text) { m_lastError = text; }
    void changed() const;

    // Sources and frozen bodies.
    bool allowed(const MemoryEntry &memory, const MemoryCloudConsent &consent) const;
    QList<MemoryEntry> eligible(const MemoryCloudConsent &consent);
    bool refsStillValid(const QList<MemoryCloudSourceRef> &refs, const MemoryCloudConsent &consent) const;
    bool proofHolds(const MemoryCloudRecord &record, const std::optional<MemoryCloudConsent> &consent) const;
    QString enqueue(const QString &kind, const QString &title, const QString &day,
                    const QList<MemoryCloudSourceRef> &refs, const QStringList &parents, const QString &instruction,
                    const QJsonArray &context, const MemoryCloudConsent &policy);

    // Planning.
    // Oversized: nothing new to summarise except memories too long to upload; the periodic
    // step takes that as nothing new, the user's command reports it.
    enum class BatchOutcome { Created, NothingNew, Saturated, Oversized };
    BatchOutcome makeBatch(bool retryFailed, QString *taskID);
    std::optional<QString> makeDaily(Timestamp day, bool retryFailed);
    bool parentsStillValid(const MemoryCloudRecord &record, const MemoryCloudConsent &consent) const;
    void tickSteps();

    LocalStore &m_store;
    SessionProvider m_sessionProvider;
    Clock m_clock;
    QString m_file;
    QString m_revocationFile;
    MemoryCloudDisk m_disk;
    std::optional<QString> m_storageError;
    std::optional<QString> m_durableConsentID;
    bool m_busy = false;
    QSet<QString> m_dispatched;
    std::optional<QString> m_lastError;
};

// Holds the engine's busy flag for one step; on every way out it clears the flag and, when
// asked, tells the owner.
class MemoryCloudBusy final {
public:
    MemoryCloudBusy(MemoryCloudEngine &engine, bool notify) : m_engine(engine), m_notify(notify)
    {
        m_engine.m_busy = true;
    }
    ~MemoryCloudBusy()
    {
        m_engine.m_busy = false;
        if (m_notify)
            m_engine.changed();
    }
    MemoryCloudBusy(const MemoryCloudBusy &) = delete;
    MemoryCloudBusy &operator=(const MemoryCloudBusy &) = delete;

private:
    MemoryCloudEngine &m_engine;
    bool m_notify;
};
