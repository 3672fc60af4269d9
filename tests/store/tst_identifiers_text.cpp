// New identifiers and the strict identifier check, and how user text is counted, compared
// and trimmed: the limits and "same text" rules of the store are built on these.
#include "store/Identifiers.h"
#include "store/TextUnits.h"

#include <QSet>
#include <QtTest>

namespace {

// Canonical 8-4-4-4-12 upper-case hex. Most of the invalid rows are built from it by one small
// change.
const QString validUpper = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");

// Writes U+XXXX escapes as the characters they name, so the tables show which code points
// each case is made of.
QString u(const char16_t *text)
{
    // The \U escapes in the u"" literals become surrogate pairs, so one astral character is two
    // QChars here.
    return QString::fromUtf16(text);
}

} // namespace

class IdentifiersTextTest : public QObject {
    Q_OBJECT

private slots:
    // ---- identifiers ----

    void newUuidIsUpperCaseCanonical()
    {
        // A duplicate among the 200 ids would leave fewer than 200 entries in the set.
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString id = Identifiers::newUuid();
            // 32 hex digits plus four hyphens.
            QCOMPARE(id.size(), 36);
            QVERIFY2(Identifiers::isUuid(id), qPrintable(id));
            QCOMPARE(id, id.toUpper());
            // Index 14 is the first digit of the third group, where the version digit sits.
            QCOMPARE(id.at(14), QLatin1Char('4')); // random (version 4), not time-based
            seen.insert(id);
        }
        QCOMPARE(seen.size(), 200);
    }

    void isUuid_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");

        QTest::newRow("upper case") << validUpper << true;
        // Lower and mixed case are accepted, even though newUuid only produces upper case.
        QTest::newRow("lower case") << validUpper.toLower() << true;
        QTest::newRow("mixed case") << QStringLiteral("0f8fad5b-D9CB-469f-A165-70867728950e") << true;
        // All zeros passes, so the check looks only at the form and not at the version digit.
        QTest::newRow("nil") << QStringLiteral("00000000-0000-0000-0000-000000000000") << true;

        QTest::newRow("empty") << QString() << false;
        QTest::newRow("braces") << u'{' + validUpper + u'}' << false;
        QTest::newRow("trailing text") << validUpper + QStringLiteral("-extra") << false;
        QTest::newRow("leading space") << u' ' + validUpper << false;
        QTest::newRow("urn") << QStringLiteral("urn:uuid:") + validUpper << false;
        // Exactly 36 characters, with the first hyphens in their places: the right length alone
        // does not pass.
        QTest::newRow("path of 36 characters") << QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867/../x12") << false;
        QTest::newRow("parent folder") << QStringLiteral("UUID/../x") << false;
        QTest::newRow("35 characters") << validUpper.chopped(1) << false;
        QTest::newRow("37 characters") << validUpper + u'0' << false;
        // Both rows drop the hyphens, as 32 and as 36 characters, and both are refused; hyphens
        // are required at their four positions.
        QTest::newRow("no hyphens, 32 digits") << QString(validUpper).remove(u'-') << false;
        QTest::newRow("no hyphens, 36 digits") << QString(validUpper).replace(u'-', u'0') << false;
        QTest::newRow("hyphen moved") << QStringLiteral("0F8FAD5BD-9CB-469F-A165-70867728950E") << false;
        QTest::newRow("non-hex letter") << QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950G") << false;
        // U+FF10 is the full-width zero; only ASCII hex digits count as digits.
        QTest::newRow("full-width digit") << QString(validUpper).replace(0, 1, QChar(0xFF10)) << false;
        // An en dash at index 8, where the first hyphen belongs.
        QTest::newRow("en dash") << QString(validUpper).replace(8, 1, QChar(0x2013)) << false;
    }

    void isUuid()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(Identifiers::isUuid(text), valid);
    }

    // ---- counting ----

    // Each text's grapheme count, checked also as the exact boundary of graphemesExceed:
    // a limit of n is not exceeded, a limit of n - 1 is, whatever the UTF-16 length.
    void graphemes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("graphemes");
        QTest::addColumn<qsizetype>("scalars");

        QTest::newRow("empty") << QString() << qsizetype(0) << qsizetype(0);
        QTest::newRow("ascii") << QStringLiteral("abc") << qsizetype(3) << qsizetype(3);
        QTest::newRow("chinese") << QStringLiteral("中文记录") << qsizetype(4) << qsizetype(4);
        // e followed by a combining acute accent is one cluster made of two scalars.
        QTest::newRow("combining acute") << u(u"e\u0301") << qsizetype(1) << qsizetype(2);
        QTest::newRow("two combining marks") << u(u"a\u0301\u0323b") << qsizetype(2) << qsizetype(4);
        // One astral scalar takes two UTF-16 units but counts once.
        QTest::newRow("astral emoji") << u(u"\U0001F600") << qsizetype(1) << qsizetype(1);
        QTest::newRow("skin tone") << u(u"\U0001F44D\U0001F3FD") << qsizetype(1) << qsizetype(2);
        // Four people joined by three zero-width joiners: seven scalars, one cluster.
        QTest::newRow("ZWJ family") << u(u"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466")
                                    << qsizetype(1) << qsizetype(7);
        // Regional indicators pair up, so four indicators make two flags.
        QTest::newRow("two flags") << u(u"\U0001F1E8\U0001F1F3\U0001F1FA\U0001F1F8") << qsizetype(2) << qsizetype(4);
        QTest::newRow("CRLF") << QStringLiteral("\r\n") << qsizetype(1) << qsizetype(2);
        // Leading, vowel and trailing jamo join into one syllable cluster.
        QTest::newRow("hangul jamo") << u(u"\u1100\u1161\u11A8") << qsizetype(1) << qsizetype(3);
        // 记 1, thumb with tone 1, e with accent 1, ! 1 gives 4 graphemes; the scalars are 1+2+2+1
        // = 6.
        QTest::newRow("mixed") << u(u"记\U0001F44D\U0001F3FDe\u0301!") << qsizetype(4) << qsizetype(6);
        QTest::newRow("three skin tones") << u(u"\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD")
                                          << qsizetype(3) << qsizetype(6);
    }

    void graphemes()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, graphemes);
        QFETCH(qsizetype, scalars);

        QCOMPARE(TextUnits::graphemeCount(text), graphemes);
        QCOMPARE(TextUnits::scalarCount(text), scalars);
        // Limits equal to the count and one above it are not exceeded, and one below is, which
        // pins graphemesExceed to count > limit. For the empty text the negative limit is skipped.
        QVERIFY(!TextUnits::graphemesExceed(text, graphemes));
        QVERIFY(!TextUnits::graphemesExceed(text, graphemes + 1));
        if (graphemes > 0)
            QVERIFY(TextUnits::graphemesExceed(text, graphemes - 1));
    }

    // The store's own limit on texts made only of four-unit clusters: the UTF-16 length
    // alone would refuse them.
    void limitCountsClustersNotUnits()
    {
        // Each thumb with its skin tone is two surrogate pairs, 4 units, so the text is 800000
        // units long but only 200000 clusters.
        const qsizetype limit = 200000;
        const QString thumb = u(u"\U0001F44D\U0001F3FD");
        const QString atLimit = thumb.repeated(limit);
        QCOMPARE(atLimit.size(), 4 * limit);
        QVERIFY(!TextUnits::graphemesExceed(atLimit, limit));
        // One more cluster, or even one ASCII letter, crosses the limit.
        QVERIFY(TextUnits::graphemesExceed(atLimit + thumb, limit));
        QVERIFY(TextUnits::graphemesExceed(atLimit + QStringLiteral("a"), limit));
    }

    void loneSurrogatesCountAsOneScalar_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("scalars");
        // Together these two units form one astral character; apart, each unpaired surrogate
        // counts as one scalar.
        const QChar high(char16_t(0xD83D)), low(char16_t(0xDE00));
        QTest::newRow("lone high, then a letter") << QString(high) + u'a' << qsizetype(2);
        QTest::newRow("lone high at the end") << QStringLiteral("ab") + high << qsizetype(3);
        QTest::newRow("lone low") << QString(low) << qsizetype(1);
        QTest::newRow("low before high") << QString(low) + high << qsizetype(2);
        // The first high surrogate is lone (1), then a valid pair follows (1), giving 2.
        QTest::newRow("pair after a lone high") << QString(high) + high + low << qsizetype(2);
    }

    void loneSurrogatesCountAsOneScalar()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, scalars);
        QCOMPARE(TextUnits::scalarCount(text), scalars);
    }

    // ---- comparing and trimming ----

    void canonicallyEqual_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");

        QTest::newRow("identical") << QStringLiteral("记录") << QStringLiteral("记录") << true;
        QTest::newRow("both empty") << QString() << QString() << true;
        // Canonical equivalence: the precomposed é matches e followed by U+0301.
        QTest::newRow("é precomposed vs e + U+0301") << u(u"caf\u00E9") << u(u"cafe\u0301") << true;
        QTest::newRow("Angstrom sign vs Å") << u(u"\u212B") << u(u"\u00C5") << true;
        // Marks of different combining classes, one above and one below, compare equal in either
        // order.
        QTest::newRow("combining marks in either order") << u(u"a\u0301\u0323") << u(u"a\u0323\u0301") << true;
        QTest::newRow("hangul syllable vs jamo") << u(u"\uAC00") << u(u"\u1100\u1161") << true;

        // Neither case folding nor trimming is applied, here or in the trailing-space row.
        QTest::newRow("letter case") << QStringLiteral("a") << QStringLiteral("A") << false;
        // Compatibility mappings are not applied, so the ligature and the full-width letter stay
        // distinct.
        QTest::newRow("ligature is only compatible") << u(u"\uFB01") << QStringLiteral("fi") << false;
        QTest::newRow("full-width is only compatible") << u(u"\uFF21") << QStringLiteral("A") << false;
        QTest::newRow("accent missing") << u(u"caf\u00E9") << QStringLiteral("cafe") << false;
        QTest::newRow("trailing space") << QStringLiteral("a ") << QStringLiteral("a") << false;
    }

    void canonicallyEqual()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        QCOMPARE(TextUnits::canonicallyEqual(a, b), equal);
        // Checked in both orders, so the result must not depend on which text comes first.
        QCOMPARE(TextUnits::canonicallyEqual(b, a), equal);
    }

    void trimmed_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        // Only the ends are trimmed; the inner space stays.
        QTest::newRow("ascii space and breaks") << QStringLiteral(" \t\r\n a b \n") << QStringLiteral("a b");
        QTest::newRow("ideographic space") << u(u"\u3000记录\u3000") << QStringLiteral("记录");
        QTest::newRow("no-break space") << u(u"\u00A0x\u00A0") << QStringLiteral("x");
        QTest::newRow("line and paragraph separators") << u(u"\u2028x\u2029") << QStringLiteral("x");
        QTest::newRow("next line") << u(u"\u0085x") << QStringLiteral("x");
        QTest::newRow("inner white space kept") << u(u" a\u3000\nb ") << u(u"a\u3000\nb");
        // Text made only of white space trims to an empty string.
        QTest::newRow("only white space") << u(u"\u3000 \t\n") << QString();
        // U+200B and U+FEFF do not have the Unicode White_Space property, so they are kept even at
        // the ends.
        QTest::newRow("zero-width space is not white space") << u(u"\u200Bx\u200B") << u(u"\u200Bx\u200B");
        QTest::newRow("byte order mark is not white space") << u(u"\uFEFFx") << u(u"\uFEFFx");
        QTest::newRow("lone zero-width space") << u(u"\u200B") << u(u"\u200B");
    }

    void trimmed()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(TextUnits::trimmed(text), expected);
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication.
QTEST_GUILESS_MAIN(IdentifiersTextTest)
#include "tst_identifiers_text.moc"
