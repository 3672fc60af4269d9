#include "Photos.h"

#include <QFile>
#include <QHash>

#include "Palette.h"

#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

QString imageResourcePath(const QString &name, const QString &extension)
{
    return QStringLiteral(":/tavi/images/%1.%2").arg(name, extension);
}

QImage loadImageResource(const QString &name, const QString &extension)
{
    // The pictures are compiled in and never change while the program runs, so each is decoded
    // once: the home page's banner would otherwise be decoded again at every render. QImage
    // shares its pixels, so handing out copies costs nothing. Main thread only.
    // Looking the picture up in the resource tree is cheap; only a picture that is still there
    // is served from the cache.
    static QHash<QString, QImage> decoded;
    const QString path = imageResourcePath(name, extension);
    if (!QFile::exists(path))
        return QImage();
    const auto found = decoded.constFind(path);
    if (found != decoded.constEnd())
        return *found;
    // QImage gives a null image for a file the image plugins cannot read.
    const QImage image(path);
    if (!image.isNull())
        decoded.insert(path, image);
    return image;
}

QRectF aspectFillRect(const QSizeF &bounds, const QSizeF &source)
{
    const qreal sourceWidth = qMax<qreal>(1, source.width());
    const qreal sourceHeight = qMax<qreal>(1, source.height());
    const qreal scale = qMax(bounds.width() / sourceWidth, bounds.height() / sourceHeight);
    const QSizeF size(source.width() * scale, source.height() * scale);
    return QRectF(QPointF((bounds.width() - size.width()) / 2, (bounds.height() - size.height()) / 2), size);
}

QRectF aspectFitRect(const QSizeF &bounds, const QSizeF &source)
{
    const qreal sourceWidth = qMax<qreal>(1, source.width());
    const qreal sourceHeight = qMax<qreal>(1, source.height());
    const qreal scale = qMin(bounds.width() / sourceWidth, bounds.height() / sourceHeight);
    const QSizeF size(sourceWidth * scale, sourceHeight * scale);
    return QRectF(QPointF((bounds.width() - size.width()) / 2, (bounds.height() - size.height()) / 2), size);
}

namespace {

// Loads a photo once; without it the view keeps no image and a 1 × 1 source.
QSizeF loadPhoto(RoundedPhotoView *view, const QString &resourceName)
{
    const QImage image = loadImageResource(resourceName, QStringLiteral("jpg"));
    if (image.isNull())
        return QSizeF(1, 1);
    view->setImage(image);
    return QSizeF(image.size());
}

void coverWithPhoto(RoundedPhotoView *photo, const QRect &bounds, const QSizeF &source)
{
    photo->setGeometry(bounds);
    if (!photo->image().isNull())
        photo->setImageSize(aspectFillRect(QSizeF(bounds.size()), source).size());
}

}

RoundedPhotoView::RoundedPhotoView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RoundedPhotoView::setRadius(qreal radius)
{
    m_radius = radius;
    update();
}

void RoundedPhotoView::setOpacity(qreal opacity)
{
    m_opacity = opacity;
    update();
}

void RoundedPhotoView::setImage(const QImage &image)
{
    m_image = image;
    m_imageSize = QSizeF(image.size());
    update();
}

void RoundedPhotoView::setImageSize(const QSizeF &size)
{
    m_imageSize = size;
    update();
}

void RoundedPhotoView::paintEvent(QPaintEvent *)
{
    if (m_image.isNull() || m_imageSize.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.setClipPath(clip);
    painter.setOpacity(m_opacity);
    const QPointF origin((width() - m_imageSize.width()) / 2, (height() - m_imageSize.height()) / 2);
    painter.drawImage(QRectF(origin, m_imageSize), m_image);
}

QImage ForestOverlay::makeGradient()
{
    QImage image(512, 1, QImage::Format_ARGB32);
    if (image.isNull())
        return image;
    const QColor forest = Palette::forest();
    for (int i = 0; i < 512; ++i) {
        const int alpha = int((0.82 - 0.64 * i / 511.0) * 255);
        image.setPixel(i, 0, qRgba(forest.red(), forest.green(), forest.blue(), alpha));
    }
    return image;
}

ForestOverlay::ForestOverlay(QWidget *parent) : QWidget(parent), m_gradient(makeGradient())
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ForestOverlay::paintEvent(QPaintEvent *)
{
    if (m_gradient.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 24, 24);
    painter.setClipPath(clip);
    painter.drawImage(QRectF(rect()), m_gradient);
}

PhotoSurface::PhotoSurface(const QString &resourceName, QWidget *parent)
    : QWidget(parent), m_photo(new RoundedPhotoView(this)), m_shade(new ForestOverlay(this))
{
    m_source = loadPhoto(m_photo, resourceName);
    // The shade is created after the photo, so it lies above it; pinned content comes later
    // still and lies above both.
    m_shade->raise();
}

void PhotoSurface::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    coverWithPhoto(m_photo, rect(), m_source);
    m_shade->setGeometry(rect());
}

AmbientBackdrop::AmbientBackdrop(QWidget *parent, const QString &resourceName)
    : QWidget(parent), m_photo(new RoundedPhotoView(this))
{
    m_source = loadPhoto(m_photo, resourceName);
    m_photo->setRadius(0);
    m_photo->setOpacity(0.055);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AmbientBackdrop::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    coverWithPhoto(m_photo, rect(), m_source);
}

FittedImageView::FittedImageView(const QImage &image, QWidget *parent) : QWidget(parent), m_image(image) {}

QSize FittedImageView::sizeHint() const { return m_image.isNull() ? QSize(0, 0) : m_image.size(); }

void FittedImageView::paintEvent(QPaintEvent *)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(aspectFitRect(QSizeF(size()), QSizeF(m_image.size())), m_image);
}
