#pragma once

#include <QImage>
#include <QSizeF>
#include <QWidget>

// The application's own pictures ("TaviMark" png, "leaf" and "sky" jpg) are compiled in as
// Qt resources. A missing or unreadable one gives a null image; every view below then
// simply shows no picture.
QString imageResourcePath(const QString &name, const QString &extension);
QImage loadImageResource(const QString &name, const QString &extension);

// The rectangle, relative to the view's top-left, in which a picture of natural size
// `source` covers a view of size `bounds` keeping its proportions: centred, and cropped
// equally on both sides of the longer axis. A zero source counts as 1 × 1.
QRectF aspectFillRect(const QSizeF &bounds, const QSizeF &source);
// The largest rectangle showing the whole picture inside `bounds`, centred.
QRectF aspectFitRect(const QSizeF &bounds, const QSizeF &source);

// A picture drawn at a given size, centred, clipped to a rounded rectangle and faded by
// `opacity`. The original pixels are drawn under the painter's scale, so the picture stays
// sharp in a 2× snapshot.
class RoundedPhotoView final : public QWidget {
    Q_OBJECT
public:
    explicit RoundedPhotoView(QWidget *parent = nullptr);

    qreal radius() const { return m_radius; }
    void setRadius(qreal radius);
    qreal opacity() const { return m_opacity; }
    void setOpacity(qreal opacity);

    QImage image() const { return m_image; }
    void setImage(const QImage &image);
    // The size the picture is drawn at; by default its natural size.
    QSizeF imageSize() const { return m_imageSize; }
    void setImageSize(const QSizeF &size);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_radius = 24;
    qreal m_opacity = 1;
    QImage m_image;
    QSizeF m_imageSize;
};

// The forest shade laid over the banner photo: dark at the left, where the text sits,
// fading towards the right. Built once as a 512 × 1 gradient image, stretched over the view
// and clipped to radius 24.
class ForestOverlay final : public QWidget {
    Q_OBJECT
public:
    explicit ForestOverlay(QWidget *parent = nullptr);

    // Non-premultiplied ARGB32, 512 × 1: forest with alpha falling from 209 to 45.
    const QImage &gradient() const { return m_gradient; }
    static QImage makeGradient();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_gradient;
};

// A banner: a photo resource ("<name>.jpg") covering the whole view with the forest shade
// above it. Content pinned inside (pin()) lies above both. The creator sets the height.
class PhotoSurface final : public QWidget {
    Q_OBJECT
public:
    explicit PhotoSurface(const QString &resourceName, QWidget *parent = nullptr);

    RoundedPhotoView *photo() const { return m_photo; }
    ForestOverlay *shade() const { return m_shade; }
    // The loaded photo's natural size, or 1 × 1 without one.
    QSizeF source() const { return m_source; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    RoundedPhotoView *m_photo;
    ForestOverlay *m_shade;
    QSizeF m_source;
};

// The faint photo behind the whole workspace window ("leaf.jpg" at 5.5 % opacity, square
// corners), covering the view at any size.
class AmbientBackdrop final : public QWidget {
    Q_OBJECT
public:
    explicit AmbientBackdrop(QWidget *parent = nullptr, const QString &resourceName = QStringLiteral("leaf"));

    RoundedPhotoView *photo() const { return m_photo; }
    QSizeF source() const { return m_source; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    RoundedPhotoView *m_photo;
    QSizeF m_source;
};

// A picture shown whole (aspect fit) and centred, e.g. the brand mark in the sidebar.
class FittedImageView final : public QWidget {
    Q_OBJECT
public:
    explicit FittedImageView(const QImage &image, QWidget *parent = nullptr);

    QImage image() const { return m_image; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
};
