// The chat client against the fake service on loopback: the guards that refuse before any
// byte is sent, the exact request, the reply mapping at its edges (the 2 MiB cap, parser
// errors, redirects), a stall, cancel() and an account that changes while a reply is on its
// way.

#include "ChatTesting.h"
#include "FakeService.h"
#include "FakeServiceChat.h"
#include "chat/DesktopChatAPI.h"
#include "cloud/ServiceEndpoints.h"

#include <QtTest>

using namespace std::chrono_literals;
using Reply = FakeService::Reply;

namespace {

const QString threadPath = QStringLiteral("/threads/11111111-0000-4000-8000-000000000001");

// One record per request, counting how often the callback ran so tests can assert exactly one
// answer. It also keeps the reply it was given.
struct Call {
    int count = 0;
    ChatReply reply;
};

} // namespace

// These declarations let Reply and QSet<int> serve as QTest data columns in repliesAreMapped_data.
Q_DECLARE_METATYPE(FakeService::Reply)
Q_DECLARE_METATYPE(QSet<int>)

class ChatApiTest final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void guardsRefuseBeforeSending_data();
    void guardsRefuseBeforeSending();
    void requestCarriesExactHeadersAndNoCookie();
    void repliesAreMapped_data();
    void repliesAreMapped();
    void stallEndsWithTheConnectionSentence();
    void cancelCompletesLater();
    void accountChangedWhileInFlight();

private:
    std::shared_ptr<Call> send(const QString &path, const QString &method = QStringLiteral("GET"),
                               const std::optional<QJsonObject> &body = {}, const QSet<int> &statuses = {200});

    std::unique_ptr<FakeService> m_fake;
    std::unique_ptr<FakeChat> m_chat;
    std::unique_ptr<DesktopChatAPI> m_api;
    std::optional<NativeSession> m_stored;
    NativeSession m_owner;
    // A fixed clock handed to the client, so expiry checks never depend on wall time.
    Timestamp m_now{700'000'000};
};

void ChatApiTest::init()
{
    m_fake = std::make_unique<FakeService>();
    QVERIFY(m_fake->isListening());
    QVERIFY(ServiceEndpoints::useLoopbackOrigin(m_fake->url()));
    m_chat = std::make_unique<FakeChat>(*m_fake);
    m_owner = FakeService::sessionFor(m_fake->addAccount(), m_now.addingSeconds(3600));
    // m_stored starts equal to m_owner. Tests then change one of them to make the stored session
    // and the request's owner differ.
    m_stored = m_owner;
    NativeHTTPPolicy::Limits limits = DesktopChatAPI::defaultLimits();
    limits.total = 1500ms; // a stall ends quickly here; the production value is 20 s
    // The client reads the session and the time through these lambdas. A test that reassigns
    // m_stored after construction, even while a reply is held, therefore affects the outcome.
    m_api = std::make_unique<DesktopChatAPI>([this] { return m_stored; }, [this] { return m_now; }, limits);
}

void ChatApiTest::cleanup()
{
    m_api.reset();
    m_chat.reset();
    m_fake.reset();
    // The origin is switched back so later test functions do not keep using the loopback address.
    ServiceEndpoints::useBuiltInOrigins();
}

std::shared_ptr<Call> ChatApiTest::send(const QString &path, const QString &method, const std::optional<QJsonObject> &body,
                                        const QSet<int> &statuses)
{
    auto call = std::make_shared<Call>();
    // The owner passed here is kept apart from the stored session the client reads. Tests use that
    // gap to make the two differ.
    m_api->request(path, method, body, m_owner, statuses, [call](ChatReply reply) {
        ++call->count;
        call->reply = std::move(reply);
    });
    return call;
}

void ChatApiTest::guardsRefuseBeforeSending_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("change"); // what differs in the stored session

    // A query string makes a path refused even though /threads?limit=30 is sent in
    // cancelCompletesLater.
    QTest::newRow("path not allowed") << "/threads?limit=10" << "GET" << "";
    // The method is matched case-sensitively, so lowercase get is refused.
    QTest::newRow("method in lower case") << "/capabilities" << "get" << "";
    QTest::newRow("no stored session") << "/capabilities" << "GET" << "none";
    QTest::newRow("another device") << "/capabilities" << "GET" << "device";
    QTest::newRow("another token") << "/capabilities" << "GET" << "token";
    // Both sessions expire exactly at m_now, so an expiry equal to the current time already counts
    // as expired. Changing both keeps them equal, leaving the expiry as the only cause.
    QTest::newRow("expires now") << "/capabilities" << "GET" << "expired";
}

