#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

// Our own line icons, drawn with QPainter in one tint so they stay sharp at any scale and
// look the same on every desktop (icon themes differ from machine to machine).
namespace Symbols {

// The names this program uses, e.g. "waveform", "globe", "arrow.up.right".
QStringList names();
bool has(const QString &name);

// Draws the symbol fitted into `box` (designed on a 17 × 17 grid). Returns false, drawing
// nothing, for an unknown name.
bool draw(QPainter &painter, const QString &name, const QRectF &box, const QColor &tint);

}
