// The chat's record rules: which sentence a broken record gets (the first failing check in
// order), the limits at their boundaries, the request allow-list, the outreach link and the
// canonical JSON whose fingerprints must survive a save and a reload.

#include "ChatTesting.h"
#include "chat/ChatRules.h"
#include "cloud/ServiceEndpoints.h"
#include "store/QuilFailure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>
#include <functional>

using ChatTesting::outcome;

namespace {

const QString user = QStringLiteral("6a1b2c3d-0000-4000-8000-00000000000a");
const QString workspace = QStringLiteral("7b2c3d4e-0000-4000-8000-00000000000b");
const QString threadId = QStringLiteral("11111111-0000-4000-8000-000000000001");
const QString turnId = QStringLiteral("22222222-0000-4000-8000-000000000002");
const QString actionId = QStringLiteral("33333333-0000-4000-8000-000000000003");
const QString identifier = QStringLiteral("对话编号无法验证，原记录已保留。");
const QString owner = QStringLiteral("对话所属账号发生变化，未显示其他账号的记录。");

QString messageId(int n) { return QStringLiteral("44444444-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')); }

QJsonObject actionCard()
{
    return {{"action_id", actionId}, {"thread_id", threadId}, {"turn_id", turnId}, {"version", 1},
            {"user_id", user},       {"workspace_id", workspace}, {"type", "email_draft"},
            {"status", "proposed"},  {"title", "发一封邮件"},
            {"draft", QJsonObject{{"to", "a@example.com"}, {"subject", "s"}, {"body", "b"}}}};
}

QJsonObject chatMessage(int n = 1, const QString &turn = turnId)
{
    return {{"message_id", messageId(n)}, {"turn_id", turn}, {"role", "assistant"}, {"text", "你好"}};
}

QJsonObject threadRecord()
{
    return {{"user_id", user}, {"workspace_id", workspace}, {"thread_id", threadId}, {"version", 3},
            {"title", "标题"},  {"active_turn_id", QJsonValue::Null},
            {"messages", QJsonArray{chatMessage(1), chatMessage(2)}}};
}

QJsonObject turnRecord()
{
    return {{"user_id", user},        {"workspace_id", workspace}, {"turn_id", turnId},
            {"thread_id", threadId},  {"version", 2},              {"thread_version", 4},
            {"status", "running"},    {"assistant_message", chatMessage(9)}};
}

using Edit = std::function<void(QJsonObject &)>;

QJsonArray messages(int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(chatMessage(i + 1));
    return array;
}

QString scalars(int count, const QString &unit = QStringLiteral("字"))
{
    return unit.repeated(count);
}

} // namespace

Q_DECLARE_METATYPE(Edit)

class ChatRulesTest final : public QObject {
    Q_OBJECT

private slots:
    void identifiers_data();
    void identifiers();
    void versions_data();
    void versions();
    void threadChecksInOrder_data();
    void threadChecksInOrder();
    void turnChecksInOrder_data();
    void turnChecksInOrder();
    void actionChecksInOrder_data();
    void actionChecksInOrder();
    void scopeIgnoresLetterCase();
    void allowList_data();
    void allowList();
    void officialLink_data();
    void officialLink();
    void canonicalVectors_data();
    void canonicalVectors();
    void canonicalSurvivesReload_data();
    void canonicalSurvivesReload();
};

void ChatRulesTest::identifiers_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("expected"); // empty: the identifier sentence

    QTest::newRow("lower") << QJsonValue(threadId) << threadId;
    QTest::newRow("upper becomes lower") << QJsonValue(threadId.toUpper()) << threadId;
    QTest::newRow("braces") << QJsonValue(QLatin1Char('{') + threadId + QLatin1Char('}')) << QString();
    QTest::newRow("no hyphens") << QJsonValue(QString(threadId).remove(QLatin1Char('-'))) << QString();
    QTest::newRow("trailing space") << QJsonValue(threadId + QLatin1Char(' ')) << QString();
    QTest::newRow("not hex") << QJsonValue(QStringLiteral("g1111111-0000-4000-8000-000000000001")) << QString();
    QTest::newRow("number") << QJsonValue(5) << QString();
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << QString();
}

void ChatRulesTest::identifiers()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, expected);
    QString result;
    const QString error = outcome([&] { result = ChatRules::uuid(value); });
    QCOMPARE(error, expected.isEmpty() ? identifier : QString());
    QCOMPARE(result, expected);
}

