// Sources and frozen task bodies: which memories a consent covers, the fingerprint of a
// memory, the rows a body carries, and the making of a task with its body frozen and its
// proof saved before the task exists.
#include "memorycloud/MemoryCloudEngine.h"

#include "cloud/CloudGateway.h"
#include "store/Identifiers.h"
#include "store/JsonWriter.h"
#include "store/JsonText.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"
#include "store/WalletRules.h"

#include <QCryptographicHash>

namespace {

// Counted in grapheme clusters of memory.source, so a label never splits a character.
constexpr qsizetype labelLength = 160;
// Measured in UTF-8 bytes of the compact request body, which is 512 KiB.
constexpr qsizetype bodyByteLimit = 524288;
const QString microphonePrefix = QStringLiteral("microphone:");
const QString taskSource = QStringLiteral("授权云端记忆");
const QString bodyTooLarge = QStringLiteral("来源过大，请明确选择较小片段。");

// Exact, case-sensitive matches only; a memory with any other origin that is not from the
// microphone is never allowed.
bool isManualOrigin(const QString &origin)
{
    static const QStringList origins{QStringLiteral("explicit"), QStringLiteral("explicit_voice_or_text"),
                                     QStringLiteral("manual"), QStringLiteral("selection"),
                                     QStringLiteral("user_shared_text")};
    return origins.contains(origin);
}

bool isLiveMicrophone(const MemoryEntry &memory) { return memory.origin.startsWith(microphonePrefix); }

// A memory without an end time is treated as ending at the moment it was created.
Timestamp endOf(const MemoryEntry &memory) { return memory.endedAt.value_or(memory.createdAt); }

// Only the first audio file names the segment: "memory:m1:segment:a.wav", or
// "memory:m1:segment:text" when there is no audio.
QString sourceIDOf(const MemoryEntry &memory)
{
    return QStringLiteral("memory:") + memory.id + QStringLiteral(":segment:")
        + (memory.audioFiles.isEmpty() ? QStringLiteral("text") : memory.audioFiles.first());
}

// Compact, keys in sorted order, dates as seconds since 1970 with their fraction.
QByteArray fingerprintDocument(const MemoryEntry &memory)
{
    // Keys are written by hand in sorted order, so the bytes are reproducible. Any change to the
    // keys, their order or their values changes every hash, so earlier refs no longer match and
    // refsStillValid rejects them.
    JsonText::Writer w;
    w.beginObject();
    w.key(QLatin1String("audio"));
    w.beginArray();
    for (const QString &name : memory.audioFiles)
        w.string(name);
    w.endArray();
    w.key(QLatin1String("bundle"));
    w.string(memory.sourceBundle);
    w.key(QLatin1String("created"));
    w.number(memory.createdAt.unixSeconds());
    w.key(QLatin1String("edited"));
    w.boolean(memory.userEdited);
    w.key(QLatin1String("ended"));
    w.number(endOf(memory).unixSeconds());
    w.key(QLatin1String("id"));
    w.string(memory.id);
    w.key(QLatin1String("origin"));
    w.string(memory.origin);
    w.key(QLatin1String("original"));
    w.string(memory.originalText);
    w.key(QLatin1String("revision"));
    w.integer(memory.revision);
    w.key(QLatin1String("source"));
    w.string(memory.source);
    w.key(QLatin1String("text"));
    w.string(memory.text);
    w.endObject();
    return w.take();
}

} // namespace

// The hash is SHA-256 of the fingerprint document as hexadecimal text, so editing any
// fingerprinted field, even without a revision bump, gives a different ref.
MemoryCloudSourceRef MemoryCloudEngine::sourceRef(const MemoryEntry &memory)
{
    MemoryCloudSourceRef ref;
    ref.memoryID = memory.id;
    ref.sourceID = sourceIDOf(memory);
    ref.revision = memory.revision;
    ref.hash = QString::fromLatin1(
        QCryptographicHash::hash(fingerprintDocument(memory), QCryptographicHash::Sha256).toHex());
    ref.label = TextUnits::firstGraphemes(memory.source, labelLength);
    ref.createdAt = memory.createdAt;
    return ref;
}

// Every memory that is not from the microphone is sent as "shared_text". Microphone memories are
// marked as edited or raw transcripts according to userEdited.
QJsonObject MemoryCloudEngine::contextRow(const MemoryEntry &memory)
{
    const MemoryCloudSourceRef ref = sourceRef(memory);
    QString type = QStringLiteral("shared_text");
    if (isLiveMicrophone(memory))
        type = memory.userEdited ? QStringLiteral("user_edited_transcript") : QStringLiteral("audio_transcript");
    return QJsonObject{
        {QStringLiteral("source_id"), ref.sourceID},
        {QStringLiteral("type"), type},
        {QStringLiteral("text"), memory.text},
        {QStringLiteral("label"), ref.label},
        {QStringLiteral("started_at"), QJsonValue(memory.createdAt.unixMilliseconds())},
        {QStringLiteral("ended_at"), QJsonValue(endOf(memory).unixMilliseconds())},
    };
}

