#pragma once

#include "Palette.h"
#include "QuilTextView.h"
#include "StackView.h"
#include "Surface.h"

#include <QFont>
#include <QLabel>
#include <QList>
#include <QScrollArea>

// The kind of label label() makes: a wrapping label whose natural width is that of its
// longest line, so in a row it takes what its text needs before it starts to wrap.
class TextLabel final : public QLabel {
    Q_OBJECT
public:
    explicit TextLabel(QWidget *parent = nullptr);
    QSize sizeHint() const override;
};

// The six factories every screen is composed from. Each returns a new widget without a
// parent (the caller adds it to its hierarchy), except pin(), which places one. Sizes are in
// pixels.

// A multi-line label showing `text` literally (plain text, never HTML), word-wrapped, not
// selectable. Serif uses Palette::serif(size) and ignores `weight`; otherwise the system font
// of the size and weight. It may be narrower than its longest word, so a long address or
// identifier never widens the page (the excess is cut at the label's edge).
QLabel *label(const QString &text, int size = 14, const QColor &color = Palette::forest(), bool serif = false,
              QFont::Weight weight = QFont::Normal);

// A stack of the views in order: vertical (leading-aligned) or horizontal (centred
// vertically), `spacing` pixels between neighbours.
StackView *stack(const QList<QWidget *> &views = {}, bool vertical = true, int spacing = 12);

// Places `view` inside `container`, `inset` pixels from each of its four edges. Views pinned
// into the same container overlap, the later one above. The container must have no other
// layout.
void pin(QWidget *view, QWidget *container, int inset = 0);

// An empty view of fixed height; its width is whatever the stack gives it.
QWidget *spacer(int height = 1);
// The heading block a workspace page starts with: a small kicker, the serif title, a line.
QWidget *pageHeading(const QString &kicker, const QString &title, const QString &subtitle);

// `view` inside a rounded (radius 22) surface of `color` with the soft rim, `inset` pixels
// from each edge. Returns the surface.
Surface *card(QWidget *view, int inset = 24, const QColor &color = Palette::warmWhite());

// A plain-text editor `height` pixels high in the system font of `size`, forest text and
// caret, transparent, wrapping to its width, with a vertical scroll bar when needed. The
// editor is its own scroll view: size it as a whole.
QuilTextView *textEditor(int height, int size = 18);

// A frameless, transparent, vertically scrolling view around `document` (usually a
// DocumentStack), whose width always equals the visible width.
QScrollArea *documentScroller(QWidget *document);
