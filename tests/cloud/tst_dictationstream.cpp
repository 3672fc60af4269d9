// The check of a stream-session reply, member by member, on its own: every way the service's
// reply can be wrong reads as one sentence, and only a wss address of the service's own host,
// under the stream path and ending in the session id, is taken.
#include "cloud/DictationStream.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Feeds DictationStream::readReply hand-made outcomes and compares the sentence it returns, or an
// empty string on success, against a table of rows. It then checks that the two outgoing messages
// are written byte for byte in a fixed member order. Each reply row starts from goodReply and
// changes one member, so a refusal can be pinned to that member alone. The origin passed with
// every reply is what the websocket address's host is checked against.
const QString origin = QStringLiteral("https://api.tavi.ai");
const QString session = QStringLiteral("0f8a5b8e-3c1d-4e2f-9a7b-6c5d4e3f2a1b");
const QString unavailable = QStringLiteral("云端语音暂不可用，麦克风未开启。可选择系统识别后重试。");

// The reply every member check starts from: a wss address on the origin's host whose last segment
// is the session id, a non-empty ticket, a UUID session id and a 16000 sample rate. The valid row
// shows it passes.
QJsonObject goodReply()
{
    return {{"websocket_url", "wss://api.tavi.ai/api/v1/quil-native/dictations/stream/" + session},
            {"ticket", "t-123"},
            {"session_id", session},
            {"sample_rate_hz", 16000}};
}

// Sets only status and body, so transportFailed keeps its default; aFailedExchangeIsUnavailable
// sets it by hand.
NativeHTTPPolicy::Outcome outcome(int status, const QByteArray &body)
{
    NativeHTTPPolicy::Outcome made;
    made.status = status;
    made.body = body;
    return made;
}

} // namespace

class DictationStreamTest final : public QObject {
    Q_OBJECT
private slots:
    void replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // "" accepted

