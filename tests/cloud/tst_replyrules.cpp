/*
 * Exercises ReplyRules::classify, which turns one finished HTTP exchange (status, transport
 * failure, oversize flag and optional body), plus an optional expected status and the request
 * path, into either a parsed JSON object or a user-facing message. The table in classify_data
 * fixes the precedence between these inputs. A transport failure beats everything, and an expected
 * status rejects other success codes but leaves error wording alone. A 404 on the subscription
 * path has its own text, and an access code inside an error body can replace the status-based
 * message. Size caps for error and success bodies are pinned at their exact edges.
 */
#include "cloud/ReplyRules.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// Expected messages shared by several rows; classify is compared against these texts exactly, so a
// wording change in ReplyRules has to be matched here.
const QString network = QStringLiteral("网络暂时不可用。任务与运行标识已保留，可稍后重试。");
const QString subscription = QStringLiteral("此云端功能需要 Tavi 月度订阅（¥35/月）。本机内容已保留。");
const QString account = QStringLiteral("当前账号暂不能使用此云端功能。请查看订阅状态。");
const QString unreadable = QStringLiteral("云端响应无法读取，任务状态未被改为完成。");
// Both helpers put the status into the message, so refused(404) and refused(403) are different
// strings and a row also checks which status was reported.
QString refused(int status) { return QStringLiteral("云端未接受请求（%1），本机记录仍保留。").arg(status); }
QString unexpected(int status)
{
    return QStringLiteral("云端返回状态（%1）不符合本次接收协议，未标记为已接受或完成。").arg(status);
}

// A JSON object of exactly `size` bytes: {"a":"xxx…"}.
QByteArray objectOfSize(qsizetype size, const QByteArray &key = "a")
{
    // frame is the same object with an empty value, so its size is the fixed overhead: 8 bytes for
    // key "a", and objectOfSize(2'000'000) pads with 1'999'992 'x' bytes.
    const QByteArray frame = "{\"" + key + "\":\"\"}";
    return "{\"" + key + "\":\"" + QByteArray(size - frame.size(), 'x') + "\"}";
}

// An error body of exactly `size` bytes whose code is subscription_required.
QByteArray codedErrorOfSize(qsizetype size)
{
    // head is 39 bytes and tail 2, so codedErrorOfSize(16384) pads with 16343 spaces; spaces keep
    // the body valid JSON, so only its length decides whether the code is found.
    const QByteArray head = R"({"code":"subscription_required","pad":")";
    const QByteArray tail = "\"}";
    return head + QByteArray(size - head.size() - tail.size(), ' ') + tail;
}

} // namespace

// The optional types must be metatypes for QTest::addColumn and QFETCH to carry them through the
// data table.
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

class ReplyRulesTest final : public QObject {
    Q_OBJECT

private slots:
    void classify_data();
    void classify();
    void successBodyIsTheParsedObject();
};

