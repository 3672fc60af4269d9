// What the service is told about a task, and how its replies are read back: the request
// body of a delegation, the delegation reader, the delegation list and the event feed.
#include "cloud/CloudGateway.h"
#include "cloud/FeedReaders.h"

#include "store/JsonText.h"
#include "store/QuilFailure.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <QtTest>

#include <cstdlib>
#include <ctime>
#include <optional>

// Registers these types with Qt's meta-type system so QTest::addColumn and QFETCH can carry them
// as row data; each row holds its own copy of the value.
Q_DECLARE_METATYPE(RemoteTaskState)
Q_DECLARE_METATYPE(QList<CloudEvent>)
Q_DECLARE_METATYPE(AgentTask)
Q_DECLARE_METATYPE(DesktopSettings)

namespace {

// Upper-case run id. The submission rows expect it in run_id exactly as written, and the list row
// expects its lower-case form because that reply carries it that way.
const QString taskID = QStringLiteral("0E5C3A0B-7D1F-4C2A-9B7E-2F4A6C8D0E11");
// The same UUID as upperID but in lower case; the pair lets rows show that an id is kept in
// whichever case the reply used and is never normalised.
const QString lowerID = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff");
const QString upperID = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
// Expected failure descriptions are compared character for character, so any change to the wording
// the gateway reports must be made here too.
const QString offProtocol = QStringLiteral("云端任务响应不符合当前协议。");
const QString tooLong = QStringLiteral("任务指令超过 12000 字，请缩短；资料可放在上下文中。");

QJsonObject object(const QByteArray &json)
{
    return JsonText::parseObject(json);
}

// Runs f and turns a thrown QuilFailure into its description, or nullopt when nothing is thrown,
// so a row can compare the outcome with QCOMPARE; any other exception passes through and fails the
// test.
template <typename F>
std::optional<QString> quilFailureOf(F &&f)
{
    try {
        f();
    } catch (const QuilFailure &failure) {
        return failure.description();
    }
    return std::nullopt;
}

// Every field on one line, so a failed comparison shows what differs.
QString describe(const RemoteTaskState &s)
{
    // Each source becomes a [title, url, id] triple in list order, so a reordered, missing or
    // extra source shows up as a difference.
    QJsonArray sources;
    for (const TaskSource &source : s.sources)
        sources.append(QJsonArray{source.title, source.url, source.id});
    // version is wrapped in QJsonValue so the integer goes in as a number; JsonText then writes
    // the object as one line per state, to be compared as text.
    const QJsonObject fields{
        {"id", s.id},
        {"state", s.state},
        {"result", s.result},
        {"error", s.error},
        {"version", QJsonValue(s.version)},
        {"stage", s.stage},
        {"instruction", s.instruction},
        {"sources", sources},
        {"kind", s.kind},
        {"reminderTitle", s.reminderTitle},
        {"reminderDue", s.reminderDue},
        {"reminderZone", s.reminderZone},
        {"reminderState", s.reminderState},
        {"sourceIDs", QJsonArray::fromStringList(s.sourceIDs)},
    };
    return QString::fromUtf8(JsonText::write(fields));
}

// One "cursor id kind notify" group per event, joined with '|', so the comparison also catches a
// change of order, which several feed rows depend on.
QString describe(const QList<CloudEvent> &events)
{
    QStringList lines;
    for (const CloudEvent &e : events)
        lines.append(QStringLiteral("%1 %2 %3 %4").arg(e.cursor).arg(e.taskID, e.kind).arg(e.notify));
    return lines.join(QLatin1Char('|'));
}

// A delegation with only its identity and state; stage follows the state.
RemoteTaskState bare(const QString &id, const QString &status)
{
    RemoteTaskState s;
    s.id = id;
    s.state = status;
    // The reader uses the status as the stage when stage is missing or not a string (the mistyped
    // row sends 5 and still expects "failed"), so the default expectation copies it; an empty
    // stage string is kept, as a later row shows.
    s.stage = status;
    return s;
}

AgentTask task(const QString &text = QStringLiteral("整理本周会议纪要"))
{
    AgentTask t;
    t.id = taskID;
    t.text = text;
    // 1700000000.25 s is sent as requested_at 1700000000250 ms, which is what the third submission
    // row expects.
    t.createdAt = Timestamp::fromUnixSeconds(1700000000.25);
    return t;
}

// Sets TZ for the life of the object and puts the previous value back.
class ZoneOverride final {
public:
    // Records whether TZ was set at all, not only its value, because an empty TZ and an unset TZ
    // are different settings and the destructor must restore the right one.
    explicit ZoneOverride(const char *zone) : m_previous(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        // tzset makes the C library reread TZ now, so the new zone is in force before the test
        // builds anything.
        tzset();
    }
    ~ZoneOverride()
    {
        // When TZ was unset before, it is removed again instead of being left set to an empty
        // value.
        if (m_had)
            qputenv("TZ", m_previous);
        else
            qunsetenv("TZ");
        // Rereads TZ after restoring it, so tests that run later in the same process see the
        // original zone.
        tzset();
    }

private:
    QByteArray m_previous;
    bool m_had;
};

} // namespace

