#include "NativeRenderer.h"

#include "store/DataFiles.h"
#include "store/QuilFailure.h"

#include <QApplication>
#include <QBuffer>
#include <QImageWriter>
#include <QLayout>
#include <QPainter>
#include <QWidget>
#include <QWindow>
#include <cstdio>

namespace {

// Rectangles print as (x, y, width, height) with one decimal, the form the platform's own
// geometry descriptions use.
QString describe(const QRect &rect)
{
    const auto number = [](int value) { return QString::number(double(value), 'f', 1); };
    return QStringLiteral("(%1, %2, %3, %4)")
        .arg(number(rect.x()), number(rect.y()), number(rect.width()), number(rect.height()));
}

// Activates every pending layout in the subtree, top-down, so a page built a moment ago is
// drawn where it will stand and not at its creation size.
void layOut(QWidget *view)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QList<QWidget *> pending{view};
    while (!pending.isEmpty()) {
        QWidget *widget = pending.takeFirst();
        widget->ensurePolished();
        if (QLayout *layout = widget->layout())
            layout->activate();
        for (QObject *child : widget->children()) {
            if (auto *childWidget = qobject_cast<QWidget *>(child); childWidget && !childWidget->isWindow())
                pending.append(childWidget);
        }
    }
}

}

QString nativeRenderDescription(const QWidget *view)
{
    QStringList frames;
    for (QObject *child : view->children()) {
        if (auto *widget = qobject_cast<QWidget *>(child); widget && !widget->isWindow())
            frames << describe(widget->geometry());
    }
    // Widgets have no backing layer of their own here; a window number exists only once the
    // top-level window has been created.
    const QWidget *top = view->window();
    const QString window = top && top->windowHandle() ? QString::number(qulonglong(top->windowHandle()->winId()))
                                                      : QStringLiteral("-1");
    return QStringLiteral("Native render bounds %1 layer nil subviews %2 window %3")
        .arg(describe(view->rect()), frames.join(QLatin1Char(',')), window);
}

QImage renderViewImage(QWidget *view)
{
    if (!view)
        return QImage();
    layOut(view);
    const QSize logical = view->size();
    if (logical.isEmpty())
        return QImage();
    QImage image(logical * 2, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    image.setDevicePixelRatio(2);
    // Whatever the view leaves unpainted (a panel's rounded corners) stays transparent.
    image.fill(Qt::transparent);
    QPainter painter;
    if (!painter.begin(&image))
        return QImage();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    view->render(&painter, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    painter.end();
    return image;
}

void renderNativeView(QWidget *view, const QString &destination)
{
    if (!view)
        throw QuilFailure(QStringLiteral("无法渲染原生窗口。"));
    layOut(view);
    const QByteArray line = nativeRenderDescription(view).toUtf8();
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);

    const QImage image = renderViewImage(view);
    if (image.isNull())
        throw QuilFailure(QStringLiteral("无法渲染原生窗口。"));

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image) || bytes.isEmpty())
        throw QuilFailure(QStringLiteral("无法保存原生窗口。"));
    buffer.close();

    // A snapshot is an ordinary file the tester asked for, not private data: default mode.
    DataFiles::writeAtomically(destination, bytes, std::nullopt);
}