// Both creation and end must lie within the consent's start and expiry and must not be after the
// engine's now(). An end before the creation time rejects the memory outright.
bool MemoryCloudEngine::allowed(const MemoryEntry &memory, const MemoryCloudConsent &consent) const
{
    const Timestamp at = now();
    const Timestamp created = memory.createdAt;
    const Timestamp end = endOf(memory);
    if (created < consent.startedAt || consent.expiresAt < created || at < created || end < created
        || consent.expiresAt < end || at < end)
        return false;
    // A microphone memory needs a scope other than Manual, and either the "saved" state or a user
    // edit.
    if (isLiveMicrophone(memory))
        return consent.scope != MemoryCloudScope::Manual
            && (memory.state == QLatin1String("saved") || memory.userEdited);
    return consent.scope != MemoryCloudScope::Microphone && isManualOrigin(memory.origin);
}

// Allowed memories with blank text are skipped silently. Those over the scalar budget are skipped
// and flagged: the flag sets oversizedMessage, and a clean pass clears it only when it holds that
// message. An exception follows only when every usable memory was oversized.
QList<MemoryEntry> MemoryCloudEngine::eligible(const MemoryCloudConsent &consent)
{
    QList<MemoryEntry> kept;
    bool dropped = false;
    for (const MemoryEntry &memory : m_store.state().memories) {
        if (!allowed(memory, consent) || TextUnits::trimmed(memory.text).isEmpty())
            continue;
        if (TextUnits::scalarCount(memory.text) > scalarBudget) {
            dropped = true;
            continue;
        }
        kept.append(memory);
    }
    if (!dropped) {
        if (m_lastError == oversizedMessage)
            m_lastError.reset();
        return kept;
    }
    m_lastError = oversizedMessage;
    if (kept.isEmpty())
        throw QuilFailure(oversizedMessage);
    return kept;
}

// Every ref must still find its memory by id, that memory must still be allowed, and its current
// fingerprint must match. An empty list passes.
bool MemoryCloudEngine::refsStillValid(const QList<MemoryCloudSourceRef> &refs,
                                       const MemoryCloudConsent &consent) const
{
    for (const MemoryCloudSourceRef &ref : refs) {
        const MemoryEntry *found = nullptr;
        for (const MemoryEntry &memory : m_store.state().memories) {
            if (memory.id == ref.memoryID) {
                found = &memory;
                break;
            }
        }
        if (!found || !allowed(*found, consent) || !sourceRef(*found).matches(ref))
            return false;
    }
    return true;
}

// Builds the task and its body, checks the body's size, then saves the record before the store
// learns of the task and dispatches it. Any throw before persist leaves neither a record nor a
// task.
QString MemoryCloudEngine::enqueue(const QString &kind, const QString &title, const QString &day,
                                   const QList<MemoryCloudSourceRef> &refs, const QStringList &parents,
                                   const QString &instruction, const QJsonArray &context,
                                   const MemoryCloudConsent &policy)
{
    AgentTask task;
    task.id = Identifiers::newUuid();
    task.text = instruction;
    task.source = taskSource;
    // The task takes the wall clock, while the record below takes the engine's now().
    task.createdAt = Timestamp::now();
    task.state = QStringLiteral("outbox");
    task.contextType = QStringLiteral("shared_text");
    task.allowPublicResearch = false;
    task.ownerUserID = policy.ownerUserID;
    task.ownerWorkspaceID = policy.ownerWorkspaceID;
    task.memoryCloudConsentID = policy.id;
    task.memoryCloudAttempts = 0;

    const DesktopSettings settings = m_store.state().settings;
    // The gateway's body is taken first and then overridden with the context rows, no public
    // research, the consent's time zone and the notification policy.
    QJsonObject body = CloudGateway::submissionBody(task, settings);
    body.insert(QStringLiteral("context"), context);
    body.insert(QStringLiteral("allow_public_research"), false);
    body.insert(QStringLiteral("timezone"), policy.timeZoneID);
    // Batch tasks are always quiet; the other kinds ask for a completion notice only when
    // notifications are on in the settings.
    const bool loud = kind != QLatin1String("batch") && m_store.state().settings.notifications;
    body.insert(QStringLiteral("notification_policy"), loud ? QStringLiteral("completion") : QStringLiteral("quiet"));
    // The size is checked on the compact bytes before anything is saved, so a body that is too
    // large leaves no record behind.
    const QByteArray bytes = JsonText::write(body);
    if (bytes.size() > bodyByteLimit)
        throw QuilFailure(bodyTooLarge);
    task.requestBody = QString::fromUtf8(bytes);

    MemoryCloudRecord record;
    record.taskID = task.id;
    record.kind = kind;
    record.createdAt = now();
    record.title = title;
    record.dayKey = day;
    record.sourceRefs = refs;
    record.parentTaskIDs = parents;
    record.consentID = policy.id;
    record.bodyHash = WalletRules::hash(task.requestBody);
    m_disk.records.append(record);
    try {
        persist();
    } catch (...) {
        // The task id is a fresh UUID, so this removes exactly the record just appended before the
        // failure is rethrown.
        m_disk.records.removeIf([&task](const MemoryCloudRecord &r) { return r.taskID == task.id; });
        throw;
    }
    // The proof is on disk before the task exists: a stored task always has its proof.
    m_store.addPreparedTask(task);
    dispatch(task.id);
    return task.id;
}
