#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QStyleFactory>
#include <QWidget>

// Shared by the design kit's tests: widgets are drawn offscreen into images at scale 1 and
// probed pixel by pixel.
namespace DesignTesting {

inline void useFusion() { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }

// The widget laid out and drawn on a transparent image of its own size.
inline QImage draw(QWidget *widget)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QImage image(widget->size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

inline bool near(const QColor &a, const QColor &b, int tolerance = 3)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance && qAbs(a.alpha() - b.alpha()) <= tolerance;
}

// Pixels in `area` that differ from `background` by more than `tolerance` in any channel.
inline int inkPixels(const QImage &image, const QRect &area, const QColor &background, int tolerance = 40)
{
    int count = 0;
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
        for (int x = clipped.left(); x <= clipped.right(); ++x) {
            if (!near(image.pixelColor(x, y), background, tolerance))
                ++count;
        }
    }
    return count;
}

// Left-most and right-most columns of `area` holding ink; (-1, -1) when there is none.
inline QPair<int, int> inkColumns(const QImage &image, const QRect &area, const QColor &background,
                                  int tolerance = 40)
{
    int first = -1;
    int last = -1;
    const QRect clipped = area.intersected(image.rect());
    for (int x = clipped.left(); x <= clipped.right(); ++x) {
        for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
            if (!near(image.pixelColor(x, y), background, tolerance)) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

}
