// How the records of state.json are read and written: lenient memories, strict everything
// else, absent optionals left out, dates as seconds since 2001, and a canonical layout that
// survives a round trip byte for byte.
#include "StoreTesting.h"

#include "store/RecordCoding.h"

#include <QtTest>

using namespace StoreTesting;

namespace {

// One JSON value as compact text, so integers, doubles and strings compare exactly.
QByteArray jsonText(const QJsonValue &value)
{
    // QJsonDocument only holds an array or an object, so the value goes into a one-element array.
    // The texts are then compared exactly, as written, instead of through QJsonValue equality.
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
}

QJsonObject parsed(const QByteArray &bytes)
{
    // If parsing fails, the document is null and object() is empty, so a bad write shows up as
    // missing keys.
    return QJsonDocument::fromJson(bytes).object();
}

QByteArray documentWithMemoryText(const QByteArray &memoryJson)
{
    // The document is built from raw memory text, not from a QJsonObject, so members such as 7.0
    // or an integer past 2^53 reach the decoder exactly as typed. The settings come from
    // fullSettings() and the task list is empty, so only the memory varies.
    return "{\"memories\":[" + memoryJson + "],\"tasks\":[],\"settings\":" + compact(fullSettings()) + "}";
}

// Checks that the keys of every object in `json` appear in ascending order. Reports the
// first offending pair in `where`.
bool keysSortedEverywhere(const QByteArray &json, QString *where)
{
    // One open object or array. expectKey is true when the next string in this object is a key,
    // that is, just after '{' or ','. last holds the previous key's raw bytes and stays null until
    // the first key.
    struct Frame {
        bool object = false;
        bool expectKey = false;
        QByteArray last;
    };
    QList<Frame> stack;
    // This is a single-pass scan, not a parser: only quotes, brackets and commas matter. Each
    // string is skipped whole, so braces or commas inside text are never counted.
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (c == '"') {
            qsizetype j = i + 1;
            QByteArray raw;
            while (j < json.size() && json.at(j) != '"') {
                // A backslash is copied together with the character after it, so an escaped quote
                // does not end the string. Keys are compared in their escaped form.
                if (json.at(j) == '\\')
                    raw += json.at(j++);
                raw += json.at(j++);
            }
            // Strings inside arrays, and strings in value position, are passed over. Only the
            // first string after '{' or ',' inside an object is treated as a key.
            if (!stack.isEmpty() && stack.last().object && stack.last().expectKey) {
                Frame &frame = stack.last();
                // Keys are compared bytewise on raw bytes, and equal keys fail too, so duplicates
                // are caught. For example, a key "b" followed by "a" reports "b before a".
                if (!frame.last.isNull() && !(frame.last < raw)) {
                    *where = QString::fromUtf8(frame.last + " before " + raw);
                    return false;
                }
                frame.last = raw;
                frame.expectKey = false;
            }
            // j rests on the closing quote, and the loop's ++i steps past it.
            i = j;
        } else if (c == '{') {
            stack.append(Frame{true, true, QByteArray()});
        } else if (c == '[') {
            stack.append(Frame{false, false, QByteArray()});
        } else if (c == '}' || c == ']') {
            // The guard keeps a stray closer from popping an empty stack.
            if (!stack.isEmpty())
                stack.removeLast();
        } else if (c == ',' && !stack.isEmpty() && stack.last().object) {
            // After a comma in an object, the next string is a key again. Commas inside arrays
            // change nothing.
            stack.last().expectKey = true;
        }
    }
    return true;
}

QStringList sortedKeys(const QJsonObject &object)
{
    // The keys are sorted here so that comparisons do not depend on the order in which each object
    // lists its keys.
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

} // namespace

