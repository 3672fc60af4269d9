// Dispatch and verification: the periodic step, the hand-over protocol with the sender, the
// check of every frozen body against its proof, the retry ladder, and the invalidation of
// proofs whose sources, consent or account changed.
#include "memorycloud/MemoryCloudEngine.h"

#include "store/JsonText.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"
#include "store/WalletRules.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>

namespace {

// The texts of the failures that preflight and didAttempt throw; the sender shows them in place of
// sending.
const QString proofUnreadable = QStringLiteral("云端记忆提交证明无法读取，已阻止发送。");
const QString proofInvalidated = QStringLiteral("本次来源授权已失效。");
const QString proofChanged =
    QStringLiteral("云端记忆来源、账号、授权或提交次数已变化，未继续上传；请核对后重新交代。");
const QString bodyUnverifiable = QStringLiteral("云端记忆的冻结请求无法验证，已阻止发送。");
const QString taskDeleted = QStringLiteral("本机任务已删除。");
const QString proofLost = QStringLiteral("来源证明已丢失，未发送。");

// The reasons written into invalidated proofs and their tasks: an expired or missing consent in
// tick, a failed source check in tick, and a store save.
const QString expiredReason = QStringLiteral("授权到期、撤销或设备连接发生变化");
const QString changedReason = QStringLiteral("来源已修改或删除");
const QString storeChangedReason = QStringLiteral("来源已修改、删除或授权失效");

// After the first attempt the next may follow in 30 s, after later ones in 120 s. At most 3
// attempts are made. Batches run every 900 s, and the daily review waits until 8 o'clock local
// time.
constexpr double firstRetryGap = 30;
constexpr double laterRetryGap = 120;
constexpr qint64 sendLimit = 3;
constexpr double batchCadence = 900;
constexpr int reviewHour = 8;

} // namespace

std::optional<AgentTask> MemoryCloudEngine::task(const QString &id) const
{
    for (const AgentTask &task : m_store.state().tasks) {
        if (task.id == id)
            return task;
    }
    return std::nullopt;
}

// Returns -1 when no proof carries this task id.
qsizetype MemoryCloudEngine::proofIndex(const QString &taskID) const
{
    for (qsizetype i = 0; i < m_disk.records.size(); ++i) {
        if (m_disk.records[i].taskID == taskID)
            return i;
    }
    return -1;
}

const MemoryCloudRecord *MemoryCloudEngine::proof(const QString &taskID) const
{
    const qsizetype index = proofIndex(taskID);
    // The pointer goes stale once m_disk.records is changed; callers use it at once.
    return index < 0 ? nullptr : &m_disk.records[index];
}

bool MemoryCloudEngine::proofHolds(const MemoryCloudRecord &record,
                                   const std::optional<MemoryCloudConsent> &consent) const
{
    // A proof holds only under a consent with its own id whose sources and parent tasks are all
    // still valid. With no consent, no proof holds.
    return consent && record.consentID == consent->id && refsStillValid(record.sourceRefs, *consent)
        && parentsStillValid(record, *consent);
}

void MemoryCloudEngine::tick()
{
    // A tick that arrives while the engine is busy is dropped, not queued.
    if (m_busy)
        return;
    MemoryCloudBusy guard(*this, true);
    tickSteps();
}

