#include "ActionButton.h"

#include "Palette.h"
#include "Symbols.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {
constexpr qreal symbolInset = 16;
constexpr qreal symbolSize = 17;
}

ActionButton::ActionButton(const QString &title, bool primary, const QString &symbol,
                           std::function<void()> action, QWidget *parent)
    : QAbstractButton(parent), m_title(title), m_primary(primary), m_symbol(symbol), m_action(std::move(action))
{
    setFont(Palette::system(13, QFont::Medium));
    setAccessibleName(title);
    // Reached with Tab, but a mouse click does not leave a focus ring behind.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(pillHeight);
    setMinimumWidth(pillMinimumWidth);
    // Keeps its own width in a column, can be squeezed in a crowded row; rows that want
    // equal or full widths set their own policy.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, &ActionButton::invoke);
}

void ActionButton::setTitle(const QString &title)
{
    if (title == m_title)
        return;
    m_title = title;
    setAccessibleName(title);
    updateGeometry();
    update();
}

void ActionButton::invoke()
{
    // From a copy: the action may replace this button's action or schedule its deletion.
    const std::function<void()> action = m_action;
    if (action)
        action();
}

QSize ActionButton::sizeHint() const
{
    const qreal titleWidth = QFontMetricsF(font()).horizontalAdvance(m_title);
    const qreal padding = hasSymbol() ? 58 : 32;
    return QSize(qMax(pillMinimumWidth, int(std::ceil(titleWidth + padding))), pillHeight);
}

QSize ActionButton::minimumSizeHint() const { return QSize(pillMinimumWidth, pillHeight); }

QRectF ActionButton::titleRect() const
{
    const qreal h = QFontMetricsF(font()).height();
    const qreal x = hasSymbol() ? 44 : 8;
    const qreal w = width() - (hasSymbol() ? 52 : 16);
    return QRectF(x, (height() - h) / 2, qMax<qreal>(0, w), h + 1);
}

QString ActionButton::visibleTitle() const
{
    return QFontMetricsF(font()).elidedText(m_title, Qt::ElideRight, titleRect().width());
}

QColor ActionButton::titleColor() const { return m_primary ? Palette::cream() : Palette::forest(); }

void ActionButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    // A disabled button fades its fill only; the title keeps its colour.
    const QColor fill = Palette::withAlpha(m_primary ? Palette::forest() : Palette::soft(),
                                           isEnabled() ? 1.0 : disabledAlpha);
    QPainterPath pill;
    pill.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(pill, fill);

    if (hasFocus()) {
        painter.setPen(QPen(Palette::olive(), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), cornerRadius - 1, cornerRadius - 1);
    }

    const QColor tint = titleColor();
    if (hasSymbol()) {
        const QRectF box(symbolInset, (height() - symbolSize) / 2, symbolSize, symbolSize);
        Symbols::draw(painter, m_symbol, box, tint);
    }

    painter.setFont(font());
    painter.setPen(tint);
    const Qt::Alignment align = (hasSymbol() ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignTop;
    painter.drawText(titleRect(), int(align) | Qt::TextSingleLine, visibleTitle());
}
