/*
 * A plain-text editor that draws its own prompt. The base editor paints first; only while the
 * document is empty is the fixed prompt drawn over the viewport, faded, from placeholderOrigin().
 */
#include "QuilTextView.h"

#include "Palette.h"

#include <QPainter>

QuilTextView::QuilTextView(QWidget *parent) : QPlainTextEdit(parent) {}

void QuilTextView::setTextInset(int horizontal, int vertical)
{
    constexpr int linePadding = 5;
    document()->setDocumentMargin(linePadding);
    // Example: vertical 12 gives a viewport margin of 7 plus the document's 5. Values below 5
    // clamp the margin at 0.
    setViewportMargins(horizontal, qMax(0, vertical - linePadding), horizontal, qMax(0, vertical - linePadding));
}

QString QuilTextView::placeholder() { return QStringLiteral("说点什么，或在这里输入…"); }

void QuilTextView::paintEvent(QPaintEvent *event)
{
    QPlainTextEdit::paintEvent(event);
    if (!document()->isEmpty())
        return;
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font());
    painter.setPen(Palette::withAlpha(Palette::muted(), 0.55));
    // The origin is given in widget coordinates, so it is mapped past the frame and viewport
    // margins; the drawing width is clamped at 0.
    const QPoint origin = viewport()->mapFrom(this, placeholderOrigin());
    painter.drawText(QRectF(origin, QSizeF(qMax(0, viewport()->width() - origin.x()), viewport()->height())),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, placeholder());
}
