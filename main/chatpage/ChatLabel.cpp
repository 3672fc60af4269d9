#include "ChatLabel.h"

#include "kit/Palette.h"

#include <QEvent>
#include <QFontMetrics>

ChatLabel::ChatLabel(const QString &text, int size, const QColor &color, bool serif)
{
    // Text from outside: never interpreted.
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setFont(serif ? Palette::serif(size) : Palette::system(size));
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, color);
    colours.setColor(QPalette::Text, color);
    setPalette(colours);
    // A long address never widens the list.
    setMinimumWidth(1);
}

int ChatLabel::heightForWidth(int width) const
{
    const auto known = m_heights.constFind(width);
    if (known != m_heights.cend())
        return *known;
    const int height = QLabel::heightForWidth(width);
    m_heights.insert(width, height);
    return height;
}

QSize ChatLabel::sizeHint() const
{
    // The natural width is that of the longest line, capped: the list decides the width.
    if (!m_hint.isValid()) {
        const QFontMetrics metrics(font());
        int widest = 0;
        for (const QString &line : text().split(QLatin1Char('\n')))
            widest = qMax(widest, metrics.horizontalAdvance(line.left(400)));
        const int width = qMin(widest + 1, 600);
        m_hint = QSize(width, heightForWidth(width));
    }
    return m_hint;
}

QSize ChatLabel::minimumSizeHint() const
{
    // One line high; the layout asks heightForWidth for the real height.
    return QSize(1, fontMetrics().height());
}

void ChatLabel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        m_heights.clear(), m_hint = QSize();
    QLabel::changeEvent(event);
}
