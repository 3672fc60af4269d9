/*
 * Turns the consented cloud memory's state into its JSON document and back, and reads and writes
 * that document and the revocation marker. encode walks a MemoryCloudDisk down through its records
 * to each source ref. decode mirrors it field by field through JsonText::Fields, so every key the
 * encoders always write is read back as required. Optional values are left out when absent rather
 * than written as null. setAside moves a document away under a fresh name so the next start finds
 * none.
 */
#include "memorycloud/MemoryCloudRecords.h"

#include "store/DataFiles.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

namespace {

// These three texts are both what text writes and the only ones parse accepts, so renaming one
// makes every stored consent with the old text unreadable.
const QString microphoneText = QStringLiteral("microphone");
const QString manualText = QStringLiteral("manual");
const QString bothText = QStringLiteral("both");

// An absent date leaves the key out entirely; decode reads it back through optionalDate, so absent
// survives a round trip.
void putOptionalDate(QJsonObject &object, const QString &key, const std::optional<Timestamp> &date)
{
    if (date)
        object.insert(key, JsonText::dateValue(*date));
}

// Every key written here is read as required by decodeConsent, so adding a key means adding it to
// both or old documents stop decoding.
QJsonObject encodeConsent(const MemoryCloudConsent &c)
{
    return QJsonObject{
        {QStringLiteral("id"), c.id},
        {QStringLiteral("scope"), MemoryCloudScopes::text(c.scope)},
        {QStringLiteral("startedAt"), JsonText::dateValue(c.startedAt)},
        {QStringLiteral("expiresAt"), JsonText::dateValue(c.expiresAt)},
        {QStringLiteral("ownerUserID"), c.ownerUserID},
        {QStringLiteral("ownerWorkspaceID"), c.ownerWorkspaceID},
        {QStringLiteral("ownerDeviceID"), c.ownerDeviceID},
        {QStringLiteral("active"), c.active},
        {QStringLiteral("timeZoneID"), c.timeZoneID},
    };
}

QJsonObject encodeRef(const MemoryCloudSourceRef &r)
{
    return QJsonObject{
        {QStringLiteral("memoryID"), r.memoryID},
        {QStringLiteral("sourceID"), r.sourceID},
        {QStringLiteral("revision"), QJsonValue(r.revision)},
        {QStringLiteral("hash"), r.hash},
        {QStringLiteral("label"), r.label},
        {QStringLiteral("createdAt"), JsonText::dateValue(r.createdAt)},
    };
}

// The ten fixed fields are always written; the four optional ones appear only when set, matching
// the optional reads in decodeRecord.
QJsonObject encodeRecord(const MemoryCloudRecord &r)
{
    QJsonArray refs;
    for (const MemoryCloudSourceRef &ref : r.sourceRefs)
        refs.append(encodeRef(ref));
    QJsonObject o{
        {QStringLiteral("taskID"), r.taskID},
        {QStringLiteral("kind"), r.kind},
        {QStringLiteral("createdAt"), JsonText::dateValue(r.createdAt)},
        {QStringLiteral("title"), r.title},
        {QStringLiteral("dayKey"), r.dayKey},
        {QStringLiteral("sourceRefs"), refs},
        {QStringLiteral("parentTaskIDs"), JsonText::stringArray(r.parentTaskIDs)},
        {QStringLiteral("consentID"), r.consentID},
        {QStringLiteral("bodyHash"), r.bodyHash},
        {QStringLiteral("attempts"), QJsonValue(r.attempts)},
    };
    putOptionalDate(o, QStringLiteral("lastAttemptAt"), r.lastAttemptAt);
    putOptionalDate(o, QStringLiteral("nextAttemptAt"), r.nextAttemptAt);
    putOptionalDate(o, QStringLiteral("invalidatedAt"), r.invalidatedAt);
    if (r.invalidatedReason)
        o.insert(QStringLiteral("invalidatedReason"), *r.invalidatedReason);
    return o;
}

// Each member of a list must be a JSON object; otherwise the failure names the list ("records" or
// "sourceRefs") rather than an index.
QJsonObject element(const QJsonValue &value, const QString &list)
{
    if (!value.isObject())
        JsonText::failWrongType(list, "object");
    return value.toObject();
}

// The scope is read as a string first and then parsed; any text other than the three scope texts
// is reported as a wrong type on "scope".
MemoryCloudConsent decodeConsent(const QJsonObject &object)
{
    const JsonText::Fields f(object);
    MemoryCloudConsent c;
    c.id = f.string(QStringLiteral("id"));
    const std::optional<MemoryCloudScope> scope = MemoryCloudScopes::parse(f.string(QStringLiteral("scope")));
    if (!scope)
        JsonText::failWrongType(QStringLiteral("scope"), "scope");
    c.scope = *scope;
    c.startedAt = f.date(QStringLiteral("startedAt"));
    c.expiresAt = f.date(QStringLiteral("expiresAt"));
    c.ownerUserID = f.string(QStringLiteral("ownerUserID"));
    c.ownerWorkspaceID = f.string(QStringLiteral("ownerWorkspaceID"));
    c.ownerDeviceID = f.string(QStringLiteral("ownerDeviceID"));
    c.active = f.boolean(QStringLiteral("active"));
    c.timeZoneID = f.string(QStringLiteral("timeZoneID"));
    return c;
}

MemoryCloudSourceRef decodeRef(const QJsonObject &object)
{
    const JsonText::Fields f(object);
    MemoryCloudSourceRef r;
    r.memoryID = f.string(QStringLiteral("memoryID"));
    r.sourceID = f.string(QStringLiteral("sourceID"));
    r.revision = f.integer(QStringLiteral("revision"));
    r.hash = f.string(QStringLiteral("hash"));
    r.label = f.string(QStringLiteral("label"));
    r.createdAt = f.date(QStringLiteral("createdAt"));
    return r;
}

// The source refs are decoded one by one, each first checked to be an object, so one malformed ref
// fails the whole document.
MemoryCloudRecord decodeRecord(const QJsonObject &object)
{
    const JsonText::Fields f(object);
    MemoryCloudRecord r;
    r.taskID = f.string(QStringLiteral("taskID"));
    r.kind = f.string(QStringLiteral("kind"));
    r.createdAt = f.date(QStringLiteral("createdAt"));
    r.title = f.string(QStringLiteral("title"));
    r.dayKey = f.string(QStringLiteral("dayKey"));
    for (const QJsonValue &ref : f.array(QStringLiteral("sourceRefs")))
        r.sourceRefs.append(decodeRef(element(ref, QStringLiteral("sourceRefs"))));
    r.parentTaskIDs = f.stringList(QStringLiteral("parentTaskIDs"));
    r.consentID = f.string(QStringLiteral("consentID"));
    r.bodyHash = f.string(QStringLiteral("bodyHash"));
    r.attempts = f.integer(QStringLiteral("attempts"));
    r.lastAttemptAt = f.optionalDate(QStringLiteral("lastAttemptAt"));
    r.nextAttemptAt = f.optionalDate(QStringLiteral("nextAttemptAt"));
    r.invalidatedAt = f.optionalDate(QStringLiteral("invalidatedAt"));
    r.invalidatedReason = f.optionalString(QStringLiteral("invalidatedReason"));
    return r;
}

} // namespace