void ReplyRulesTest::classify_data()
{
    // Each row is one exchange: the status (0 when none arrived), whether the transport failed,
    // whether the body was cut at the read cap, the body if any, the status the caller insists on
    // if any, the request path, and the message classify must return.
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("transportFailed");
    QTest::addColumn<bool>("oversize");
    QTest::addColumn<std::optional<QByteArray>>("body");
    QTest::addColumn<std::optional<int>>("expected");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error"); // empty: success

    using B = std::optional<QByteArray>;
    // An empty expectation means any success status is acceptable.
    const std::optional<int> any;
    const QString path = QStringLiteral("/delegations");
    const QString sub = QStringLiteral("/subscription");

    // A transport failure gives the network message whatever else arrived, even a 200 with a valid
    // object or a status that matches the expectation.
    QTest::newRow("transport error with 200") << 200 << true << false << B("{}") << any << path << network;
    QTest::newRow("transport error without status") << 0 << true << false << B() << any << path << network;
    QTest::newRow("transport error beats expected status") << 201 << true << false << B("{}") << std::optional(202)
                                                           << path << network;

    // With 202 expected, another success status is refused with unexpected(status), whether it is
    // a 201 with an object or a 204 without a body.
    QTest::newRow("201 against 202") << 201 << false << false << B("{}") << std::optional(202) << path
                                     << unexpected(201);
    QTest::newRow("204 against 202") << 204 << false << false << B() << std::optional(202) << path << unexpected(204);
    QTest::newRow("202 as expected") << 202 << false << false << B("{}") << std::optional(202) << path << QString();
    // With no expectation a 204 succeeds even though its body is not JSON.
    QTest::newRow("204 with no expectation") << 204 << false << false << B("not json") << any << path << QString();
    // The expectation plays no part once the status is an error: the 409 gets its own message, not
    // unexpected(409).
    QTest::newRow("expected status ignored for errors") << 409 << false << false << B() << std::optional(202) << path
                                                         << QStringLiteral("账号范围或任务版本已变化，请刷新后明确重试。");

    // The special 404 text depends on the path being exactly "/subscription"; with a query
    // appended it falls back to refused(404), and on the exact path it wins over an access code in
    // the body.
    QTest::newRow("404 on subscription") << 404 << false << false << B() << any << sub
                                         << QStringLiteral("订阅状态暂未开放。");
    QTest::newRow("404 elsewhere") << 404 << false << false << B() << any << path << refused(404);
    QTest::newRow("404 on a subscription look-alike") << 404 << false << false << B() << any
                                                      << QStringLiteral("/subscription?x=1") << refused(404);
    QTest::newRow("404 on subscription beats its code")
        << 404 << false << false << B(R"({"code":"subscription_required"})") << any << sub
        << QStringLiteral("订阅状态暂未开放。");

    // A 402 with no readable code gives the account message. subscription_required turns 401, 402,
    // 500 and even 302 into the subscription message, whether it sits in error.code, code or
    // detail.code.
    QTest::newRow("402 with no body") << 402 << false << false << B() << any << path << account;
    QTest::newRow("402 with subscription_required") << 402 << false << false << B(R"({"error":{"code":"subscription_required"}})")
                                                    << any << path << subscription;
    QTest::newRow("401 with subscription_required") << 401 << false << false << B(R"({"code":"subscription_required"})")
                                                    << any << path << subscription;
    QTest::newRow("500 with detail.code") << 500 << false << false << B(R"({"detail":{"code":"subscription_required"}})")
                                          << any << path << subscription;
    // detail.error.code is searched as well; wallet_insufficient_balance there maps to the account
    // message.
    QTest::newRow("409 with detail.error.code wallet")
        << 409 << false << false << B(R"({"detail":{"error":{"code":"wallet_insufficient_balance"}}})") << any << path
        << account;
    // error.code is looked at before the top-level code, and the first one that is text decides:
    // "other" hides the later subscription_required, so refused(403) stays, while a numeric
    // error.code is passed over.
    QTest::newRow("first text wins over a later code")
        << 403 << false << false << B(R"({"error":{"code":"other"},"code":"subscription_required"})") << any << path
        << refused(403);
    QTest::newRow("a code that is not text is skipped")
        << 403 << false << false << B(R"({"error":{"code":7},"code":"subscription_required"})") << any << path
        << subscription;
    QTest::newRow("302 carrying an access code") << 302 << false << false << B(R"({"code":"subscription_required"})")
                                                 << any << path << subscription;
    // An error body is searched for a code only up to 16384 bytes; at 16385 the same padded body
    // yields the plain refused(400).
    QTest::newRow("error body of 16384 bytes is read") << 400 << false << false << B(codedErrorOfSize(16384)) << any
                                                       << path << subscription;
    QTest::newRow("error body of 16385 bytes is not") << 400 << false << false << B(codedErrorOfSize(16385)) << any
                                                      << path << refused(400);
    // A body flagged as cut off, or an array instead of an object, yields no code, leaving the 401
    // message even though the array holds subscription_required.
    QTest::newRow("error body cut off at the cap") << 401 << false << true << B() << any << path
                                                   << QStringLiteral("设备授权已失效，请重新连接 Tavi。");
    QTest::newRow("error array body") << 401 << false << false << B(R"([{"code":"subscription_required"}])") << any
                                      << path << QStringLiteral("设备授权已失效，请重新连接 Tavi。");

    QTest::newRow("401") << 401 << false << false << B("{}") << any << path
                         << QStringLiteral("设备授权已失效，请重新连接 Tavi。");
    QTest::newRow("429") << 429 << false << false << B() << any << path
                         << QStringLiteral("进行中的任务已达上限，请稍后重试。");
    QTest::newRow("503") << 503 << false << false << B() << any << path
                         << QStringLiteral("此云端能力尚未配置，任务未被接受，草稿已保留。");
    QTest::newRow("302") << 302 << false << false << B() << any << path << refused(302);
    // Status 0 without a transport failure is not treated as a network problem but as a refusal
    // carrying 0.
    QTest::newRow("status 0 without transport error") << 0 << false << false << B() << any << path << refused(0);
    QTest::newRow("500") << 500 << false << false << B("oops") << any << path << refused(500);

    // A success body must be exactly one JSON object: empty, absent, an array, a bare string or an
    // object followed by other text all give the unreadable message.
    QTest::newRow("200 empty") << 200 << false << false << B("") << any << path << unreadable;
    QTest::newRow("200 absent") << 200 << false << false << B() << any << path << unreadable;
    QTest::newRow("200 array") << 200 << false << false << B("[]") << any << path << unreadable;
    QTest::newRow("200 trailing garbage") << 200 << false << false << B("{} x") << any << path << unreadable;
    QTest::newRow("200 bare string") << 200 << false << false << B("\"x\"") << any << path << unreadable;
    // Success bodies are accepted up to 2000000 bytes; 2000001 bytes, or a body flagged as cut
    // off, is unreadable.
    QTest::newRow("200 of 2000000 bytes") << 200 << false << false << B(objectOfSize(2'000'000)) << any << path
                                          << QString();
    QTest::newRow("200 of 2000001 bytes") << 200 << false << false << B(objectOfSize(2'000'001)) << any << path
                                          << unreadable;
    QTest::newRow("200 cut off at the cap") << 200 << false << true << B() << any << path << unreadable;
    // 299 is still in the success range when it carries an object.
    QTest::newRow("299 object") << 299 << false << false << B("{\"a\":1}") << any << path << QString();
}