void ChatApiTest::guardsRefuseBeforeSending()
{
    QFETCH(QString, path);
    QFETCH(QString, method);
    QFETCH(QString, change);
    if (change == "none")
        m_stored.reset();
    else if (change == "device")
        m_stored->deviceID = QStringLiteral("dddddddd-0000-4000-8000-000000000001");
    else if (change == "token")
        m_stored->accessToken += "x";
    else if (change == "expired")
        m_stored->expiresAt = m_owner.expiresAt = m_now;
    const auto call = send(path, method);
    QCOMPARE(call->count, 1); // before request() returned
    QCOMPARE(call->reply.error.text, QStringLiteral("请重新连接 Tavi，再打开对话。"));
    // The wait gives any late second callback or stray request time to show up. Both counts must
    // stay where they were.
    QTest::qWait(50);
    QCOMPARE(call->count, 1);
    QCOMPARE(m_fake->requests().size(), 0);
}

void ChatApiTest::requestCarriesExactHeadersAndNoCookie()
{
    // The fake attaches a cookie to its first reply. requestsWithCookie() later proves the client
    // never sends it back.
    m_fake->setCookie("GET", "/chat/capabilities");
    const auto first = send("/capabilities");
    QTRY_COMPARE(first->count, 1);
    QVERIFY(first->reply.ok());
    const QString id = QStringLiteral("11111111-0000-4000-8000-000000000001");
    const auto second = send("/threads", "POST", QJsonObject{{"title", "a/b"}, {"thread_id", id}}, {200, 201});
    QTRY_COMPARE(second->count, 1);
    QVERIFY2(second->reply.ok(), qPrintable(second->reply.error.text));
    QCOMPARE(m_fake->requestsWithCookie(), 0);

    const FakeService::Request get = m_fake->requests().at(0);
    const FakeService::Request post = m_fake->requests().at(1);
    QCOMPARE(get.target, QStringLiteral("/api/v1/quil-native/chat/capabilities"));
    QVERIFY(!get.hasHeader("Content-Type"));
    QVERIFY(get.body.isEmpty());
    // The exact bytes are pinned: compact output, thread_id before title, and the slash written as
    // \/.
    QCOMPARE(post.body, QByteArray(R"({"thread_id":"11111111-0000-4000-8000-000000000001","title":"a\/b"})"));
    const QList<QPair<QByteArray, QByteArray>> expected{
        {"X-Tavi-Client", "tavi-quil-v1"},
        {"Authorization", "Bearer " + m_owner.accessToken.toUtf8()},
        {"X-Expected-User-Id", m_owner.userID.toUtf8()},
        {"X-Expected-Workspace-Id", m_owner.workspaceID.toUtf8()},
        {"Accept", "application/json"},
        {"Cache-Control", "no-store"},
        {"Content-Type", "application/json"},
    };
    // Ours appear in this order (Qt adds its own around them).
    QList<QPair<QByteArray, QByteArray>> ours;
    // Each header matching an expected name, case-insensitively, is appended in arrival order.
    // Comparing the result with expected checks both values and order, while headers outside the
    // list are ignored.
    for (const auto &header : post.headers)
        for (const auto &want : expected)
            if (header.first.compare(want.first, Qt::CaseInsensitive) == 0)
                ours.append({want.first, header.second});
    QCOMPARE(ours, expected);
}