class RecordCodingTest : public QObject {
    Q_OBJECT

private slots:
    void emptyMemoryTakesEveryDefault()
    {
        // The same bytes are decoded twice so the test can see which defaults are made on each
        // read.
        const QByteArray bytes = documentWithMemoryText("{}");
        const DiskState first = RecordCoding::decodeDocument(bytes);
        const DiskState second = RecordCoding::decodeDocument(bytes);
        QCOMPARE(first.memories.size(), 1);
        const MemoryEntry &m = first.memories.first();

        QVERIFY2(isUpperCaseUuid(m.id), qPrintable(m.id));
        // Made anew at each load until the document is saved.
        QVERIFY(m.id != second.memories.first().id);
        QCOMPARE(m.text, QString());
        QCOMPARE(m.source, QStringLiteral("本机记录"));
        QCOMPARE(m.sourceBundle, QString());
        QCOMPARE(m.origin, QStringLiteral("explicit"));
        // -978307200 seconds before 2001 is 1970-01-01, so a missing createdAt means the Unix
        // epoch, not the reference date.
        QCOMPARE(m.createdAt.sinceReference, -978307200.0);
        QCOMPARE(m.audioFiles, QStringList());
        QCOMPARE(m.state, QStringLiteral("saved"));
        QCOMPARE(m.userEdited, false);
        QCOMPARE(m.originalText, QString());
        QCOMPARE(m.revision, qint64(1));
        // A missing optional date stays absent; it is not replaced by a default instant.
        QVERIFY(!m.transcribedAt);
        QVERIFY(!m.endedAt);
    }

    // One memory member as read from a document and written again. An undefined expected
    // value means the key must not be written at all.
    void memoryMemberAfterReadingAndWriting_data()
    {
        QTest::addColumn<QByteArray>("memory");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("expected");
        // An Undefined expected value marks a key that must not come back after the round trip.
        const QJsonValue absent(QJsonValue::Undefined);

        // The text is copied only when originalText is absent; the next row shows that an empty
        // originalText stays empty.
        QTest::newRow("originalText missing takes the text") << QByteArray(R"({"text":"甲"})") << "originalText"
                                                             << QJsonValue(QStringLiteral("甲"));
        QTest::newRow("originalText present and empty stays empty")
            << QByteArray(R"({"text":"甲","originalText":""})") << "originalText" << QJsonValue(QString());
        QTest::newRow("revision missing") << QByteArray("{}") << "revision" << QJsonValue(1);
        // Revisions below 1 become 1: both 0 and -5 give 1, while 2 and 7 are kept.
        QTest::newRow("revision 0") << QByteArray(R"({"revision":0})") << "revision" << QJsonValue(1);
        QTest::newRow("revision -5") << QByteArray(R"({"revision":-5})") << "revision" << QJsonValue(1);
        QTest::newRow("revision 2") << QByteArray(R"({"revision":2})") << "revision" << QJsonValue(2);
        QTest::newRow("revision 7") << QByteArray(R"({"revision":7})") << "revision" << QJsonValue(7);
        // An integral double is accepted and written back as the integer 7.
        QTest::newRow("revision 7.0") << QByteArray(R"({"revision":7.0})") << "revision" << QJsonValue(7);
        // 2^53+1 cannot be held by a double, so getting it back exactly shows that revision is
        // read as a 64-bit integer.
        QTest::newRow("revision beyond double precision")
            << QByteArray(R"({"revision":9007199254740993})") << "revision" << QJsonValue(qint64(9007199254740993));
        // null and missing both mean absent, and an absent date is left out when written, not
        // written as null.
        QTest::newRow("transcribedAt null") << QByteArray(R"({"transcribedAt":null})") << "transcribedAt" << absent;
        QTest::newRow("transcribedAt missing") << QByteArray("{}") << "transcribedAt" << absent;
        QTest::newRow("endedAt null") << QByteArray(R"({"endedAt":null})") << "endedAt" << absent;
        QTest::newRow("transcribedAt kept") << QByteArray(R"({"transcribedAt":12.5})") << "transcribedAt"
                                            << QJsonValue(12.5);
        // The number is compared as text, so -978307200 must be written without a fraction.
        QTest::newRow("createdAt missing is 1970") << QByteArray("{}") << "createdAt" << QJsonValue(-978307200);
        QTest::newRow("createdAt 2001 is 0") << QByteArray(R"({"createdAt":0})") << "createdAt" << QJsonValue(0);
        // An id that is present is kept as given, even when it is not a UUID; a new id is made
        // only when the key is missing.
        QTest::newRow("id kept exactly") << QByteArray(R"({"id":"not-a-uuid"})") << "id"
                                         << QJsonValue(QStringLiteral("not-a-uuid"));
    }

