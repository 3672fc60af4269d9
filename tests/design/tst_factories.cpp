/*
 * Tests the view factories and layouts of the design kit: labels, vertical and horizontal stacks,
 * flexible space, spacers, pinned views, cards, the text editor and the scrolling document stack.
 * Most tests build a tree of views, place it in a Host window of a known size and compare the
 * resulting geometry with numbers worked out from the stack spacing (12 unless given) and the
 * insets. Views are handed to the layouts as raw pointers and owned by their parents once pinned
 * or stacked. Others draw a view offscreen and probe its pixels. The last tests cover removing and
 * taking views while the stack is live.
 */
#include "kit/ActionButton.h"
#include "DesignTesting.h"
#include "kit/PinLayout.h"
#include "kit/QuilTextView.h"
#include "kit/Surface.h"
#include "kit/ViewFactory.h"

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QtTest>

using namespace DesignTesting;

namespace {

// A fixed-size block, so positions in a stack are exact.
QWidget *block(int width, int height)
{
    auto *view = new QWidget;
    view->setFixedSize(width, height);
    return view;
}

// A top-level host of a given size, shown offscreen so layouts run as they do on screen.
struct Host {
    // The top-level window that owns the content once it is pinned in, so all content is destroyed
    // with the Host.
    QWidget window;
    explicit Host(QWidget *content, QSize size)
    {
        pin(content, &window);
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Flushes pending layout requests so geometries are final when the constructor returns.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
};

}

class FactoriesTest final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { useFusion(); }

    void labelShowsMarkupLiterally()
    {
        const QString markup = QStringLiteral("<b>粗体</b> &amp; <img src=x>");
        // unique_ptr owns the label because it is never given a parent.
        std::unique_ptr<QLabel> view(label(markup));
        QCOMPARE(view->textFormat(), Qt::PlainText);
        QCOMPARE(view->text(), markup);
        // Drawn as typed: the ink spans the whole markup (rich text would show "粗体 &").
        view->resize(600, 40);
        const QImage drawn = draw(view.get());
        // Against a transparent background with tolerance 40, the first and last inked columns
        // bound the drawn text.
        const auto ink = inkColumns(drawn, drawn.rect(), Qt::transparent);
        const int advance = QFontMetrics(view->font()).horizontalAdvance(markup);
        // Rich text would drop the tags and draw a much shorter line, so a span within 8 px of the
        // full advance shows plain text.
        QVERIFY2(qAbs(ink.second - ink.first - advance) < 8, qPrintable(QStringLiteral("%1 %2").arg(ink.second - ink.first).arg(advance)));
    }

    void labelDefaults()
    {
        std::unique_ptr<QLabel> view(label(QStringLiteral("说完，落在原处。")));
        QVERIFY(view->wordWrap());
        QCOMPARE(view->textInteractionFlags(), Qt::NoTextInteraction);
        QCOMPARE(view->font().pixelSize(), 14);
        QCOMPARE(view->palette().color(QPalette::WindowText), Palette::forest());
        std::unique_ptr<QLabel> muted(label(QStringLiteral("x"), 11, Palette::muted(), false, QFont::Medium));
        QCOMPARE(muted->palette().color(QPalette::WindowText), Palette::muted());
        QCOMPARE(muted->font().weight(), QFont::Medium);
        QCOMPARE(muted->font().pixelSize(), 11);
    }

    // One long address must not push the page wider than its column.
    void longUnbrokenTextKeepsTheColumnWidth()
    {
        // 300 letters without a break point cannot wrap, yet the column must stay at 320.
        auto *column = stack({label(QStringLiteral("https://example.invalid/") + QString(300, QLatin1Char('a'))),
                              label(QStringLiteral("短句"))});
        Host host(column, QSize(320, 400));
        QCOMPARE(column->width(), 320);
        for (QWidget *view : column->arrangedViews())
            QVERIFY(view->geometry().right() < 320);
        // The window's minimum width must also not grow past 320, or the window could not be made
        // that narrow.
        QVERIFY(host.window.minimumSizeHint().width() <= 320);
    }