void ChatRulesTest::versions_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("passes");

    QTest::newRow("0") << QJsonValue(0) << true;
    QTest::newRow("upper bound") << QJsonValue(qint64(9000000000000000)) << true;
    QTest::newRow("one past the bound") << QJsonValue(qint64(9000000000000001)) << false;
    QTest::newRow("-1") << QJsonValue(-1) << false;
    QTest::newRow("1.5") << QJsonValue(1.5) << false;
    QTest::newRow("true") << QJsonValue(true) << false;
    QTest::newRow("text") << QJsonValue(QStringLiteral("1")) << false;
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false;
}

void ChatRulesTest::versions()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, passes);
    QJsonObject record = threadRecord();
    if (value.isUndefined())
        record.remove("version");
    else
        record.insert("version", value);
    QCOMPARE(outcome([&] { ChatRules::thread(record, ChatTesting::session()); }),
             passes ? QString() : QStringLiteral("钱包数值无法验证：version。"));
}

void ChatRulesTest::threadChecksInOrder_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QString>("expectedId"); // passed as the expected thread id
    QTest::addColumn<QString>("sentence");

    const auto row = [](const char *name, Edit edit, const QString &sentence, const QString &id = threadId) {
        QTest::newRow(name) << edit << id << sentence;
    };
    row("valid", [](QJsonObject &) {}, {});
    row("expected id in upper case", [](QJsonObject &) {}, {}, threadId.toUpper());
    row("ids in upper case", [](QJsonObject &r) { r["thread_id"] = threadId.toUpper(); r["user_id"] = user.toUpper(); }, {});
    row("other user before a bad thread id",
        [](QJsonObject &r) { r["user_id"] = messageId(7); r["thread_id"] = "x"; }, owner);
    row("malformed workspace", [](QJsonObject &r) { r["workspace_id"] = "nope"; }, identifier);
    row("bad thread id before bad version", [](QJsonObject &r) { r["thread_id"] = 1; r["version"] = -1; }, identifier);
    row("bad version before other id", [](QJsonObject &r) { r["version"] = 1.5; }, QStringLiteral("钱包数值无法验证：version。"),
        messageId(5));
    row("other thread id", [](QJsonObject &) {}, QStringLiteral("会话回执编号不匹配。"), messageId(5));
    row("title of 500 scalars", [](QJsonObject &r) { r["title"] = scalars(500); }, {});
    row("title of 501 scalars", [](QJsonObject &r) { r["title"] = scalars(501); }, QStringLiteral("对话内容无法验证：title"));
    // 👩‍👩‍👧 is one character of five scalars: 100 of them are exactly 500 scalars.
    row("emoji counted by scalar", [](QJsonObject &r) { r["title"] = scalars(100, QStringLiteral("👩‍👩‍👧")) + "a"; },
        QStringLiteral("对话内容无法验证：title"));
    row("empty title", [](QJsonObject &r) { r["title"] = ""; }, {});
    row("missing title", [](QJsonObject &r) { r.remove("title"); }, QStringLiteral("对话内容无法验证：title"));
    row("active turn malformed", [](QJsonObject &r) { r["active_turn_id"] = "busy"; }, identifier);
    row("active turn set", [](QJsonObject &r) { r["active_turn_id"] = turnId.toUpper(); }, {});
    row("500 messages", [](QJsonObject &r) { r["messages"] = messages(500); }, {});
    row("501 messages before any is checked",
        [](QJsonObject &r) {
            QJsonArray list = messages(501);
            list[0] = QJsonObject{{"message_id", "bad"}};
            r["messages"] = list;
        },
        QStringLiteral("会话较长，请重新加载。"));
    row("messages as text", [](QJsonObject &r) { r["messages"] = "none"; }, {});
    // One stray element must not turn a whole array into "no messages": it would carry any
    // number of messages, of any owner, past the rules.
    row("a non-object message refuses the thread",
        [](QJsonObject &r) { r["messages"] = QJsonArray{chatMessage(1), 1}; }, identifier);
    row("600 messages and a number",
        [](QJsonObject &r) {
            QJsonArray list = messages(600);
            list.append(QJsonValue::Null);
            r["messages"] = list;
        },
        QStringLiteral("会话较长，请重新加载。"));
    row("messages of another owner behind a non-object",
        [](QJsonObject &r) {
            QJsonObject m = chatMessage(1);
            QJsonObject card = actionCard();
            card["user_id"] = messageId(6);
            m["actions"] = QJsonArray{card, "x"};
            r["messages"] = QJsonArray{m};
        },
        owner);
    row("same message id in two cases",
        [](QJsonObject &r) {
            QJsonObject twin = chatMessage(1);
            twin["message_id"] = messageId(1).toUpper();
            r["messages"] = QJsonArray{chatMessage(1), twin};
        },
        QStringLiteral("会话顺序无法验证。"));
    row("message with bad role", [](QJsonObject &r) {
            QJsonObject m = chatMessage(1);
            m["role"] = "system";
            r["messages"] = QJsonArray{m};
        }, QStringLiteral("回复角色无法验证。"));
    row("message text over 80000", [](QJsonObject &r) {
            QJsonObject m = chatMessage(1);
            m["text"] = scalars(80001);
            r["messages"] = QJsonArray{m};
        }, QStringLiteral("对话内容无法验证：text"));
    row("empty message text", [](QJsonObject &r) {
            QJsonObject m = chatMessage(1);
            m["text"] = "";
            r["messages"] = QJsonArray{m};
        }, {});
}

