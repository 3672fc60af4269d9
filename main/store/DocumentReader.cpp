/*
 * Decodes state.json with simdjson's DOM parser into a DiskState, refusing the same documents with
 * the same sentences as the QJsonObject readers. decodeWithSimdjson parses the bytes and gives
 * nothing when simdjson cannot parse them or the top is a bare value. Otherwise it wraps each
 * object in Members, which copies the object's key and value views into a small array once, so
 * every getter can look keys up from the end. readMemory, readTask and readSettings take keys in
 * their twins' order, and every failure goes through JsonText's fail functions. Members and its
 * elements are views into the parser's document, so all reading ends before decodeWithSimdjson
 * returns.
 */
#include "DocumentReader.h"

#include "JsonText.h"
#include "QuilFailure.h"

#include <QVarLengthArray>

#include <simdjson.h>

#include <cmath>
#include <string_view>

namespace RecordCoding {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The createdAt of a memory that has none: the Unix epoch, which need not be the Timestamp's own
// zero.
const Timestamp unixEpoch = Timestamp::fromUnixSeconds(0);

QString text(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

// The simdjson twin of JsonText::exactInteger: INT64 is taken as it is, a double 1e3 gives 1000,
// 1.5 and 1e20 give nothing, and 18446744073709551615 arrives as UINT64 and is refused.
std::optional<qint64> exactInteger(element value)
{
    switch (value.type()) {
    case element_type::INT64:
        return value.get_int64().value_unsafe();
    case element_type::DOUBLE: {
        // A whole double in the exactly representable range counts, as 2.0 or 1e3 do.
        const double d = value.get_double().value_unsafe();
        if (d >= -9007199254740992.0 && d <= 9007199254740992.0 && std::trunc(d) == d)
            return static_cast<qint64>(d);
        return std::nullopt;
    }
    default:
        // UINT64 is above the signed range; anything else is not a number.
        return std::nullopt;
    }
}

// The members of one object, looked up by key the way the QJsonObject readers see them:
// a missing key and a null value are both absent for the optional getters, and of two
// equal keys the last one counts.
class Members final {
public:
    // Used for array elements: a non-object fails naming `what`, so a source written as 3 gives
    // "The value for the key "sources" is not an array of objects."
    explicit Members(element value, const char *what)
    {
        simdjson::dom::object object;
        if (value.get(object) != simdjson::SUCCESS)
            JsonText::failWrongType(QLatin1String(what), "an array of objects");
        // Every pair is kept, duplicates included and in document order, so find can pick the
        // last.
        for (const auto member : object)
            m_members.append({member.key, member.value});
    }
    explicit Members(simdjson::dom::object object)
    {
        for (const auto member : object)
            m_members.append({member.key, member.value});
    }

    QString string(const char *key) const { return asString(key, need(key)); }
    // A present member of the wrong type still throws; the fallback covers only a missing or null
    // member, so "source": 5 fails rather than reading as the default.
    QString string(const char *key, const QString &fallback) const
    {
        const auto v = present(key);
        return v ? asString(key, *v) : fallback;
    }
    std::optional<QString> optionalString(const char *key) const
    {
        const auto v = present(key);
        return v ? std::optional(asString(key, *v)) : std::nullopt;
    }

    bool boolean(const char *key) const { return asBool(key, need(key)); }
    bool boolean(const char *key, bool fallback) const
    {
        const auto v = present(key);
        return v ? asBool(key, *v) : fallback;
    }

    qint64 integer(const char *key) const { return asInteger(key, need(key)); }
    std::optional<qint64> optionalInteger(const char *key) const
    {
        const auto v = present(key);
        return v ? std::optional(asInteger(key, *v)) : std::nullopt;
    }

    Timestamp date(const char *key) const { return asDate(key, need(key)); }
    std::optional<Timestamp> optionalDate(const char *key) const
    {
        const auto v = present(key);
        return v ? std::optional(asDate(key, *v)) : std::nullopt;
    }

    // Missing or null gives the fallback; a non-array fails as "an array" and a non-string element
    // as "an array of strings", both naming the list's key.
    QStringList stringList(const char *key, const QStringList &fallback) const
    {
        const auto v = present(key);
        if (!v)
            return fallback;
        QStringList out;
        for (const element item : asArray(key, *v)) {
            if (item.type() != element_type::STRING)
                JsonText::failWrongType(QLatin1String(key), "an array of strings");
            out.append(text(item.get_string().value_unsafe()));
        }
        return out;
    }

    simdjson::dom::array array(const char *key) const { return asArray(key, need(key)); }

    simdjson::dom::object object(const char *key) const
    {
        const element v = need(key);
        if (v.type() != element_type::OBJECT)
            JsonText::failWrongType(QLatin1String(key), "an object");
        return v.get_object().value_unsafe();
    }

private:
    struct Member {
        std::string_view key;
        element value;
    };

    // Scans backwards so the last of equal keys wins: {"a":1,"a":2} gives 2.
    std::optional<element> find(const char *key) const
    {
        const std::string_view wanted(key);
        for (qsizetype i = m_members.size() - 1; i >= 0; --i) {
            if (m_members.at(i).key == wanted)
                return m_members.at(i).value;
        }
        return std::nullopt;
    }
    // Null counts as absent, so the optional getters give their default for "key": null.
    std::optional<element> present(const char *key) const
    {
        const auto v = find(key);
        if (!v || v->is_null())
            return std::nullopt;
        return v;
    }
    element need(const char *key) const
    {
        const auto v = find(key);
        if (!v)
            JsonText::failMissing(QLatin1String(key));
        if (v->is_null())
            JsonText::failNull(QLatin1String(key));
        return *v;
    }

    static QString asString(const char *key, element v)
    {
        if (v.type() != element_type::STRING)
            JsonText::failWrongType(QLatin1String(key), "a string");
        return text(v.get_string().value_unsafe());
    }
    static bool asBool(const char *key, element v)
    {
        if (v.type() != element_type::BOOL)
            JsonText::failWrongType(QLatin1String(key), "a boolean");
        return v.get_bool().value_unsafe();
    }
    static qint64 asInteger(const char *key, element v)
    {
        const auto n = exactInteger(v);
        if (!n)
            JsonText::failWrongType(QLatin1String(key), "a 64-bit integer");
        return *n;
    }
    // Any JSON number is a date, fractional or not, as the Qt reader takes any Double;
    // failWrongType never returns, so nothing follows the switch.
    static Timestamp asDate(const char *key, element v)
    {
        switch (v.type()) {
        case element_type::INT64:
            return Timestamp{double(v.get_int64().value_unsafe())};
        case element_type::UINT64:
            return Timestamp{double(v.get_uint64().value_unsafe())};
        case element_type::DOUBLE:
            return Timestamp{v.get_double().value_unsafe()};
        default:
            JsonText::failWrongType(QLatin1String(key), "a number of seconds");
        }
    }
    static simdjson::dom::array asArray(const char *key, element v)
    {
        if (v.type() != element_type::ARRAY)
            JsonText::failWrongType(QLatin1String(key), "an array");
        return v.get_array().value_unsafe();
    }

    // Up to 32 members are held inline; a larger object spills to the heap.
    QVarLengthArray<Member, 32> m_members;
};

// Each reader takes the keys in the order of its QJsonObject twin, so the first failure
// found is the same one.
MemoryEntry readMemory(const Members &f)
{
    // Every key is optional here with a default, and a present key of the wrong type still throws.
    MemoryEntry m;
    m.text = f.string("text", QString());
    m.source = f.string("source", RecordValues::defaultMemorySource);
    m.sourceBundle = f.string("sourceBundle", QString());
    m.origin = f.string("origin", RecordValues::originExplicit);
    // A memory without an id gets a new UUID each time it is read.
    const auto id = f.optionalString("id");
    m.id = id ? *id : Identifiers::newUuid();
    m.createdAt = f.optionalDate("createdAt").value_or(unixEpoch);
    m.audioFiles = f.stringList("audioFiles", {});
    m.state = f.string("state", RecordValues::memorySaved);
    m.userEdited = f.boolean("userEdited", false);
    // Read after text so a missing originalText falls back to the text just read.
    m.originalText = f.string("originalText", m.text);
    // Revisions below 2 are clamped to 1: missing, 0 and -3 all give 1, while 7 stays 7; a
    // non-integer revision throws.
    const qint64 revision = f.optionalInteger("revision").value_or(1);
    m.revision = revision < 2 ? 1 : revision;
    m.transcribedAt = f.optionalDate("transcribedAt");
    m.endedAt = f.optionalDate("endedAt");
    return m;
}

AgentTask readTask(const Members &f)
{
    // Every key is required except remoteID, memoryCloudConsentID and memoryCloudAttempts; a
    // missing one throws naming it.
    AgentTask t;
    t.id = f.string("id");
    t.text = f.string("text");
    t.context = f.string("context");
    t.source = f.string("source");
    t.createdAt = f.date("createdAt");
    t.remoteID = f.optionalString("remoteID");
    t.state = f.string("state");
    t.result = f.string("result");
    t.error = f.string("error");
    t.version = f.integer("version");
    t.stage = f.string("stage");
    t.ownerUserID = f.string("ownerUserID");
    t.ownerWorkspaceID = f.string("ownerWorkspaceID");
    t.contextSourceID = f.string("contextSourceID");
    t.contextType = f.string("contextType");
    // Cleared first so the list holds only the document's sources.
    t.sources.clear();
    for (const element source : f.array("sources")) {
        // Each element is checked only as it is read, unlike memories and tasks, whose arrays
        // objects() checks whole first.
        const Members s(source, "sources");
        t.sources.append(TaskSource{s.string("title"), s.string("url"), s.string("id")});
    }
    t.resultKind = f.string("resultKind");
    t.reminderTitle = f.string("reminderTitle");
    t.reminderDue = f.string("reminderDue");
    t.reminderZone = f.string("reminderZone");
    t.reminderState = f.string("reminderState");
    t.commandID = f.string("commandID");
    t.commandAction = f.string("commandAction");
    t.commandVersion = f.integer("commandVersion");
    t.allowPublicResearch = f.boolean("allowPublicResearch");
    t.requestBody = f.string("requestBody");
    t.memoryCloudConsentID = f.optionalString("memoryCloudConsentID");
    t.memoryCloudAttempts = f.optionalInteger("memoryCloudAttempts");
    return t;
}

DesktopSettings readSettings(const Members &f)
{
    // Every setting key is required; eventCursor must be an exact integer.
    DesktopSettings s;
    s.previewBeforeInsert = f.boolean("previewBeforeInsert");
    s.preferOnDevice = f.boolean("preferOnDevice");
    s.language = f.string("language");
    s.gateway = f.string("gateway");
    s.webURL = f.string("webURL");
    s.notifications = f.boolean("notifications");
    s.installationID = f.string("installationID");
    s.eventCursor = f.integer("eventCursor");
    s.cloudSpeech = f.boolean("cloudSpeech");
    s.formatSpeech = f.boolean("formatSpeech");
    s.dictationStyle = f.string("dictationStyle");
    s.customWords = f.string("customWords");
    return s;
}

// Every element must be an object before any of them is read, as in the other reader.
simdjson::dom::array objects(simdjson::dom::array array, const char *key)
{
    // So with [{"text":5}, 3] the failure names "memories" as not an array of objects, not the
    // first element's bad text.
    for (const element item : array) {
        if (item.type() != element_type::OBJECT)
            JsonText::failWrongType(QLatin1String(key), "an array of objects");
    }
    return array;
}

} // namespace

std::optional<DiskState> decodeWithSimdjson(const QByteArray &bytes)
{
    // The parser owns the document every element points into, so it lives until DiskState holds
    // only converted values.
    simdjson::dom::parser parser;
    // simdjson needs padding after its input, so padded_string copies the bytes into a padded
    // buffer.
    const simdjson::padded_string padded(bytes.constData(), size_t(bytes.size()));
    element root;
    // Qt's parser refuses a bare value at the top with its own words; let it say them.
    if (parser.parse(padded).get(root) != simdjson::SUCCESS
        || (root.type() != element_type::OBJECT && root.type() != element_type::ARRAY))
        return std::nullopt;
    // A top-level array parses but is no state document; the sentence matches
    // JsonText::parseObject's.
    if (root.type() != element_type::OBJECT)
        throw PlatformFailure(QStringLiteral("The data is not a JSON object."));

    // value_unsafe follows a type check here, and for each memory and task after objects().
    const Members f(root.get_object().value_unsafe());
    DiskState d;
    // Keys go in the order memories, tasks, settings, so the first failure matches the other
    // reader's.
    const simdjson::dom::array memories = objects(f.array("memories"), "memories");
    d.memories.reserve(qsizetype(memories.size()));
    for (const element memory : memories)
        d.memories.append(readMemory(Members(memory.get_object().value_unsafe())));
    const simdjson::dom::array tasks = objects(f.array("tasks"), "tasks");
    d.tasks.reserve(qsizetype(tasks.size()));
    for (const element task : tasks)
        d.tasks.append(readTask(Members(task.get_object().value_unsafe())));
    d.settings = readSettings(Members(f.object("settings")));
    return d;
}

}