    void verticalStack()
    {
        QWidget *first = block(50, 30);
        QWidget *second = block(80, 20);
        auto *column = stack({first, second});
        QVERIFY(column->isVertical());
        QCOMPARE(column->spacing(), 12);
        Host host(column, QSize(300, 200));
        QCOMPARE(first->pos(), QPoint(0, 0));
        // The second block starts after the first block's height plus the default spacing: 30 + 12
        // = 42.
        QCOMPARE(second->pos(), QPoint(0, 42));
    }

    void verticalStackKeepsButtonsAtTheirWidthAndStretchesLabels()
    {
        auto *button = new ActionButton(QStringLiteral("开始记录"), true);
        QLabel *text = label(QStringLiteral("今天还留着空白。"));
        auto *column = stack({text, button});
        Host host(column, QSize(500, 300));
        // The button keeps the width of its size hint and its fixed height of 44, and sits 12
        // below the label.
        QCOMPARE(button->geometry(), QRect(0, text->height() + 12, button->sizeHint().width(), 44));
        // The label, by contrast, is stretched to the full 500 of the column.
        QCOMPARE(text->width(), 500);
    }

    void horizontalStackCentresVertically()
    {
        QWidget *tall = block(40, 60);
        QWidget *low = block(40, 20);
        auto *row = stack({tall, low}, false);
        QVERIFY(!row->isVertical());
        Host host(row, QSize(200, 60));
        // The low block follows the tall one at 40 + 12 = 52 and is centred in the 60-tall row at
        // (60 − 20) / 2 = 20.
        QCOMPARE(low->geometry(), QRect(52, 20, 40, 20));
    }

    void emptyStack()
    {
        // stack() with no views is a vertical stack with the default spacing and a minimum size of
        // zero.
        std::unique_ptr<StackView> column(stack());
        QVERIFY(column->isVertical());
        QVERIFY(column->arrangedViews().isEmpty());
        QCOMPARE(column->spacing(), 12);
        QCOMPARE(column->minimumSizeHint(), QSize(0, 0));
    }

    // Spare length goes to a view that asks for it, and only to that one.
    void flexibleSpaceTakesTheSpareLength()
    {
        auto *title = block(60, 30);
        auto *gap = flexibleSpace();
        auto *close = new ActionButton(QStringLiteral("收起"));
        auto *row = stack({title, gap, close}, false);
        // 462 is wide enough for the block, the gap and the button with spacing, so the gap takes
        // what is left.
        Host host(row, QSize(462, 44));
        QCOMPARE(title->x(), 0);
        // The button is pushed to the right edge: its last column is 461, the last of the 462-wide
        // row, and its width stays at the 96 minimum.
        QCOMPARE(close->geometry().right(), 461);
        QCOMPARE(close->width(), 96);

        auto *column = stack({block(10, 30), flexibleSpace(), block(10, 20)});
        Host tall(column, QSize(170, 600));
        // In a vertical stack the flexible space pushes the last block to the bottom of the
        // 600-tall host, so its last row is 599.
        QCOMPARE(column->arrangedViews().last()->geometry().bottom(), 599);
    }

    void rowOfButtonsIsPackedAtTheLeadingEdge()
    {
        auto *first = new ActionButton(QStringLiteral("刷新结果"), true);
        auto *second = new ActionButton(QStringLiteral("复制结果"));
        auto *row = stack({first, second}, false);
        auto *column = stack({row});
        Host host(column, QSize(700, 300));
        // The row fills the column's width, but its buttons do not stretch.
        QCOMPARE(row->width(), 700);
        QCOMPARE(first->x(), 0);
        // The second button follows the first at its width plus the 12 spacing.
        QCOMPARE(second->x(), first->width() + 12);
    }

    void documentStackKeepsNaturalHeightsForExpandingViews()
    {
        auto *document = new DocumentStack(22);
        auto *expanding = new QWidget;
        expanding->setMinimumHeight(50);
        expanding->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        document->addView(expanding);
        Host host(document, QSize(300, 600));
        // A document stack gives each view its natural height even when its size policy asks to
        // grow, so the view stays at its 50 minimum in a 600-tall host.
        QCOMPARE(expanding->height(), 50);
    }

