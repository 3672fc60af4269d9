// Draws the application's own pictures from fixed seeds, so they can be remade at any time
// and nothing is taken from elsewhere:
//   TaviMark.png  256 × 256, transparent: the folded-band brand mark
//   leaf.jpg     1600 × 1134: overlapping leaves, the faint full-window backdrop
//   sky.jpg      2400 × 1000: a clear sky with soft clouds, the home page banner; its right
//                third stays clearly blue (the banner's shade leaves that side light)
// Usage: tavi-make-images <output folder>

#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// A small fixed generator (splitmix64): the same pictures on every machine and compiler.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    double next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return double(z >> 11) / double(1ull << 53);
    }
    double between(double low, double high) { return low + (high - low) * next(); }

private:
    std::uint64_t m_state;
};

const QColor forest(21, 62, 44);
const QColor olive(129, 146, 78);

QImage brandMark()
{
    QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    // The crossbar: a band running slightly narrower at its foot, like a ribbon pulled taut.
    QPainterPath bar;
    bar.moveTo(28, 46);
    bar.lineTo(228, 46);
    bar.lineTo(214, 98);
    bar.lineTo(42, 98);
    bar.closeSubpath();
    p.fillPath(bar, forest);

    // The left end folds back under itself.
    QPainterPath leftFold;
    leftFold.moveTo(28, 46);
    leftFold.lineTo(42, 98);
    leftFold.lineTo(16, 86);
    leftFold.closeSubpath();
    p.fillPath(leftFold, olive);

    // The stem: the same band turned down, ending in a notched tail.
    QPainterPath stem;
    stem.moveTo(103, 98);
    stem.lineTo(153, 98);
    stem.lineTo(153, 226);
    stem.lineTo(128, 204);
    stem.lineTo(103, 226);
    stem.closeSubpath();
    p.fillPath(stem, forest);

    // Where the band turns, its underside shows.
    QPainterPath fold;
    fold.moveTo(103, 98);
    fold.lineTo(153, 98);
    fold.lineTo(128, 134);
    fold.closeSubpath();
    p.fillPath(fold, olive);
    p.end();
    return image;
}

QPainterPath leafShape(double length, double width)
{
    QPainterPath path(QPointF(-length / 2, 0));
    path.cubicTo(QPointF(-length / 4, -width), QPointF(length / 4, -width), QPointF(length / 2, 0));
    path.cubicTo(QPointF(length / 4, width), QPointF(-length / 4, width), QPointF(-length / 2, 0));
    return path;
}

QImage leaves()
{
    QImage image(1600, 1134, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient ground(0, 0, 1600, 1134);
    ground.setColorAt(0, QColor(112, 152, 92));
    ground.setColorAt(1, QColor(70, 118, 72));
    p.fillRect(image.rect(), ground);

    const QColor greens[] = {QColor(156, 194, 127), QColor(106, 158, 82), QColor(47, 94, 52),
                             QColor(63, 122, 63), QColor(128, 170, 96), QColor(36, 78, 46)};
    Random random(0x7A41u);
    for (int i = 0; i < 70; ++i) {
        const double length = random.between(220, 560);
        const double width = length * random.between(0.17, 0.26);
        QColor colour = greens[int(random.next() * 6) % 6];
        colour = colour.lighter(int(random.between(88, 114)));

        p.save();
        p.translate(random.between(-100, 1700), random.between(-100, 1234));
        p.rotate(random.between(0, 360));
        const QPainterPath shape = leafShape(length, width);
        QLinearGradient shading(0, -width, 0, width);
        shading.setColorAt(0, colour.lighter(118));
        shading.setColorAt(1, colour.darker(122));
        p.fillPath(shape, shading);

        // Veins: the midrib, then pairs reaching towards the tip.
        p.setClipPath(shape);
        QColor vein = colour.lighter(135);
        vein.setAlpha(170);
        p.setPen(QPen(vein, length / 130, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(-length / 2, 0), QPointF(length / 2, 0));
        p.setPen(QPen(vein, length / 260, Qt::SolidLine, Qt::RoundCap));
        const int pairs = 6 + int(random.next() * 4);
        for (int k = 1; k <= pairs; ++k) {
            const double x = -length / 2 + length * k / (pairs + 1);
            p.drawLine(QPointF(x, 0), QPointF(x + width * 0.9, -width));
            p.drawLine(QPointF(x, 0), QPointF(x + width * 0.9, width));
        }
        p.restore();
    }
    p.end();
    return image;
}

void cloud(QPainter &p, Random &random, QPointF centre, double spread, double alpha)
{
    const int puffs = 8 + int(random.next() * 7);
    for (int i = 0; i < puffs; ++i) {
        const QPointF at = centre + QPointF(random.between(-spread, spread), random.between(-spread, spread) * 0.35);
        const double radius = random.between(60, 170);
        QRadialGradient puff(at, radius);
        puff.setColorAt(0, QColor(255, 255, 255, int(255 * alpha)));
        puff.setColorAt(0.6, QColor(250, 252, 255, int(255 * alpha * 0.45)));
        puff.setColorAt(1, QColor(250, 252, 255, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(puff);
        p.drawEllipse(at, radius, radius * 0.62);
    }
}

QImage sky()
{
    QImage image(2400, 1000, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient air(0, 0, 0, 1000);
    air.setColorAt(0, QColor(38, 92, 178));
    air.setColorAt(0.5, QColor(86, 144, 214));
    air.setColorAt(1, QColor(172, 206, 240));
    p.fillRect(image.rect(), air);

    // Clouds gather on the left two thirds; the right third keeps open sky.
    Random random(0x5C1Eu);
    for (int i = 0; i < 9; ++i) {
        const QPointF centre(random.between(120, 1450), random.between(180, 860));
        cloud(p, random, centre, random.between(120, 260), random.between(0.45, 0.75));
    }
    for (int i = 0; i < 3; ++i)
        cloud(p, random, QPointF(random.between(1650, 2300), random.between(60, 160)), 120, 0.12);
    p.end();
    return image;
}

bool save(const QImage &image, const QString &path, const char *format, int quality)
{
    if (!image.save(path, format, quality)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

}

int main(int argc, char **argv)
{
    // Image plugins (JPEG) load through the application object; no screen is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.exists() && !QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    bool ok = save(brandMark(), out.filePath(QStringLiteral("TaviMark.png")), "PNG", -1);
    ok = save(leaves(), out.filePath(QStringLiteral("leaf.jpg")), "JPEG", 80) && ok;
    ok = save(sky(), out.filePath(QStringLiteral("sky.jpg")), "JPEG", 85) && ok;
    return ok ? 0 : 1;
}