void ReplyRulesTest::classify()
{
    QFETCH(int, status);
    QFETCH(bool, transportFailed);
    QFETCH(bool, oversize);
    QFETCH(std::optional<QByteArray>, body);
    QFETCH(std::optional<int>, expected);
    QFETCH(QString, path);
    QFETCH(QString, error);

    // The braces build the reply in the order status, transport failure, oversize, body; the
    // expectation and path are passed separately.
    const Result<QJsonObject> result = ReplyRules::classify({status, transportFailed, oversize, body}, expected, path);
    if (error.isEmpty()) {
        // A failure that should have been a success puts its message into the test log; error() is
        // read only when the result failed.
        QVERIFY2(result.ok(), qPrintable(result.ok() ? QString() : result.error()));
    } else {
        QVERIFY(!result.ok());
        QCOMPARE(result.error(), error);
    }
}

void ReplyRulesTest::successBodyIsTheParsedObject()
{
    const QByteArray body = R"({"delegation_id":"X","n":[1,2],"o":{"k":null}})";
    const Result<QJsonObject> result = ReplyRules::classify({200, false, false, body}, std::nullopt, "/delegations");
    QVERIFY(result.ok());
    // The success value equals QJsonDocument's own parse of the body, nested arrays and null
    // values included.
    QCOMPARE(result.value(), QJsonDocument::fromJson(body).object());

    // A 204 without a body, with no expectation, succeeds with an empty object.
    const Result<QJsonObject> empty = ReplyRules::classify({204, false, false, std::nullopt}, std::nullopt, "/session");
    QVERIFY(empty.ok());
    QVERIFY(empty.value().isEmpty());
}

QTEST_GUILESS_MAIN(ReplyRulesTest)
#include "tst_replyrules.moc"
