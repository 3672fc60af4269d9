#include "ChatInputView.h"

#include "kit/Palette.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>

ChatInputView::ChatInputView(QWidget *parent) : QPlainTextEdit(parent)
{
    setFont(Palette::system(15));
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTabChangesFocus(false);
    QPalette colours = palette();
    colours.setColor(QPalette::Text, Palette::forest());
    colours.setColor(QPalette::Base, Palette::warmWhite());
    colours.setColor(QPalette::Window, Palette::warmWhite());
    setPalette(colours);
    // The text starts 14 px from the left and 12 px from the top: 5 px of the document's own
    // line padding, the rest as viewport margins.
    constexpr int linePadding = 5;
    document()->setDocumentMargin(linePadding);
    setViewportMargins(14 - linePadding, 12 - linePadding, 14 - linePadding, 12 - linePadding);
}

QString ChatInputView::placeholder() { return QStringLiteral("问一句，或交代一件事…"); }

void ChatInputView::paintEvent(QPaintEvent *event)
{
    QPlainTextEdit::paintEvent(event);
    if (!document()->isEmpty() || m_composing)
        return;
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(Palette::system(15));
    painter.setPen(Palette::muted());
    const QPoint origin = viewport()->mapFrom(this, placeholderOrigin());
    painter.drawText(QRectF(origin, QSizeF(qMax(0, viewport()->width() - origin.x()), viewport()->height())),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, placeholder());
}

void ChatInputView::keyPressEvent(QKeyEvent *event)
{
    // Only the main Return key sends; the keypad's Enter is Qt::Key_Enter and types as usual.
    const bool plainReturn = event->key() == Qt::Key_Return && !(event->modifiers() & Qt::ShiftModifier)
        && !(event->modifiers() & Qt::KeypadModifier);
    if (plainReturn && !m_composing && onSend) {
        event->accept();
        // A copy: sending may rebuild the page that owns this editor.
        const auto send = onSend;
        send();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ChatInputView::inputMethodEvent(QInputMethodEvent *event)
{
    m_composing = !event->preeditString().isEmpty();
    QPlainTextEdit::inputMethodEvent(event);
}
