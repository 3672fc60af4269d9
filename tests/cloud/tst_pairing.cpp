// Starting a pairing without the network: the base64url form, the verifier and its S256
// challenge, the connect page address and what is kept in the keychain meanwhile.
#include "TestTokens.h"
#include "FakeSecretStore.h"
#include "cloud/CloudGateway.h"
#include "cloud/SecureRandom.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"
#include "store/ProcessArguments.h"
#include "store/QuilFailure.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtTest>

namespace {

const Timestamp start{700'000'000};

std::optional<QString> failureOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const QuilFailure &failure) {
        return failure.description();
    }
    return std::nullopt;
}

QString challengeOf(const QString &verifier)
{
    return CloudGateway::base64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
}

} // namespace

class PairingTest final : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        ProcessArguments::set({});
        SecureRandom::setSource({});
        ServiceEndpoints::useBuiltInOrigins();
        m_secrets = std::make_shared<FakeSecretStore>();
        useKeychain(m_secrets);
    }
    void cleanup()
    {
        SecureRandom::setSource({});
        ServiceEndpoints::useBuiltInOrigins();
    }

    void base64url_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << "";
        QTest::newRow("one byte, padding dropped") << QByteArray("f") << "Zg";
        QTest::newRow("two bytes") << QByteArray("fo") << "Zm8";
        QTest::newRow("three bytes") << QByteArray("foo") << "Zm9v";
        QTest::newRow("+ and / replaced") << QByteArray::fromHex("fbff") << "-_8";
        QTest::newRow("62 and 63 in every place") << QByteArray::fromHex("fbeffe") << "--_-";
        // The S256 example pair of the proof-key exchange's own definition.
        QTest::newRow("S256 example challenge")
            << QCryptographicHash::hash("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", QCryptographicHash::Sha256)
            << "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    }
    void base64url()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(CloudGateway::base64url(bytes), text);
    }

    void connectAddressAndPendingPairing_data()
    {
        QTest::addColumn<QString>("installation");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("installation id") << "6F9619FF-8B86-D011-B42D-00C04FC964FF"
                                         << "6F9619FF-8B86-D011-B42D-00C04FC964FF";
        // Query syntax in the value is encoded so the three items stay three items.
        QTest::newRow("query syntax in the id") << "a&platform=x #y" << "a%26platform%3Dx%20%23y";
    }
    void connectAddressAndPendingPairing()
    {
        QFETCH(QString, installation);
        QFETCH(QString, encoded);
        const QUrl url = CloudGateway::authorizationURL(tokens(), installation, [] { return start; });

        const auto pending = tokens().pending();
        QVERIFY(pending);
        QCOMPARE(pending->at, start);
        QVERIFY(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(pending->verifier).hasMatch());
        const QString challenge = challengeOf(pending->verifier);
        QCOMPARE(url.toString(QUrl::FullyEncoded),
                 ServiceEndpoints::authorizeOrigin() + "/zh-CN/quil-connect?challenge=" + challenge
                     + "&installation=" + encoded + "&platform=macos");
        const QUrlQuery query(url);
        QCOMPARE(query.queryItemValue("installation", QUrl::FullyDecoded), installation);
        QCOMPARE(query.queryItems().size(), 3);
    }

    void everyStartReplacesTheVerifier()
    {
        QSet<QString> challenges;
        for (int i = 0; i < 5; ++i) {
            const QUrl url = CloudGateway::authorizationURL(tokens(), "id", [] { return start; });
            const QString challenge = QUrlQuery(url).queryItemValue("challenge");
            QCOMPARE(challenge, challengeOf(tokens().pending()->verifier));
            challenges.insert(challenge);
        }
        QCOMPARE(challenges.size(), 5);
    }

    void brokenRandomSavesNothing()
    {
        const PendingPairing earlier{QString(43, QLatin1Char('a')), start};
        tokens().savePending(earlier);
        const int writes = m_secrets->updateCalls + m_secrets->addCalls;
        SecureRandom::setSource([](char *, qsizetype) { return false; });
        QCOMPARE(failureOf([] { CloudGateway::authorizationURL(tokens(), "id", [] { return start; }); }),
                 QStringLiteral("无法生成安全的设备连接请求。"));
        QCOMPARE(m_secrets->updateCalls + m_secrets->addCalls, writes);
        QCOMPARE(tokens().pending(), earlier);
    }

    void keychainRefusalGivesNoAddress()
    {
        m_secrets->failAdd = true;
        QCOMPARE(failureOf([] { CloudGateway::authorizationURL(tokens(), "id", [] { return start; }); }),
                 QStringLiteral("无法将设备授权保存到系统密钥环。"));
        QVERIFY(!tokens().pending());
    }

    void unusableTestOriginOpensNothing()
    {
        qputenv(ServiceEndpoints::overrideVariable, "http://example.com:80");
        ServiceEndpoints::applyEnvironmentOverride();
        qunsetenv(ServiceEndpoints::overrideVariable);
        QCOMPARE(failureOf([] { CloudGateway::authorizationURL(tokens(), "id", [] { return start; }); }),
                 QStringLiteral("服务地址无效。"));
        QVERIFY(!tokens().pending());
    }

    void kernelRandomFillsEveryByte()
    {
        // 32 bytes that are all zero would come from a buffer the generator never wrote.
        const auto a = SecureRandom::bytes(32);
        const auto b = SecureRandom::bytes(32);
        QVERIFY(a && b);
        QCOMPARE(a->size(), 32);
        QVERIFY(*a != *b);
        QVERIFY(*a != QByteArray(32, '\0'));
    }

private:
    std::shared_ptr<FakeSecretStore> m_secrets;
};

QTEST_GUILESS_MAIN(PairingTest)
#include "tst_pairing.moc"
