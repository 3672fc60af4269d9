/*
 * Draws a fixed set of named line icons with QPainter. A table, built on first use, maps each name
 * to a lambda that strokes its shape on a 17 × 17 grid through Pen, a helper that bundles the
 * painter and the tint. draw() looks up the name and maps the grid onto the caller's box. It then
 * sets a round 1.4-unit pen, runs the lambda and restores the painter. names() and has() read the
 * same table, so they agree with what draw() accepts.
 */
#include "Symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <functional>
#include <map>

namespace Symbols {

namespace {

// Every symbol is drawn on a 17 × 17 grid with a 1.4-unit round pen; `fill` uses the tint
// as a brush for the few solid shapes.
struct Pen {
    // Borrowed from draw(), which has already scaled it and set the pen; the helpers rely on that
    // state.
    QPainter &p;
    QColor tint;

    void line(qreal x1, qreal y1, qreal x2, qreal y2) { p.drawLine(QPointF(x1, y1), QPointF(x2, y2)); }
    void poly(std::initializer_list<QPointF> points) { p.drawPolyline(points.begin(), int(points.size())); }
    void rounded(qreal x, qreal y, qreal w, qreal h, qreal r) { p.drawRoundedRect(QRectF(x, y, w, h), r, r); }
    void circle(qreal cx, qreal cy, qreal r) { p.drawEllipse(QPointF(cx, cy), r, r); }
    // fillPath() uses the tint only as a fill and ignores the pen, so solid shapes get no stroked
    // outline.
    void fill(const QPainterPath &path) { p.fillPath(path, tint); }
};

QPainterPath sparkle(qreal cx, qreal cy, qreal r)
{
    // A four-pointed star whose sides curve in towards the centre.
    QPainterPath path(QPointF(cx, cy - r));
    // Each quadTo has its control point at the centre, so every side bows inward between
    // neighbouring tips; r is the distance from the centre to a tip.
    path.quadTo(QPointF(cx, cy), QPointF(cx + r, cy));
    path.quadTo(QPointF(cx, cy), QPointF(cx, cy + r));
    path.quadTo(QPointF(cx, cy), QPointF(cx - r, cy));
    path.quadTo(QPointF(cx, cy), QPointF(cx, cy - r));
    return path;
}

using Drawing = std::function<void(Pen &)>;

const std::map<QString, Drawing> &drawings()
{
    // Function-local static, built once and shared by every call; std::map keeps the names sorted,
    // which is also the order names() returns.
    static const std::map<QString, Drawing> table = {
        {QStringLiteral("waveform"),
         [](Pen &d) {
             const qreal heights[] = {3, 8, 13, 7, 11, 5, 2.5};
             for (int i = 0; i < 7; ++i) {
                 // Seven bars 2.17 apart, from x 2 to about 15.02. Each bar is centred on y 8.5,
                 // so the 13-unit bar runs from 2 to 15.
                 const qreal x = 2 + i * 2.17;
                 d.line(x, 8.5 - heights[i] / 2, x, 8.5 + heights[i] / 2);
             }
         }},
        {QStringLiteral("bubble.left.and.bubble.right"),
         [](Pen &d) {
             QPainterPath left;
             left.addRoundedRect(QRectF(1, 1.5, 10, 7), 2.5, 2.5);
             d.p.drawPath(left);
             // The left bubble's tail, an open polyline hanging from its bottom edge.
             d.poly({{3.5, 8.5}, {2.5, 11}, {6, 8.5}});
             QPainterPath right;
             // The right bubble is an open outline. It starts just right of the left bubble's edge
             // at x 11 and ends at (6, 10.2), below that bubble's bottom at 8.5, so its lines
             // never cross the left bubble.
             right.moveTo(11.8, 6.5);
             right.lineTo(13.5, 6.5);
             right.quadTo(16, 6.5, 16, 9);
             right.lineTo(16, 11);
             right.quadTo(16, 13.5, 13.5, 13.5);
             right.lineTo(13.5, 15.5);
             right.lineTo(11, 13.5);
             right.lineTo(8.5, 13.5);
             right.quadTo(6, 13.5, 6, 11);
             right.lineTo(6, 10.2);
             d.p.drawPath(right);
         }},
        {QStringLiteral("square.stack.3d.up"),
         [](Pen &d) {
             // A closed rhombus for the top layer, then two open chevrons 3.5 units apart below
             // it.
             d.poly({{8.5, 1.5}, {15.5, 5}, {8.5, 8.5}, {1.5, 5}, {8.5, 1.5}});
             d.poly({{1.5, 8.5}, {8.5, 12}, {15.5, 8.5}});
             d.poly({{1.5, 12}, {8.5, 15.5}, {15.5, 12}});
         }},
        {QStringLiteral("tray.full"),
         [](Pen &d) {
             d.line(4, 2.5, 13, 2.5);
             d.line(3, 5, 14, 5);
             d.rounded(1.5, 7.5, 14, 8, 2);
             // The tray's lip, dipping from y 10.5 to 12.5 in the middle.
             d.poly({{1.5, 10.5}, {5.5, 10.5}, {6.5, 12.5}, {10.5, 12.5}, {11.5, 10.5}, {15.5, 10.5}});
         }},
        {QStringLiteral("creditcard"),
         [](Pen &d) {
             d.rounded(1, 3.5, 15, 10.5, 2);
             d.line(1, 7, 16, 7);
             d.line(3.8, 11, 7, 11);
         }},
        {QStringLiteral("slider.horizontal.3"),
         [](Pen &d) {
             const qreal knobs[] = {5, 11.5, 7.5};
             for (int i = 0; i < 3; ++i) {
                 // Tracks run at y 3.5, 8.5 and 13.5. Each line stops 2 units, the knob's radius,
                 // short of its knob centre, so it meets the circle without crossing it.
                 const qreal y = 3.5 + i * 5;
                 const qreal k = knobs[i];
                 d.line(1.5, y, k - 2, y);
                 d.line(k + 2, y, 15.5, y);
                 d.circle(k, y, 2);
             }
         }},
        {QStringLiteral("globe"),
         [](Pen &d) {
             d.circle(8.5, 8.5, 7);
             // The meridian: an ellipse 3 wide and 7 tall on the same centre.
             d.p.drawEllipse(QPointF(8.5, 8.5), 3, 7);
             d.line(1.5, 8.5, 15.5, 8.5);
             // The parallels stop at 2.8 and 14.2, inside the circle, whose half-width 3.5 units
             // off centre is about 6.06 (2.44 to 14.56).
             d.line(2.8, 5, 14.2, 5);
             d.line(2.8, 12, 14.2, 12);
         }},
        {QStringLiteral("keyboard"),
         [](Pen &d) {
             d.rounded(1, 3.5, 15, 10.5, 2);
             for (int row = 0; row < 2; ++row) {
                 for (int i = 0; i < 5; ++i) {
                     // Two rows of five keys, at x 3.7 to 13.3 and y 6.2 and 8.6. Each 0.2-unit
                     // line with round caps shows as a dot.
                     const qreal x = 3.7 + i * 2.4;
                     const qreal y = 6.2 + row * 2.4;
                     d.line(x, y, x + 0.2, y);
                 }
             }
             // The space bar.
             d.line(5.5, 11.3, 11.5, 11.3);
         }},
        {QStringLiteral("arrow.up.right"),
         [](Pen &d) {
             d.line(3.5, 13.5, 13, 4);
             d.poly({{5.5, 4}, {13, 4}, {13, 11.5}});
         }},
        {QStringLiteral("arrow.up"),
         [](Pen &d) {
             d.line(8.5, 15, 8.5, 2.5);
             d.poly({{3.5, 7.5}, {8.5, 2.5}, {13.5, 7.5}});
         }},
        {QStringLiteral("clock"),
         [](Pen &d) {
             d.circle(8.5, 8.5, 7);
             d.poly({{8.5, 4.2}, {8.5, 8.5}, {11.5, 10.5}});
         }},
        {QStringLiteral("plus"),
         [](Pen &d) {
             d.line(8.5, 2.5, 8.5, 14.5);
             d.line(2.5, 8.5, 14.5, 8.5);
         }},
        {QStringLiteral("envelope"),
         [](Pen &d) {
             d.rounded(1.5, 3.5, 14, 10.5, 1.8);
             d.poly({{2, 4.5}, {8.5, 9.8}, {15, 4.5}});
         }},
        {QStringLiteral("sparkles"),
         [](Pen &d) {
             // Three filled sparkles of radius 5.5, 2.4 and 1.6.
             d.fill(sparkle(7, 10, 5.5));
             d.fill(sparkle(13.3, 3.7, 2.4));
             d.fill(sparkle(14, 12.5, 1.6));
         }},
        {QStringLiteral("mic"),
         [](Pen &d) {
             d.rounded(6, 1.5, 5, 9, 2.5);
             QPainterPath cup(QPointF(3.5, 8));
             // The cup under the capsule, a cubic curve from (3.5, 8) down and back up to (13.5,
             // 8).
             cup.cubicTo(QPointF(3.5, 14), QPointF(13.5, 14), QPointF(13.5, 8));
             d.p.drawPath(cup);
             d.line(8.5, 12.6, 8.5, 15.5);
             d.line(6, 15.5, 11, 15.5);
         }},
        {QStringLiteral("stop"),
         [](Pen &d) { d.rounded(3, 3, 11, 11, 2.2); }},
        {QStringLiteral("doc.on.doc"),
         [](Pen &d) {
             d.poly({{5.5, 4.5}, {5.5, 1.5}, {14.5, 1.5}, {14.5, 12.5}, {11.5, 12.5}});
             d.rounded(2.5, 4.5, 9, 11, 1.5);
         }},
        {QStringLiteral("square.and.arrow.down"),
         [](Pen &d) {
             // The box outline is left open at the top between x 5.5 and 11.5, where the arrow
             // comes in.
             d.poly({{5.5, 7}, {2.5, 7}, {2.5, 15.5}, {14.5, 15.5}, {14.5, 7}, {11.5, 7}});
             d.line(8.5, 1.5, 8.5, 11);
             d.poly({{5.5, 8}, {8.5, 11}, {11.5, 8}});
         }},
    };
    return table;
}

}

QStringList names()
{
    QStringList result;
    for (const auto &entry : drawings())
        result << entry.first;
    return result;
}

// A lookup only: nothing is drawn.
bool has(const QString &name) { return drawings().count(name) > 0; }

bool draw(QPainter &painter, const QString &name, const QRectF &box, const QColor &tint)
{
    const auto found = drawings().find(name);
    // An empty box would make the scale zero or negative, so it draws nothing and returns false,
    // as for an unknown name.
    if (found == drawings().end() || box.isEmpty())
        return false;
    // save() and restore() bracket every change, so the caller's transform, pen, brush and hints
    // come back as they were.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    // Example: a 34 × 34 box scales by 2, so the grid's centre at 8.5 lands on 17 px and the 1.4
    // pen strokes 2.8 px wide.
    painter.scale(box.width() / 17.0, box.height() / 17.0);
    QPen pen(tint, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Pen also carries the tint, for fill(), which ignores the painter's pen.
    Pen drawer{painter, tint};
    found->second(drawer);
    painter.restore();
    return true;
}

}
