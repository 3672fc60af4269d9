// The service addresses: a test may point them only at a loopback IP with a port, and a
// test origin that cannot be honoured makes every address unusable rather than quietly
// leaving the real service in place.
#include "BuildSettings.h"
#include "cloud/ServiceEndpoints.h"
#include "store/ProcessArguments.h"

#include <QtTest>

class ServiceEndpointsTest : public QObject {
    Q_OBJECT

private slots:
    // Each test changes process-wide state (the chosen origins, the override variable and the
    // process arguments), so cleanup resets all three before the next test.
    void cleanup()
    {
        ServiceEndpoints::useBuiltInOrigins();
        qunsetenv(ServiceEndpoints::overrideVariable);
        ProcessArguments::set(QStringList{});
    }

    void builtInOriginsAreHttps()
    {
        QCOMPARE(ServiceEndpoints::origin(), QString::fromLatin1(BuildSettings::apiOrigin));
        QCOMPARE(ServiceEndpoints::authorizeOrigin(), QString::fromLatin1(BuildSettings::webOrigin));
        QCOMPARE(ServiceEndpoints::siteOrigin(), QString::fromLatin1(BuildSettings::siteOrigin));
        for (const QString &origin : {ServiceEndpoints::origin(), ServiceEndpoints::authorizeOrigin(),
                                      ServiceEndpoints::siteOrigin()}) {
            QVERIFY(origin.startsWith(QLatin1String("https://")));
            QVERIFY(!origin.endsWith(QLatin1Char('/')));
        }
    }

    // Only an IP literal in 127/8 or ::1 with an explicit port and nothing after it is accepted;
    // host names including localhost, a missing port, any path even "/", user info, a query, other
    // schemes and IPv4-mapped addresses outside loopback are refused.
    void loopbackOnly_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("127.0.0.1 with port") << "http://127.0.0.1:8080" << true;
        QTest::newRow("anywhere in 127/8") << "http://127.45.6.7:1" << true;
        QTest::newRow("IPv6 loopback") << "http://[::1]:9000" << true;
        QTest::newRow("https loopback") << "https://127.0.0.1:8443" << true;
        QTest::newRow("a name, even localhost") << "http://localhost:8080" << false;
        QTest::newRow("another host") << "http://10.0.0.1:8080" << false;
        QTest::newRow("no port") << "http://127.0.0.1" << false;
        QTest::newRow("a path") << "http://127.0.0.1:8080/api" << false;
        QTest::newRow("a trailing slash") << "http://127.0.0.1:8080/" << false;
        QTest::newRow("user info") << "http://user@127.0.0.1:8080" << false;
        QTest::newRow("a query") << "http://127.0.0.1:8080?x=1" << false;
        QTest::newRow("another scheme") << "ftp://127.0.0.1:21" << false;
        QTest::newRow("mapped IPv4 outside loopback") << "http://[::ffff:10.0.0.1]:80" << false;
    }

    void loopbackOnly()
    {
        QFETCH(QString, url);
        QFETCH(bool, accepted);
        QCOMPARE(ServiceEndpoints::useLoopbackOrigin(QUrl(url)), accepted);
        // An accepted URL becomes all three origins exactly as written; a refused one leaves the
        // built-in API origin in place.
        if (accepted) {
            QCOMPARE(ServiceEndpoints::origin(), url);
            QCOMPARE(ServiceEndpoints::authorizeOrigin(), url);
            QCOMPARE(ServiceEndpoints::siteOrigin(), url);
        } else {
            QCOMPARE(ServiceEndpoints::origin(), QString::fromLatin1(BuildSettings::apiOrigin));
        }
    }

    void environmentOverride_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("value"); // null: the variable is not set
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("announced");
        const QStringList qa{QStringLiteral("tavi-quil"), QStringLiteral("--qa-cloud")};
        const QStringList plain{QStringLiteral("tavi-quil")};
        const QString builtIn = QString::fromLatin1(BuildSettings::apiOrigin);
        // With the variable unset nothing is announced and the built-in origin stays; once it is
        // set, any value is announced, even one that is then refused.
        QTest::newRow("not set") << qa << QString() << builtIn << false;
        QTest::newRow("with --qa-cloud") << qa << "http://127.0.0.1:5000" << "http://127.0.0.1:5000" << true;
        // Without the separate test keychain the real token could reach the test origin.
        QTest::newRow("without --qa-cloud") << plain << "http://127.0.0.1:5000" << QString("") << true;
        // A refused value, like an accepted one used without --qa-cloud, leaves every origin empty
        // instead of falling back to the built-in service; an empty string is refused the same
        // way.
        QTest::newRow("not loopback") << qa << "https://example.com:443" << QString("") << true;
        QTest::newRow("garbage") << qa << "not a url" << QString("") << true;
        QTest::newRow("empty") << qa << "" << QString("") << true;
    }

    void environmentOverride()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, value);
        QFETCH(QString, origin);
        QFETCH(bool, announced);
        ProcessArguments::set(arguments);
        // A null value leaves the variable unset, which differs from the empty-string row that
        // sets it to nothing.
        if (!value.isNull())
            qputenv(ServiceEndpoints::overrideVariable, value.toUtf8());
        // applyEnvironmentOverride returns the text to announce; the rows expect it to be
        // non-empty exactly when the variable was set.
        QCOMPARE(!ServiceEndpoints::applyEnvironmentOverride().isEmpty(), announced);
        QCOMPARE(ServiceEndpoints::origin(), origin);
        QCOMPARE(ServiceEndpoints::authorizeOrigin().isEmpty(), origin.isEmpty());
        QCOMPARE(ServiceEndpoints::siteOrigin().isEmpty(), origin.isEmpty());
    }
};

QTEST_GUILESS_MAIN(ServiceEndpointsTest)
#include "tst_serviceendpoints.moc"