void MemoryCloudEngine::tickSteps()
{
    std::optional<MemoryCloudConsent> consent;
    try {
        // A consent that cannot be validated throws here. invalidateSources then finds no consent,
        // so it marks every unmarked proof, and the tick stops.
        consent = validConsent();
    } catch (const std::exception &) {
        try {
            invalidateSources(expiredReason);
        } catch (const std::exception &error) {
            m_lastError = describe(error);
        }
        return;
    }
    try {
        // With a valid consent, only proofs whose sources or parents changed are marked.
        invalidateSources(changedReason);
    } catch (const std::exception &error) {
        m_lastError = describe(error);
        return;
    }

    // Due resends. Ids first: a dispatch may save the store and the document.
    QStringList due;
    for (const MemoryCloudRecord &record : m_disk.records) {
        // Due means: same consent, not invalidated, fewer than 3 attempts, and the wait has passed
        // or never began. For example, attempt 1 at t leaves the task waiting until t + 30 s.
        if (record.consentID != consent->id || record.invalidatedAt || record.attempts >= sendLimit)
            continue;
        if (record.nextAttemptAt && now() < *record.nextAttemptAt)
            continue;
        due.append(record.taskID);
    }
    for (const QString &id : due) {
        const std::optional<AgentTask> stored = task(id);
        // A deleted task, or one the cloud already knows by a remote id, is not resent.
        if (!stored || stored->remoteID)
            continue;
        try {
            preflight(*stored);
        } catch (const std::exception &error) {
            m_lastError = describe(error);
            // A refused preflight records its error and skips only this task.
            continue;
        }
        dispatch(id);
    }

    // The cadence counts from the last batch or, before any batch, from the start of the consent.
    // A consent started at t first batches at t + 900 s.
    const Timestamp since = m_disk.lastBatchAt.value_or(consent->startedAt);
    if (now().sinceReference - since.sinceReference >= batchCadence) {
        try {
            // Memories too long to upload are nothing new here: lastError already says so,
            // and yesterday's review must still be made.
            QString created;
            makeBatch(false, &created);
        } catch (const std::exception &error) {
            m_lastError = describe(error);
            // A batch failure also skips the daily review of this tick.
            return;
        }
    }

    // The review hour is judged in the consent's time zone; the system zone is used when that zone
    // is unknown.
    QTimeZone zone(consent->timeZoneID.toUtf8());
    if (!zone.isValid())
        zone = QTimeZone::systemTimeZone();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(now().unixMillisecondsFloored(), zone);
    // From 8 o'clock onward, each tick asks for yesterday's review, taken as this moment less one
    // day.
    if (local.time().hour() >= reviewHour) {
        const QDateTime yesterday = local.addDays(-1);
        if (yesterday.isValid()) {
            try {
                makeDaily(Timestamp::fromUnixSeconds(double(yesterday.toMSecsSinceEpoch()) / 1000.0), false);
            } catch (const std::exception &error) {
                m_lastError = describe(error);
            }
        }
    }
}

void MemoryCloudEngine::dispatch(const QString &taskID)
{
    // Each task is handed to onDispatch once until didAttempt, didUpdate or invalidation removes
    // its id from m_dispatched.
    if (m_dispatched.contains(taskID))
        return;
    m_dispatched.insert(taskID);
    if (onDispatch)
        onDispatch(taskID);
}

void MemoryCloudEngine::preflight(const AgentTask &task) const
{
    const MemoryCloudRecord *record = proof(task.id);
    // A task with neither a proof nor a consent id is an ordinary task and passes, as does any
    // task that already has a remote id.
    if ((!record && !task.memoryCloudConsentID) || task.remoteID)
        return;
    // A consented task whose proof is missing, or whose document could not be stored, is refused
    // as unreadable.
    if (m_storageError || !record)
        throw QuilFailure(proofUnreadable);
    if (record->invalidatedAt)
        throw QuilFailure(record->invalidatedReason.value_or(proofInvalidated));
    const MemoryCloudConsent consent = validConsent();
    // attempts <= 2 still allows the third and last send. The stored body must be non-empty and
    // hash to the proof's bodyHash.
    const bool holds = record->consentID == consent.id && task.memoryCloudConsentID == consent.id
        && task.ownerUserID == consent.ownerUserID && task.ownerWorkspaceID == consent.ownerWorkspaceID
        && record->attempts <= sendLimit - 1 && !task.requestBody.isEmpty()
        && WalletRules::hash(task.requestBody) == record->bodyHash && refsStillValid(record->sourceRefs, consent)
        && parentsStillValid(*record, consent);
    if (!holds)
        throw QuilFailure(proofChanged);

    // A body that does not parse is refused with the parser's own words.
    const QJsonObject body = JsonText::parseObject(task.requestBody.toUtf8());
    const QJsonValue runID = body.value(QStringLiteral("run_id"));
    const QJsonValue research = body.value(QStringLiteral("allow_public_research"));
    // The body must carry run_id equal to the task id and allow_public_research as the boolean
    // false. A missing field or a wrong type is refused too.
    if (body.isEmpty() || !runID.isString() || runID.toString() != task.id || !research.isBool() || research.toBool())
        throw QuilFailure(bodyUnverifiable);
}

