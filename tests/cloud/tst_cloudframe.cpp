// The request frame end to end: CloudGateway::raw against the fake service on loopback, with
// the device session in an in-memory keychain and a clock the test moves by hand.

#include "TestTokens.h"
#include "FakeSecretStore.h"
#include "FakeService.h"
#include "cloud/CloudGateway.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"
#include "store/ProcessArguments.h"

#include <QJsonDocument>
#include <QtTest>
#include <memory>
#include <zlib.h>

using namespace std::chrono_literals;

namespace {

// Expected text for transport failures; timeouts, dropped connections, bodies shorter than
// declared, broken gzip and unrequested encodings all compare equal to it.
const QString network = QStringLiteral("网络暂时不可用。任务与运行标识已保留，可稍后重试。");
// Expected when no usable session exists at send time (none stored, already expired, or
// unreadable), and the call completes before any request goes out.
const QString signIn = QStringLiteral("请先在设置中连接 Tavi 账号。任务仍保存在本机。");
// Expected for paths the gateway rejects, such as one with a space or without a leading slash, and
// for every call made while no origin is set.
const QString badAddress = QStringLiteral("服务地址无效。");
// Expected when the session found at delivery differs from the one the request went out with, or
// has expired by then.
const QString scopeChanged = QStringLiteral("账号范围已变化，此响应未写入当前账号。");
// Expected when the keychain is cleared while an authenticated request is in flight, whatever
// status the server then returns.
const QString disconnected = QStringLiteral("设备已断开，此响应未写入。");
// Expected for a success body that is not exactly one JSON object, or that is larger than 2000000
// bytes.
const QString unreadable = QStringLiteral("云端响应无法读取，任务状态未被改为完成。");
// Expected whenever a reply carries the code subscription_required, at the top level or under
// detail, whatever the status.
const QString subscription = QStringLiteral("此云端功能需要 Tavi 月度订阅（¥35/月）。本机内容已保留。");
const QString account = QStringLiteral("当前账号暂不能使用此云端功能。请查看订阅状态。");
// Expected for a 401 with no recognised code, including one that carries a challenge header.
const QString unauthorized = QStringLiteral("设备授权已失效，请重新连接 Tavi。");
// Generic refusal text with the status filled in; refused(404) for a plain 404, refused(302) for a
// redirect left unfollowed.
QString refused(int status) { return QStringLiteral("云端未接受请求（%1），本机记录仍保留。").arg(status); }
// Text for a status other than the one the caller said to expect; expecting 202 and receiving 201
// yields unexpected(201).
QString unexpected(int status)
{
    return QStringLiteral("云端返回状态（%1）不符合本次接收协议，未标记为已接受或完成。").arg(status);
}

// Fixed starting time for the hand-moved clock; init() gives the session an expiry 3600 seconds
// after it.
const Timestamp start{700'000'000};

// Every completion the test hands out; each must run exactly once.
struct Call {
    // Tests expect 0 while the request is pending and exactly 1 afterwards; counting rather than
    // flagging lets settle() catch a second run.
    int count = 0;
    // Stays empty until the completion runs, then holds the result it was given.
    std::optional<Result<QJsonObject>> result;
    // Empty both before completion and on success, so only a finished failed call yields text.
    QString error() const { return result && !result->ok() ? result->error() : QString(); }
};

using Reply = FakeService::Reply;

// `body` as a gzip stream, the way a server compresses a reply.
QByteArray gzip(const QByteArray &body)
{
    // Zero-initialised so the allocator fields are null and zlib falls back to its own allocator.
    z_stream stream{};
    // A window argument of 16 + MAX_WBITS makes zlib write a gzip header and trailer instead of a
    // zlib wrapper.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("deflateInit2 failed");
    // deflateBound gives the largest possible output for this input size, so a single Z_FINISH
    // call has room to end the stream.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(body.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
    stream.avail_in = uInt(body.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    // Anything but Z_STREAM_END means the stream did not finish in one pass.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        qFatal("deflate failed");
    // Shrinks the buffer from the bound down to the bytes actually written.
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Only adds the header and leaves the body untouched, so a row can label a body gzip when it is
// not.
Reply gzipped(Reply reply)
{
    reply.withHeader("Content-Encoding", "gzip");
    return reply;
}

} // namespace

// Lets Reply and std::optional<int> serve as data-table columns read back with QFETCH.
Q_DECLARE_METATYPE(FakeService::Reply)
Q_DECLARE_METATYPE(std::optional<int>)

class CloudFrameTest final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void requestShape_data();
    void requestShape();
    void repliesReadThroughTheRules_data();
    void repliesReadThroughTheRules();
    void redirectIsNotFollowed();
    void cookiesAreNeitherKeptNorSent();
    void challengeIsNotAnswered();
    void timeouts_data();
    void timeouts();
    void deliveryCheck_data();
    void deliveryCheck();
    void refusalsCompleteBeforeReturning_data();
    void refusalsCompleteBeforeReturning();
    void expiringNowIsStillSent();
    void invalidTestOriginRefusesEverything();
    void gatewayGoneWhileWaiting();

private:
    // Starts one gateway call and returns the record its completion fills in; callers read count
    // right after it returns to tell a completion that ran inside raw() from one that ran later.
    std::shared_ptr<Call> send(const QString &path, bool authenticated = true, const QByteArray &method = "GET",
                               std::optional<QJsonObject> body = std::nullopt,
                               std::optional<int> expected = std::nullopt);
    // Waits for the call, then for one more request through the same connection set-up, so a
    // second completion of the first would have had its chance to run.
    void settle(const std::shared_ptr<Call> &call);
    // Replaces the gateway; its clock reads m_now through this, so a test moves time just by
    // assigning m_now.
    void useGateway(CloudGateway::Timeouts timeouts);

    std::unique_ptr<FakeService> m_fake;
    std::shared_ptr<FakeSecretStore> m_secrets;
    std::unique_ptr<CloudGateway> m_gateway;
    FakeService::Account m_account;
    NativeSession m_session;
    // The time the gateway's clock reports; tests set it relative to the session's expiresAt and
    // put it back to start before settle().
    Timestamp m_now = start;
};

void CloudFrameTest::init()
{
    ProcessArguments::set({});
    m_fake = std::make_unique<FakeService>();
    QVERIFY(m_fake->isListening());
    // Points the gateway at the fake service; init fails if the loopback origin is not accepted.
    QVERIFY(ServiceEndpoints::useLoopbackOrigin(m_fake->url()));
    // Each probe route answers 200 with a JSON object echoing the request method, so success can
    // be checked without route-specific bodies.
    auto probe = [](const FakeService::Request &request) {
        return Reply::json(200, QJsonObject{{"method", QString::fromLatin1(request.method)}});
    };
    m_fake->route("GET", "/probe", probe);
    m_fake->route("POST", "/probe", probe);
    m_fake->route("DELETE", "/probe", probe);
    // Open routes take requests without session headers; unauthenticated calls and settle() use
    // them.
    m_fake->route("GET", "/open", probe, FakeService::Access::Open);
    m_fake->route("POST", "/open", probe, FakeService::Access::Open);
    // Redirect target; redirect tests assert it is never requested.
    m_fake->route("GET", "/target", probe, FakeService::Access::Open);

    // A fresh in-memory keychain for every test, so a session saved by one test cannot reach the
    // next.
    m_secrets = std::make_shared<FakeSecretStore>();
    useKeychain(m_secrets);
    m_now = start;
    m_account = m_fake->addAccount();
    // The session expires an hour after start; expiry tests move m_now to this expiresAt, or a
    // millisecond either side of it.
    m_session = FakeService::sessionFor(m_account, start.addingSeconds(3600));
    tokens().save(m_session);
    useGateway({});
}

void CloudFrameTest::cleanup()
{
    // Destroys the gateway before the fake it talks to, then puts back the built-in origins and
    // drops the override variable one test sets.
    m_gateway.reset();
    m_fake.reset();
    ServiceEndpoints::useBuiltInOrigins();
    qunsetenv(ServiceEndpoints::overrideVariable);
}

void CloudFrameTest::useGateway(CloudGateway::Timeouts timeouts)
{
    m_gateway = std::make_unique<CloudGateway>(testTokenStore(), [this] { return m_now; }, timeouts);
}

std::shared_ptr<Call> CloudFrameTest::send(const QString &path, bool authenticated, const QByteArray &method,
                                           std::optional<QJsonObject> body, std::optional<int> expected)
{
    // Shared with the completion so the record stays alive however late the completion runs, even
    // after the test has moved on.
    auto call = std::make_shared<Call>();
    m_gateway->raw(path, QString::fromLatin1(method), body, authenticated, expected,
                   [call](Result<QJsonObject> result) {
                       ++call->count;
                       call->result = std::move(result);
                   });
    return call;
}

void CloudFrameTest::settle(const std::shared_ptr<Call> &call)
{
    // Waits for the first completion, then sends a fresh unauthenticated request and waits for it;
    // if the first call's completion were going to run twice, it would have done so by then.
    QTRY_COMPARE(call->count, 1);
    // Drops answers, holds and redirects so the follow-up request gets the default probe reply.
    m_fake->clearControls();
    const auto after = send(QStringLiteral("/open"), false);
    QTRY_COMPARE(after->count, 1);
    QCOMPARE(call->count, 1);
}

void CloudFrameTest::requestShape_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("authenticated");
    QTest::addColumn<bool>("withBody");

