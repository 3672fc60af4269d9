// Which texts pass as a link to open or keep: an https address exactly as written, with a host,
// and never with user info that could make one site look like another.

#include "cloud/HttpsLink.h"

#include <QtTest>

class HttpsLinkTest final : public QObject {
    Q_OBJECT

private slots:
    void links_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host"); // null: refused

        QTest::newRow("plain") << "https://example.com/a?b=c#d" << "example.com";
        QTest::newRow("port") << "https://example.com:8443/x" << "example.com";
        QTest::newRow("@ in the path") << "https://example.com/people/@me" << "example.com";
        QTest::newRow("@ in the query") << "https://example.com/?next=a@b" << "example.com";
        QTest::newRow("@ in the fragment") << "https://example.com/#a@b" << "example.com";

        QTest::newRow("user info looking like a host") << "https://good.example@evil.example/" << QString();
        QTest::newRow("user and password") << "https://user:secret@evil.example/" << QString();
        QTest::newRow("empty user info") << "https://@evil.example/" << QString();
        QTest::newRow("only a colon as user info") << "https://:@evil.example/" << QString();
        QTest::newRow("user info before a port") << "https://good.example:443@evil.example:8443/" << QString();
        QTest::newRow("encoded @ in the user info") << "https://good.example%40x@evil.example/" << QString();
        QTest::newRow("backslash before @") << "https://good.example\\@evil.example/" << QString();

        QTest::newRow("upper-case scheme") << "HTTPS://example.com/" << QString();
        QTest::newRow("http") << "http://example.com/" << QString();
        QTest::newRow("no host") << "https:///path" << QString();
        QTest::newRow("no authority") << "https:example.com" << QString();
        QTest::newRow("javascript") << "javascript:alert(1)" << QString();
        QTest::newRow("empty") << "" << QString();
    }

    void links()
    {
        QFETCH(QString, text);
        QFETCH(QString, host);
        const std::optional<QUrl> link = httpsLink(text);
        if (host.isNull()) {
            QVERIFY2(!link, qPrintable(link ? link->toString() : QString()));
            return;
        }
        QVERIFY(link);
        QCOMPARE(link->host(), host);
        QCOMPARE(link->toString(QUrl::FullyEncoded), text);
    }
};

QTEST_GUILESS_MAIN(HttpsLinkTest)
#include "tst_httpslink.moc"