// Each _data slot fills a table, and the slot of the same name runs once per row, reading the
// row's values with QFETCH.
class DelegationReaders final : public QObject {
    Q_OBJECT

private slots:
    void submissionBodyFields_data();
    void submissionBodyFields();
    void submissionBodyTimeZoneIsReadWhenBuilt();
    void instructionLimit_data();
    void instructionLimit();

    void parseTask_data();
    void parseTask();
    void parseTaskRefuses_data();
    void parseTaskRefuses();

    void delegationList_data();
    void delegationList();

    void eventFeed_data();
    void eventFeed();
};

void DelegationReaders::submissionBodyFields_data()
{
    QTest::addColumn<AgentTask>("task");
    QTest::addColumn<DesktopSettings>("settings");
    // The expected body without "timezone", which is the machine's zone.
    QTest::addColumn<QByteArray>("expected");

    {
        // Leading spaces and a trailing newline must reach the service untouched; the expected
        // body keeps them.
        AgentTask t = task(QStringLiteral("  订一张去杭州的票 \n"));
        // 1.9999 s is 1999.9 ms and is sent as 1999. Rounding would give 2000, so the value is
        // cut, not rounded.
        t.createdAt = Timestamp::fromUnixSeconds(1.9999);
        t.allowPublicResearch = true;
        DesktopSettings s;
        // The language is copied into locale as given, with no check that it names a real locale.
        s.language = QStringLiteral("xx-YY");
        // notifications false gives notification_policy "quiet"; true, in the next row, gives
        // "completion".
        s.notifications = false;
        QTest::newRow("no context, untrimmed text, millis truncated")
            << t << s
            << QByteArray(R"({"run_id":"0E5C3A0B-7D1F-4C2A-9B7E-2F4A6C8D0E11","instruction":"  订一张去杭州的票 \n",)"
                          R"("requested_at":1999,"locale":"xx-YY","allow_public_research":true,)"
                          R"("notification_policy":"quiet","context":[]})");
    }
    {
        AgentTask t = task();
        // -0.0015 s is -1.5 ms and is sent as -1, so the cut goes toward zero; flooring would give
        // -2.
        t.createdAt = Timestamp::fromUnixSeconds(-0.0015);
        // A context of only white space still produces a context entry; only a context left unset,
        // as in the first row, gives an empty array.
        t.context = QStringLiteral(" ");
        // The task's source becomes the entry's label. url, started_at and ended_at are sent as
        // JSON null rather than left out.
        t.source = QStringLiteral("Safari");
        DesktopSettings s;
        s.notifications = true;
        // With no stored source id, the entry gets "macos:task:" plus the run id plus ":context".
        // Its type is "shared_text" because this row leaves contextType as it was.
        QTest::newRow("white-space context gets the default source id and nulls")
            << t << s
            << QByteArray(R"({"run_id":"0E5C3A0B-7D1F-4C2A-9B7E-2F4A6C8D0E11","instruction":"整理本周会议纪要",)"
                          R"("requested_at":-1,"locale":"zh-CN","allow_public_research":false,)"
                          R"("notification_policy":"completion","context":[{"source_id":)"
                          R"("macos:task:0E5C3A0B-7D1F-4C2A-9B7E-2F4A6C8D0E11:context","type":"shared_text",)"
                          R"("text":" ","label":"Safari","url":null,"started_at":null,"ended_at":null}]})");
    }
    {
        AgentTask t = task();
        t.context = QStringLiteral("第一段\n第二段");
        // A stored source id is sent in place of the default one built from the run id.
        t.contextSourceID = QStringLiteral("macos:selection:9A1B");
        // A cleared type and a cleared source are sent as empty strings rather than being replaced
        // by the defaults seen in the row above.
        t.contextType = QString();
        t.source = QString();
        QTest::newRow("stored source id and empty type are sent as stored")
            << t << DesktopSettings()
            << QByteArray(R"({"run_id":"0E5C3A0B-7D1F-4C2A-9B7E-2F4A6C8D0E11","instruction":"整理本周会议纪要",)"
                          R"("requested_at":1700000000250,"locale":"zh-CN","allow_public_research":false,)"
                          R"("notification_policy":"quiet","context":[{"source_id":"macos:selection:9A1B",)"
                          R"("type":"","text":"第一段\n第二段","label":"","url":null,"started_at":null,"ended_at":null}]})");
    }
}