    void fillEquallyGivesEqualWidths()
    {
        auto *row = stack({new ActionButton(QStringLiteral("开始说话")),
                           new ActionButton(QStringLiteral("一个很长很长很长的按钮标题"), true)},
                          false);
        row->setFillEqually(true);
        Host host(row, QSize(462, 44));
        const QList<QWidget *> views = row->arrangedViews();
        // Both buttons get the same width whatever their titles: (462 − 12) / 2 = 225.
        QCOMPARE(views.at(0)->width(), 225);
        QCOMPARE(views.at(1)->width(), 225);
    }

    void hiddenViewsTakeNoSpace()
    {
        QWidget *first = block(50, 30);
        QWidget *hidden = block(50, 30);
        QWidget *last = block(50, 30);
        hidden->hide();
        auto *column = stack({first, hidden, last});
        Host host(column, QSize(100, 200));
        QVERIFY(!hidden->isVisible());
        // The hidden block takes no space and no spacing, so the last block sits where the second
        // would: 30 + 12 = 42.
        QCOMPARE(last->y(), 42);
    }

    void spacerHasItsHeightOnly()
    {
        QWidget *gap = spacer(24);
        QWidget *after = block(10, 10);
        auto *column = stack({block(10, 10), gap, after}, true, 16);
        Host host(column, QSize(170, 200));
        QCOMPARE(gap->height(), 24);
        QCOMPARE(gap->width(), 170);
        // The spacer is 24 tall and spacing 16 surrounds it: 10 + 16 + 24 + 16 = 66.
        QCOMPARE(after->y(), 10 + 16 + 24 + 16);
    }

    void pinInsets()
    {
        QWidget container;
        auto *inner = new QWidget;
        pin(inner, &container, 10);
        container.resize(200, 120);
        container.show();
        QVERIFY(QTest::qWaitForWindowExposed(&container));
        // An inset of 10 on each side of the 200 × 120 container gives 180 × 100.
        QCOMPARE(inner->geometry(), QRect(10, 10, 180, 100));

        // A second view pinned into the same container overlaps the first, above it.
        auto *over = new QWidget;
        pin(over, &container, 0);
        // The container is already shown, so the new view's layout is run by flushing layout
        // requests.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(over->geometry(), QRect(0, 0, 200, 120));
        // The view pinned later is on top, so it is the child found at the container's centre.
        QCOMPARE(container.childAt(100, 60), over);
        // The first view keeps its own inset of 10 after the second view was pinned with 0.
        QCOMPARE(static_cast<PinLayout *>(container.layout())->insetOf(inner), 10);
    }

    void pinnedContentSetsTheContainersMinimum()
    {
        QWidget container;
        pin(block(100, 40), &container, 24);
        // The block's size plus the inset of 24 on each side: 100 + 48 = 148 and 40 + 48 = 88.
        QCOMPARE(container.minimumSizeHint(), QSize(148, 88));
    }

    void cardDefaults()
    {
        auto *inner = block(120, 40);
        Surface *surface = card(inner);
        // The host is sized to the block plus the card's default inset of 24 on each side, so the
        // block sits at (24, 24).
        Host host(surface, QSize(168, 88));
        QCOMPARE(inner->geometry(), QRect(24, 24, 120, 40));
        QCOMPARE(surface->fill(), Palette::warmWhite());
        QCOMPARE(surface->radius(), 22.0);
        QVERIFY(surface->softShadow());
        // Warm white in the middle, the white rim at the edge, clear outside the corner.
        const QImage image = draw(surface);
        // (10, 44) is inside the card near its left edge at mid height.
        QVERIFY(near(image.pixelColor(10, 44), Palette::warmWhite()));
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    }

    void cardWithoutInsetFillsTheSurface()
    {
        QWidget *inner = new QWidget;
        inner->setMinimumSize(10, 10);
        Surface *surface = card(inner, 0, Palette::soft());
        Host host(surface, QSize(200, 90));
        // With inset 0 the content covers the whole surface.
        QCOMPARE(inner->geometry(), surface->rect());
        QCOMPARE(surface->fill(), Palette::soft());
    }

