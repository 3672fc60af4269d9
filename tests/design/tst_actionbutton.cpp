/*
 * Checks the action button's sizing, title layout, truncation, fills, symbol drawing and action
 * handling. Most checks draw the button offscreen at a fixed height of 44 with the shared helpers
 * and probe single pixels or count ink against the fill colour. Others read the geometry the
 * button reports, such as sizeHint, titleRect and visibleTitle, and compare it with numbers
 * computed from the font metrics. initTestCase selects the Fusion style before any test, so that
 * drawing does not depend on the platform style.
 */
#include "kit/ActionButton.h"
#include "DesignTesting.h"
#include "kit/Palette.h"
#include "kit/Symbols.h"

#include <QtTest>

using namespace DesignTesting;

namespace {

// Rounded up to whole pixels so it can be compared with the integer width of sizeHint; an empty
// title gives 0.
int titleWidth(const ActionButton &button)
{
    return int(std::ceil(QFontMetricsF(button.font()).horizontalAdvance(button.title())));
}

// Only the width varies between tests; the height stays at the button's fixed 44 so pixel
// positions such as y = 22 land in the vertical middle.
QImage drawAt(ActionButton &button, int width)
{
    button.resize(width, 44);
    return draw(&button);
}

}

class ActionButtonTest final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { useFusion(); }

    // The padding is the horizontal space added around the title: 32 without a symbol and 58 with
    // one, which leaves room for the symbol box.
    void intrinsicSize_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<int>("padding");
        QTest::newRow("short") << "好" << "" << 32;
        QTest::newRow("short with symbol") << "好" << "globe" << 58;
        QTest::newRow("long") << "连接 Tavi 账号，然后开始交代事情 ↗" << "" << 32;
        QTest::newRow("long with symbol") << "允许公开检索 · 关，任务关键词会用于网页搜索" << "globe" << 58;
        QTest::newRow("empty") << "" << "" << 32;
    }
    void intrinsicSize()
    {
        QFETCH(QString, title);
        QFETCH(QString, symbol);
        QFETCH(int, padding);
        ActionButton button(title, false, symbol);
        // Width is the title width plus padding, never below 96; for example the empty row gives
        // max(96, 0 + 32) = 96, and a short title of 20 px with a symbol gives max(96, 78) = 96.
        QCOMPARE(button.sizeHint(), QSize(qMax(96, titleWidth(button) + padding), 44));
        QCOMPARE(button.minimumSizeHint(), QSize(96, 44));
        QCOMPARE(button.minimumHeight(), 44);
        QCOMPARE(button.maximumHeight(), 44);
        QCOMPARE(button.font().pixelSize(), 13);
        QCOMPARE(button.font().weight(), QFont::Medium);
        QCOMPARE(button.accessibleName(), title);
    }

    void titleRect_data()
    {
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<qreal>("x");
        QTest::addColumn<qreal>("width");
        // With a symbol the title starts at 44 and ends 8 before the right edge: 200 − 44 − 8 =
        // 148. Without one it has 8 on each side: 200 − 16 = 184.
        QTest::newRow("with symbol") << "waveform" << 44.0 << 200.0 - 52;
        QTest::newRow("without") << "" << 8.0 << 200.0 - 16;
        // A name that Symbols does not know still reserves the symbol's space, so the title does
        // not shift.
        QTest::newRow("unknown symbol keeps the layout") << "no.such.symbol" << 44.0 << 200.0 - 52;
    }
    void titleRect()
    {
        QFETCH(QString, symbol);
        QFETCH(qreal, x);
        QFETCH(qreal, width);
        ActionButton button(QStringLiteral("随手交代"), false, symbol);
        button.resize(200, 44);
        const QRectF rect = button.titleRect();
        const qreal h = QFontMetricsF(button.font()).height();
        QCOMPARE(rect.x(), x);
        QCOMPARE(rect.width(), width);
        // The title is centred vertically in the 44-tall button, and the rect is one pixel taller
        // than the font height.
        QCOMPARE(rect.y(), (44 - h) / 2);
        QCOMPARE(rect.height(), h + 1);
    }

    void titleIsTruncatedAtTheTail()
    {
        ActionButton button(QStringLiteral("↗ 一个非常非常长的来源标题，用来检查按钮宽度不够时的截断"));
        // 96 is the minimum width, far too narrow for this title, so it must be cut.
        button.resize(96, 44);
        const QString visible = button.visibleTitle();
        // U+2026 is the single ellipsis character, placed at the end so the start of the title
        // stays readable.
        QVERIFY(visible.endsWith(QChar(0x2026)));
        QVERIFY(QFontMetricsF(button.font()).horizontalAdvance(visible) <= button.titleRect().width());
        QVERIFY(visible.startsWith(QStringLiteral("↗ ")));
        // At its own size hint the button has room for the whole title, so nothing is cut.
        button.resize(button.sizeHint());
        QCOMPARE(button.visibleTitle(), button.title());
    }

    // An "&" in a title is shown, not turned into a keyboard shortcut.
    void ampersandIsLiteral()
    {
        ActionButton button(QStringLiteral("R&D 文档"));
        // The title is kept apart from QAbstractButton's text, which stays empty, so no mnemonic
        // is parsed from the "&".
        QCOMPARE(button.text(), QString());
        QCOMPARE(button.visibleTitle(), QStringLiteral("R&D 文档"));
        QVERIFY(button.shortcut().isEmpty());
    }

    void fills_data()
    {
        QTest::addColumn<bool>("primary");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QColor>("fill");
        QTest::newRow("primary") << true << true << Palette::forest();
        QTest::newRow("secondary") << false << true << Palette::soft();
        // A disabled button fades its fill to 45 % opacity instead of switching colour.
        QTest::newRow("primary disabled") << true << false << Palette::withAlpha(Palette::forest(), 0.45);
        QTest::newRow("secondary disabled") << false << false << Palette::withAlpha(Palette::soft(), 0.45);
    }
    void fills()
    {
        QFETCH(bool, primary);
        QFETCH(bool, enabled);
        QFETCH(QColor, fill);
        ActionButton button(QStringLiteral("开始"), primary);
        button.setEnabled(enabled);
        const QImage image = drawAt(button, 160);
        // (6, 22) is near the left edge at mid height and (150, 6) near the top right, both inside
        // the rounded shape; tolerance 2 allows for rounding of blended colours.
        QVERIFY2(near(image.pixelColor(6, 22), fill, 2), qPrintable(image.pixelColor(6, 22).name(QColor::HexArgb)));
        QVERIFY(near(image.pixelColor(150, 6), fill, 2));
        // Rounded corners stay clear.
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);

        // The title keeps its colour when the button is disabled: some title pixels are the
        // full title colour.
        const QColor title = primary ? Palette::cream() : Palette::forest();
        // Scans the band where the title sits (x 40–119, y 10–33) for one pixel within 24 of the
        // title colour; antialiased edges are lighter, so only the glyph cores match.
        bool found = false;
        for (int y = 10; y < 34 && !found; ++y) {
            for (int x = 40; x < 120 && !found; ++x)
                found = near(image.pixelColor(x, y), title, 24);
        }
        QVERIFY(found);
    }

    void titleInk_data()
    {
        QTest::addColumn<QString>("symbol");
        QTest::newRow("symbol") << "tray.full";
        QTest::newRow("none") << "";
    }
    void titleInk()
    {
        QFETCH(QString, symbol);
        ActionButton button(QStringLiteral("进行中的事"), true, symbol);
        const QImage image = drawAt(button, 240);
        const QRect textBand(0, 12, 240, 20);
        if (!symbol.isEmpty()) {
            // The symbol sits 16 from the edge in a 17 × 17 box; the title starts at 44.
            QVERIFY(inkPixels(image, QRect(16, 13, 17, 17), Palette::forest()) > 10);
            // The scan starts at 34, just right of the symbol box, so the symbol's own ink is not
            // counted as the title's first column.
            const auto ink = inkColumns(image, QRect(34, 12, 206, 20), Palette::forest());
            // 44 is where titleRect starts; up to 3 extra columns allow for the glyph's side
            // bearing.
            QVERIFY2(ink.first >= 44 && ink.first <= 47, qPrintable(QString::number(ink.first)));
        } else {
            // The band is narrowed by 6 on each side to skip the rounded ends, where the fill
            // blends with transparency.
            const auto ink = inkColumns(image, textBand.adjusted(6, 0, -6, 0), Palette::forest());
            QVERIFY(ink.first > 8);
            const int leftMargin = ink.first;
            // 239 is the last column of the 240-wide image, so this is the gap after the last
            // inked column.
            const int rightMargin = 239 - ink.second;
            // Equal margins within 3 px show that a title without a symbol is centred.
            QVERIFY2(qAbs(leftMargin - rightMargin) <= 3, qPrintable(QStringLiteral("%1 %2").arg(leftMargin).arg(rightMargin)));
        }
    }

    void unknownSymbolLeavesAnEmptyBox()
    {
        QVERIFY(!Symbols::has(QStringLiteral("no.such.symbol")));
        ActionButton button(QStringLiteral("标题"), false, QStringLiteral("no.such.symbol"));
        QVERIFY(button.hasSymbol());
        const QImage image = drawAt(button, 200);
        // Tolerance 10 is stricter than the default 40, so even faint strokes in the symbol box
        // would be counted.
        QCOMPARE(inkPixels(image, QRect(16, 13, 17, 17), Palette::soft(), 10), 0);
        // The title is still drawn at its usual place beside the empty box.
        QVERIFY(inkPixels(image, QRect(44, 10, 150, 24), Palette::soft()) > 20);
    }

    // Every symbol the screens name is drawn, and no two look the same.
    void everySymbolDraws()
    {
        const QStringList used = {"waveform", "bubble.left.and.bubble.right", "square.stack.3d.up", "tray.full",
                                  "creditcard", "slider.horizontal.3", "globe", "keyboard", "arrow.up.right",
                                  "clock", "plus", "envelope", "sparkles", "mic", "stop", "arrow.up",
                                  "doc.on.doc", "square.and.arrow.down"};
        QList<QImage> drawn;
        for (const QString &name : used) {
            // A white 34 × 34 image for each name, so ink and equality can be compared between
            // symbols.
            QImage image(34, 34, QImage::Format_ARGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            QVERIFY2(Symbols::draw(painter, name, QRectF(0, 0, 34, 34), Palette::forest()), qPrintable(name));
            painter.end();
            QVERIFY2(inkPixels(image, image.rect(), Qt::white) > 20, qPrintable(name));
            // QImage equality compares pixels, so two names drawing the same shape fail here with
            // the later name in the message.
            QVERIFY2(!drawn.contains(image), qPrintable(name));
            drawn << image;
        }
    }

    void clickRunsTheAction()
    {
        int runs = 0;
        // The action lambda counts its runs through a reference to a local that outlives the
        // button.
        ActionButton button(QStringLiteral("交给 Tavi"), true, QString(), [&runs] { ++runs; });
        button.resize(button.sizeHint());
        button.show();
        // Clicks are delivered only once the window is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(runs, 1);
        // invoke() runs the same action without a mouse event.
        button.invoke();
        QCOMPARE(runs, 2);
        button.setEnabled(false);
        // A disabled button ignores the click, so the count stays at 2.
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(runs, 2);
    }

    void stateAndTitleChanges()
    {
        ActionButton button(QStringLiteral("公开检索：关闭"), false, QStringLiteral("globe"));
        QVERIFY(!button.state());
        button.setState(true);
        QVERIFY(button.state());
        const QSize before = button.sizeHint();
        // The longer title must update both the accessible name and the size hint.
        button.setTitle(QStringLiteral("公开检索：开启（任务关键词会用于网页搜索）"));
        QCOMPARE(button.accessibleName(), button.title());
        QVERIFY(button.sizeHint().width() > before.width());
    }
};

// QTEST_MAIN creates the application and runs every private slot as a test; the moc include
// supplies the Q_OBJECT code for this file's class.
QTEST_MAIN(ActionButtonTest)
#include "tst_actionbutton.moc"