        // Returns goodReply as compact JSON with one member replaced, or removed when the value is
        // undefined, which is how the missing-member rows are built.
        const auto with = [](const char *key, const QJsonValue &value) {
            QJsonObject reply = goodReply();
            if (value.isUndefined())
                reply.remove(key);
            else
                reply.insert(key, value);
            return QJsonDocument(reply).toJson(QJsonDocument::Compact);
        };
        const QString streams = "/api/v1/quil-native/dictations/stream/";
        // Setting ticket to its own value leaves the good reply unchanged, giving the baseline
        // every refusal row differs from.
        QTest::newRow("valid") << 201 << with("ticket", "t-123") << "";
        // Accepted: the session segment is matched without regard to case.
        QTest::newRow("upper-case last segment") << 201 << with("websocket_url", "wss://api.tavi.ai" + streams + session.toUpper()) << "";
        // Accepted although the origin names no port, so the host is compared and the port is not.
        QTest::newRow("other port of the same host") << 201 << with("websocket_url", "wss://api.tavi.ai:8443" + streams + session) << "";
        // The member is first written as 1 so the bytes can be rewritten to the literal 16000.0;
        // the two replace calls cover the member whether a comma or the closing brace follows it.
        // Acceptance shows the rate is compared as a number, while the text row below shows a
        // string is not.
        QTest::newRow("16000.0") << 201 << QByteArray(with("sample_rate_hz", 1).replace(":1}", ":16000.0}").replace(":1,", ":16000.0,")) << "";
        // Only wss is taken: ws and https with the right host and path are refused with the same
        // sentence.
        QTest::newRow("ws scheme") << 201 << with("websocket_url", "ws://api.tavi.ai" + streams + session) << unavailable;
        QTest::newRow("https scheme") << 201 << with("websocket_url", "https://api.tavi.ai" + streams + session) << unavailable;
        QTest::newRow("other host") << 201 << with("websocket_url", "wss://evil.example" + streams + session) << unavailable;
        // A host that merely begins with the origin's host is refused, so the whole host must
        // match.
        QTest::newRow("host with a suffix") << 201 << with("websocket_url", "wss://api.tavi.ai.evil.example" + streams + session) << unavailable;
        QTest::newRow("outside the stream path") << 201 << with("websocket_url", "wss://api.tavi.ai/api/v1/other/stream/" + session) << unavailable;
        // Literal dot segments, percent-encoded dots and encoded slashes in either case are all
        // refused, so the path is judged on where it could lead, not only on its prefix and last
        // segment.
        QTest::newRow("climbs out of the stream path") << 201 << with("websocket_url", "wss://api.tavi.ai" + streams + "../../../x/" + session) << unavailable;
        QTest::newRow("encoded slashes climb out") << 201 << with("websocket_url", "wss://api.tavi.ai" + streams + "..%2F..%2F..%2Fx%2F" + session) << unavailable;
        QTest::newRow("encoded slash in lower case") << 201 << with("websocket_url", "wss://api.tavi.ai" + streams + "a%2f" + session) << unavailable;
        QTest::newRow("encoded dots climb out") << 201 << with("websocket_url", "wss://api.tavi.ai" + streams + "%2E%2E/%2e%2e/%2E%2e/x/" + session) << unavailable;
        QTest::newRow("encoded dot segment") << 201 << with("websocket_url", "wss://api.tavi.ai" + streams + "%2e/" + session) << unavailable;
        // Differs from the session member only in its final digit, so the whole last segment must
        // match.
        QTest::newRow("other session") << 201 << with("websocket_url", "wss://api.tavi.ai" + streams + "0f8a5b8e-3c1d-4e2f-9a7b-6c5d4e3f2a1c") << unavailable;
        QTest::newRow("not a URL") << 201 << with("websocket_url", "wss://[nonsense") << unavailable;
        QTest::newRow("URL not text") << 201 << with("websocket_url", 1) << unavailable;
        QTest::newRow("empty ticket") << 201 << with("ticket", "") << unavailable;
        QTest::newRow("no ticket") << 201 << with("ticket", QJsonValue(QJsonValue::Undefined)) << unavailable;
        QTest::newRow("session not a UUID") << 201 << with("session_id", "session-1") << unavailable;
        QTest::newRow("8000 Hz") << 201 << with("sample_rate_hz", 8000) << unavailable;
        QTest::newRow("16000 as text") << 201 << with("sample_rate_hz", "16000") << unavailable;
        QTest::newRow("no sample rate") << 201 << with("sample_rate_hz", QJsonValue(QJsonValue::Undefined)) << unavailable;
        // Only 201 counts as success: the same good body under 200 is refused.
        QTest::newRow("200") << 200 << with("ticket", "t-123") << unavailable;
        QTest::newRow("array") << 201 << QByteArray("[]") << unavailable;
        QTest::newRow("not JSON") << 201 << QByteArray("<html>") << unavailable;
        // A 402 is read for its nested detail.error.code; with subscription_required it gets a
        // sentence of its own, and with no code a different one, neither being the unavailable
        // sentence.
        QTest::newRow("402 subscription")
            << 402 << QByteArray(R"({"detail":{"error":{"code":"subscription_required"}}})")
            << QStringLiteral("此云端功能需要 Tavi 月度订阅（¥35/月）。本机内容已保留。 麦克风未开启。");
        QTest::newRow("402 without a code") << 402 << QByteArray("{}")
                                            << QStringLiteral("当前账号暂不能使用此云端功能。请查看订阅状态。 麦克风未开启。");
    }
    void replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        // On success only ticket and sessionID are compared further.
        const Result<DictationStreamSession> read = DictationStream::readReply(outcome(status, body), origin);
        // A success maps to a null QString, which QCOMPARE treats as equal to the empty error of
        // accepting rows.
        QCOMPARE(read.ok() ? QString() : read.error(), error);
        if (read.ok()) {
            QCOMPARE(read.value().ticket, QStringLiteral("t-123"));
            QCOMPARE(read.value().sessionID, session);
        }
    }

    void aFailedExchangeIsUnavailable()
    {
        // The status is 402 and the body holds a code, yet a failed transport must win over both
        // and give the plain unavailable sentence.
        NativeHTTPPolicy::Outcome failed = outcome(402, R"({"code":"subscription_required"})");
        failed.transportFailed = true;
        QCOMPARE(DictationStream::readReply(failed, origin).error(), unavailable);
    }

    void messagesKeepTheirMemberOrder()
    {
        // The user id holds quotes, so the expected bytes also show them escaped inside the JSON
        // string.
        NativeSession owner{"token", "device", "user-\"1\"", "workspace", {}};
        // Compared as exact bytes, so the member order type, ticket, expected_user_id,
        // expected_workspace_id is fixed; a QJsonObject would write these keys sorted and fail
        // here.
        QCOMPARE(DictationStream::authMessage("tick", owner),
                 QByteArray("{\"type\":\"auth\",\"ticket\":\"tick\",\"expected_user_id\":\"user-\\\"1\\\"\","
                            "\"expected_workspace_id\":\"workspace\"}"));
        // The same holds for the request body: run_id precedes language_code, and both values pass
        // through as given.
        QCOMPARE(DictationStream::requestBody("RUN", "zh-CN"), QByteArray("{\"run_id\":\"RUN\",\"language_code\":\"zh-CN\"}"));
    }
};

// Runs the slots under a QCoreApplication with no GUI; the moc include is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DictationStreamTest)
#include "tst_dictationstream.moc"
