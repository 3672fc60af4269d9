/*
 * Checks the kit's colours and font choices. The colour tests compare each named colour with a
 * fixed hex value and with full opacity, and withAlpha with its rounding. The font chains are
 * tested as pure functions of a FontCatalog that lists the installed families and those with a
 * true italic face, so the choices are predictable on any machine. Other tests use the real font
 * database to check that the chosen faces draw Chinese glyphs, and that a serif label takes the
 * serif font whatever weight is asked for.
 */
#include "DesignTesting.h"
#include "kit/Palette.h"
#include "kit/ViewFactory.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QtTest>

using namespace DesignTesting;

class PaletteTest final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { useFusion(); }

    void colours_data()
    {
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QString>("hex");
        QTest::newRow("cream") << Palette::cream() << "#f6f1e8";
        QTest::newRow("forest") << Palette::forest() << "#153e2c";
        QTest::newRow("olive") << Palette::olive() << "#81924e";
        QTest::newRow("muted") << Palette::muted() << "#737b68";
        QTest::newRow("soft") << Palette::soft() << "#eaebde";
        QTest::newRow("line") << Palette::line() << "#dedbd0";
        QTest::newRow("warmWhite") << Palette::warmWhite() << "#fffbf5";
    }
    void colours()
    {
        QFETCH(QColor, colour);
        QFETCH(QString, hex);
        QCOMPARE(colour.name(), hex);
        // Every named colour is fully opaque; translucency comes only from withAlpha.
        QCOMPARE(colour.alpha(), 255);
    }

    void withAlphaKeepsTheColour()
    {
        const QColor faded = Palette::withAlpha(Palette::forest(), 0.09);
        // rgb() ignores alpha, so this checks that only the alpha changed.
        QCOMPARE(faded.rgb(), Palette::forest().rgb());
        // 0.09 × 255 = 22.95, which rounds to 23.
        QCOMPARE(faded.alpha(), 23);
    }

    // The chains as pure functions of what a machine has installed.
    void serifChain_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("family");
        QTest::newRow("songti first") << QStringList{"Georgia", "Songti SC", "Noto Serif CJK SC"} << "Songti SC";
        QTest::newRow("debian chinese serif") << QStringList{"DejaVu Serif", "Noto Serif CJK SC"} << "Noto Serif CJK SC";
        // A foundry suffix in brackets after the family name is dropped from the chosen name.
        QTest::newRow("foundry suffix") << QStringList{"Noto Serif CJK SC [GOOG]"} << "Noto Serif CJK SC";
        // Names match regardless of case, and the result uses the chain's own spelling.
        QTest::newRow("case of the name") << QStringList{"georgia"} << "Georgia";
        QTest::newRow("georgia before other latin serifs") << QStringList{"DejaVu Serif", "Georgia"} << "Georgia";
        QTest::newRow("dejavu serif") << QStringList{"DejaVu Sans", "DejaVu Serif"} << "DejaVu Serif";
    }
    void serifChain()
    {
        QFETCH(QStringList, installed);
        QFETCH(QString, family);
        const QFont font = Palette::serif(21, Palette::FontCatalog{installed, {}});
        QCOMPARE(font.families().value(0), family);
        QCOMPARE(font.pixelSize(), 21);
        // A real serif face is used at normal weight.
        QCOMPARE(font.weight(), QFont::Normal);
    }

    void serifWithoutAnySerifIsTheLightSystemFont()
    {
        const Palette::FontCatalog bare{{QStringLiteral("DejaVu Sans")}, {}};
        const QFont font = Palette::serif(17, bare);
        QCOMPARE(font.pixelSize(), 17);
        // Without any serif family the system font is used at Light weight instead, at the same
        // pixel size.
        QCOMPARE(font.weight(), QFont::Light);
        QCOMPARE(font.families(), Palette::system(17, QFont::Light, bare).families());
    }

    void italicChain_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QStringList>("italic");
        QTest::addColumn<QString>("family");
        QTest::newRow("georgia italic") << QStringList{"Georgia", "DejaVu Serif"} << QStringList{"Georgia", "DejaVu Serif"} << "Georgia";
        // The first catalogue family with an italic face is chosen, here past a family that has
        // none.
        QTest::newRow("dejavu italic") << QStringList{"Noto Serif CJK SC", "DejaVu Serif"} << QStringList{"DejaVu Serif"} << "DejaVu Serif";
        // A family without a real italic face is passed over: the serif face is slanted.
        QTest::newRow("no italic face") << QStringList{"Noto Serif CJK SC", "DejaVu Serif"} << QStringList{} << "Noto Serif CJK SC";
    }
    void italicChain()
    {
        QFETCH(QStringList, installed);
        QFETCH(QStringList, italic);
        QFETCH(QString, family);
        const QFont font = Palette::italic(24, Palette::FontCatalog{installed, italic});
        QCOMPARE(font.families().value(0), family);
        QCOMPARE(font.style(), QFont::StyleItalic);
        QCOMPARE(font.pixelSize(), 24);
    }

    void chineseFallbackFollowsLatinFaces()
    {
        const Palette::FontCatalog catalog{{"DejaVu Serif", "Noto Sans CJK SC"}, {"DejaVu Serif"}};
        // The chosen Latin face comes first and the Chinese family follows it as a fallback, in
        // both the serif and the italic chains.
        QCOMPARE(Palette::serif(14, catalog).families(), (QStringList{"DejaVu Serif", "Noto Sans CJK SC"}));
        QCOMPARE(Palette::italic(14, catalog).families(), (QStringList{"DejaVu Serif", "Noto Sans CJK SC"}));
        // The system font puts the Chinese sans family first and keeps the weight it was asked
        // for.
        QCOMPARE(Palette::system(14, QFont::Medium, catalog).families().value(0), QStringLiteral("Noto Sans CJK SC"));
        QCOMPARE(Palette::system(14, QFont::Medium, catalog).weight(), QFont::Medium);
    }

    // On this machine: each face resolves to an installed family that really has Chinese
    // glyphs, and "你" and "好" draw as two different glyphs rather than two empty boxes.
    void installedFacesDrawChinese_data()
    {
        QTest::addColumn<QFont>("font");
        QTest::newRow("serif") << Palette::serif(28);
        QTest::newRow("system") << Palette::system(28);
        QTest::newRow("system medium") << Palette::system(28, QFont::Medium);
        QTest::newRow("italic") << Palette::italic(28);
    }
    void installedFacesDrawChinese()
    {
        QFETCH(QFont, font);
        const QFontInfo info(font);
        // The family QFontInfo resolves to must be one that QFontDatabase lists, not a name nobody
        // provides.
        QVERIFY2(QFontDatabase::families().contains(info.family()), qPrintable(info.family()));
        // The font must be drawable at exactly the requested 28 px.
        QCOMPARE(info.pixelSize(), 28);

        QImage glyphs[2];
        const QString text[2] = {QStringLiteral("你"), QStringLiteral("好")};
        for (int i = 0; i < 2; ++i) {
            glyphs[i] = QImage(40, 40, QImage::Format_ARGB32);
            glyphs[i].fill(Qt::white);
            QPainter painter(&glyphs[i]);
            painter.setFont(font);
            painter.setPen(Qt::black);
            painter.drawText(QRect(0, 0, 40, 40), Qt::AlignCenter, text[i]);
        }
        QVERIFY(inkPixels(glyphs[0], glyphs[0].rect(), Qt::white) > 30);
        QVERIFY(inkPixels(glyphs[1], glyphs[1].rect(), Qt::white) > 30);
        // Missing glyphs are drawn as the same empty box, so two different characters giving equal
        // images means the font cannot draw Chinese.
        QVERIFY2(glyphs[0] != glyphs[1], "Chinese characters render as identical boxes");
    }

    void chineseFaceIsInstalled()
    {
        // The primary serif face itself covers Chinese (no reliance on silent substitution).
        const QFont serif = Palette::serif(20);
        const QFontMetrics metrics(serif);
        // inFontUcs4 asks the primary font itself, so a fallback substituted at draw time does not
        // count.
        QVERIFY2(metrics.inFontUcs4(U'你') && metrics.inFontUcs4(U'好'), qPrintable(QFontInfo(serif).family()));
        const QFontMetrics system(Palette::system(20));
        QVERIFY(system.inFontUcs4(U'你'));
    }

    void serifLabelIgnoresWeight()
    {
        std::unique_ptr<QLabel> view(label(QStringLiteral("标题"), 20, Palette::forest(), true, QFont::Bold));
        // With serif set, the label's font equals the plain serif font of that size, and the Bold
        // weight passed in is dropped.
        QCOMPARE(view->font(), Palette::serif(20));
        QVERIFY(view->font().weight() != QFont::Bold);
    }
};

// Runs each private slot of the class as a test within one application object.
QTEST_MAIN(PaletteTest)
#include "tst_palette.moc"
