// Reading the pairing link from the raw launch argument: only tavi-quil://pair with exactly
// one valued "code" item yields a code; letter case, query shape and malformed text are
// judged on the text as given, never on what QUrl would normalise it to.
#include "account/PairingLink.h"

#include <QtTest>

class PairingLinkTest : public QObject {
    Q_OBJECT

private slots:
    void code_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("pairingLink");
        QTest::addColumn<bool>("hasCode");
        QTest::addColumn<QString>("code");

        const QString link = QStringLiteral("tavi-quil://pair?");
        auto accepted = [](const char *row, const QString &text, const QString &code) {
            QTest::newRow(row) << text << true << true << code;
        };
        auto ignored = [](const char *row, const QString &text, bool pairingLink) {
            QTest::newRow(row) << text << pairingLink << false << QString();
        };

        accepted("plain code", link + "code=Ab12-xY_9", "Ab12-xY_9");

        // Scheme and host exactly as written; QUrl would lower-case both and let these through.
        ignored("upper-case scheme", "TAVI-QUIL://pair?code=abc", false);
        ignored("mixed-case scheme", "Tavi-Quil://pair?code=abc", false);
        ignored("upper-case host", "tavi-quil://PAIR?code=abc", false);
        ignored("other host", "tavi-quil://pairing?code=abc", false);
        ignored("other scheme", "https://pair?code=abc", false);
        ignored("no authority", "tavi-quil:pair?code=abc", false);
        ignored("empty host", "tavi-quil:///pair?code=abc", false);
        ignored("IP literal host", "tavi-quil://[::1]?code=abc", false);
        ignored("no scheme", "//pair?code=abc", false);
        ignored("empty text", "", false);

        // Only scheme, host and query are looked at.
        accepted("extra path", "tavi-quil://pair/extra/path?code=abc", "abc");
        accepted("trailing slash", "tavi-quil://pair/?code=abc", "abc");
        accepted("user info and port", "tavi-quil://someone@pair:8080?code=abc", "abc");
        accepted("fragment after the query", link + "code=abc#done", "abc");
        accepted("other items alongside", link + "state=1&code=abc&lang=zh-CN", "abc");
        ignored("non-numeric port", "tavi-quil://pair:80a?code=abc", false);
        ignored("code only in the fragment", "tavi-quil://pair#?code=abc", true);

        // Exactly one "code" item with a value; "code=" has a value, the empty one.
        ignored("no query", "tavi-quil://pair", true);
        ignored("empty query", link, true);
        ignored("code without =", link + "code", true);
        accepted("code= is the empty value", link + "code=", QLatin1String(""));
        accepted("valueless code beside a valued one", link + "code&code=abc", "abc");
        ignored("two codes", link + "code=abc&code=def", true);
        ignored("the same code twice", link + "code=abc&code=abc", true);
        ignored("an empty and a valued code", link + "code=&code=abc", true);
        ignored("name in another case", link + "Code=abc", true);
        ignored("name with a suffix", link + "codes=abc", true);
        accepted("empty items between", link + "&&code=abc&", "abc");

        // Names and values are percent-decoded; "+" is part of the code, never a space.
        accepted("plus kept", link + "code=a+b", "a+b");
        accepted("encoded marks", link + "code=a%2Bb%26c%3Dd%20e%25", "a+b&c=d e%");
        accepted("encoded name", link + "c%6Fde=abc", "abc");
        accepted("equals sign in the value", link + "code=a=b", "a=b");
        accepted("encoded UTF-8", link + "code=%E9%85%8D%E5%AF%B9", QString::fromUtf8("配对"));
        accepted("encoded byte-order mark kept", link + "code=%EF%BB%BFx", QChar(0xFEFF) + QStringLiteral("x"));
        ignored("encoded = keeps the name whole", link + "code%3Dabc", true);

        // Text that is not a well-formed address is ignored as a whole; so is a query whose
        // escapes do not decode to UTF-8.
        ignored("leading space", " tavi-quil://pair?code=abc", false);
        ignored("trailing newline", "tavi-quil://pair?code=abc\n", false);
        ignored("space inside the code", link + "code=ab c", false);
        ignored("tab inside the code", link + "code=ab\tc", false);
        ignored("raw non-ASCII", link + QString::fromUtf8("code=配对"), false);
        ignored("raw replacement character", link + "code=a" + QChar(0xFFFD), false);
        ignored("lone surrogate", link + "code=a" + QChar(0xD800), false);
        ignored("NUL inside", link + "code=a" + QChar(0) + "b", false);
        ignored("bracket in the query", link + "code=[abc]", false);
        ignored("second #", link + "code=abc#a#b", false);
        ignored("broken escape", link + "code=%G1", false);
        ignored("escape cut short", link + "code=ab%4", false);
        ignored("encoded bytes that are not UTF-8", link + "code=%FF%FE", true);
        ignored("encoded surrogate", link + "code=%ED%A0%80", true);
        ignored("bad bytes in another item", link + "x=%C3&code=abc", true);
    }

    void code()
    {
        QFETCH(QString, text);
        QFETCH(bool, pairingLink);
        QFETCH(bool, hasCode);
        QFETCH(QString, code);

        const std::optional<QString> found = PairingLink::code(text);
        QCOMPARE(found.has_value(), hasCode);
        if (hasCode) {
            QCOMPARE(*found, code);
            // The empty code is a real (empty) value that the exchange then refuses, not a
            // missing one.
            QVERIFY(!found->isNull());
        }
        QCOMPARE(PairingLink::isPairingLink(text), pairingLink || hasCode);
    }

    // A megabyte-long code comes back whole, and a megabyte of repeated codes is still read
    // as two codes: nothing is cut or sampled along the way.
    void longInput()
    {
        const QString longCode(1 << 20, QLatin1Char('k'));
        const QString link = QStringLiteral("tavi-quil://pair?code=");
        const std::optional<QString> found = PairingLink::code(link + longCode);
        QVERIFY(found.has_value());
        QCOMPARE(found->size(), longCode.size());
        QCOMPARE(*found, longCode);

        const QString filler = QStringLiteral("&x=1").repeated(1 << 18);
        QVERIFY(PairingLink::code(link + "a" + filler).has_value());
        QVERIFY(!PairingLink::code(link + "a" + filler + "&code=b").has_value());
    }

    // Launch arguments of our scheme in any letter case go to the pairing callback (which
    // may ignore them); everything else is an ordinary re-launch.
    void linkScheme_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("link");
        QTest::newRow("pairing link") << "tavi-quil://pair?code=abc" << true;
        QTest::newRow("upper case") << "TAVI-QUIL://PAIR?code=abc" << true;
        QTest::newRow("malformed after the scheme") << "tavi-quil://pair?code=a b" << true;
        QTest::newRow("longer scheme") << "tavi-quilx://pair?code=abc" << false;
        QTest::newRow("scheme without colon") << "tavi-quil" << false;
        QTest::newRow("option") << "--qa-cloud" << false;
        QTest::newRow("web address") << "https://app.tavi.ai/" << false;
        QTest::newRow("empty") << "" << false;
    }

    void linkScheme()
    {
        QFETCH(QString, argument);
        QFETCH(bool, link);
        QCOMPARE(PairingLink::hasLinkScheme(argument), link);
    }
};

QTEST_GUILESS_MAIN(PairingLinkTest)
#include "tst_pairinglink.moc"