void ChatRulesTest::threadChecksInOrder()
{
    QFETCH(Edit, edit);
    QFETCH(QString, expectedId);
    QFETCH(QString, sentence);
    QJsonObject record = threadRecord();
    edit(record);
    QCOMPARE(outcome([&] { QCOMPARE(ChatRules::thread(record, ChatTesting::session(), expectedId), record); }), sentence);
}

void ChatRulesTest::turnChecksInOrder_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QString>("expectedTurn");
    QTest::addColumn<QString>("expectedThread");
    QTest::addColumn<QString>("sentence");

    const auto row = [](const char *name, Edit edit, const QString &sentence, const QString &turn = turnId,
                        const QString &thread = threadId) { QTest::newRow(name) << edit << turn << thread << sentence; };
    row("valid", [](QJsonObject &) {}, {});
    row("owner before ids", [](QJsonObject &r) { r["workspace_id"] = messageId(3); r["turn_id"] = "x"; }, owner);
    row("turn id before thread id", [](QJsonObject &r) { r["turn_id"] = "x"; r["thread_id"] = "y"; }, identifier);
    row("thread_version checked", [](QJsonObject &r) { r["thread_version"] = true; },
        QStringLiteral("钱包数值无法验证：thread_version。"));
    row("other turn before other thread", [](QJsonObject &) {}, QStringLiteral("原消息回执编号不匹配。"), messageId(1),
        messageId(2));
    row("other thread", [](QJsonObject &) {}, QStringLiteral("原消息所属会话不匹配。"), turnId, messageId(2));
    row("unknown status", [](QJsonObject &r) { r["status"] = "paused"; }, QStringLiteral("对话进度无法验证。"));
    row("reply of another turn", [](QJsonObject &r) { r["assistant_message"] = chatMessage(9, messageId(8)); },
        QStringLiteral("回复所属消息不匹配。"));
    row("reply not an object is ignored", [](QJsonObject &r) { r["assistant_message"] = "hi"; }, {});
    row("21 actions", [](QJsonObject &r) {
            QJsonObject m = chatMessage(9);
            QJsonArray cards;
            for (int i = 0; i < 21; ++i)
                cards.append(actionCard());
            m["actions"] = cards;
            r["assistant_message"] = m;
        }, QStringLiteral("操作卡片超过保护上限。"));
    row("a non-object action refuses the reply", [](QJsonObject &r) {
            QJsonObject m = chatMessage(9);
            m["actions"] = QJsonArray{actionCard(), QJsonArray()};
            r["assistant_message"] = m;
        }, identifier);
    row("actions as text count as none", [](QJsonObject &r) {
            QJsonObject m = chatMessage(9);
            m["actions"] = "none";
            r["assistant_message"] = m;
        }, {});
    row("action of another owner in the reply", [](QJsonObject &r) {
            QJsonObject m = chatMessage(9);
            QJsonObject card = actionCard();
            card["user_id"] = messageId(6);
            m["actions"] = QJsonArray{card};
            r["assistant_message"] = m;
        }, owner);
}