void ChatApiTest::repliesAreMapped_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QSet<int>>("statuses");
    QTest::addColumn<QString>("text"); // empty: success
    QTest::addColumn<int>("service");  // the DesktopChatError status, 0 for none

    const QString connection = QStringLiteral("连接未完成，原消息已保留。请先核对原消息，不要重复发送。");
    const QSet<int> ok{200};
    // The cap is inclusive: 2097152 bytes pass, and one byte more turns the reply into the
    // connection sentence. An error body of exactly 2 MiB is still read and mapped by its status.
    QTest::newRow("2 MiB exactly") << Reply::padded(200, 2097152) << ok << QString() << 0;
    QTest::newRow("2 MiB and a byte") << Reply::padded(200, 2097153) << ok << connection << 0;
    QTest::newRow("error of 2 MiB read") << Reply::padded(500, 2097152) << ok
                                         << QStringLiteral("本次请求未完成（500）；原消息与草稿仍保留。") << 0;
    QTest::newRow("201 in the set") << Reply::json(201, QJsonObject{{"a", 1}}) << QSet<int>{200, 201} << QString() << 0;
    // A status outside the accepted set is an error even when it is 2xx.
    QTest::newRow("201 not in the set") << Reply::json(201, QJsonObject{{"a", 1}}) << ok
                                        << QStringLiteral("本次请求未完成（201）；原消息与草稿仍保留。") << 0;
    // The redirect is not followed. The request count of one checked below confirms no second hop.
    QTest::newRow("302 not followed") << Reply::redirect("http://127.0.0.1:1/x") << ok
                                      << QStringLiteral("本次请求未完成（302）；原消息与草稿仍保留。") << 0;
    // 401 has its own sentence but no service error, hence 0.
    QTest::newRow("401") << Reply::error(401, "invalid_token") << ok << QStringLiteral("设备连接已失效，请重新连接 Tavi。") << 0;
    QTest::newRow("404") << Reply::error(404, "x") << ok << QStringLiteral("原消息尚未被云端确认。") << 404;
    // With no code in the body, the code slot in the sentence stays empty.
    QTest::newRow("409 without code") << Reply::json(409, QJsonObject()) << ok
                                      << QStringLiteral("云端明确未接受这次提交（），文字已保留；可明确按新的聊天发送。") << 409;
    QTest::newRow("409 detail code") << Reply::json(409, QJsonObject{{"detail", QJsonObject{{"code", "version_conflict"}}}}) << ok
                                     << QStringLiteral("云端明确未接受这次提交（version_conflict），文字已保留；可明确按新的聊天发送。")
                                     << 409;
    QTest::newRow("402 subscription") << Reply::error(402, "subscription_required") << ok
                                      << QStringLiteral("此云端功能需要 Tavi 月度订阅（¥35/月）。本机内容已保留。") << 402;
    QTest::newRow("402 other code") << Reply::error(402, "wallet_insufficient_balance") << ok
                                    << QStringLiteral("当前账号暂不能使用此云端功能。请查看订阅状态。") << 402;
    QTest::newRow("402 billing off") << Reply::error(402, "chat_billing_not_configured") << ok
                                     << QStringLiteral("聊天计费服务暂未启用，请稍后再试。") << 402;
    QTest::newRow("422 billing off") << Reply::error(422, "chat_billing_not_configured") << ok
                                     << QStringLiteral("聊天计费服务暂未启用，请稍后再试。") << 422;
    QTest::newRow("422") << Reply::error(422, "text_too_long") << ok
                         << QStringLiteral("请求未被接受（422 / text_too_long）；文字已保留。") << 422;
    QTest::newRow("503 without code") << Reply::json(503, QJsonObject()) << ok
                                      << QStringLiteral("请求未被接受（503 / ）；文字已保留。") << 503;
    QTest::newRow("500 JSON") << Reply::error(500, "boom") << ok << QStringLiteral("本次请求未完成（500）；原消息与草稿仍保留。") << 0;
    // The parser's error, in the user's language, at any status.
    QTest::newRow("500 HTML") << Reply::raw(500, "<html>oops</html>", "text/html") << ok
                              << QStringLiteral("云端回复不是有效的 JSON（第 1 字节：无法识别的值）；原消息与草稿仍保留。") << 0;
    // An empty body fails at offset 0. The cut-off object below fails at offset 6, since the 6
    // bytes of {"a":1 end right after the number.
    QTest::newRow("200 empty body") << Reply::raw(200, "") << ok
                                    << QStringLiteral("云端回复不是有效的 JSON（第 0 字节：无法识别的值）；原消息与草稿仍保留。") << 0;
    QTest::newRow("200 cut-off object") << Reply::raw(200, "{\"a\":1") << ok
                                        << QStringLiteral("云端回复不是有效的 JSON（第 6 字节：数字之后意外结束）；原消息与草稿仍保留。") << 0;
    // A JSON array at the top level is treated like a broken connection, even at 409.
    QTest::newRow("array") << Reply::json(409, QJsonArray{1}) << ok << connection << 0;
    // An HTTP answer is mapped by its status, with or without a body, whatever Qt calls it.
    QTest::newRow("304 without a body") << Reply::noContent(304) << ok
                                        << QStringLiteral("本次请求未完成（304）；原消息与草稿仍保留。") << 0;
    QTest::newRow("407 from the service") << Reply::error(407, "proxy_auth") << ok
                                          << QStringLiteral("本次请求未完成（407）；原消息与草稿仍保留。") << 0;
    QTest::newRow("300 without Location") << Reply::noContent(300) << ok
                                          << QStringLiteral("本次请求未完成（300）；原消息与草稿仍保留。") << 0;
    // A reply cut short before its end maps to the connection sentence, not to the parser's error.
    QTest::newRow("cut short") << Reply::truncated(200, "{\"a\":", 40) << ok << connection << 0;
}