    void memoryMemberAfterReadingAndWriting()
    {
        QFETCH(QByteArray, memory);
        QFETCH(QString, key);
        QFETCH(QJsonValue, expected);

        // The document is decoded and encoded again, and the memory is taken from the first entry
        // of "memories".
        const QByteArray written = RecordCoding::encodeDocument(RecordCoding::decodeDocument(documentWithMemoryText(memory)));
        const QJsonObject rewritten = parsed(written).value(QStringLiteral("memories")).toArray().first().toObject();
        if (expected.isUndefined()) {
            // Both the parsed object and the raw bytes are checked, so the key may not appear
            // anywhere in the output.
            QVERIFY2(!rewritten.contains(key), written.constData());
            QVERIFY(!written.contains(key.toUtf8()));
        } else {
            QCOMPARE(jsonText(rewritten.value(key)), jsonText(expected));
        }
    }

    // A lenient memory still may not take a wrongly typed member, and no record may.
    void wrongTypeFailsTheWholeDocument_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");

        const auto row = [](const char *record, const char *key, const QJsonValue &value, const char *what) {
            // Each row is named like "memory.id number", from the record, the key and the kind of
            // bad value.
            QTest::addRow("%s.%s %s", record, key, what) << QString::fromLatin1(record) << QString::fromLatin1(key) << value;
        };
        row("memory", "id", 5, "number");
        row("memory", "text", 1, "number");
        row("memory", "source", true, "bool");
        row("memory", "sourceBundle", QJsonArray(), "array");
        row("memory", "origin", QJsonObject(), "object");
        // No coercion is done, so a numeric string is refused for a date.
        row("memory", "createdAt", QStringLiteral("0"), "string");
        row("memory", "createdAt", true, "bool");
        row("memory", "audioFiles", QStringLiteral("a.m4a"), "string");
        row("memory", "audioFiles", QJsonArray{1}, "array of numbers");
        row("memory", "state", false, "bool");
        row("memory", "userEdited", QStringLiteral("true"), "string");
        row("memory", "userEdited", 1, "number");
        row("memory", "originalText", 0, "number");
        // revision must be an integer that fits in 64 bits. 1.5 fails even though 7.0 is accepted
        // above, and 1e20 is out of qint64 range.
        row("memory", "revision", 1.5, "fraction");
        row("memory", "revision", QStringLiteral("7"), "string");
        row("memory", "revision", true, "bool");
        row("memory", "revision", 1e20, "beyond 64 bits");
        row("memory", "transcribedAt", QStringLiteral("昨天"), "string");
        row("memory", "endedAt", false, "bool");
        row("task", "id", 1, "number");
        // null is refused for a required task string, unlike a memory's optional dates, where null
        // means absent.
        row("task", "text", QJsonValue(QJsonValue::Null), "null");
        row("task", "createdAt", true, "bool");
        row("task", "version", 1.5, "fraction");
        row("task", "version", QStringLiteral("3"), "string");
        row("task", "sources", QStringLiteral("x"), "string");
        row("task", "sources", QJsonArray{1}, "array of numbers");
        row("task", "sources", QJsonArray{QJsonValue(QJsonValue::Null)}, "array of null");
        row("task", "allowPublicResearch", 0, "number");
        row("task", "remoteID", 5, "number");
        row("task", "commandVersion", 1e20, "beyond 64 bits");
        row("task", "memoryCloudConsentID", false, "bool");
        row("task", "memoryCloudAttempts", 1.5, "fraction");
        row("task", "memoryCloudAttempts", true, "bool");
        row("source", "url", 1, "number");
        row("source", "title", QJsonValue(QJsonValue::Null), "null");
        row("settings", "preferOnDevice", QStringLiteral("true"), "string");
        row("settings", "eventCursor", 1.5, "fraction");
        row("settings", "installationID", QJsonValue(QJsonValue::Null), "null");
        row("settings", "customWords", false, "bool");
        // The root members must also have their container type, and each array element must be an
        // object.
        row("root", "memories", QJsonObject(), "object");
        row("root", "memories", QJsonArray{QStringLiteral("x")}, "array of strings");
        row("root", "tasks", QJsonArray{QJsonValue(QJsonValue::Null)}, "array of null");
        row("root", "settings", QJsonArray(), "array");
    }

    void wrongTypeFailsTheWholeDocument()
    {
        QFETCH(QString, record);
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        // Only one member of an otherwise complete document is wrong, and the whole decode must
        // throw rather than skip the record or use a default.
        const QByteArray bytes = compact(documentWith(record, key, value));
        const QString thrown = thrownBy([&] { RecordCoding::decodeDocument(bytes); });
        // The exception must be the kind that throwsPlatformFailure recognises, and the thrown
        // text is shown if it is not.
        QVERIFY2(throwsPlatformFailure(thrown), qPrintable(thrown));
    }

    // Every key of a task, task source, the settings and the root is required, except the
    // three task members that may be absent.
    void missingRequiredKeyFailsTheWholeDocument_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("key");
        // Only these three task keys may be left out. Every other key comes from fullTask() and
        // the other complete records, so a key added there gets its own row.
        const QStringList optionalTaskKeys{QStringLiteral("remoteID"), QStringLiteral("memoryCloudConsentID"),
                                           QStringLiteral("memoryCloudAttempts")};
        for (const QString &key : fullTask().keys()) {
            if (!optionalTaskKeys.contains(key))
                QTest::addRow("task without %s", qPrintable(key)) << QStringLiteral("task") << key;
        }
        for (const QString &key : fullSource().keys())
            QTest::addRow("task source without %s", qPrintable(key)) << QStringLiteral("source") << key;
        for (const QString &key : fullSettings().keys())
            QTest::addRow("settings without %s", qPrintable(key)) << QStringLiteral("settings") << key;
        for (const QString &key : fullDocument().keys())
            QTest::addRow("root without %s", qPrintable(key)) << QStringLiteral("root") << key;
    }

    void missingRequiredKeyFailsTheWholeDocument()
    {
        QFETCH(QString, record);
        QFETCH(QString, key);
        // Passing Undefined removes the key instead of setting it.
        const QByteArray bytes = compact(documentWith(record, key, QJsonValue(QJsonValue::Undefined)));
        const QString thrown = thrownBy([&] { RecordCoding::decodeDocument(bytes); });
        QVERIFY2(throwsPlatformFailure(thrown), qPrintable(thrown));
    }

    void memoryToleratesEveryMissingKey_data()
    {
        QTest::addColumn<QString>("key");
        // Memories are lenient, so each of their keys gets a row in which it is missing.
        for (const QString &key : fullMemory().keys())
            QTest::addRow("memory without %s", qPrintable(key)) << key;
    }

    void memoryToleratesEveryMissingKey()
    {
        QFETCH(QString, key);
        const QByteArray bytes = compact(documentWith(QStringLiteral("memory"), key, QJsonValue(QJsonValue::Undefined)));
        const QString thrown = thrownBy([&] { RecordCoding::decodeDocument(bytes); });
        // "(nothing)" is what thrownBy reports when no exception was thrown.
        QCOMPARE(thrown, QStringLiteral("(nothing)"));
    }

    void absentTaskOptionalsAreNotWritten_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
    }

    void absentTaskOptionalsAreNotWritten()
    {
        QFETCH(QJsonValue, value);
        QJsonObject task = fullTask();
        // All three optionals are removed or set to null together in each row.
        for (const char *key : {"remoteID", "memoryCloudConsentID", "memoryCloudAttempts"}) {
            if (value.isUndefined())
                task.remove(QLatin1String(key));
            else
                task.insert(QLatin1String(key), value);
        }
        QJsonObject document = fullDocument();
        document.insert(QStringLiteral("tasks"), QJsonArray{task});

        const DiskState state = RecordCoding::decodeDocument(compact(document));
        const AgentTask &read = state.tasks.first();
        QVERIFY(!read.remoteID);
        QVERIFY(!read.memoryCloudConsentID);
        QVERIFY(!read.memoryCloudAttempts);

        const QByteArray written = RecordCoding::encodeDocument(state);
        QVERIFY(!written.contains("remoteID"));
        QVERIFY(!written.contains("memoryCloudConsentID"));
        QVERIFY(!written.contains("memoryCloudAttempts"));
        // An absent optional is left out of the output rather than written as null.
        QVERIFY(!written.contains("null"));
    }

    // Every member is read from its own key and written back under it: a value named after
    // each key makes a swapped or misspelt key show.
    void membersUseTheirOwnKeys()
    {
        // Each string member holds its own key name, and the numeric members get distinct values
        // (5, 6, 8, 10, 11, 12, 13, 24, 28). A swap between any two members therefore changes a
        // value that is checked.
        const QJsonObject memory{
            {QStringLiteral("id"), QStringLiteral("id")},
            {QStringLiteral("text"), QStringLiteral("text")},
            {QStringLiteral("source"), QStringLiteral("source")},
            {QStringLiteral("sourceBundle"), QStringLiteral("sourceBundle")},
            {QStringLiteral("origin"), QStringLiteral("origin")},
            {QStringLiteral("createdAt"), 6},
            {QStringLiteral("audioFiles"), QJsonArray{QStringLiteral("audioFiles")}},
            {QStringLiteral("state"), QStringLiteral("state")},
            {QStringLiteral("userEdited"), true},
            {QStringLiteral("originalText"), QStringLiteral("originalText")},
            {QStringLiteral("revision"), 11},
            {QStringLiteral("transcribedAt"), 12},
            {QStringLiteral("endedAt"), 13},
        };
        QJsonObject task;
        // Every task key starts out holding its own name. The members that are not strings are
        // then overwritten with values of the right type.
        for (const QString &key : fullTask().keys())
            task.insert(key, key);
        task.insert(QStringLiteral("createdAt"), 5);
        task.insert(QStringLiteral("version"), 10);
        // The source id is "sid" rather than "id", so it cannot be mixed up with the task's own
        // id.
        task.insert(QStringLiteral("sources"), QJsonArray{QJsonObject{{QStringLiteral("title"), QStringLiteral("title")},
                                                                     {QStringLiteral("url"), QStringLiteral("url")},
                                                                     {QStringLiteral("id"), QStringLiteral("sid")}}});
        task.insert(QStringLiteral("commandVersion"), 24);
        task.insert(QStringLiteral("allowPublicResearch"), true);
        task.insert(QStringLiteral("memoryCloudAttempts"), 28);
        QJsonObject settings;
        for (const QString &key : fullSettings().keys())
            settings.insert(key, key);
        // The booleans alternate between true and false, so two swapped flags would show.
        settings.insert(QStringLiteral("previewBeforeInsert"), true);
        settings.insert(QStringLiteral("preferOnDevice"), false);
        settings.insert(QStringLiteral("notifications"), true);
        settings.insert(QStringLiteral("eventCursor"), 8);
        settings.insert(QStringLiteral("cloudSpeech"), false);
        settings.insert(QStringLiteral("formatSpeech"), true);
        const QJsonObject document{{QStringLiteral("memories"), QJsonArray{memory}},
                                   {QStringLiteral("tasks"), QJsonArray{task}},
                                   {QStringLiteral("settings"), settings}};

        const DiskState state = RecordCoding::decodeDocument(compact(document));

        const MemoryEntry &m = state.memories.first();
        QCOMPARE(m.id, QStringLiteral("id"));
        QCOMPARE(m.text, QStringLiteral("text"));
        QCOMPARE(m.source, QStringLiteral("source"));
        QCOMPARE(m.sourceBundle, QStringLiteral("sourceBundle"));
        QCOMPARE(m.origin, QStringLiteral("origin"));
        QCOMPARE(m.createdAt.sinceReference, 6.0);
        QCOMPARE(m.audioFiles, QStringList{QStringLiteral("audioFiles")});
        QCOMPARE(m.state, QStringLiteral("state"));
        QCOMPARE(m.userEdited, true);
        QCOMPARE(m.originalText, QStringLiteral("originalText"));
        QCOMPARE(m.revision, qint64(11));
        QCOMPARE(m.transcribedAt->sinceReference, 12.0);
        QCOMPARE(m.endedAt->sinceReference, 13.0);

        const AgentTask &t = state.tasks.first();
        QCOMPARE(t.id, QStringLiteral("id"));
        QCOMPARE(t.text, QStringLiteral("text"));
        QCOMPARE(t.context, QStringLiteral("context"));
        QCOMPARE(t.source, QStringLiteral("source"));
        QCOMPARE(t.createdAt.sinceReference, 5.0);
        QCOMPARE(t.remoteID, std::optional(QStringLiteral("remoteID")));
        QCOMPARE(t.state, QStringLiteral("state"));
        QCOMPARE(t.result, QStringLiteral("result"));
        QCOMPARE(t.error, QStringLiteral("error"));
        QCOMPARE(t.version, qint64(10));
        QCOMPARE(t.stage, QStringLiteral("stage"));
        QCOMPARE(t.ownerUserID, QStringLiteral("ownerUserID"));
        QCOMPARE(t.ownerWorkspaceID, QStringLiteral("ownerWorkspaceID"));
        QCOMPARE(t.contextSourceID, QStringLiteral("contextSourceID"));
        QCOMPARE(t.contextType, QStringLiteral("contextType"));
        QCOMPARE(t.sources.size(), 1);
        QCOMPARE(t.sources.first(), (TaskSource{QStringLiteral("title"), QStringLiteral("url"), QStringLiteral("sid")}));
        QCOMPARE(t.resultKind, QStringLiteral("resultKind"));
        QCOMPARE(t.reminderTitle, QStringLiteral("reminderTitle"));
        QCOMPARE(t.reminderDue, QStringLiteral("reminderDue"));
        QCOMPARE(t.reminderZone, QStringLiteral("reminderZone"));
        QCOMPARE(t.reminderState, QStringLiteral("reminderState"));
        QCOMPARE(t.commandID, QStringLiteral("commandID"));
        QCOMPARE(t.commandAction, QStringLiteral("commandAction"));
        QCOMPARE(t.commandVersion, qint64(24));
        QCOMPARE(t.allowPublicResearch, true);
        QCOMPARE(t.requestBody, QStringLiteral("requestBody"));
        QCOMPARE(t.memoryCloudConsentID, std::optional(QStringLiteral("memoryCloudConsentID")));
        QCOMPARE(t.memoryCloudAttempts, std::optional(qint64(28)));

        const DesktopSettings &s = state.settings;
        QCOMPARE(s.previewBeforeInsert, true);
        QCOMPARE(s.preferOnDevice, false);
        QCOMPARE(s.language, QStringLiteral("language"));
        QCOMPARE(s.gateway, QStringLiteral("gateway"));
        QCOMPARE(s.webURL, QStringLiteral("webURL"));
        QCOMPARE(s.notifications, true);
        QCOMPARE(s.installationID, QStringLiteral("installationID"));
        QCOMPARE(s.eventCursor, qint64(8));
        QCOMPARE(s.cloudSpeech, false);
        QCOMPARE(s.formatSpeech, true);
        QCOMPARE(s.dictationStyle, QStringLiteral("dictationStyle"));
        QCOMPARE(s.customWords, QStringLiteral("customWords"));

        // Written back, the document is the one that was read: same keys, same values.
        QCOMPARE(parsed(RecordCoding::encodeDocument(state)), document);
    }

    // The document names exactly the members of each record, nothing more.
    void writtenKeysAreTheFieldNames()
    {
        // A complete document is decoded and encoded again, and its key sets are compared level by
        // level.
        const DiskState state = RecordCoding::decodeDocument(compact(fullDocument()));
        const QJsonObject written = parsed(RecordCoding::encodeDocument(state));
        QCOMPARE(sortedKeys(written), sortedKeys(fullDocument()));
        QCOMPARE(sortedKeys(written[QStringLiteral("memories")][0].toObject()), sortedKeys(fullMemory()));
        QCOMPARE(sortedKeys(written[QStringLiteral("tasks")][0].toObject()), sortedKeys(fullTask()));
        QCOMPARE(sortedKeys(written[QStringLiteral("tasks")][0][QStringLiteral("sources")][0].toObject()),
                 sortedKeys(fullSource()));
        QCOMPARE(sortedKeys(written[QStringLiteral("settings")].toObject()), sortedKeys(fullSettings()));
        // These counts fix the size of each record, so adding a member also means updating the
        // matching full record and the count here.
        QCOMPARE(fullTask().size(), 28);
        QCOMPARE(fullMemory().size(), 13);
        QCOMPARE(fullSettings().size(), 12);
    }

    void unknownKeysAreDroppedOnWriting()
    {
        // An unknown member is placed at every level: in the root, the memory, the task, the task
        // source and the settings.
        const QJsonValue extra(QStringLiteral("kept-by-an-older-version"));
        QJsonObject memory = fullMemory();
        memory.insert(QStringLiteral("legacyMember"), extra);
        QJsonObject source = fullSource();
        source.insert(QStringLiteral("legacyMember"), extra);
        QJsonObject task = fullTask();
        task.insert(QStringLiteral("legacyMember"), extra);
        task.insert(QStringLiteral("sources"), QJsonArray{source});
        QJsonObject settings = fullSettings();
        settings.insert(QStringLiteral("legacyMember"), extra);
        const QJsonObject document{{QStringLiteral("memories"), QJsonArray{memory}},
                                   {QStringLiteral("tasks"), QJsonArray{task}},
                                   {QStringLiteral("settings"), settings},
                                   {QStringLiteral("legacyMember"), extra}};

        const QByteArray written = RecordCoding::encodeDocument(RecordCoding::decodeDocument(compact(document)));
        QVERIFY(!written.contains("legacyMember"));
        QVERIFY(!written.contains("kept-by-an-older-version"));
        // Once the unknown members are dropped, what is left must equal the complete document, so
        // no known member is disturbed.
        QCOMPARE(parsed(written), fullDocument());
    }

    void datesAreSecondsSince2001_data()
    {
        QTest::addColumn<double>("since2001");
        QTest::addColumn<QByteArray>("written");
        // A whole number of seconds is written without a decimal point.
        QTest::newRow("2001-01-01") << 0.0 << QByteArray("0");
        QTest::newRow("1970-01-01") << Timestamp::fromUnixSeconds(0).sinceReference << QByteArray("-978307200");
        QTest::newRow("unix 1700000000") << Timestamp::fromUnixSeconds(1700000000).sinceReference
                                         << QByteArray("721692800");
        // Fractions are written with enough digits to read back as the same double, as checked
        // after the regex.
        QTest::newRow("nanosecond fraction") << 0.123456789 << QByteArray("0.123456789");
        QTest::newRow("microseconds late") << 721692800.123456 << QByteArray("721692800.123456");
        QTest::newRow("before 1970 with fraction") << -1000000000.5 << QByteArray("-1000000000.5");
    }

    void datesAreSecondsSince2001()
    {
        QFETCH(double, since2001);
        QFETCH(QByteArray, written);

        // Only one memory is set, and the rest of the state keeps its defaults, so the regex can
        // find only one createdAt.
        DiskState state;
        MemoryEntry memory;
        memory.createdAt = Timestamp{since2001};
        state.memories.append(memory);
        const QByteArray bytes = RecordCoding::encodeDocument(state);

        // The capture takes the number's text up to a comma, a space or '}', so the test sees the
        // digits as written, not a parsed value.
        static const QRegularExpression createdAt(QStringLiteral("\"createdAt\"\\s*:\\s*([^,\\s}]+)"));
        const QRegularExpressionMatch match = createdAt.match(QString::fromUtf8(bytes));
        QVERIFY(match.hasMatch());
        QCOMPARE(match.captured(1).toUtf8(), written);
        // And the number reads back as exactly the same instant.
        QCOMPARE(RecordCoding::decodeDocument(bytes).memories.first().createdAt.sinceReference, since2001);
    }

    // Pretty printed with one member per line, keys sorted at every level, and "/"
    // written as "\/" wherever it appears.
    void documentLayout()
    {
        DiskState state;
        MemoryEntry memory;
        memory.text = QStringLiteral("a/b 与 c");
        memory.audioFiles = {QStringLiteral("x.m4a"), QStringLiteral("y.m4a")};
        memory.transcribedAt = Timestamp{1};
        state.memories.append(memory);
        AgentTask task;
        task.text = QStringLiteral("任务");
        task.remoteID = QStringLiteral("remote");
        task.sources = {TaskSource{QStringLiteral("标题"), QStringLiteral("https://example.org/a/b"), QStringLiteral("1")},
                        TaskSource{QStringLiteral("b"), QStringLiteral("u"), QStringLiteral("2")}};
        // A second, default task makes "tasks" an array of more than one object.
        state.tasks = {task, AgentTask{}};
        state.settings.webURL = QStringLiteral("https://app.example/connect");
        const QByteArray bytes = RecordCoding::encodeDocument(state);

        QVERIFY(bytes.contains(R"("https:\/\/example.org\/a\/b")"));
        QVERIFY(bytes.contains(R"("https:\/\/app.example\/connect")"));
        QVERIFY(bytes.contains(R"("a\/b 与 c")"));
        // Every slash in the output, in any record, must have a backslash before it; i > 0 keeps
        // at(i - 1) in range.
        for (qsizetype i = bytes.indexOf('/'); i >= 0; i = bytes.indexOf('/', i + 1))
            QVERIFY2(i > 0 && bytes.at(i - 1) == '\\', "an unescaped slash");

        QString where;
        QVERIFY2(keysSortedEverywhere(bytes, &where), qPrintable(where));

        // The pattern matches a quoted key of letters followed by a colon, so at most one match
        // per line means one member per line.
        static const QRegularExpression member(QStringLiteral("\"[A-Za-z]+\"\\s*:"));
        const QList<QByteArray> lines = bytes.split('\n');
        // A compact encoding would fit on a few lines, so more than 60 lines shows the output is
        // pretty printed.
        QVERIFY(lines.size() > 60);
        for (const QByteArray &line : lines)
            QVERIFY2(QString::fromUtf8(line).count(member) <= 1, line.constData());

        // Indentation is what makes it readable by a person; nested members sit deeper.
        QVERIFY(bytes.contains("\n    \"memories\""));
        // createdAt sits in a memory object inside the "memories" array, so it must be indented at
        // least eight spaces, deeper than the root's four.
        QVERIFY(QRegularExpression(QStringLiteral("\n {8,}\"createdAt\"")).match(QString::fromUtf8(bytes)).hasMatch());
    }

    // Written, read and written again, a document gives the same bytes, and what is read
    // is exactly what was written: no date rounding, no integer through a double, no text
    // normalised or trimmed on the way.
    void roundTripIsExact_data()
    {
        QTest::addColumn<double>("createdAt");
        QTest::newRow("nanosecond fraction") << 0.123456789;
        // This value has no exact double, so the test checks only that the same double comes back.
        QTest::newRow("recent with sub-microseconds") << 721692800.123456789;
        QTest::newRow("1970") << -978307200.0;
        // A large number with a microsecond fraction needs about sixteen significant digits to
        // survive.
        QTest::newRow("far future") << 4102444800.000001;
        QTest::newRow("tiny") << 1e-9;
        QTest::newRow("negative fraction") << -0.25;
    }

    void roundTripIsExact()
    {
        QFETCH(double, createdAt);

        DiskState state;
        MemoryEntry memory;
        // The text mixes a combining accent, quotes, a backslash, a slash, an emoji, control
        // characters, an ideographic space and a trailing space, and none of them may be changed.
        memory.text = QStringLiteral("e\u0301 和 \"引号\" \\ / 😀 \n\r\t \u0001 \u3000 ");
        // The precomposed é differs from the e plus combining accent in text, so any normalisation
        // would make the two equal and fail the comparison.
        memory.originalText = QStringLiteral("\u00e9");
        memory.source = QStringLiteral("电脑麦克风 · 现场记录");
        memory.origin = QStringLiteral("microphone:") + Identifiers::newUuid();
        memory.createdAt = Timestamp{createdAt};
        memory.endedAt = Timestamp{createdAt + 0.1};
        memory.transcribedAt = Timestamp{createdAt * 3};
        memory.audioFiles = {QStringLiteral("A.m4a"), QStringLiteral("🎵.m4a")};
        // 2^53+1 again, so that a revision passed through a double would come back one lower.
        memory.revision = 9007199254740993;
        memory.userEdited = true;
        state.memories = {memory, MemoryEntry{}};
        AgentTask task;
        task.createdAt = Timestamp{createdAt};
        task.text = QStringLiteral("  两端有空白  ");
        // The two qint64 extremes must survive without going through a double.
        task.version = std::numeric_limits<qint64>::max();
        task.commandVersion = std::numeric_limits<qint64>::min();
        // Zero attempts and an empty consent ID are present values, not absent ones, so they must
        // be written and read back.
        task.memoryCloudAttempts = 0;
        task.memoryCloudConsentID = QString();
        task.remoteID = QStringLiteral("abc");
        // requestBody is JSON text stored as a string, so its quotes and slash are escaped inside
        // the outer document.
        task.requestBody = QStringLiteral(R"({"a":"b/c"})");
        task.sources = {TaskSource{QStringLiteral("t"), QStringLiteral("https://e.org/?q=1&r=2"), QString()}};
        state.tasks = {task};
        state.settings.eventCursor = 9007199254740993;
        state.settings.customWords = QStringLiteral("词1\n词2");

        const QByteArray first = RecordCoding::encodeDocument(state);
        const DiskState read = RecordCoding::decodeDocument(first);
        QCOMPARE(read.memories.first().createdAt.sinceReference, createdAt);
        QCOMPARE(read.memories.first().revision, qint64(9007199254740993));
        QCOMPARE(read.tasks.first().version, std::numeric_limits<qint64>::max());
        QCOMPARE(read.tasks.first().commandVersion, std::numeric_limits<qint64>::min());
        QCOMPARE(read.settings.eventCursor, qint64(9007199254740993));
        QCOMPARE(read.memories.first().text, memory.text);
        // Comparing the whole state catches any member the checks above leave out.
        QVERIFY(read == state);
        // Encoding the state that was read gives byte-identical output, so the layout is
        // canonical.
        QCOMPARE(RecordCoding::encodeDocument(read), first);
    }
};

QTEST_GUILESS_MAIN(RecordCodingTest)
#include "tst_records.moc"