void ChatRulesTest::turnChecksInOrder()
{
    QFETCH(Edit, edit);
    QFETCH(QString, expectedTurn);
    QFETCH(QString, expectedThread);
    QFETCH(QString, sentence);
    QJsonObject record = turnRecord();
    edit(record);
    QCOMPARE(outcome([&] { ChatRules::turn(record, ChatTesting::session(), expectedTurn, expectedThread); }), sentence);
}

void ChatRulesTest::actionChecksInOrder_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<bool>("withOwner");
    QTest::addColumn<QString>("sentence");

    QTest::newRow("valid") << Edit([](QJsonObject &) {}) << true << QString();
    QTest::newRow("no owner keys without an owner")
        << Edit([](QJsonObject &r) { r.remove("user_id"); r.remove("workspace_id"); }) << false << QString();
    QTest::newRow("no owner keys with an owner")
        << Edit([](QJsonObject &r) { r.remove("user_id"); }) << true << identifier;
    QTest::newRow("version before owner")
        << Edit([](QJsonObject &r) { r["version"] = -1; r["user_id"] = messageId(1); }) << true
        << QStringLiteral("钱包数值无法验证：version。");
    QTest::newRow("other thread") << Edit([](QJsonObject &r) { r["thread_id"] = messageId(1); }) << true
                                  << QStringLiteral("操作所属会话不匹配，未执行。");
    QTest::newRow("other turn") << Edit([](QJsonObject &r) { r["turn_id"] = messageId(1); }) << true
                                << QStringLiteral("操作所属消息不匹配，未执行。");
    QTest::newRow("other action id") << Edit([](QJsonObject &r) { r["action_id"] = messageId(1); }) << true
                                     << QStringLiteral("操作回执编号不匹配，未执行。");
    QTest::newRow("unknown type") << Edit([](QJsonObject &r) { r["type"] = "payment"; }) << true
                                  << QStringLiteral("操作卡片无法验证，未执行。");
    QTest::newRow("unknown status") << Edit([](QJsonObject &r) { r["status"] = "queued"; }) << true
                                    << QStringLiteral("操作卡片无法验证，未执行。");
    QTest::newRow("title too long") << Edit([](QJsonObject &r) { r["title"] = scalars(501); }) << true
                                    << QStringLiteral("对话内容无法验证：title");
    QTest::newRow("draft without subject")
        << Edit([](QJsonObject &r) { r["draft"] = QJsonObject{{"to", ""}, {"body", ""}}; }) << true
        << QStringLiteral("对话内容无法验证：subject");
    QTest::newRow("draft body of 40001")
        << Edit([](QJsonObject &r) { r["draft"] = QJsonObject{{"to", ""}, {"subject", ""}, {"body", scalars(40001)}}; })
        << true << QStringLiteral("对话内容无法验证：body");
    QTest::newRow("email draft without draft") << Edit([](QJsonObject &r) { r.remove("draft"); }) << true << QString();
    QTest::newRow("delegation ignores draft")
        << Edit([](QJsonObject &r) { r["type"] = "delegation"; r["draft"] = QJsonObject{{"to", 1}}; }) << true << QString();
}

void ChatRulesTest::actionChecksInOrder()
{
    QFETCH(Edit, edit);
    QFETCH(bool, withOwner);
    QFETCH(QString, sentence);
    QJsonObject record = actionCard();
    edit(record);
    const std::optional<NativeSession> who = withOwner ? std::optional(ChatTesting::session()) : std::nullopt;
    QCOMPARE(outcome([&] { ChatRules::action(record, who, threadId, turnId, actionId); }), sentence);
}