void MemoryCloudEngine::didAttempt(const QString &taskID)
{
    const std::optional<AgentTask> stored = task(taskID);
    if (!stored)
        throw QuilFailure(taskDeleted);
    if (stored->remoteID)
        return;
    const qsizetype index = proofIndex(taskID);
    if (index < 0) {
        if (stored->memoryCloudConsentID)
            throw QuilFailure(proofLost);
        return;
    }
    // A body that would be refused is not counted as an attempt; the failure propagates to the
    // caller.
    preflight(*stored);

    MemoryCloudRecord &record = m_disk.records[index];
    record.attempts += 1;
    const Timestamp at = now();
    record.lastAttemptAt = at;
    // For example, attempts goes from 0 to 1, so the next send waits 30 s; from 1 to 2, it waits
    // 120 s.
    record.nextAttemptAt = at.addingSeconds(record.attempts == 1 ? firstRetryGap : laterRetryGap);
    const qint64 attempts = record.attempts;
    // The document is saved before the count is copied into the task through the store.
    persist();
    m_store.updateTask(taskID, [attempts](AgentTask &task) { task.memoryCloudAttempts = attempts; });
    // With the id released, a later tick may dispatch the task again once its wait has passed.
    m_dispatched.remove(taskID);
}

void MemoryCloudEngine::didUpdate(const QString &taskID)
{
    m_dispatched.remove(taskID);
    try {
        // A save failure is only recorded; listeners are still told of the change.
        persist();
    } catch (const std::exception &error) {
        m_lastError = describe(error);
    }
    changed();
}

void MemoryCloudEngine::invalidateSources(const QString &reason)
{
    // Every store save comes here; with every proof already marked there is nothing to
    // check, and no reason to ask the keychain for the session.
    if (std::all_of(m_disk.records.cbegin(), m_disk.records.cend(),
                    [](const MemoryCloudRecord &r) { return r.invalidatedAt.has_value(); }))
        return;
    std::optional<MemoryCloudConsent> consent;
    try {
        // A consent that fails validation leaves nothing here, so every unmarked proof is marked
        // below.
        consent = validConsent();
    } catch (const std::exception &) {
    }

    bool marked = false;
    // By index: the store saves below come back into the engine.
    for (qsizetype i = 0; i < m_disk.records.size(); ++i) {
        if (m_disk.records[i].invalidatedAt || proofHolds(m_disk.records[i], consent))
            continue;
        m_disk.records[i].invalidatedAt = now();
        m_disk.records[i].invalidatedReason = reason;
        marked = true;
        const QString id = m_disk.records[i].taskID;
        // Values are read from the proof before the store update, because the update comes back
        // into the engine.
        const bool attemptedByProof = m_disk.records[i].attempts > 0;
        const std::optional<AgentTask> stored = task(id);
        if (!stored || stored->remoteID)
            continue;
        // A proof or task with any attempt becomes unconfirmed, since the cloud may have accepted
        // it; otherwise the task becomes stopped. Either way the body is cleared so that it cannot
        // be sent.
        const bool attempted = attemptedByProof || stored->memoryCloudAttempts.value_or(0) > 0;
        m_store.updateTask(id, [attempted, &reason](AgentTask &task) {
            task.requestBody.clear();
            task.state = attempted ? QStringLiteral("cloud_memory_unconfirmed") : QStringLiteral("cloud_memory_stopped");
            task.error = (attempted ? QStringLiteral("可能已被云端接受，已停止后续上传；")
                                    : QStringLiteral("尚未发送，已停止本次云端记忆；"))
                + reason + QStringLiteral("。");
        });
        // The task is no longer waiting for the sender.
        m_dispatched.remove(id);
    }
    // The document is saved only when at least one proof was newly marked.
    if (marked)
        persist();
}

void MemoryCloudEngine::sourcesChanged()
{
    // While the engine is busy, store saves skip this check; the running step handles sources
    // itself.
    if (m_busy)
        return;
    MemoryCloudBusy guard(*this, false);
    try {
        invalidateSources(storeChangedReason);
    } catch (const std::exception &error) {
        m_lastError = describe(error);
    }
}