// Both is handled after the switch so that every path returns a value even for an enumerator the
// switch does not list.
QString MemoryCloudScopes::text(MemoryCloudScope scope)
{
    switch (scope) {
    case MemoryCloudScope::Microphone:
        return microphoneText;
    case MemoryCloudScope::Manual:
        return manualText;
    case MemoryCloudScope::Both:
        break;
    }
    return bothText;
}

// Matching is exact and case-sensitive: "Manual" is not "manual" and yields nothing.
std::optional<MemoryCloudScope> MemoryCloudScopes::parse(const QString &text)
{
    if (text == microphoneText)
        return MemoryCloudScope::Microphone;
    if (text == manualText)
        return MemoryCloudScope::Manual;
    if (text == bothText)
        return MemoryCloudScope::Both;
    return std::nullopt;
}

// For sourceID "memory:m1:segment:text" and revision 3, the key is "memory:m1:segment:text:3:"
// followed by the hash. The sourceID itself holds colons, so the key is compared whole rather than
// split.
QString MemoryCloudSourceRef::coverageKey() const
{
    return sourceID + QLatin1Char(':') + QString::number(revision) + QLatin1Char(':') + hash;
}

// "records" is always present, even as an empty array; consent and lastBatchAt are left out when
// absent.
QByteArray MemoryCloudFiles::encode(const MemoryCloudDisk &disk)
{
    QJsonArray records;
    for (const MemoryCloudRecord &record : disk.records)
        records.append(encodeRecord(record));
    QJsonObject root{{QStringLiteral("records"), records}};
    if (disk.consent)
        root.insert(QStringLiteral("consent"), encodeConsent(*disk.consent));
    putOptionalDate(root, QStringLiteral("lastBatchAt"), disk.lastBatchAt);
    return JsonText::write(root, JsonText::Layout::Pretty);
}

MemoryCloudDisk MemoryCloudFiles::decode(const QByteArray &bytes)
{
    const QJsonObject root = JsonText::parseObject(bytes);
    const JsonText::Fields f(root);
    MemoryCloudDisk disk;
    // A "consent" key holding null is treated as no consent, the same as a missing key.
    if (f.has(QStringLiteral("consent")) && !root.value(QStringLiteral("consent")).isNull())
        disk.consent = decodeConsent(f.object(QStringLiteral("consent")));
    // "records" is required: a document without it fails even when it has a consent.
    for (const QJsonValue &record : f.array(QStringLiteral("records")))
        disk.records.append(decodeRecord(element(record, QStringLiteral("records"))));
    disk.lastBatchAt = f.optionalDate(QStringLiteral("lastBatchAt"));
    return disk;
}

QByteArray MemoryCloudFiles::readDocument(const QString &path)
{
    return DataFiles::readRegularFile(path, documentLimit);
}

// The private mode is given to the atomic write and applied to the path again afterwards, so the
// file at the path ends with that mode.
void MemoryCloudFiles::writeDocument(const QString &path, const QByteArray &bytes)
{
    DataFiles::writeAtomically(path, bytes, DataFiles::privateFileMode);
    DataFiles::setMode(path, DataFiles::privateFileMode);
}

// The marker's content is always the fixed markerText, written atomically with the same private
// mode as the document.
void MemoryCloudFiles::writeMarker(const QString &path)
{
    DataFiles::writeAtomically(path, markerText, DataFiles::privateFileMode);
    DataFiles::setMode(path, DataFiles::privateFileMode);
}

// The new name sits in the same directory and carries a fresh UUID, so repeated set-asides do not
// overwrite each other. When the rename fails, the document is removed instead, and that removal's
// result is not checked.
void MemoryCloudFiles::setAside(const QString &path)
{
    if (!QFileInfo::exists(path))
        return;
    const QString aside = QFileInfo(path).dir().filePath(QStringLiteral("memory-cloud.disabled-")
                                                         + Identifiers::newUuid() + QStringLiteral(".json"));
    if (!QFile::rename(path, aside))
        QFile::remove(path);
}