void ChatRulesTest::scopeIgnoresLetterCase()
{
    const QString expected = user + QLatin1Char(':') + workspace;
    QCOMPARE(ChatRules::scope(ChatTesting::session()), expected);
    QCOMPARE(ChatRules::scope(ChatTesting::session(user, workspace)), expected);
}

void ChatRulesTest::allowList_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("allowed");

    const QString id = threadId.toUpper();
    QTest::newRow("capabilities") << "GET" << "/capabilities" << true;
    QTest::newRow("thread list") << "GET" << "/threads?limit=30" << true;
    QTest::newRow("thread list other limit") << "GET" << "/threads?limit=31" << false;
    QTest::newRow("create thread") << "POST" << "/threads" << true;
    QTest::newRow("get thread") << "GET" << "/threads/" + id << true;
    QTest::newRow("get thread trailing slash") << "GET" << "/threads/" + id + "/" << true;
    QTest::newRow("post to thread path") << "POST" << "/threads/" + id << false;
    QTest::newRow("lower-case method") << "get" << "/threads/" + id << false;
    QTest::newRow("braced id") << "GET" << "/turns/{" + id + "}" << false;
    QTest::newRow("post turn") << "POST" << "/threads/" + id + "/turns" << true;
    QTest::newRow("get turn") << "GET" << "/turns/" + id << true;
    QTest::newRow("cancel") << "POST" << "/turns/" + id + "/cancel" << true;
    QTest::newRow("cancel with GET") << "GET" << "/turns/" + id + "/cancel" << false;
    QTest::newRow("approve") << "POST" << "/actions/" + id + "/approve" << true;
    QTest::newRow("wrong pair") << "POST" << "/threads/" + id + "/cancel" << false;
    QTest::newRow("mail status") << "GET" << "/mail/status" << true;
    QTest::newRow("mail messages") << "GET" << "/mail/messages?limit=20" << true;
    QTest::newRow("settings") << "GET" << "/settings" << true;
    QTest::newRow("patch settings") << "PATCH" << "/settings" << true;
    QTest::newRow("put settings") << "PUT" << "/settings" << false;
    QTest::newRow("events 18 digits") << "GET" << "/events?after=123456789012345678&limit=50" << true;
    QTest::newRow("events 19 digits") << "GET" << "/events?after=1234567890123456789&limit=50" << false;
    QTest::newRow("events other limit") << "GET" << "/events?after=1&limit=20" << false;
    QTest::newRow("read negative cursor") << "POST" << "/events/-5/read" << true;
    QTest::newRow("read plus cursor") << "POST" << "/events/+5/read" << true;
    QTest::newRow("read past 64 bits") << "POST" << "/events/9223372036854775808/read" << false;
    QTest::newRow("read with space") << "POST" << "/events/ 5/read" << false;
    QTest::newRow("delete thread") << "DELETE" << "/threads/" + id << false;
}

void ChatRulesTest::allowList()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(bool, allowed);
    QCOMPARE(ChatRules::allowed(path, method), allowed);
}

void ChatRulesTest::officialLink_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("official");

    const QString host = QUrl(ServiceEndpoints::authorizeOrigin()).host();
    const QString base = QStringLiteral("https://") + host;
    QTest::newRow("zh-CN") << base + "/zh-CN/outreach?connect=1" << true;
    QTest::newRow("port 443 written") << "https://" + host + ":443/vi-VN/outreach?connect=1" << true;
    QTest::newRow("second query item") << base + "/zh-CN/outreach?connect=1&x=2" << false;
    QTest::newRow("fragment") << base + "/zh-CN/outreach?connect=1#top" << false;
    QTest::newRow("plain http") << "http://" + host + "/zh-CN/outreach?connect=1" << false;
    QTest::newRow("user info") << "https://me@" + host + "/zh-CN/outreach?connect=1" << false;
    QTest::newRow("other port") << "https://" + host + ":8443/zh-CN/outreach?connect=1" << false;
    QTest::newRow("other host") << QStringLiteral("https://example.com/zh-CN/outreach?connect=1") << false;
    QTest::newRow("other path") << base + "/ja-JP/outreach?connect=1" << false;
}