    void textEditor()
    {
        // The global scope operator is needed because this class's slot of the same name hides the
        // factory function.
        QuilTextView *editor = ::textEditor(120);
        QCOMPARE(editor->font().pixelSize(), 18);
        QCOMPARE(editor->palette().color(QPalette::Text), Palette::forest());
        Host host(editor, QSize(640, 120));
        QCOMPARE(editor->height(), 120);
        QCOMPARE(editor->width(), 640);
        // The text follows the editor's width beyond its initial 440.
        editor->setPlainText(QString(120, QLatin1Char('x')) + QStringLiteral(" 说点什么"));
        QCoreApplication::processEvents();
        // Either the document's text width or the viewport width may show the new width, depending
        // on how the editor lays out its text.
        QVERIFY(editor->document()->textWidth() > 560 || editor->viewport()->width() > 560);
        QCOMPARE(editor->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    }

    void placeholderOnlyWhileEmpty()
    {
        QuilTextView *editor = ::textEditor(120);
        Host host(editor, QSize(440, 120));
        const QRect promptArea(10, 14, 200, 24);
        // The placeholder is measured against transparency with tolerance 10, so all of its faint
        // grey pixels count.
        const auto promptInk = [&] { return inkPixels(draw(editor), promptArea, Qt::transparent, 10); };

        const int empty = promptInk();
        // More than 40 ink pixels means the placeholder is drawn while the editor is empty.
        QVERIFY(empty > 40);
        QCOMPARE(draw(editor).pixelColor(10, 8).alpha(), 0); // transparent editor: no background

        editor->setPlainText(QStringLiteral("."));
        // One typed dot must hide the placeholder: less than a quarter of the empty-state ink
        // remains.
        QVERIFY(promptInk() < empty / 4);
        editor->clear();
        // Clearing the text brings the placeholder back, drawn exactly as before.
        QCOMPARE(promptInk(), empty);
    }

    void documentStackKeepsViewsAtTheTop()
    {
        auto *document = new DocumentStack(22);
        QWidget *first = block(100, 40);
        QWidget *second = block(100, 40);
        document->addView(first);
        document->addView(second);
        QScrollArea *scroller = documentScroller(document);
        Host host(scroller, QSize(400, 600));
        QCOMPARE(first->y(), 0);
        // The views are packed from the top with the document's spacing of 22: 40 + 22 = 62.
        QCOMPARE(second->y(), 62);
        QCOMPARE(document->width(), 400);
        // Neither the document nor the scroll viewport fills its background, so the surface below
        // shows through.
        QVERIFY(!document->autoFillBackground());
        QVERIFY(!scroller->viewport()->autoFillBackground());
    }

    // Pages rebuild themselves from a click: the clicked button is removed by its own action.
    void removingAViewFromItsOwnClick()
    {
        auto *column = stack();
        // QPointer becomes null when the button is destroyed, which lets the test see the deletion
        // afterwards.
        QPointer<ActionButton> button = new ActionButton(QStringLiteral("删除本机记录"));
        // The action clears the stack that holds the button, from within the button's own click.
        button->setAction([column, button] { column->removeAllViews(); });
        column->addView(button);
        column->addView(label(QStringLiteral("x")));
        Host host(column, QSize(300, 200));
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(column->arrangedViews().isEmpty());
        // QTRY_VERIFY spins the event loop until the pointer is null, so the button may be
        // destroyed after the click handler has returned.
        QTRY_VERIFY(button.isNull());
    }

    void takenViewSurvivesAndReturns()
    {
        auto *column = stack();
        QWidget *kept = block(60, 20);
        column->addView(kept);
        Host host(column, QSize(300, 200));
        // takeView hands the view back, which keeps it out of the later removeAllViews.
        QCOMPARE(column->takeView(kept), kept);
        column->removeAllViews();
        // Delivers pending deferred deletions, so removed views are destroyed before the kept view
        // is added back.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        column->addView(kept);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QVERIFY(kept->isVisible());
        // Adding the view back puts it into the column again and makes it visible.
        QCOMPARE(kept->parentWidget(), column);
    }
};

// Runs each private slot of the class as a test within one application object.
QTEST_MAIN(FactoriesTest)
#include "tst_factories.moc"