void DelegationReaders::submissionBodyFields()
{
    QFETCH(AgentTask, task);
    QFETCH(DesktopSettings, settings);
    QFETCH(QByteArray, expected);

    const QJsonObject body = CloudGateway::submissionBody(task, settings);
    QJsonObject want = object(expected);
    // timezone is the only value that depends on the machine, so it is added to the expectation at
    // run time from the same system zone id.
    want.insert("timezone", QString::fromUtf8(QTimeZone::systemTimeZoneId()));
    // The canonical writer shows a null and a missing key differently, and sorts both sides.
    QCOMPARE(QString::fromUtf8(JsonText::write(body)), QString::fromUtf8(JsonText::write(want)));
    // The service reads the time as an integer, never as a floating-point number.
    QVERIFY(QCborValue::fromJsonValue(body.value("requested_at")).isInteger());
}

// Sets two zones in turn within one process. The body must follow TZ each time it is built, so a
// zone read once and cached would fail the second block.
void DelegationReaders::submissionBodyTimeZoneIsReadWhenBuilt()
{
    {
        // Each override lives only in its block, so TZ is restored before the next block and again
        // after the test.
        ZoneOverride zone("Asia/Shanghai");
        QCOMPARE(CloudGateway::submissionBody(task(), {}).value("timezone").toString(), QStringLiteral("Asia/Shanghai"));
    }
    {
        ZoneOverride zone("America/New_York");
        QCOMPARE(CloudGateway::submissionBody(task(), {}).value("timezone").toString(),
                 QStringLiteral("America/New_York"));
    }
}

void DelegationReaders::instructionLimit_data()
{
    // Four emoji joined by three zero-width joiners: one visible character, eleven UTF-16 units.
    const QString family = QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    // An emoji with a skin-tone modifier: one visible character, four UTF-16 units.
    const QString thumb = QStringLiteral("\U0001F44D\U0001F3FD");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    // '字' is a single UTF-16 unit, so here characters and units agree, and 12000 is the largest
    // count accepted.
    QTest::newRow("12000 letters") << QString(12000, u'字') << true;
    QTest::newRow("12001 letters") << QString(12001, u'字') << false;
    // 11999 letters plus one family make 12000 visible characters but 12010 UTF-16 units.
    // Acceptance shows the limit counts visible characters, not units or code points.
    QTest::newRow("ZWJ family as the 12000th") << QString(11999, u'a') + family << true;
    QTest::newRow("ZWJ family as the 12001st") << QString(12000, u'a') + family << false;
    QTest::newRow("skin-tone emoji as the 12000th") << QString(11999, u'a') + thumb << true;
    // This is 132000 UTF-16 units, yet it is accepted because each family counts as one character.
    QTest::newRow("12000 ZWJ families") << family.repeated(12000) << true;
}