void ChatRulesTest::officialLink()
{
    QFETCH(QString, link);
    QFETCH(bool, official);
    QCOMPARE(ChatRules::official(link).has_value(), official);
}

void ChatRulesTest::canonicalVectors_data()
{
    QTest::addColumn<QJsonObject>("object");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("digest");

    QTest::newRow("empty") << QJsonObject() << QByteArray("{}")
                           << "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
    QTest::newRow("sorted, slash escaped") << QJsonObject{{"b", 1}, {"a", "x/y"}} << QByteArray(R"({"a":"x\/y","b":1})")
                                           << "459ca268b4bfa4a94d37d1dc9d0b47cf6e6b11b7f222a56cfe3e45cad4c90ff2";
    QTest::newRow("turn body")
        << QJsonObject{{"turn_id", "6f1c2a44-0b8e-4c39-9d6e-2f0a9c1b7e55"}, {"expected_version", 1},
                       {"text", "你好/hello"}, {"locale", "zh-CN"}, {"timezone", "Asia/Shanghai"},
                       {"allow_public_research", false}, {"requested_at", qint64(1712345678901)}}
        << QByteArray(R"({"allow_public_research":false,"expected_version":1,"locale":"zh-CN","requested_at":1712345678901,)"
                      R"("text":"你好\/hello","timezone":"Asia\/Shanghai","turn_id":"6f1c2a44-0b8e-4c39-9d6e-2f0a9c1b7e55"})")
        << "2d77ca020432b340c12e36ec6527dcb9ddcdbd28210be83b3a56f22d3c6c95a9";
    QTest::newRow("cancel body")
        << QJsonObject{{"command_id", "0b7e1d2c-3f4a-4b5c-8d6e-7f8091a2b3c4"}, {"expected_version", 7}}
        << QByteArray(R"({"command_id":"0b7e1d2c-3f4a-4b5c-8d6e-7f8091a2b3c4","expected_version":7})")
        << "f5697adb847c2362093462382ab75410b02b0e13585546b55502276d428b77a1";
}

void ChatRulesTest::canonicalVectors()
{
    QFETCH(QJsonObject, object);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, digest);
    QCOMPARE(ChatRules::canonical(object), bytes);
    QCOMPARE(ChatRules::fingerprint(object), digest);
}

void ChatRulesTest::canonicalSurvivesReload_data()
{
    QTest::addColumn<QJsonObject>("object");

    QTest::newRow("nested objects in arrays")
        << QJsonObject{{"z", QJsonArray{QJsonObject{{"b", 1}, {"a", 2}}, QJsonObject{{"d", QJsonObject{{"y", 1}, {"x", 0}}}}}}};
    QTest::newRow("control characters") << QJsonObject{{"t", QStringLiteral("a\nb\tc\x01\x1f\"\\ \u2028\u007f")}};
    QTest::newRow("non-ASCII") << QJsonObject{{"t", QStringLiteral("中文 👩‍👩‍👧 é")}};
    QTest::newRow("large integers") << QJsonObject{{"a", qint64(9000000000000000)}, {"b", qint64(9007199254740993)}};
    QTest::newRow("doubles") << QJsonObject{{"a", 1.0}, {"b", 0.1}, {"c", 1e300}, {"d", -2.5}};
    QTest::newRow("null and booleans") << QJsonObject{{"a", QJsonValue::Null}, {"b", true}, {"c", false}};
}

void ChatRulesTest::canonicalSurvivesReload()
{
    QFETCH(QJsonObject, object);
    const QByteArray first = ChatRules::canonical(object);
    const QJsonObject reloaded = QJsonDocument::fromJson(first).object();
    QCOMPARE(ChatRules::canonical(reloaded), first);
    QCOMPARE(ChatRules::fingerprint(reloaded), ChatRules::fingerprint(object));
    if (object.contains("b") && object.value("b").isDouble() && object.value("a").toInteger() == 9000000000000000)
        QVERIFY(first.contains("9007199254740993"));
}

QTEST_GUILESS_MAIN(ChatRulesTest)
#include "tst_chatrules.moc"