void ChatApiTest::repliesAreMapped()
{
    QFETCH(Reply, reply);
    QFETCH(QSet<int>, statuses);
    QFETCH(QString, text);
    QFETCH(int, service);
    m_fake->answer("GET", "/chat/capabilities", reply);
    const auto call = send("/capabilities", "GET", {}, statuses);
    // Zero right after send shows that requests reaching the network answer asynchronously, unlike
    // the guard refusals, which answer before request() returns.
    QCOMPARE(call->count, 0);
    QTRY_COMPARE(call->count, 1);
    if (text.isEmpty()) {
        QVERIFY2(call->reply.ok(), qPrintable(call->reply.error.text));
    } else {
        QCOMPARE(call->reply.error.text, text);
        QCOMPARE(call->reply.error.service ? call->reply.error.service->status() : 0, service);
    }
    QCOMPARE(m_fake->requests().size(), 1); // nothing followed, nothing retried
    // The wait proves the callback is not run a second time.
    QTest::qWait(20);
    QCOMPARE(call->count, 1);
}

void ChatApiTest::stallEndsWithTheConnectionSentence()
{
    // Reply::never keeps the request open, so only the 1500 ms total limit set in init() ends it.
    // The 10 s wait leaves room for that.
    m_fake->answer("GET", "/chat/capabilities", Reply::never());
    const auto call = send("/capabilities");
    QTRY_COMPARE_WITH_TIMEOUT(call->count, 1, 10000);
    QCOMPARE(call->reply.error.text, QStringLiteral("连接未完成，原消息已保留。请先核对原消息，不要重复发送。"));
}

void ChatApiTest::cancelCompletesLater()
{
    m_fake->hold("GET", "/chat/capabilities");
    m_fake->answer("GET", "/chat/threads", Reply::never());
    const auto first = send("/capabilities");
    const auto second = send("/threads?limit=30");
    // Both requests must reach the fake before cancel(), so the cancel aborts live requests rather
    // than refusing new ones.
    QTRY_COMPARE(m_fake->requests().size(), 2);
    m_api->cancel();
    // cancel() runs no callback synchronously, and both callbacks arrive later with the connection
    // sentence.
    QCOMPARE(first->count, 0);
    QCOMPARE(second->count, 0);
    QTRY_COMPARE(first->count, 1);
    QTRY_COMPARE(second->count, 1);
    QCOMPARE(first->reply.error.text, QStringLiteral("连接未完成，原消息已保留。请先核对原消息，不要重复发送。"));
    QCOMPARE(second->reply.error.text, first->reply.error.text);
}

void ChatApiTest::accountChangedWhileInFlight()
{
    // With Always, the second request below is held too, so each release has exactly one request
    // to let through.
    m_fake->hold("GET", "/chat/capabilities", FakeService::Times::Always);
    const auto success = send("/capabilities");
    m_fake->answer("GET", "/chat/threads", Reply::error(409, "x"));
    QTRY_COMPARE(m_fake->heldCount(), 1);
    // The stored session changes while the reply is held. Although the fake then answers normally,
    // the client reports the account change instead of delivering the reply.
    m_stored = FakeService::sessionFor(m_fake->addAccount(), m_now.addingSeconds(3600));
    m_fake->releaseHeld();
    QTRY_COMPARE(success->count, 1);
    QCOMPARE(success->reply.error.text, QStringLiteral("账号已经变化，旧回复未显示。"));
    // Disconnected entirely: the same.
    m_stored = m_owner;
    const auto again = send("/capabilities");
    QTRY_COMPARE(m_fake->heldCount(), 1);
    // Clearing the stored session entirely counts as a change too, and gives the same sentence.
    m_stored.reset();
    m_fake->releaseHeld();
    QTRY_COMPARE(again->count, 1);
    QCOMPARE(again->reply.error.text, QStringLiteral("账号已经变化，旧回复未显示。"));
}

QTEST_GUILESS_MAIN(ChatApiTest)
#include "tst_chatapi.moc"
