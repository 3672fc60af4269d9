/*
 * Converts the store's records to and from JSON. Writing has two paths. toJson builds QJsonObject
 * trees, where insertion order does not matter. write() and the member() helpers stream each
 * record through a JsonText::Writer, and encodeDocument uses that path for state.json. Reading
 * starts in decodeDocument, which tries simdjson and otherwise parses with Qt and rebuilds the
 * records through the *FromJson functions, each reading its keys through a Fields wrapper.
 * Memories are read leniently with explicit defaults; tasks and settings give no defaults here.
 */
#include "RecordCoding.h"

#include "BuildSettings.h"
#include "DocumentReader.h"
#include "JsonText.h"
#include "QuilFailure.h"

using JsonText::Fields;

// The web origin built into BuildSettings, read as Latin-1 bytes.
QString defaultWebURL()
{
    return QString::fromLatin1(BuildSettings::webOrigin);
}

namespace RecordCoding {

namespace {
// Unix second zero; a memory read without createdAt gets this time.
const Timestamp unixEpoch = Timestamp::fromUnixSeconds(0);

// Inserts the key only when the optional holds a value, so an absent value leaves no key at all
// rather than a null. Timestamps go through dateValue; any other T must convert to a QJsonValue.
template <typename T>
void putOptional(QJsonObject &o, const QString &key, const std::optional<T> &value)
{
    if (!value)
        return;
    if constexpr (std::is_same_v<T, Timestamp>)
        o.insert(key, JsonText::dateValue(*value));
    else
        o.insert(key, *value);
}
} // namespace

QJsonObject toJson(const MemoryEntry &m)
{
    // Every plain field is always present, empty strings included; only the two optional dates
    // below may be missing.
    QJsonObject o{
        {QStringLiteral("id"), m.id},
        {QStringLiteral("text"), m.text},
        {QStringLiteral("source"), m.source},
        {QStringLiteral("sourceBundle"), m.sourceBundle},
        {QStringLiteral("origin"), m.origin},
        {QStringLiteral("createdAt"), JsonText::dateValue(m.createdAt)},
        {QStringLiteral("audioFiles"), JsonText::stringArray(m.audioFiles)},
        {QStringLiteral("state"), m.state},
        {QStringLiteral("userEdited"), m.userEdited},
        {QStringLiteral("originalText"), m.originalText},
        {QStringLiteral("revision"), m.revision},
    };
    putOptional(o, QStringLiteral("transcribedAt"), m.transcribedAt);
    putOptional(o, QStringLiteral("endedAt"), m.endedAt);
    return o;
}

QJsonObject toJson(const TaskSource &s)
{
    return QJsonObject{{QStringLiteral("title"), s.title}, {QStringLiteral("url"), s.url}, {QStringLiteral("id"), s.id}};
}

QJsonObject toJson(const AgentTask &t)
{
    // Sources keep their list order as an array of objects.
    QJsonArray sources;
    for (const TaskSource &s : t.sources)
        sources.append(toJson(s));
    QJsonObject o{
        {QStringLiteral("id"), t.id},
        {QStringLiteral("text"), t.text},
        {QStringLiteral("context"), t.context},
        {QStringLiteral("source"), t.source},
        {QStringLiteral("createdAt"), JsonText::dateValue(t.createdAt)},
        {QStringLiteral("state"), t.state},
        {QStringLiteral("result"), t.result},
        {QStringLiteral("error"), t.error},
        {QStringLiteral("version"), t.version},
        {QStringLiteral("stage"), t.stage},
        {QStringLiteral("ownerUserID"), t.ownerUserID},
        {QStringLiteral("ownerWorkspaceID"), t.ownerWorkspaceID},
        {QStringLiteral("contextSourceID"), t.contextSourceID},
        {QStringLiteral("contextType"), t.contextType},
        {QStringLiteral("sources"), sources},
        {QStringLiteral("resultKind"), t.resultKind},
        {QStringLiteral("reminderTitle"), t.reminderTitle},
        {QStringLiteral("reminderDue"), t.reminderDue},
        {QStringLiteral("reminderZone"), t.reminderZone},
        {QStringLiteral("reminderState"), t.reminderState},
        {QStringLiteral("commandID"), t.commandID},
        {QStringLiteral("commandAction"), t.commandAction},
        {QStringLiteral("commandVersion"), t.commandVersion},
        {QStringLiteral("allowPublicResearch"), t.allowPublicResearch},
        {QStringLiteral("requestBody"), t.requestBody},
    };
    // The three optional members appear only when set.
    putOptional(o, QStringLiteral("remoteID"), t.remoteID);
    putOptional(o, QStringLiteral("memoryCloudConsentID"), t.memoryCloudConsentID);
    putOptional(o, QStringLiteral("memoryCloudAttempts"), t.memoryCloudAttempts);
    return o;
}

QJsonObject toJson(const DesktopSettings &s)
{
    return QJsonObject{
        {QStringLiteral("previewBeforeInsert"), s.previewBeforeInsert},
        {QStringLiteral("preferOnDevice"), s.preferOnDevice},
        {QStringLiteral("language"), s.language},
        {QStringLiteral("gateway"), s.gateway},
        {QStringLiteral("webURL"), s.webURL},
        {QStringLiteral("notifications"), s.notifications},
        {QStringLiteral("installationID"), s.installationID},
        {QStringLiteral("eventCursor"), s.eventCursor},
        {QStringLiteral("cloudSpeech"), s.cloudSpeech},
        {QStringLiteral("formatSpeech"), s.formatSpeech},
        {QStringLiteral("dictationStyle"), s.dictationStyle},
        {QStringLiteral("customWords"), s.customWords},
    };
}

// The whole document as a tree: memories and tasks in their list order, settings as one nested
// object.
QJsonObject toJson(const DiskState &d)
{
    QJsonArray memories;
    for (const MemoryEntry &m : d.memories)
        memories.append(toJson(m));
    QJsonArray tasks;
    for (const AgentTask &t : d.tasks)
        tasks.append(toJson(t));
    return QJsonObject{
        {QStringLiteral("memories"), memories},
        {QStringLiteral("tasks"), tasks},
        {QStringLiteral("settings"), toJson(d.settings)},
    };
}

// The direct writers: each record's members in sorted key order, straight into the text.
namespace {
using JsonText::Writer;

// One overload per field type. Each writes the key, then the value in the form that type needs,
// and overload resolution on the field's C++ type picks which.
void member(Writer &w, const char *key, const QString &value)
{
    w.key(QLatin1String(key));
    w.string(value);
}
void member(Writer &w, const char *key, qint64 value)
{
    w.key(QLatin1String(key));
    w.integer(value);
}
void member(Writer &w, const char *key, bool value)
{
    w.key(QLatin1String(key));
    w.boolean(value);
}
// The time is written as its sinceReference number. number() writes a whole value as a plain
// integer and any other value in its shortest round-trip form.
void member(Writer &w, const char *key, Timestamp value)
{
    w.key(QLatin1String(key));
    w.number(value.sinceReference);
}
// An empty optional writes neither key nor value, so the member is left out of the object.
template <typename T>
void member(Writer &w, const char *key, const std::optional<T> &value)
{
    if (value)
        member(w, key, *value);
}
void member(Writer &w, const char *key, const QStringList &values)
{
    w.key(QLatin1String(key));
    w.beginArray();
    for (const QString &v : values)
        w.string(v);
    w.endArray();
}
// Each record goes through the write() overload for its type, so nested lists of records need no
// code of their own.
template <typename Record>
void member(Writer &w, const char *key, const QList<Record> &records)
{
    w.key(QLatin1String(key));
    w.beginArray();
    for (const Record &r : records)
        write(w, r);
    w.endArray();
}
} // namespace

// The Writer sorts nothing, so these calls must stay in key order by UTF-16 code units for the
// output to be canonical. A new field goes in at its sorted place. For example, "origin" precedes
// "originalText" because a prefix sorts first, and "source" precedes "state" because 'o' is below
// 't'.
void write(Writer &w, const MemoryEntry &m)
{
    w.beginObject();
    member(w, "audioFiles", m.audioFiles);
    member(w, "createdAt", m.createdAt);
    member(w, "endedAt", m.endedAt);
    member(w, "id", m.id);
    member(w, "origin", m.origin);
    member(w, "originalText", m.originalText);
    member(w, "revision", m.revision);
    member(w, "source", m.source);
    member(w, "sourceBundle", m.sourceBundle);
    member(w, "state", m.state);
    member(w, "text", m.text);
    member(w, "transcribedAt", m.transcribedAt);
    member(w, "userEdited", m.userEdited);
    w.endObject();
}

void write(Writer &w, const TaskSource &s)
{
    w.beginObject();
    member(w, "id", s.id);
    member(w, "title", s.title);
    member(w, "url", s.url);
    w.endObject();
}

// Uppercase letters sort below lowercase ones, which gives "commandAction", "commandID",
// "commandVersion" (A < I < V) and "context", "contextSourceID", "contextType" (a prefix first,
// then S < T).
void write(Writer &w, const AgentTask &t)
{
    w.beginObject();
    member(w, "allowPublicResearch", t.allowPublicResearch);
    member(w, "commandAction", t.commandAction);
    member(w, "commandID", t.commandID);
    member(w, "commandVersion", t.commandVersion);
    member(w, "context", t.context);
    member(w, "contextSourceID", t.contextSourceID);
    member(w, "contextType", t.contextType);
    member(w, "createdAt", t.createdAt);
    member(w, "error", t.error);
    member(w, "id", t.id);
    // Optional, like remoteID: written only when set. "Attempts" precedes "ConsentID" because 'A'
    // is below 'C'.
    member(w, "memoryCloudAttempts", t.memoryCloudAttempts);
    member(w, "memoryCloudConsentID", t.memoryCloudConsentID);
    member(w, "ownerUserID", t.ownerUserID);
    member(w, "ownerWorkspaceID", t.ownerWorkspaceID);
    member(w, "reminderDue", t.reminderDue);
    member(w, "reminderState", t.reminderState);
    member(w, "reminderTitle", t.reminderTitle);
    member(w, "reminderZone", t.reminderZone);
    member(w, "remoteID", t.remoteID);
    member(w, "requestBody", t.requestBody);
    member(w, "result", t.result);
    member(w, "resultKind", t.resultKind);
    member(w, "source", t.source);
    member(w, "sources", t.sources);
    member(w, "stage", t.stage);
    member(w, "state", t.state);
    member(w, "text", t.text);
    member(w, "version", t.version);
    w.endObject();
}

void write(Writer &w, const DesktopSettings &s)
{
    w.beginObject();
    member(w, "cloudSpeech", s.cloudSpeech);
    member(w, "customWords", s.customWords);
    member(w, "dictationStyle", s.dictationStyle);
    member(w, "eventCursor", s.eventCursor);
    member(w, "formatSpeech", s.formatSpeech);
    member(w, "gateway", s.gateway);
    member(w, "installationID", s.installationID);
    member(w, "language", s.language);
    member(w, "notifications", s.notifications);
    member(w, "preferOnDevice", s.preferOnDevice);
    member(w, "previewBeforeInsert", s.previewBeforeInsert);
    member(w, "webURL", s.webURL);
    w.endObject();
}

// "memories" < "settings" < "tasks". The settings are a single record with no member() overload,
// so their key and object are written by hand.
void write(Writer &w, const DiskState &d)
{
    w.beginObject();
    member(w, "memories", d.memories);
    w.key(QLatin1String("settings"));
    write(w, d.settings);
    member(w, "tasks", d.tasks);
    w.endObject();
}

// Keys may be missing. text is read before originalText because a missing originalText takes the
// text read here.
MemoryEntry memoryFromJson(const QJsonObject &object)
{
    // Lenient: every missing key takes its default, in the order the defaults depend on.
    const Fields f(object);
    MemoryEntry m;
    m.text = f.string(QStringLiteral("text"), QString());
    m.source = f.string(QStringLiteral("source"), RecordValues::defaultMemorySource);
    m.sourceBundle = f.string(QStringLiteral("sourceBundle"), QString());
    m.origin = f.string(QStringLiteral("origin"), RecordValues::originExplicit);
    const auto id = f.optionalString(QStringLiteral("id"));
    // A missing id gets a fresh UUID on every read, so a record without one has a different id on
    // each load until a save writes it out.
    m.id = id ? *id : Identifiers::newUuid();
    m.createdAt = f.date(QStringLiteral("createdAt"), unixEpoch);
    m.audioFiles = f.stringList(QStringLiteral("audioFiles"), {});
    m.state = f.string(QStringLiteral("state"), RecordValues::memorySaved);
    m.userEdited = f.boolean(QStringLiteral("userEdited"), false);
    m.originalText = f.string(QStringLiteral("originalText"), m.text);
    const qint64 revision = f.integer(QStringLiteral("revision"), 1);
    // Any revision below 2 counts as 1: 0 or -5 become 1, while 3 stays 3.
    m.revision = revision < 2 ? 1 : revision;
    m.transcribedAt = f.optionalDate(QStringLiteral("transcribedAt"));
    m.endedAt = f.optionalDate(QStringLiteral("endedAt"));
    return m;
}

TaskSource taskSourceFromJson(const QJsonObject &object)
{
    const Fields f(object);
    // Aggregate initialization is positional, so these three values must follow TaskSource's
    // declaration order: title, url, id.
    return TaskSource{f.string(QStringLiteral("title")), f.string(QStringLiteral("url")), f.string(QStringLiteral("id"))};
}

AgentTask taskFromJson(const QJsonObject &object)
{
    // Unlike memoryFromJson, no defaults are given here; each key goes through Fields'
    // one-argument getter.
    const Fields f(object);
    AgentTask t;
    t.id = f.string(QStringLiteral("id"));
    t.text = f.string(QStringLiteral("text"));
    t.context = f.string(QStringLiteral("context"));
    t.source = f.string(QStringLiteral("source"));
    t.createdAt = f.date(QStringLiteral("createdAt"));
    t.remoteID = f.optionalString(QStringLiteral("remoteID"));
    t.state = f.string(QStringLiteral("state"));
    t.result = f.string(QStringLiteral("result"));
    t.error = f.string(QStringLiteral("error"));
    t.version = f.integer(QStringLiteral("version"));
    t.stage = f.string(QStringLiteral("stage"));
    t.ownerUserID = f.string(QStringLiteral("ownerUserID"));
    t.ownerWorkspaceID = f.string(QStringLiteral("ownerWorkspaceID"));
    t.contextSourceID = f.string(QStringLiteral("contextSourceID"));
    t.contextType = f.string(QStringLiteral("contextType"));
    // Drops whatever a default AgentTask holds, so the list is exactly the document's sources.
    t.sources.clear();
    for (const QJsonValue &v : f.array(QStringLiteral("sources"))) {
        // A non-object element fails the read with a wrong-type error for "sources" rather than
        // being skipped.
        if (!v.isObject())
            JsonText::failWrongType(QStringLiteral("sources"), "an array of objects");
        t.sources.append(taskSourceFromJson(v.toObject()));
    }
    t.resultKind = f.string(QStringLiteral("resultKind"));
    t.reminderTitle = f.string(QStringLiteral("reminderTitle"));
    t.reminderDue = f.string(QStringLiteral("reminderDue"));
    t.reminderZone = f.string(QStringLiteral("reminderZone"));
    t.reminderState = f.string(QStringLiteral("reminderState"));
    t.commandID = f.string(QStringLiteral("commandID"));
    t.commandAction = f.string(QStringLiteral("commandAction"));
    t.commandVersion = f.integer(QStringLiteral("commandVersion"));
    t.allowPublicResearch = f.boolean(QStringLiteral("allowPublicResearch"));
    t.requestBody = f.string(QStringLiteral("requestBody"));
    t.memoryCloudConsentID = f.optionalString(QStringLiteral("memoryCloudConsentID"));
    t.memoryCloudAttempts = f.optionalInteger(QStringLiteral("memoryCloudAttempts"));
    return t;
}

DesktopSettings settingsFromJson(const QJsonObject &object)
{
    const Fields f(object);
    DesktopSettings s;
    s.previewBeforeInsert = f.boolean(QStringLiteral("previewBeforeInsert"));
    s.preferOnDevice = f.boolean(QStringLiteral("preferOnDevice"));
    s.language = f.string(QStringLiteral("language"));
    s.gateway = f.string(QStringLiteral("gateway"));
    s.webURL = f.string(QStringLiteral("webURL"));
    s.notifications = f.boolean(QStringLiteral("notifications"));
    s.installationID = f.string(QStringLiteral("installationID"));
    s.eventCursor = f.integer(QStringLiteral("eventCursor"));
    s.cloudSpeech = f.boolean(QStringLiteral("cloudSpeech"));
    s.formatSpeech = f.boolean(QStringLiteral("formatSpeech"));
    s.dictationStyle = f.string(QStringLiteral("dictationStyle"));
    s.customWords = f.string(QStringLiteral("customWords"));
    return s;
}

DiskState diskStateFromJson(const QJsonObject &object)
{
    const Fields f(object);
    DiskState d;
    // Checks every element before any is converted, so one bad element fails the whole read
    // instead of leaving a partial list. Afterwards, toObject() in the loops always receives an
    // object.
    const auto objects = [](const QJsonArray &array, const char *key) {
        for (const QJsonValue &v : array) {
            if (!v.isObject())
                JsonText::failWrongType(QLatin1String(key), "an array of objects");
        }
        return array;
    };
    for (const QJsonValue &v : objects(f.array(QStringLiteral("memories")), "memories"))
        d.memories.append(memoryFromJson(v.toObject()));
    for (const QJsonValue &v : objects(f.array(QStringLiteral("tasks")), "tasks"))
        d.tasks.append(taskFromJson(v.toObject()));
    // The nested settings object goes through settingsFromJson, which gives no defaults.
    d.settings = settingsFromJson(f.object(QStringLiteral("settings")));
    return d;
}

QByteArray encodeDocument(const DiskState &state)
{
    // No size hint: the Writer's buffer starts without a reservation.
    return encodeDocument(state, 0);
}

QByteArray encodeDocument(const DiskState &state, qsizetype expectedSize)
{
    // Pretty layout: four spaces per level, ": " after each key and a final line break.
    // expectedSize only reserves the buffer; LocalStore passes the last document's size plus a
    // sixteenth plus 4096 bytes.
    JsonText::Writer writer(JsonText::Layout::Pretty, expectedSize);
    write(writer, state);
    return writer.take();
}

DiskState decodeDocument(const QByteArray &bytes)
{
    // simdjson parses several times faster; Qt's parser decides what it cannot parse.
    if (auto state = decodeWithSimdjson(bytes))
        return std::move(*state);
    // Reached when the fast path yields no state. In LocalStore, a Failure thrown from here keeps
    // the file untouched and sets the store's read error.
    return diskStateFromJson(JsonText::parseObject(bytes));
}

}
