// Offsets crossing between the accessibility service's characters and the program's UTF-16.
#include "platform/linux/CharacterOffsets.h"

#include <QtTest>

using CharacterOffsets::Unit;
Q_DECLARE_METATYPE(Unit)

class TestCharacterOffsets : public QObject {
    Q_OBJECT

private slots:
    void unitOf_data();
    void unitOf();
    void convert_data();
    void convert();
    void refusesOffsetsOutsideTheText();
};

// The shared text "a😀b" has 3 code points but 4 UTF-16 units, so a count of 3 identifies code
// points, 4 identifies UTF-16 and 5 matches neither. Where both counts agree, as for two CJK
// characters or empty text, the expected answer is CodePoints.
void TestCharacterOffsets::unitOf_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<std::optional<Unit>>("unit");
    const QString emoji = QStringLiteral("a\U0001F600b"); // 3 code points, 4 units
    QTest::newRow("code points") << emoji << qint64(3) << std::optional(Unit::CodePoints);
    QTest::newRow("utf-16") << emoji << qint64(4) << std::optional(Unit::Utf16);
    QTest::newRow("neither") << emoji << qint64(5) << std::optional<Unit>();
    QTest::newRow("plain text agrees either way") << QStringLiteral("你好") << qint64(2) << std::optional(Unit::CodePoints);
    QTest::newRow("empty") << QString() << qint64(0) << std::optional(Unit::CodePoints);
}

void TestCharacterOffsets::unitOf()
{
    QFETCH(QString, text);
    QFETCH(qint64, count);
    QFETCH(std::optional<Unit>, unit);
    QCOMPARE(CharacterOffsets::unitOf(text, count), unit);
}

// Rows are offsets that must map to each other both ways.
void TestCharacterOffsets::convert_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("characters");
    QTest::addColumn<qsizetype>("utf16");
    // "你好😀草稿": the emoji is one code point and two UTF-16 units.
    const QString draft = QStringLiteral("你好\U0001F600草稿");
    // In the draft, the characters 0,1,2,3,4 start at UTF-16 units 0,1,2,4,5 because the emoji
    // takes units 2 and 3. So character 3 maps to unit 4, and the end, character 5, maps to unit
    // 6.
    QTest::newRow("start") << draft << qint64(0) << qsizetype(0);
    QTest::newRow("before the emoji") << draft << qint64(2) << qsizetype(2);
    QTest::newRow("after the emoji") << draft << qint64(3) << qsizetype(4);
    QTest::newRow("end") << draft << qint64(5) << qsizetype(6);
    // Each emoji is two units, so character 2, which is 'x', sits at unit 4.
    QTest::newRow("two emoji in a row") << QStringLiteral("\U0001F44D\U0001F3FDx") << qint64(2) << qsizetype(4);
    // An unpaired high surrogate is counted as one character of one unit, so character 1 is unit
    // 1.
    QTest::newRow("lone high surrogate counts as one") << QString(QChar(0xD83D)) + u'x' << qint64(1) << qsizetype(1);
}

void TestCharacterOffsets::convert()
{
    QFETCH(QString, text);
    QFETCH(qint64, characters);
    QFETCH(qsizetype, utf16);
    // Each row is checked both ways, so the two conversions must be inverse on every offset in the
    // table.
    QCOMPARE(CharacterOffsets::toUtf16(text, characters, Unit::CodePoints), std::optional(utf16));
    QCOMPARE(CharacterOffsets::fromUtf16(text, utf16, Unit::CodePoints), std::optional(characters));
    // A toolkit counting UTF-16 needs no conversion.
    QCOMPARE(CharacterOffsets::toUtf16(text, utf16, Unit::Utf16), std::optional(utf16));
    // With Utf16, the row's UTF-16 value must come back unchanged.
    QCOMPARE(CharacterOffsets::fromUtf16(text, utf16, Unit::Utf16), std::optional(qint64(utf16)));
}

// Offsets are checked in both units: negative offsets and UTF-16 offset 7, one past the 6-unit
// end, give nullopt.
void TestCharacterOffsets::refusesOffsetsOutsideTheText()
{
    const QString draft = QStringLiteral("你好\U0001F600草稿");
    for (Unit unit : {Unit::CodePoints, Unit::Utf16}) {
        QCOMPARE(CharacterOffsets::toUtf16(draft, -1, unit), std::nullopt);
        QCOMPARE(CharacterOffsets::fromUtf16(draft, -1, unit), std::nullopt);
        QCOMPARE(CharacterOffsets::fromUtf16(draft, 7, unit), std::nullopt);
        // Between the halves of the emoji: no character offset names that place.
        QCOMPARE(CharacterOffsets::fromUtf16(draft, 3, unit), std::nullopt);
    }
    // The end is 5 in code points and 6 in UTF-16, so 6 and 7 respectively are one past it.
    QCOMPARE(CharacterOffsets::toUtf16(draft, 6, Unit::CodePoints), std::nullopt);
    QCOMPARE(CharacterOffsets::toUtf16(draft, 7, Unit::Utf16), std::nullopt);
}

QTEST_GUILESS_MAIN(TestCharacterOffsets)
#include "tst_characteroffsets.moc"