    // The query string must reach the server unchanged after the fake's prefix.
    QTest::newRow("authenticated GET with a query") << "/probe?after=0&limit=100" << QByteArray("GET") << true << false;
    QTest::newRow("authenticated POST with a body") << "/probe" << QByteArray("POST") << true << true;
    QTest::newRow("authenticated DELETE") << "/probe" << QByteArray("DELETE") << true << false;
    QTest::newRow("unauthenticated POST") << "/open" << QByteArray("POST") << false << true;
    // Only this path should carry Cache-Control, with the value no-store.
    QTest::newRow("subscription") << "/subscription" << QByteArray("GET") << true << false;
}

void CloudFrameTest::requestShape()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, method);
    QFETCH(bool, authenticated);
    QFETCH(bool, withBody);

    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so if the integer passed through
    // floating point on its way out, the textual check below would fail.
    const QJsonObject body{{"code", "a/b"}, {"expected_version", 9007199254740993LL}, {"list", QJsonArray{1, "x"}},
                           {"none", QJsonValue::Null}};
    const auto call = send(path, authenticated, method, withBody ? std::optional(body) : std::nullopt);
    settle(call);
    QVERIFY2(call->result->ok(), qPrintable(call->error()));

    // The call's own request is the first recorded; settle()'s follow-up comes after it.
    const FakeService::Request request = m_fake->requests().first();
    QCOMPARE(request.method, method);
    QCOMPARE(request.target, QString::fromLatin1(FakeService::prefix) + path);

    QCOMPARE(request.header("X-Tavi-Client"), QByteArray("tavi-quil-v1"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.header("Accept"), QByteArray("application/json"));
    const bool isSubscription = path == QLatin1String("/subscription");
    QCOMPARE(request.hasHeader("Cache-Control"), isSubscription);
    if (isSubscription)
        QCOMPARE(request.header("Cache-Control"), QByteArray("no-store"));
    // The three session headers appear exactly when the call is authenticated; Cookie never
    // appears.
    QCOMPARE(request.hasHeader("Authorization"), authenticated);
    QCOMPARE(request.hasHeader("X-Expected-User-Id"), authenticated);
    QCOMPARE(request.hasHeader("X-Expected-Workspace-Id"), authenticated);
    QVERIFY(!request.hasHeader("Cookie"));
    if (authenticated) {
        QCOMPARE(request.header("Authorization"), "Bearer " + m_session.accessToken.toUtf8());
        QCOMPARE(request.header("X-Expected-User-Id"), m_session.userID.toUtf8());
        QCOMPARE(request.header("X-Expected-Workspace-Id"), m_session.workspaceID.toUtf8());
    }

    // Our own headers go out in a fixed order; Qt may put its own among them.
    QList<QByteArray> ours;
    // Collects only this gateway's header names, lowercased, in the order they arrived, skipping
    // any Qt adds.
    for (const auto &[name, value] : request.headers) {
        const QByteArray lower = name.toLower();
        if (lower == "x-tavi-client" || lower == "content-type" || lower == "accept" || lower == "cache-control"
            || lower == "authorization" || lower.startsWith("x-expected-"))
            ours.append(lower);
    }
    // Required order: client, content type, accept, then cache-control for the subscription path,
    // then the three session headers.
    QList<QByteArray> expected{"x-tavi-client", "content-type", "accept"};
    if (isSubscription)
        expected.append("cache-control");
    if (authenticated)
        expected.append({"authorization", "x-expected-user-id", "x-expected-workspace-id"});
    QCOMPARE(ours, expected);

    if (withBody) {
        // No newlines and no ": " separators means the JSON went out in compact form.
        QVERIFY(!request.body.contains('\n'));
        QVERIFY(!request.body.contains(": "));
        QCOMPARE(request.jsonObject(), std::optional(body));
        // Checks the raw bytes, since a parsed comparison alone could hide a rounded integer.
        QVERIFY2(request.body.contains("9007199254740993"), "integers go out exactly");
    } else {
        // Rows without a body must send no bytes at all.
        QVERIFY(request.body.isEmpty());
    }
}

