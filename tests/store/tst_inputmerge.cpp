// Replacing a selection given in UTF-16 code units, as a text field reports it, and the
// caret after the insertion.
#include "store/InputMerge.h"

#include <QtTest>

#include <limits>

class InputMergeTest : public QObject {
    Q_OBJECT

private slots:
    void merge_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("location");
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<QString>("insertion");
        QTest::addColumn<bool>("fits");
        QTest::addColumn<QString>("merged");
        QTest::addColumn<qsizetype>("caret");

        // The extremes of qsizetype, for rows where adding location and length would overflow.
        const qsizetype huge = std::numeric_limits<qsizetype>::max();
        const qsizetype most = std::numeric_limits<qsizetype>::min();
        const QString hi = QStringLiteral("hi");

        // The units are 你 1, 好 1, 😀 2, 草 1, 稿 1. Location 4 is just after the pair, and length 2
        // removes 草稿; the caret ends at 4 + 2 = 6.
        QTest::newRow("after a surrogate pair") << QStringLiteral("你好😀草稿") << qsizetype(4) << qsizetype(2)
                                                << QStringLiteral("世界") << true << QStringLiteral("你好😀世界")
                                                << qsizetype(6);
        // A location equal to the text's size is allowed and appends.
        QTest::newRow("insert at the end") << hi << qsizetype(2) << qsizetype(0) << QStringLiteral("x") << true
                                           << QStringLiteral("hix") << qsizetype(3);
        QTest::newRow("insert at the start") << hi << qsizetype(0) << qsizetype(0) << QStringLiteral("😀") << true
                                             << QStringLiteral("😀hi") << qsizetype(2);
        QTest::newRow("replace everything with nothing") << QStringLiteral("你好😀") << qsizetype(0) << qsizetype(4)
                                                         << QString() << true << QString() << qsizetype(0);
        QTest::newRow("empty text, empty range") << QString() << qsizetype(0) << qsizetype(0) << QStringLiteral("记")
                                                 << true << QStringLiteral("记") << qsizetype(1);
        // The insertion is 👍🏽 (4 units) + e (1) + U+0301 (1) = 6 units; it replaces the i, and the
        // caret lands at 1 + 6 = 7.
        QTest::newRow("caret counts insertion units") << hi << qsizetype(1) << qsizetype(1)
                                                      << QStringLiteral("👍🏽e\u0301") << true
                                                      << QStringLiteral("h👍🏽e\u0301") << qsizetype(7);
        // Code units, not characters: a range inside a pair is taken as given.
        QTest::newRow("inside a surrogate pair") << QStringLiteral("😀") << qsizetype(1) << qsizetype(0)
                                                 << QStringLiteral("x") << true
                                                 << QString(QChar(char16_t(0xD83D))) + u'x' + QChar(char16_t(0xDE00))
                                                 << qsizetype(2);

        // Location 8 is past size 2.
        QTest::newRow("starts past the end") << hi << qsizetype(8) << qsizetype(0) << QStringLiteral("x") << false
                                             << QString() << qsizetype(0);
        // The range ends at 1 + 2 = 3, past size 2.
        QTest::newRow("runs past the end") << hi << qsizetype(1) << qsizetype(2) << QStringLiteral("x") << false
                                           << QString() << qsizetype(0);
        // Location 3 is one past size 2 and is refused, while location 2 in the end-insertion row
        // is accepted.
        QTest::newRow("one past the end") << hi << qsizetype(3) << qsizetype(0) << QString() << false << QString()
                                          << qsizetype(0);
        QTest::newRow("negative location") << hi << qsizetype(-1) << qsizetype(1) << QStringLiteral("x") << false
                                           << QString() << qsizetype(0);
        QTest::newRow("negative length") << hi << qsizetype(1) << qsizetype(-1) << QStringLiteral("x") << false
                                         << QString() << qsizetype(0);
        // location + length would overflow and come out small (or negative) if added up.
        QTest::newRow("huge length") << hi << qsizetype(1) << huge << QStringLiteral("x") << false << QString()
                                     << qsizetype(0);
        // Both at the maximum, so their sum would wrap around.
        QTest::newRow("huge location and length") << hi << huge << huge << QString() << false << QString() << qsizetype(0);
        // The most negative values cannot be negated without overflow, so they test that negative
        // inputs are still refused.
        QTest::newRow("most negative location") << hi << most << qsizetype(2) << QString() << false << QString()
                                                << qsizetype(0);
        QTest::newRow("most negative length") << hi << qsizetype(2) << most << QString() << false << QString()
                                              << qsizetype(0);
    }

    void merge()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, location);
        QFETCH(qsizetype, length);
        QFETCH(QString, insertion);
        QFETCH(bool, fits);
        QFETCH(QString, merged);
        QFETCH(qsizetype, caret);

        // merge gives no result when the range does not lie within the text.
        const std::optional<MergeResult> result = InputMerge::merge(text, TextRange{location, length}, insertion);
        QCOMPARE(result.has_value(), fits);
        // The merged and caret columns are not read for rows that do not fit.
        if (!fits)
            return;
        QCOMPARE(result->text, merged);
        QCOMPARE(result->caret.location, caret);
        // The caret is an empty range placed right after the inserted text.
        QCOMPARE(result->caret.length, qsizetype(0));
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication.
QTEST_GUILESS_MAIN(InputMergeTest)
#include "tst_inputmerge.moc"