void DelegationReaders::instructionLimit()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QJsonObject body;
    // body stays empty when the call throws, so only the accepted branch looks at it.
    const auto failure = quilFailureOf([&] { body = CloudGateway::submissionBody(task(text), {}); });
    if (accepted) {
        QCOMPARE(failure, std::nullopt);
        // An accepted instruction goes into the body unchanged, with no trimming or shortening.
        QCOMPARE(body.value("instruction").toString(), text);
    } else {
        // A refusal must carry exactly the tooLong message, not just any failure.
        QCOMPARE(failure, std::optional<QString>(tooLong));
    }
}

void DelegationReaders::parseTask_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<RemoteTaskState>("expected");

    // Only delegation_id and status are required; every other field of the state takes its
    // default.
    const QByteArray minimal = R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"queued"})";
    QTest::newRow("bare delegation takes every default") << minimal << bare(lowerID, "queued");
    // The same fields wrapped under "delegation" read to the same state.
    QTest::newRow("wrapped delegation reads the same") << "{\"delegation\":" + minimal + "}" << bare(lowerID, "queued");
    QTest::newRow("upper-case id is kept as sent")
        << QByteArray(R"({"delegation":{"delegation_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","status":"done"}})")
        << bare(upperID, "done");
    // A "delegation" value that is not an object is passed over, and the top-level fields are read
    // instead.
    QTest::newRow("a wrapper that is not an object is ignored")
        << QByteArray(R"({"delegation":"x","delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"running"})")
        << bare(lowerID, "running");

    {
        RemoteTaskState s = bare(lowerID, "awaiting_approval");
        // Title "A", text "B" and limitations x and y are joined in this order: title, blank line,
        // text, blank line, then a fixed label followed by the limitations separated by a
        // full-width semicolon.
        s.result = QStringLiteral("A\n\nB\n\n说明：x；y");
        // error comes from error_code in the reply.
        s.error = QStringLiteral("tool_failed");
        s.version = 7;
        s.stage = QStringLiteral("drafting");
        s.instruction = QStringLiteral("订票");
        // Of the nine sources in the reply, only these three https ones stay, in reply order.
        // http, a capitalised scheme, a user part before '@', a missing or non-string url and a
        // url with a space are all dropped. A missing title gets a fixed title and a missing
        // source_id an empty id, while an empty title stays empty.
        s.sources = {
            {QStringLiteral("Doc"), QStringLiteral("https://example.com/a?b=c"), QStringLiteral("s1")},
            {QStringLiteral("来源"), QStringLiteral("https://example.com/untitled"), QString()},
            {QString(), QStringLiteral("https://example.com/empty-title"), QStringLiteral("s3")},
        };
        // kind is taken from result.kind; the top-level "ignored" is not read.
        s.kind = QStringLiteral("reminder");
        s.reminderTitle = QStringLiteral("交房租");
        s.reminderDue = QStringLiteral("2025-03-01T09:00:00+08:00");
        s.reminderZone = QStringLiteral("Asia/Shanghai");
        s.reminderState = QStringLiteral("proposed");
        // sourceIDs come from result.source_ids, in order.
        s.sourceIDs = {QStringLiteral("s1"), QStringLiteral("s3")};
        QTest::newRow("every field, only https sources kept")
            << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"awaiting_approval",)"
                          R"("error_code":"tool_failed","version":7,"stage":"drafting","instruction":"订票","kind":"ignored",)"
                          R"("sources":[{"title":"Doc","url":"https://example.com/a?b=c","source_id":"s1"},)"
                          R"({"title":"Plain","url":"http://example.com/plain","source_id":"s2"},)"
                          R"({"url":"https://example.com/untitled"},)"
                          R"({"title":"","url":"https://example.com/empty-title","source_id":"s3"},)"
                          R"({"title":"Shouting","url":"HTTPS://example.com/caps"},)"
                          R"({"title":"Disguised","url":"https://example.com@evil.example/"},)"
                          R"({"title":"No link"},{"title":"Number","url":5},{"title":"Spaced","url":"https://exa mple.com"}],)"
                          R"("result":{"title":"A","text":"B","limitations":["x","y"],"kind":"reminder",)"
                          R"("reminder":{"title":"交房租","due_at":"2025-03-01T09:00:00+08:00","timezone":"Asia/Shanghai",)"
                          R"("state":"proposed"},"source_ids":["s1","s3"]}})")
            << s;
    }
    {
        RemoteTaskState s = bare(lowerID, "failed");
        // Wrong types fall back to defaults rather than failing: a string version, a number stage
        // (which becomes the status), a null instruction, a false error_code, a string sources and
        // a string result. A top-level kind is not read at all.
        QTest::newRow("mistyped optional fields take their defaults")
            << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"failed","version":"2",)"
                          R"("stage":5,"instruction":null,"error_code":false,"sources":"https://example.com",)"
                          R"("result":"done","kind":"reminder"})")
            << s;
        // 2.5 is not a whole number, so the default version of 1 is kept.
        QTest::newRow("fractional version reads as 1")
            << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"failed","version":2.5})")
            << s;
        // Changing s here does not alter the rows above, which already hold their own copies.
        s.version = 2;
        // 2.0 is a whole number and reads as 2.
        QTest::newRow("whole-number version written with a fraction")
            << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"failed","version":2.0})")
            << s;
    }
    {
        RemoteTaskState s = bare(lowerID, "done");
        // With an empty title and no limitations, the result is the text alone, with no blank
        // lines and no label.
        s.result = QStringLiteral("B");
        QTest::newRow("empty title and empty limitations add nothing")
            << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"done",)"
                          R"("result":{"title":"","text":"B","limitations":[]}})")
            << s;
        // limitations and reminder of the wrong type are ignored, and a single number inside
        // source_ids leaves sourceIDs empty.
        QTest::newRow("limitations given as one string add nothing")
            << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"done",)"
                          R"("result":{"text":"B","limitations":"x","reminder":"soon","source_ids":["s1",2]}})")
            << s;
        // With no title and no text, the result is only the label part. The empty first limitation
        // still takes its place: label, nothing, separator, "y".
        s.result = QStringLiteral("说明：；y");
        // An empty stage string is kept rather than replaced by the status.
        s.stage = QString();
        QTest::newRow("empty limitation is joined like the others, empty stage kept")
            << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"done","stage":"",)"
                          R"("result":{"limitations":["","y"]}})")
            << s;
    }
    // One non-object entry empties the whole sources list instead of dropping just that entry,
    // unlike the event feed below.
    QTest::newRow("one string among the sources drops them all")
        << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"cancelled",)"
                      R"("sources":[{"title":"Doc","url":"https://example.com"},"https://example.com/b"]})")
        << bare(lowerID, "cancelled");
}

