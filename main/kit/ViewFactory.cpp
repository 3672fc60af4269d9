/*
 * Builds the program's basic widgets, each returned without a parent: wrapping plain-text labels,
 * stacks, fixed-height spacers, cards, text editors, scrollers and page headings. pin() places a
 * view rather than creating one. It installs a PinLayout on a container the first time and adds
 * further views to that same layout. card() uses pin() to put a view inside a Surface. TextLabel
 * gives its labels a natural width equal to their longest line.
 */
#include "ViewFactory.h"

#include "PinLayout.h"
#include "QuilTextView.h"
#include "Surface.h"

#include <QFontMetricsF>
#include <QTextDocument>
#include <cmath>

TextLabel::TextLabel(QWidget *parent) : QLabel(parent) {}

QSize TextLabel::sizeHint() const
{
    if (text().isEmpty())
        return QLabel::sizeHint();
    // The width of the widest newline-separated line is rounded up, then 1 and the margins are
    // added; the height is what word wrap needs at that width. Example: lines of 120.3 and 80 px
    // give 122 before margins.
    const QFontMetricsF metrics(font());
    qreal widest = 0;
    for (const QString &line : text().split(QLatin1Char('\n')))
        widest = qMax(widest, metrics.horizontalAdvance(line));
    const QMargins margins = contentsMargins();
    const int width = int(std::ceil(widest)) + 1 + margins.left() + margins.right() + 2 * margin();
    return QSize(width, heightForWidth(width));
}

QLabel *label(const QString &text, int size, const QColor &color, bool serif, QFont::Weight weight)
{
    auto *view = new TextLabel;
    // Labels show names, transcripts and replies from outside: never interpret them.
    view->setTextFormat(Qt::PlainText);
    view->setText(text);
    view->setWordWrap(true);
    view->setTextInteractionFlags(Qt::NoTextInteraction);
    view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view->setFont(serif ? Palette::serif(size) : Palette::system(size, weight));
    QPalette palette = view->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    view->setPalette(palette);
    // Without this the longest unbreakable word sets the label's minimum width, and one long
    // address in a task result would widen the whole column past the window.
    view->setMinimumWidth(1);
    return view;
}

StackView *stack(const QList<QWidget *> &views, bool vertical, int spacing)
{
    auto *result = new StackView(vertical, spacing);
    // Added in order; addView() skips null entries.
    for (QWidget *view : views)
        result->addView(view);
    return result;
}

void pin(QWidget *view, QWidget *container, int inset)
{
    if (!view || !container)
        return;
    auto *layout = qobject_cast<PinLayout *>(container->layout());
    // Debug builds stop on a container with a different layout. Otherwise the view goes into that
    // layout through addWidget() and gets no inset.
    if (!layout) {
        Q_ASSERT_X(!container->layout(), "pin", "the container already has another layout");
        if (container->layout()) {
            container->layout()->addWidget(view);
            return;
        }
        // The first pin into this container: the new layout installs itself on it.
        layout = new PinLayout(container);
    }
    layout->pin(view, inset);
    // Shown at once unless its owner hid it explicitly; a view that was never shown or hidden is
    // shown.
    if (!(view->isHidden() && view->testAttribute(Qt::WA_WState_ExplicitShowHide)))
        view->show();
}

QWidget *spacer(int height)
{
    auto *view = new QWidget;
    view->setFixedHeight(height);
    view->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return view;
}

Surface *card(QWidget *view, int inset, const QColor &color)
{
    auto *surface = new Surface(color, 22, true);
    pin(view, surface, inset);
    return surface;
}

QuilTextView *textEditor(int height, int size)
{
    auto *editor = new QuilTextView;
    editor->setFont(Palette::system(size));
    editor->setFrameShape(QFrame::NoFrame);
    editor->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    editor->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor->setTabChangesFocus(false);
    QPalette palette = editor->palette();
    palette.setColor(QPalette::Text, Palette::forest());
    // A transparent base and window, so whatever is behind the editor shows through.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Window, Qt::transparent);
    editor->setPalette(palette);
    editor->setBackgroundVisible(false);
    editor->viewport()->setAutoFillBackground(false);
    editor->setAutoFillBackground(false);
    // Text starts 13 px from the left (8 plus the 5 px line padding) and 12 px from the top.
    editor->setTextInset(8, 12);
    editor->resize(440, height);
    // The fixed height and the Fixed vertical policy keep a stack from stretching or squeezing the
    // editor; only its width follows the layout.
    editor->setFixedHeight(height);
    editor->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return editor;
}

QScrollArea *documentScroller(QWidget *document)
{
    auto *scroller = new QScrollArea;
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The document is resized to the viewport, so with the horizontal bar off, its width follows
    // the visible width.
    scroller->setWidgetResizable(true);
    scroller->setWidget(document);
    // setWidget() turns background filling on; the window's backdrop must show through.
    document->setAutoFillBackground(false);
    scroller->setAutoFillBackground(false);
    scroller->viewport()->setAutoFillBackground(false);
    return scroller;
}

QWidget *pageHeading(const QString &kicker, const QString &title, const QString &subtitle)
{
    // The kicker, serif title and subtitle, 10 px apart.
    return stack({label(kicker, 10, Palette::olive(), false, QFont::Medium), label(title, 33, Palette::forest(), true),
                  label(subtitle, 13, Palette::muted())},
                 true, 10);
}
