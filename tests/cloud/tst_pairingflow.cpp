// Pairing and disconnection end to end: the gateway against the fake service on loopback,
// which really checks the verifier against the challenge, with the keychain in memory and a
// clock the test moves by hand. After every step the test looks at what the keychain holds.
#include "TestTokens.h"
#include "FakeSecretStore.h"
#include "FakeService.h"
#include "cloud/CloudGateway.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"
#include "store/ProcessArguments.h"

#include <QUrlQuery>
#include <QtTest>
#include <memory>

namespace {

const QString expiredPairing = QStringLiteral("连接请求已过期，请重新从 Tavi Quil 发起连接。");
const QString incomplete = QStringLiteral("设备授权响应不完整，请重新连接。");
const QString unauthorized = QStringLiteral("设备授权已失效，请重新连接 Tavi。");
const QString network = QStringLiteral("网络暂时不可用。任务与运行标识已保留，可稍后重试。");
const QString unreadable = QStringLiteral("云端响应无法读取，任务状态未被改为完成。");
const QString signIn = QStringLiteral("请先在设置中连接 Tavi 账号。任务仍保存在本机。");
const QString scopeChanged = QStringLiteral("账号范围已变化，此响应未写入当前账号。");
const QString disconnected = QStringLiteral("设备已断开，此响应未写入。");
const QString cannotSave = QStringLiteral("无法将设备授权保存到系统密钥环。");

const Timestamp start{700'000'000};

// What one completion received, and how often it ran.
template <typename T>
struct Outcome {
    int calls = 0;
    std::optional<Result<T>> result;
    QString error() const { return result && !result->ok() ? result->error() : QString(); }
};

template <typename T>
Completion<T> recordInto(const std::shared_ptr<Outcome<T>> &outcome)
{
    return [outcome](Result<T> result) {
        ++outcome->calls;
        outcome->result = std::move(result);
    };
}

using Reply = FakeService::Reply;

} // namespace

Q_DECLARE_METATYPE(FakeService::Reply)