void DelegationReaders::parseTask()
{
    QFETCH(QByteArray, reply);
    QFETCH(RemoteTaskState, expected);
    RemoteTaskState actual;
    // object() turns the reply text into an object; parseTask must not throw for any of these
    // rows.
    const auto failure = quilFailureOf([&] { actual = CloudGateway::parseTask(object(reply)); });
    QCOMPARE(failure, std::nullopt);
    // Comparing the one-line texts shows every field that differs in the failure message at once.
    QCOMPARE(describe(actual), describe(expected));
}

void DelegationReaders::parseTaskRefuses_data()
{
    QTest::addColumn<QByteArray>("reply");
    // An empty object is what an empty reply reads as, and it lacks both required fields.
    QTest::newRow("empty object (a 204)") << QByteArray("{}");
    // Status must match one of the known values exactly; case is not ignored.
    QTest::newRow("status in capitals") << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"DONE"})");
    QTest::newRow("status outside the seven")
        << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"completed"})");
    QTest::newRow("status missing") << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})");
    QTest::newRow("status not a string") << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":1})");
    QTest::newRow("id missing") << QByteArray(R"({"status":"done"})");
    QTest::newRow("id a number") << QByteArray(R"({"delegation_id":42,"status":"done"})");
    // The id must be the bare UUID text. Braces, or anything after the id, are refused even though
    // the UUID inside is valid.
    QTest::newRow("id in braces") << QByteArray(R"({"delegation_id":"{6f9619ff-8b86-d011-b42d-00c04fc964ff}","status":"done"})");
    QTest::newRow("id with a path after it")
        << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff/../x","status":"done"})");
    // Once "delegation" is an object, it alone is read; the valid top-level fields are not used to
    // fill its gaps.
    QTest::newRow("a good top level does not rescue a bad wrapped delegation")
        << QByteArray(R"({"delegation":{"status":"done"},"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"done"})");
}

