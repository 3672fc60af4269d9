#include "Surface.h"

#include <QPainter>
#include <QPainterPath>

Surface::Surface(const QColor &color, qreal radius, bool shadow, QWidget *parent)
    : QWidget(parent), m_fill(color), m_radius(radius), m_softShadow(shadow)
{
    // Only the rounded shape is painted: the corners outside it stay see-through.
    setAutoFillBackground(false);
}

void Surface::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
    painter.fillPath(path, m_fill);
    if (m_softShadow) {
        // The shadow itself (forest at 5.5 %, clipped to the card) is too faint to see; the
        // white rim is what gives the card its lifted edge.
        painter.setPen(QPen(QColor(255, 255, 255, 204), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
}