class PairingFlowTest final : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        ProcessArguments::set({});
        m_fake = std::make_unique<FakeService>();
        QVERIFY(m_fake->isListening());
        QVERIFY(ServiceEndpoints::useLoopbackOrigin(m_fake->url()));
        m_secrets = std::make_shared<FakeSecretStore>();
        useKeychain(m_secrets);
        m_now = start;
        m_gateway = std::make_unique<CloudGateway>(testTokenStore(), [this] { return m_now; });
    }
    void cleanup()
    {
        m_gateway.reset();
        m_fake.reset();
        ServiceEndpoints::useBuiltInOrigins();
    }

    void pairingWithTheRightVerifier()
    {
        const QUrl url = CloudGateway::authorizationURL(tokens(), "6F9619FF-8B86-D011-B42D-00C04FC964FF", [this] { return m_now; });
        const QString verifier = tokens().pending()->verifier;
        // The connect page hands the code out only for the challenge it was opened with.
        const auto account = m_fake->registerPairing("code-1", QUrlQuery(url).queryItemValue("challenge"));

        m_now = start.addingSeconds(30);
        const auto outcome = std::make_shared<Outcome<NativeSession>>();
        m_gateway->exchange("code-1", recordInto(outcome));
        QCOMPARE(outcome->calls, 0); // answered later, on the main thread
        QTRY_COMPARE(outcome->calls, 1);
        QVERIFY2(outcome->result->ok(), qPrintable(outcome->error()));

        const NativeSession expected{account.accessToken, account.deviceID, account.userID, account.workspaceID,
                                     m_now.addingSeconds(86400)};
        QCOMPARE(outcome->result->value(), expected);
        QCOMPARE(tokens().session(), expected);
        QVERIFY(!tokens().pending());
        QVERIFY(m_fake->pairingUsed("code-1"));

        const auto request = m_fake->lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QStringLiteral("/pairings/exchange"));
        // Compared without printing: a failure must not show the verifier.
        QVERIFY(request.jsonObject() == (QJsonObject{{"code", "code-1"}, {"code_verifier", verifier}}));
        QVERIFY(!request.hasHeader("Authorization"));
        QVERIFY(!request.hasHeader("X-Expected-User-Id"));

        // The new session is usable at once.
        const auto status = std::make_shared<Outcome<QString>>();
        m_gateway->subscription(recordInto(status));
        QTRY_COMPARE(status->calls, 1);
        QVERIFY2(status->result->ok(), qPrintable(status->error()));
    }

    void sessionLifetime_data()
    {
        QTest::addColumn<QJsonValue>("expiresIn");
        QTest::addColumn<double>("seconds");
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 604800.0;
        QTest::newRow("string") << QJsonValue("3600") << 604800.0;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << 604800.0;
        QTest::newRow("fraction") << QJsonValue(90.5) << 90.5;
        QTest::newRow("zero") << QJsonValue(0) << 0.0;
        QTest::newRow("negative: already expired") << QJsonValue(-5) << -5.0;
    }
    void sessionLifetime()
    {
        QFETCH(QJsonValue, expiresIn);
        QFETCH(double, seconds);
        m_fake->setExchangeExpiresIn(expiresIn);
        const auto outcome = pair("code");
        QVERIFY2(outcome->result->ok(), qPrintable(outcome->error()));
        QCOMPARE(tokens().session()->expiresAt, m_now.addingSeconds(seconds));
    }

    void failuresAfterSendingForgetThePairing_data()
    {
        QTest::addColumn<bool>("rightVerifier");
        QTest::addColumn<QString>("deviceID");
        QTest::addColumn<std::optional<Reply>>("reply");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong verifier: 401") << false << QString() << std::optional<Reply>() << unauthorized;
        QTest::newRow("device id not a UUID") << true << "not-a-uuid" << std::optional<Reply>() << incomplete;
        QTest::newRow("device id with a path")
            << true << "6F9619FF-8B86-D011-B42D-00C04FC964FF/../x" << std::optional<Reply>() << incomplete;
        QTest::newRow("user id a number")
            << true << QString()
            << std::optional(Reply::json(200, QJsonObject{{"access_token", "t"},
                                                          {"device_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                                          {"user_id", 5},
                                                          {"workspace_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}}))
            << incomplete;
        QTest::newRow("token missing")
            << true << QString()
            << std::optional(Reply::json(200, QJsonObject{{"device_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                                          {"user_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                                          {"workspace_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}}))
            << incomplete;
        QTest::newRow("token empty")
            << true << QString()
            << std::optional(Reply::json(200, QJsonObject{{"access_token", ""},
                                                          {"device_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                                          {"user_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                                          {"workspace_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}}))
            << incomplete;
        QTest::newRow("204") << true << QString() << std::optional(Reply::noContent()) << incomplete;
        QTest::newRow("connection dropped") << true << QString() << std::optional(Reply::dropConnection()) << network;
        QTest::newRow("array") << true << QString() << std::optional(Reply::raw(200, "[]")) << unreadable;
    }
    void failuresAfterSendingForgetThePairing()
    {
        QFETCH(bool, rightVerifier);
        QFETCH(QString, deviceID);
        QFETCH(std::optional<Reply>, reply);
        QFETCH(QString, message);
        if (!deviceID.isNull())
            m_fake->setExchangeDeviceId(deviceID);
        // Always: Qt sends a request once more when the connection closes before any reply.
        if (reply)
            m_fake->answer("POST", "/pairings/exchange", *reply, FakeService::Times::Always);

        const QUrl url = CloudGateway::authorizationURL(tokens(), "id", [this] { return m_now; });
        const QString challenge = QUrlQuery(url).queryItemValue("challenge");
        m_fake->registerPairing("code", rightVerifier ? challenge : FakeService::challengeFor(QString(43, 'x')));
        const auto outcome = std::make_shared<Outcome<NativeSession>>();
        m_gateway->exchange("code", recordInto(outcome));
        QTRY_COMPARE(outcome->calls, 1);
        QCOMPARE(outcome->error(), message);
        QVERIFY(!tokens().session());
        QVERIFY(!tokens().pending());
        QVERIFY(m_fake->requestCount("/pairings/exchange") > 0);
    }

    void sessionThatCannotBeSaved()
    {
        const QUrl url = CloudGateway::authorizationURL(tokens(), "id", [this] { return m_now; });
        m_fake->registerPairing("code", QUrlQuery(url).queryItemValue("challenge"));
        m_secrets->failAdd = true; // the session item does not exist yet, so it is added
        const auto outcome = std::make_shared<Outcome<NativeSession>>();
        m_gateway->exchange("code", recordInto(outcome));
        QTRY_COMPARE(outcome->calls, 1);
        QCOMPARE(outcome->error(), cannotSave);
        QVERIFY(!tokens().session());
        QVERIFY(!tokens().pending());
    }

    void callbackChecksBeforeSending_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("refused");
        const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
        QTest::newRow("899 s") << 899.0 << "c" << false;
        QTest::newRow("899.999 s") << 899.999 << "c" << false;
        QTest::newRow("900 s") << 900.0 << "c" << true;
        QTest::newRow("a day") << 86400.0 << "c" << true;
        QTest::newRow("dated in the future") << -3600.0 << "c" << false;
        QTest::newRow("4095 characters") << 0.0 << family.repeated(4095) << false;
        QTest::newRow("4096 characters") << 0.0 << family.repeated(4096) << true;
        QTest::newRow("empty code") << 0.0 << "" << true;
    }
    void callbackChecksBeforeSending()
    {
        QFETCH(double, age);
        QFETCH(QString, code);
        QFETCH(bool, refused);
        CloudGateway::authorizationURL(tokens(), "id", [this] { return m_now; });
        const auto pending = tokens().pending();
        m_now = start.addingSeconds(age);

        const auto outcome = std::make_shared<Outcome<NativeSession>>();
        m_gateway->exchange(code, recordInto(outcome));
        if (refused) {
            QCOMPARE(outcome->calls, 1); // before exchange returned
            QCOMPARE(outcome->error(), expiredPairing);
            QCOMPARE(tokens().pending(), pending);
            QCOMPARE(m_fake->requests().size(), 0);
        } else {
            QCOMPARE(outcome->calls, 0);
            // No code was registered: the service refuses it, and the pairing is spent.
            QTRY_COMPARE(outcome->calls, 1);
            QCOMPARE(outcome->error(), unauthorized);
            QVERIFY(m_fake->lastRequest().jsonObject()->value("code") == QJsonValue(code));
            QVERIFY(!tokens().pending());
        }
    }

    void callbackWithoutPendingPairing()
    {
        const NativeSession earlier = FakeService::sessionFor(m_fake->addAccount(), start.addingSeconds(60));
        tokens().save(earlier);
        const auto outcome = std::make_shared<Outcome<NativeSession>>();
        m_gateway->exchange("code", recordInto(outcome));
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(outcome->error(), expiredPairing);
        QCOMPARE(tokens().session(), earlier);
        QCOMPARE(m_fake->requests().size(), 0);
    }

    void disconnectOutcomes_data()
    {
        QTest::addColumn<std::optional<Reply>>("reply");
        QTest::addColumn<QString>("message");
        QTest::newRow("204") << std::optional<Reply>() << QString();
        QTest::newRow("200 with an object") << std::optional(Reply::json(200, QJsonObject{{"ok", true}})) << QString();
        QTest::newRow("200, empty body") << std::optional(Reply::raw(200, "")) << unreadable;
        QTest::newRow("network error") << std::optional(Reply::dropConnection()) << network;
        QTest::newRow("401") << std::optional(Reply::error(401, "revoked")) << unauthorized;
    }
    void disconnectOutcomes()
    {
        QFETCH(std::optional<Reply>, reply);
        QFETCH(QString, message);
        const auto account = m_fake->addAccount();
        tokens().save(FakeService::sessionFor(account, start.addingSeconds(3600)));
        tokens().savePending(PendingPairing{QString(43, 'v'), start.addingSeconds(-10)});
        if (reply)
            m_fake->answer("DELETE", "/session", *reply, FakeService::Times::Always);

        const auto outcome = std::make_shared<Outcome<Done>>();
        m_gateway->disconnect(recordInto(outcome));
        QCOMPARE(outcome->calls, 0);
        QTRY_COMPARE(outcome->calls, 1);
        QCOMPARE(outcome->error(), message);
        QCOMPARE(outcome->result->ok(), message.isEmpty());
        // Forgotten whatever the service said.
        QVERIFY(!tokens().session());
        QVERIFY(!tokens().pending());
        const auto request = m_fake->lastRequest();
        QCOMPARE(request.method, QByteArray("DELETE"));
        QCOMPARE(request.path, QStringLiteral("/session"));
        QVERIFY(request.header("Authorization") == "Bearer " + account.accessToken.toUtf8());
        if (!reply)
            QVERIFY(!m_fake->isLive(account.accessToken));
    }

    void disconnectWithoutUsableSession_data()
    {
        QTest::addColumn<bool>("expiredSession");
        QTest::newRow("no session") << false;
        QTest::newRow("expired session") << true;
    }
    void disconnectWithoutUsableSession()
    {
        QFETCH(bool, expiredSession);
        if (expiredSession)
            tokens().save(FakeService::sessionFor(m_fake->addAccount(), start.addingSeconds(-1)));
        tokens().savePending(PendingPairing{QString(43, 'v'), start});
        const auto outcome = std::make_shared<Outcome<Done>>();
        m_gateway->disconnect(recordInto(outcome));
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(outcome->error(), signIn);
        QVERIFY(!tokens().session());
        QVERIFY(!tokens().pending());
        QCOMPARE(m_fake->requests().size(), 0);
    }

    // The user disconnects, and pairs again (or starts to) before the service has answered.
    // The late answer must not undo what happened meanwhile.
    void lateDisconnectReplyKeepsANewPairing_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<bool>("sessionKept");
        QTest::addColumn<bool>("pendingKept");
        QTest::addColumn<QString>("message");
        QTest::newRow("paired again, then started another pairing") << "pair,start" << true << true << scopeChanged;
        QTest::newRow("paired again") << "pair" << true << false << scopeChanged;
        QTest::newRow("started a pairing") << "start" << false << true << QString();
        QTest::newRow("nothing") << "" << false << false << QString();
        QTest::newRow("old session expired") << "expire" << false << false << scopeChanged;
        QTest::newRow("session gone") << "forget" << false << false << disconnected;
    }
    void lateDisconnectReplyKeepsANewPairing()
    {
        QFETCH(QString, meanwhile);
        QFETCH(bool, sessionKept);
        QFETCH(bool, pendingKept);
        QFETCH(QString, message);
        const NativeSession old = FakeService::sessionFor(m_fake->addAccount(), start.addingSeconds(3600));
        tokens().save(old);
        // A pairing started before the disconnection and never finished.
        tokens().savePending(PendingPairing{QString(43, 'v'), start.addingSeconds(-60)});

        m_fake->hold("DELETE", "/session");
        const auto outcome = std::make_shared<Outcome<Done>>();
        m_gateway->disconnect(recordInto(outcome));
        QTRY_COMPARE(m_fake->heldCount(), 1);

        for (const QString &step : meanwhile.split(',', Qt::SkipEmptyParts)) {
            m_now = m_now.addingSeconds(5);
            if (step == u"pair") {
                const auto paired = pair("again");
                QVERIFY2(paired->result->ok(), qPrintable(paired->error()));
            } else if (step == u"start") {
                CloudGateway::authorizationURL(tokens(), "id", [this] { return m_now; });
            } else if (step == u"expire") {
                m_now = old.expiresAt.addingSeconds(1);
            } else if (step == u"forget") {
                tokens().clear();
            }
        }
        const auto sessionBefore = tokens().session();
        const auto pendingBefore = tokens().pending();
        QCOMPARE(outcome->calls, 0);

        m_fake->releaseHeld();
        QTRY_COMPARE(outcome->calls, 1);
        QCOMPARE(outcome->error(), message);
        QCOMPARE(tokens().session(), sessionKept ? sessionBefore : std::nullopt);
        QCOMPARE(tokens().pending(), pendingKept ? pendingBefore : std::nullopt);
        if (sessionKept)
            QVERIFY(*sessionBefore != old);
        if (pendingKept)
            QVERIFY(pendingBefore->verifier != QString(43, 'v'));
    }

private:
    // A whole pairing: start, the connect page's code for its challenge, the exchange.
    std::shared_ptr<Outcome<NativeSession>> pair(const QString &code)
    {
        const QUrl url = CloudGateway::authorizationURL(tokens(), "id", [this] { return m_now; });
        m_fake->registerPairing(code, QUrlQuery(url).queryItemValue("challenge"));
        const auto outcome = std::make_shared<Outcome<NativeSession>>();
        m_gateway->exchange(code, recordInto(outcome));
        if (!QTest::qWaitFor([&] { return outcome->calls > 0; }))
            outcome->result = Result<NativeSession>::failure("no answer");
        return outcome;
    }

    std::unique_ptr<FakeService> m_fake;
    std::shared_ptr<FakeSecretStore> m_secrets;
    std::unique_ptr<CloudGateway> m_gateway;
    Timestamp m_now = start;
};

QTEST_GUILESS_MAIN(PairingFlowTest)
#include "tst_pairingflow.moc"