void DelegationReaders::parseTaskRefuses()
{
    QFETCH(QByteArray, reply);
    const auto failure = quilFailureOf([&] { CloudGateway::parseTask(object(reply)); });
    // Every refusal gives the same offProtocol message, whichever field failed.
    QCOMPARE(failure, std::optional<QString>(offProtocol));
}

void DelegationReaders::delegationList_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("ids"); // in the order returned
    QTest::addColumn<QString>("failure");

    // A missing or non-array "delegations" gives an empty list and no failure.
    QTest::newRow("no list") << QByteArray("{}") << QStringList() << QString();
    QTest::newRow("list is not an array") << QByteArray(R"({"delegations":{"delegation_id":"x"}})") << QStringList() << QString();
    // A non-object entry gives an empty list without a failure, while an object that fails to read
    // fails the whole reply (see the last row).
    QTest::newRow("a number among the delegations")
        << QByteArray(R"({"delegations":[{"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"done"},3]})")
        << QStringList() << QString();
    // Ids come back in reply order and in the case each was sent.
    QTest::newRow("reply order kept")
        << QByteArray(R"({"delegations":[{"delegation_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","status":"done"},)"
                      R"({"delegation_id":"0e5c3a0b-7d1f-4c2a-9b7e-2f4a6c8d0e11","status":"queued"}]})")
        << QStringList{upperID, taskID.toLower()} << QString();
    QTest::newRow("one unreadable delegation fails the whole list")
        << QByteArray(R"({"delegations":[{"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"done"},)"
                      R"({"status":"done"}]})")
        << QStringList() << offProtocol;
}

void DelegationReaders::delegationList()
{
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, ids);
    QFETCH(QString, failure);
    QList<RemoteTaskState> tasks;
    // tasks stays empty when the reader throws.
    const auto thrown = quilFailureOf([&] { tasks = FeedReaders::delegations(object(reply)); });
    // An empty expected failure means the reader must not throw.
    QCOMPARE(thrown.value_or(QString()), failure);
    QStringList actual;
    for (const RemoteTaskState &t : tasks)
        actual.append(t.id);
    QCOMPARE(actual, ids);
}