void CloudFrameTest::repliesReadThroughTheRules_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<std::optional<int>>("expected");
    QTest::addColumn<QString>("error"); // empty: success

    // With no expected status, the 204 row shows that a no-content reply also counts as success.
    const std::optional<int> any;
    const QJsonObject withCode{{"code", "subscription_required"}};
    // Without Content-Length the body ends only when the server closes, so the size caps must hold
    // while bytes are still arriving rather than be judged from a declared length.
    auto noLength = [](Reply reply) {
        reply.sendContentLength = false;
        reply.closeAfter = true;
        return reply;
    };

    QTest::newRow("200 object") << Reply::json(200, QJsonObject{{"a", 1}}) << any << QString();
    // A success body must be exactly one JSON object; empty, an array or HTML all read as
    // unreadable.
    QTest::newRow("200 empty") << Reply::raw(200, "") << any << unreadable;
    QTest::newRow("200 array") << Reply::json(200, QJsonArray{1}) << any << unreadable;
    QTest::newRow("200 not JSON") << Reply::raw(200, "<html>", "text/html") << any << unreadable;
    // Once a status is expected, any other success status is refused, 204 included.
    QTest::newRow("201 against 202") << Reply::json(201, QJsonObject{}) << std::optional(202) << unexpected(201);
    QTest::newRow("204 against 202") << Reply::noContent() << std::optional(202) << unexpected(204);
    QTest::newRow("204 with no expectation") << Reply::noContent() << any << QString();
    // A code outranks the status: subscription_required gives the subscription text on a 401, and
    // on a 500 when nested under detail.
    QTest::newRow("401 with subscription_required") << Reply::error(401, "subscription_required") << any
                                                    << subscription;
    QTest::newRow("500 with detail.code")
        << Reply::json(500, QJsonObject{{"detail", QJsonObject{{"code", "subscription_required"}}}}) << any
        << subscription;
    QTest::newRow("402 with no body") << Reply::raw(402, "") << any << account;
    QTest::newRow("400") << Reply::raw(400, "{}") << any << refused(400);
    QTest::newRow("404") << Reply::raw(404, "") << any << refused(404);
    QTest::newRow("409") << Reply::error(409, "scope") << any
                         << QStringLiteral("账号范围或任务版本已变化，请刷新后明确重试。");
    QTest::newRow("503") << Reply::raw(503, "") << any << QStringLiteral("此云端能力尚未配置，任务未被接受，草稿已保留。");

    // The success cap is 2000000 bytes: exactly that passes, one byte more is unreadable, whether
    // or not the length is declared.
    QTest::newRow("body of 2000000 bytes") << Reply::padded(200, 2'000'000) << any << QString();
    QTest::newRow("body of 2000001 bytes") << Reply::padded(200, 2'000'001) << any << unreadable;
    QTest::newRow("body of 2000001 bytes, length not declared") << noLength(Reply::padded(200, 2'000'001)) << any
                                                                << unreadable;
    QTest::newRow("body of 2000000 bytes, length not declared") << noLength(Reply::padded(200, 2'000'000)) << any
                                                                << QString();
    // The error cap is 16384 bytes: at the cap the code is still read; one byte over, the code is
    // ignored and refused(403) stands.
    QTest::newRow("error body of 16384 bytes") << Reply::padded(403, 16'384, withCode) << any << subscription;
    QTest::newRow("error body of 16385 bytes") << Reply::padded(403, 16'385, withCode) << any << refused(403);
    // An oversized error body with no declared length still completes, falling back to its status,
    // so 401 gives the unauthorized text.
    QTest::newRow("huge error body, length not declared") << noLength(Reply::padded(401, 3'000'000, withCode)) << any
                                                          << unauthorized;

    // A body that stops short of its declared length is a network failure, even when the part that
    // arrived carries a code.
    QTest::newRow("truncated 200") << Reply::truncated(200, "{\"a\":", 100) << any << network;
    QTest::newRow("truncated 500 with a code") << Reply::truncated(500, R"({"code":"subscription_required"})", 100)
                                               << any << network;
    // A compressed body is accepted only whole, and capped at what it inflates to.
    const QByteArray small = gzip(R"({"keys":["6e340b9cffb37a98","4bf5122f344554c5","dbc1b4c900ffe48d"]})");
    QTest::newRow("gzip 200 whole") << gzipped(Reply::raw(200, small)) << any << QString();
    QTest::newRow("gzip 200 cut in half")
        << gzipped(Reply::truncated(200, small.left(small.size() / 2), small.size())) << any << network;
    QTest::newRow("gzip 200 cut in half, length not declared")
        << noLength(gzipped(Reply::raw(200, small.left(small.size() / 2)))) << any << network;
    QTest::newRow("gzip 200 without its trailer, length not declared")
        << noLength(gzipped(Reply::raw(200, small.chopped(8)))) << any << network;
    // Bytes after the end of the gzip stream fail the whole reply rather than being ignored.
    QTest::newRow("gzip 200 with bytes after its end") << gzipped(Reply::raw(200, small + "{}")) << any << network;
    QTest::newRow("gzip 200 that is not gzip") << gzipped(Reply::raw(200, "{\"a\":1}")) << any << network;
    QTest::newRow("gzip 500 cut in half with a code")
        << gzipped(Reply::truncated(500, gzip(R"({"code":"subscription_required"})").left(10), 40)) << any << network;
    // A whole compressed error body is inflated and its code read, which outranks the account text
    // a plain 402 would give.
    QTest::newRow("gzip 402 whole with a code") << gzipped(Reply::raw(402, gzip(R"({"code":"subscription_required"})")))
                                                << any << subscription;
    // The cap applies to the inflated size, not the bytes on the wire: inflating to 2000000
    // passes, to 2000001 is unreadable.
    QTest::newRow("gzip 200 inflating to 2000000 bytes") << gzipped(Reply::raw(200, gzip(Reply::padded(200, 2'000'000).body))) << any << QString();
    QTest::newRow("gzip 200 inflating to 2000001 bytes")
        << gzipped(Reply::raw(200, gzip(Reply::padded(200, 2'000'001).body))) << any << unreadable;
    // The error cap also applies after inflating; past 16384 bytes the code is dropped and the 401
    // reads as unauthorized.
    QTest::newRow("gzip 401 inflating past 16384 bytes")
        << gzipped(Reply::raw(401, gzip(Reply::padded(401, 16'385, withCode).body))) << any << unauthorized;
    // An encoding the gateway never asked for is treated as a transport failure.
    QTest::newRow("body in an encoding never asked for") << Reply::raw(200, "{}").withHeader("Content-Encoding", "br")
                                                         << any << network;
    QTest::newRow("connection dropped") << Reply::dropConnection() << any << network;
}

void CloudFrameTest::repliesReadThroughTheRules()
{
    QFETCH(Reply, reply);
    QFETCH(std::optional<int>, expected);
    QFETCH(QString, error);

    // Always: Qt itself sends a request once more when the connection closes before any reply.
    m_fake->answer("POST", "/probe", reply, FakeService::Times::Always);
    const auto call = send(QStringLiteral("/probe"), true, "POST", QJsonObject{}, expected);
    settle(call);
    if (error.isEmpty())
        QVERIFY2(call->result->ok(), qPrintable(call->error()));
    else
        QCOMPARE(call->error(), error);
}

void CloudFrameTest::redirectIsNotFollowed()
{
    // The fake replies with a redirect to /target; the gateway must report the 302 as a refusal
    // without going there.
    m_fake->redirect("GET", "/probe", QStringLiteral("/target"));
    const auto call = send(QStringLiteral("/probe"));
    settle(call);
    QCOMPARE(call->error(), refused(302));
    // Zero requests for /target proves the redirect was not followed.
    QCOMPARE(m_fake->requestCount(QStringLiteral("/target")), 0);

    // A redirect that carries an access code still reads as the access refusal.
    m_fake->answer("GET", "/probe",
                   Reply::redirect(m_fake->apiUrl(QStringLiteral("/target")), 307,
                                   QJsonObject{{"error", QJsonObject{{"code", "wallet_insufficient_balance"}}}}));
    // Here the redirect is a 307 whose body carries a code, so the code decides the text.
    const auto coded = send(QStringLiteral("/probe"));
    settle(coded);
    QCOMPARE(coded->error(), account);
    QCOMPARE(m_fake->requestCount(QStringLiteral("/target")), 0);
}

void CloudFrameTest::cookiesAreNeitherKeptNorSent()
{
    // Every reply from /probe sets a cookie; three calls in sequence give any kept cookie two
    // chances to come back.
    m_fake->setCookie("GET", "/probe", "sid=abc; Path=/", FakeService::Times::Always);
    for (int i = 0; i < 3; ++i)
        settle(send(QStringLiteral("/probe")));
    QCOMPARE(m_fake->requestCount(QStringLiteral("/probe")), 3);
    // None of the three requests carried the cookie back.
    QCOMPARE(m_fake->requestsWithCookie(), 0);
}

void CloudFrameTest::challengeIsNotAnswered()
{
    // A challenge answered with credentials would resend the request; the 401 must stand.
    m_fake->answer("GET", "/probe", Reply::raw(401, "{}").withHeader("WWW-Authenticate", "Basic realm=\"x\""));
    const auto call = send(QStringLiteral("/probe"));
    settle(call);
    QCOMPARE(call->error(), unauthorized);
    // Exactly one request shows the challenge went unanswered.
    QCOMPARE(m_fake->requestCount(QStringLiteral("/probe")), 1);
}

void CloudFrameTest::timeouts_data()
{
    QTest::addColumn<int>("idleMs");
    QTest::addColumn<int>("totalMs");
    QTest::addColumn<Reply>("reply");

    // Each row makes one limit 150 ms and the other 60000 ms, so only the short one can end the
    // wait.
    QTest::newRow("no reply, total") << 60'000 << 150 << Reply::never();
    QTest::newRow("no reply, idle") << 150 << 60'000 << Reply::never();
}

void CloudFrameTest::timeouts()
{
    QFETCH(int, idleMs);
    QFETCH(int, totalMs);
    QFETCH(Reply, reply);

    // Rebuilds the gateway with the row's idle limit first and its total limit second.
    useGateway({std::chrono::milliseconds(idleMs), std::chrono::milliseconds(totalMs)});
    m_fake->answer("GET", "/probe", reply);
    const auto call = send(QStringLiteral("/probe"));
    settle(call);
    QCOMPARE(call->error(), network);
}

void CloudFrameTest::deliveryCheck_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("authenticated");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error"); // empty: delivered as it came

    // Rows change the session in one way while the request is held; unauthenticated rows show the
    // check applies only to authenticated calls.
    QTest::newRow("nothing changed") << "none" << true << 200 << QString();
    QTest::newRow("another account") << "other" << true << 200 << scopeChanged;
    QTest::newRow("same account, new token") << "token" << true << 200 << scopeChanged;
    QTest::newRow("same account, new device") << "device" << true << 200 << scopeChanged;
    QTest::newRow("disconnected") << "clear" << true << 200 << disconnected;
    QTest::newRow("disconnected, error reply") << "clear" << true << 500 << disconnected;
    QTest::newRow("expired in flight") << "expire" << true << 200 << scopeChanged;
    QTest::newRow("just before expiry") << "almost" << true << 200 << QString();
    QTest::newRow("unauthenticated, disconnected") << "clear" << false << 200 << QString();
    QTest::newRow("unauthenticated, another account") << "other" << false << 200 << QString();
}

void CloudFrameTest::deliveryCheck()
{
    QFETCH(QString, change);
    QFETCH(bool, authenticated);
    QFETCH(int, status);
    QFETCH(QString, error);

    const QString path = authenticated ? QStringLiteral("/probe") : QStringLiteral("/open");
    // Error rows replace the default probe reply with an empty body at that status.
    if (status != 200)
        m_fake->answer("GET", path, Reply::raw(status, ""));
    // The fake keeps the request unanswered until released, leaving room to change the session
    // between sending and delivery.
    m_fake->hold("GET", path);
    const auto call = send(path, authenticated);
    // Waits until the request has reached the fake, so it went out with the original session.
    QTRY_COMPARE(m_fake->heldCount(), 1);

    // A copy of the original session; each row alters one field and saves it.
    NativeSession changed = m_session;
    if (change == QLatin1String("other")) {
        // A newly added account's session with the same expiry, so only the account differs.
        tokens().save(FakeService::sessionFor(m_fake->addAccount(), m_session.expiresAt));
    } else if (change == QLatin1String("token")) {
        changed.accessToken += QLatin1Char('2');
        tokens().save(changed);
    } else if (change == QLatin1String("device")) {
        changed.deviceID = QStringLiteral("00000000-0000-0000-0000-000000000001");
        tokens().save(changed);
    } else if (change == QLatin1String("clear")) {
        tokens().clear();
    } else if (change == QLatin1String("expire")) {
        // At exactly expiresAt the session counts as expired at delivery, while one millisecond
        // earlier (the almost row) it still delivers.
        m_now = m_session.expiresAt;
    } else if (change == QLatin1String("almost")) {
        m_now = m_session.expiresAt.addingSeconds(-0.001);
    }
    // Nothing may be delivered while the request is held.
    QCOMPARE(call->count, 0);
    m_fake->releaseHeld();
    QTRY_COMPARE(call->count, 1);
    // Clock back to start before settle() sends its follow-up.
    m_now = start;
    settle(call);

    // An error row with an empty error and a non-200 status would fall back to refused(status).
    if (error.isEmpty() && status == 200)
        QVERIFY2(call->result->ok(), qPrintable(call->error()));
    else
        QCOMPARE(call->error(), error.isEmpty() ? refused(status) : error);
}

void CloudFrameTest::refusalsCompleteBeforeReturning_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");

    // Session problems are checked before the path: the last row gives the sign-in text even
    // though its path is also bad.
    QTest::newRow("no session") << "none" << "/probe" << signIn;
    QTest::newRow("session expired") << "expired" << "/probe" << signIn;
    QTest::newRow("session unreadable") << "garbled" << "/probe" << signIn;
    QTest::newRow("path with a space") << "paired" << "/pro be" << badAddress;
    QTest::newRow("path without a leading slash") << "paired" << "probe" << badAddress;
    QTest::newRow("no session before a bad path") << "none" << "/pro be" << signIn;
}

void CloudFrameTest::refusalsCompleteBeforeReturning()
{
    QFETCH(QString, state);
    QFETCH(QString, path);
    QFETCH(QString, error);

    if (state == QLatin1String("none")) {
        tokens().clear();
    } else if (state == QLatin1String("expired")) {
        // One millisecond past expiry is refused at send time, whereas exactly at expiresAt the
        // request still goes out.
        m_now = m_session.expiresAt.addingSeconds(0.001);
    } else if (state == QLatin1String("garbled")) {
        tokens().clear();
        // A stored entry whose accessToken is a number rather than a string must read as no
        // session.
        m_secrets->put(TokenStore::serviceName(), QStringLiteral("native-session"), "{\"accessToken\":1}");
    }
    const auto call = send(path);
    // A count of 1 right after send() returns shows refusals complete inside raw() itself.
    QCOMPARE(call->count, 1);
    QCOMPARE(call->error(), error);

    m_now = start;
    settle(call);
    // The refused call never reached the server.
    QCOMPARE(m_fake->requests().size(), 1); // only the request settle() sent
}

void CloudFrameTest::expiringNowIsStillSent()
{
    // Exactly at expiresAt the check at send time still passes.
    m_now = m_session.expiresAt;
    const auto call = send(QStringLiteral("/probe"));
    // Not completed inside raw(), unlike a refusal, since this request really goes out.
    QCOMPARE(call->count, 0);
    // The reply is then refused at delivery, where the same time counts as expired.
    QTRY_COMPARE(call->count, 1);
    // Sent, answered, and then not delivered: the session is no longer valid at delivery.
    QCOMPARE(m_fake->requestCount(QStringLiteral("/probe")), 1);
    QCOMPARE(call->error(), scopeChanged);
}

void CloudFrameTest::invalidTestOriginRefusesEverything()
{
    // A test origin asked for without the test keychain is refused, and never replaced by the
    // real service.
    qputenv(ServiceEndpoints::overrideVariable, m_fake->url().toString().toUtf8());
    ProcessArguments::set({});
    // A non-empty return reports the override as refused, after which the gateway has no origin at
    // all.
    QVERIFY(!ServiceEndpoints::applyEnvironmentOverride().isEmpty());
    QVERIFY(CloudGateway::origin().isEmpty());

    // Both kinds of call are refused with the bad-address text before raw() returns.
    for (const bool authenticated : {true, false}) {
        const auto call = send(QStringLiteral("/open"), authenticated);
        QCOMPARE(call->count, 1);
        QCOMPARE(call->error(), badAddress);
    }

    // Puts the fake back as the origin so settle() can run.
    QVERIFY(ServiceEndpoints::useLoopbackOrigin(m_fake->url()));
    settle(send(QStringLiteral("/open"), false));
    QCOMPARE(m_fake->requests().size(), 2);
}

void CloudFrameTest::gatewayGoneWhileWaiting()
{
    // The request is held at the fake while the gateway that sent it is destroyed.
    m_fake->hold("GET", "/probe");
    const auto call = send(QStringLiteral("/probe"));
    QTRY_COMPARE(m_fake->heldCount(), 1);
    m_gateway.reset();
    m_fake->releaseHeld();
    // A new gateway serves settle()'s follow-up, giving any late completion for the first call its
    // chance to run.
    useGateway({});
    settle(send(QStringLiteral("/open"), false));
    // Destroying the gateway dropped the pending completion rather than running it.
    QCOMPARE(call->count, 0);
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(CloudFrameTest)
#include "tst_cloudframe.moc"
