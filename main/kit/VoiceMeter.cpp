/*
 * Draws a level bar: setDoubleValue stores the level and schedules a repaint, and paintEvent fills
 * a rounded track across the widget and, over it, a rounded fill whose width filledWidth derives
 * from the level.
 */
#include "VoiceMeter.h"

#include "Palette.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

VoiceMeter::VoiceMeter(QWidget *parent) : QWidget(parent)
{
    // Height stays at the size hint; width follows the layout.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void VoiceMeter::setDoubleValue(double value)
{
    m_value = value;
    update();
}

qreal VoiceMeter::filledWidth(double value, qreal barWidth)
{
    // A NaN level from a broken audio meter shows as silence.
    if (!(value > 0))
        return 0;
    // Levels above 1 fill the whole bar: on a 200-pixel bar, 0.5 gives 100 and 1.4 gives 200.
    return qMin(value, 1.0) * barWidth;
}

void VoiceMeter::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    QPainterPath track;
    track.addRoundedRect(bounds, 2, 2);
    painter.fillPath(track, Palette::withAlpha(Palette::forest(), 0.09));
    const qreal filled = filledWidth(m_value, bounds.width());
    // Zero or negative levels draw the track alone.
    if (filled > 0) {
        QPainterPath level;
        level.addRoundedRect(QRectF(0, 0, filled, bounds.height()), 2, 2);
        painter.fillPath(level, Palette::olive());
    }
}