void DelegationReaders::eventFeed_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QList<CloudEvent>>("expected");

    QTest::newRow("empty reply") << QByteArray("{}") << QList<CloudEvent>();
    // A non-array "events" is read as no events at all.
    QTest::newRow("events not an array") << QByteArray(R"({"events":"none"})") << QList<CloudEvent>();
    // Entries that are not objects are skipped one by one; the valid ones around them stay, so
    // the caller can move its cursor past them.
    QTest::newRow("a string among the events")
        << QByteArray(R"({"events":[{"cursor":1,"delegation_id":"a","kind":"completed"},"x"]})")
        << QList<CloudEvent>{{1, "a", "completed", false}};
    // Events come back sorted by cursor ascending (7, 6, 9 become 6, 7, 9), and notify is false
    // when it is absent.
    QTest::newRow("a number, null and an array among valid events")
        << QByteArray(R"({"events":[{"cursor":7,"delegation_id":"b","kind":"needs_input"},42,null,)"
                      R"({"cursor":6,"delegation_id":"a","kind":"completed","notify":true},[8],)"
                      R"({"cursor":9,"delegation_id":"c","kind":"reminder_due"}]})")
        << QList<CloudEvent>{{6, "a", "completed", true}, {7, "b", "needs_input", false}, {9, "c", "reminder_due", false}};
    QTest::newRow("nothing but numbers") << QByteArray(R"({"events":[1,2,3]})") << QList<CloudEvent>();
    // The sort is stable: "first" and "third" share cursor 5 and stay in reply order after
    // "second".
    QTest::newRow("equal cursors keep their reply order")
        << QByteArray(R"({"events":[{"cursor":5,"delegation_id":"first","kind":"completed","notify":true},)"
                      R"({"cursor":3,"delegation_id":"second","kind":"needs_input"},)"
                      R"({"cursor":5,"delegation_id":"third","kind":"reminder_due","notify":false}]})")
        << QList<CloudEvent>{{3, "second", "needs_input", false},
                             {5, "first", "completed", true},
                             {5, "third", "reminder_due", false}};
    {
        // Long enough that an unstable sort would reorder equal cursors.
        QJsonArray many;
        QList<CloudEvent> sorted;
        // i % 3 cycles through 0, 1, 2, so the cursors run 2, 1, 0 and repeat, giving twenty
        // events at each cursor.
        for (int i = 0; i < 60; ++i)
            many.append(QJsonObject{{"cursor", 2 - i % 3}, {"delegation_id", QStringLiteral("e%1").arg(i)}, {"kind", "completed"}});
        // The expectation groups by cursor ascending and keeps i ascending within each group,
        // which is what a stable sort yields: e2, e5, e8… then e1, e4… then e0, e3….
        for (int cursor = 0; cursor <= 2; ++cursor)
            for (int i = 0; i < 60; ++i)
                if (2 - i % 3 == cursor)
                    sorted.append({cursor, QStringLiteral("e%1").arg(i), "completed", false});
        QTest::newRow("many equal cursors keep their reply order")
            << JsonText::write(QJsonObject{{"events", many}}) << sorted;
    }
    // Only the last two events survive. A cursor that is a string or not a whole number, a missing
    // kind or cursor, or a non-string id drops the event. An id that is not a UUID and an unknown
    // kind are kept, a string "true" for notify reads as false, and 16.0 reads as 16.
    QTest::newRow("malformed events are skipped, the rest kept")
        << QByteArray(R"({"events":[{"cursor":"12","delegation_id":"a","kind":"completed"},)"
                      R"({"cursor":12.5,"delegation_id":"b","kind":"completed"},)"
                      R"({"cursor":13,"delegation_id":"c"},)"
                      R"({"cursor":14,"delegation_id":7,"kind":"completed"},)"
                      R"({"delegation_id":"d","kind":"completed"},)"
                      R"({"cursor":15,"delegation_id":"not a uuid","kind":"whatever","notify":"true"},)"
                      R"({"cursor":16.0,"delegation_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","kind":"completed","notify":true}]})")
        << QList<CloudEvent>{{15, "not a uuid", "whatever", false}, {16, upperID, "completed", true}};
}

void DelegationReaders::eventFeed()
{
    QFETCH(QByteArray, reply);
    QFETCH(QList<CloudEvent>, expected);
    // Both sides go through describe, so order and every field are compared.
    QCOMPARE(describe(FeedReaders::events(object(reply))), describe(expected));
}

// Runs the slots under a QCoreApplication, since no GUI is needed.
QTEST_GUILESS_MAIN(DelegationReaders)
#include "tst_delegationreaders.moc"
