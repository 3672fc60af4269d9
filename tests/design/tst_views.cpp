/*
 * Draws the design kit's widgets into images and checks chosen pixels, sizes and rectangles
 * against palette colours, usually within a small per-channel tolerance passed to near. Each slot
 * builds a widget, sizes it, renders it through the shared draw helper and samples a few points,
 * so each expectation depends on the widget's size set just before. Data-driven slots feed pure
 * functions (the meter's fill width, the aspect-fill rectangle) row by row. initTestCase runs
 * useFusion once, before any slot draws.
 */
#include "DesignTesting.h"
#include "kit/Palette.h"
#include "kit/Photos.h"
#include "kit/Surface.h"
#include "kit/ViewFactory.h"
#include "kit/VoiceMeter.h"

#include <QtTest>
#include <cmath>
#include <limits>

using namespace DesignTesting;

class ViewsTest final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { useFusion(); }

    void surfaceWithoutShadowIsOnlyItsFill()
    {
        // Radius 18 with the last flag false: the test expects the edge to be the fill alone.
        Surface plain(Palette::cream(), 18, false);
        plain.resize(200, 100);
        const QImage image = draw(&plain);
        // Edge pixel just inside the straight top side: the fill, not a white rim.
        QVERIFY(near(image.pixelColor(100, 1), Palette::cream(), 2));
        QVERIFY(near(image.pixelColor(100, 50), Palette::cream(), 0));
        // Pixel (1,1) lies outside the 18-pixel corner rounding, so nothing is painted there.
        QCOMPARE(image.pixelColor(1, 1).alpha(), 0);

        Surface rimmed(Palette::cream(), 18, true);
        rimmed.resize(200, 100);
        const QImage withRim = draw(&rimmed);
        const QColor edge = withRim.pixelColor(100, 0);
        // With the flag true, the top edge pixel must be brighter in total than this threshold
        // sum, while the centre (next check) stays exactly the fill.
        QVERIFY(edge.red() + edge.green() + edge.blue() > 246 + 241 + 232);
        QVERIFY(near(withRim.pixelColor(100, 50), Palette::cream(), 0));
    }

    // Rows for a 200-pixel meter: the value is clamped to 0..1 and scaled, so 0.5 gives 100, 1.7
    // and infinity give 200, and negative or NaN give 0.
    void voiceMeterWidth_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("width");
        QTest::newRow("silent") << 0.0 << 0.0;
        QTest::newRow("negative") << -0.4 << 0.0;
        QTest::newRow("half") << 0.5 << 100.0;
        QTest::newRow("full") << 1.0 << 200.0;
        QTest::newRow("over") << 1.7 << 200.0;
        QTest::newRow("nan") << std::nan("") << 0.0;
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 200.0;
    }
    void voiceMeterWidth()
    {
        QFETCH(double, value);
        QFETCH(double, width);
        QCOMPARE(VoiceMeter::filledWidth(value, 200), width);
    }

    void voiceMeterDrawing()
    {
        VoiceMeter meter;
        meter.resize(200, 4);
        QCOMPARE(meter.doubleValue(), 0.0);
        // The faint track: forest at 9 % (alpha 23).
        const auto isTrack = [](const QColor &c) { return qAbs(c.alpha() - 23) <= 2 && c.green() < 100; };
        QVERIFY(isTrack(draw(&meter).pixelColor(100, 2)));

        // 1.7 clamps to full, so even x=196, near the right end, is olive.
        meter.setDoubleValue(1.7);
        const QImage full = draw(&meter);
        QVERIFY(near(full.pixelColor(10, 2), Palette::olive(), 2));
        QVERIFY(near(full.pixelColor(196, 2), Palette::olive(), 2));

        // 0.25 of 200 fills 50 pixels: x=40 is inside the fill, x=60 is still track.
        meter.setDoubleValue(0.25);
        const QImage quarter = draw(&meter);
        QVERIFY(near(quarter.pixelColor(40, 2), Palette::olive(), 2));
        QVERIFY(isTrack(quarter.pixelColor(60, 2)));
    }

    void forestGradient()
    {
        const QImage gradient = ForestOverlay::makeGradient();
        QCOMPARE(gradient.size(), QSize(512, 1));
        QCOMPARE(gradient.format(), QImage::Format_ARGB32);
        QCOMPARE(qAlpha(gradient.pixel(0, 0)), 209);
        QCOMPARE(qAlpha(gradient.pixel(511, 0)), 45);
        // Alpha falls linearly from 0.82 to 0.18 of 255 over 512 columns: x=0 gives 209, x=511
        // gives 45 (45.9 truncated), x=256 gives int((0.82-0.3206)*255) = 127.
        QCOMPARE(qAlpha(gradient.pixel(256, 0)), int((0.82 - 0.64 * 256 / 511.0) * 255));
        // Only alpha varies; the colour channels stay forest at the start, middle and end.
        for (int x : {0, 300, 511}) {
            const QRgb pixel = gradient.pixel(x, 0);
            QCOMPARE(QColor(qRed(pixel), qGreen(pixel), qBlue(pixel)), Palette::forest());
        }
        ForestOverlay overlay;
        overlay.resize(400, 200);
        const QImage image = draw(&overlay);
        // The 512-wide gradient is stretched over 400 pixels, so the left and right edges keep
        // alphas near 209 and 45.
        QVERIFY(qAbs(image.pixelColor(4, 100).alpha() - 209) <= 2);
        QVERIFY(qAbs(image.pixelColor(395, 100).alpha() - 45) <= 2);
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // clipped to radius 24
    }

    void aspectFill_data()
    {
        QTest::addColumn<QSizeF>("bounds");
        QTest::addColumn<QSizeF>("source");
        QTest::addColumn<QRectF>("rect");
        // Scale is the larger ratio, max(800/1600, 350/1000) = 0.5, giving 800x500, centred at y =
        // (350-500)/2 = -75.
        QTest::newRow("banner crops top and bottom") << QSizeF(800, 350) << QSizeF(1600, 1000) << QRectF(0, -75, 800, 500);
        // max(300/600, 600/600) = 1 keeps 600x600, centred at x = (300-600)/2 = -150.
        QTest::newRow("tall view crops the sides") << QSizeF(300, 600) << QSizeF(600, 600) << QRectF(-150, 0, 600, 600);
        QTest::newRow("same shape") << QSizeF(400, 200) << QSizeF(800, 400) << QRectF(0, 0, 400, 200);
        // An empty source is expected to yield an empty rectangle at the centre of the bounds.
        QTest::newRow("no source") << QSizeF(100, 50) << QSizeF(0, 0) << QRectF(50, 25, 0, 0);
    }
    void aspectFill()
    {
        QFETCH(QSizeF, bounds);
        QFETCH(QSizeF, source);
        QFETCH(QRectF, rect);
        QCOMPARE(aspectFillRect(bounds, source), rect);
    }

    // The shipped pictures load (the JPEG plugin is there) and are the ones the screens
    // expect; the banner's right side is blue, which the snapshot checks rely on.
    void shippedImages()
    {
        const QImage mark = loadImageResource(QStringLiteral("TaviMark"), QStringLiteral("png"));
        QVERIFY(!mark.isNull());
        QVERIFY(mark.hasAlphaChannel());
        QCOMPARE(mark.pixelColor(2, 2).alpha(), 0);
        const QImage leaf = loadImageResource(QStringLiteral("leaf"), QStringLiteral("jpg"));
        QCOMPARE(leaf.size(), QSize(1600, 1134));
        const QImage sky = loadImageResource(QStringLiteral("sky"), QStringLiteral("jpg"));
        QCOMPARE(sky.size(), QSize(2400, 1000));
        // A 5x5 grid over the right side (x 1650..2250, y 250..850) where blue must exceed red by
        // 60.
        for (int x = 1650; x < 2400; x += 150) {
            for (int y = 250; y < 1000; y += 150) {
                const QColor c = sky.pixelColor(x, y);
                QVERIFY2(c.blue() - c.red() >= 60, qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
            }
        }
        // An unknown name yields a null image, not a failure.
        QVERIFY(loadImageResource(QStringLiteral("no-such-picture"), QStringLiteral("jpg")).isNull());
    }

    void photoSurfaceCoversItsBounds()
    {
        PhotoSurface banner(QStringLiteral("sky"));
        QCOMPARE(banner.source(), QSizeF(2400, 1000));
        banner.resize(800, 350);
        banner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&banner));
        QCOMPARE(banner.photo()->geometry(), banner.rect());
        QCOMPARE(banner.shade()->geometry(), banner.rect());
        // Aspect fill of 2400x1000 into 800x350: max(0.333, 0.35) = 0.35, so 840x350.
        QCOMPARE(banner.photo()->imageSize(), QSizeF(840, 350));
        QCOMPARE(banner.photo()->radius(), 24.0);
        // The shade lies above the photo: the left edge is dark forest over the sky.
        const QImage image = draw(&banner);
        const QColor left = image.pixelColor(30, 175);
        // The left edge of the shade is dense enough to darken every channel.
        QVERIFY(left.red() < 75 && left.green() < 105 && left.blue() < 95);
        const QColor right = image.pixelColor(770, 175);
        // The shade thins toward the right, so the blue sky still shows there.
        QVERIFY2(right.blue() - right.red() >= 25, qPrintable(right.name()));
    }

    void missingPhotosShowNothing()
    {
        PhotoSurface banner(QStringLiteral("no-such-picture"));
        // A missing picture falls back to a 1x1 source.
        QCOMPARE(banner.source(), QSizeF(1, 1));
        QVERIFY(banner.photo()->image().isNull());
        banner.resize(600, 350);
        const QImage image = draw(&banner);
        // Only the shade remains.
        QVERIFY(qAbs(image.pixelColor(5, 175).alpha() - 209) <= 3);

        AmbientBackdrop backdrop(nullptr, QStringLiteral("no-such-picture"));
        QCOMPARE(backdrop.source(), QSizeF(1, 1));
        backdrop.resize(1100, 780);
        const QImage empty = draw(&backdrop);
        // With no picture the backdrop paints nothing: zero pixels are counted against transparent
        // at tolerance 0.
        QCOMPARE(inkPixels(empty, empty.rect(), Qt::transparent, 0), 0);
    }

    void backdropIsFaint()
    {
        // Held by pointer and handed to pin with root before root is sized and shown.
        auto *backdrop = new AmbientBackdrop;
        QCOMPARE(backdrop->source(), QSizeF(1600, 1134));
        QCOMPARE(backdrop->photo()->radius(), 0.0);
        QCOMPARE(backdrop->photo()->opacity(), 0.055);
        Surface root(Palette::cream(), 0, false);
        pin(backdrop, &root);
        root.resize(1100, 780);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        // 1100/1600 = 0.6875 and 780/1134 ≈ 0.6878; the larger scale gives about 1100.5x780, so
        // the photo covers the window.
        QCOMPARE(backdrop->photo()->imageSize(), aspectFillRect(QSizeF(1100, 780), QSizeF(1600, 1134)).size());
        QVERIFY(backdrop->photo()->imageSize().width() >= 1100 && backdrop->photo()->imageSize().height() >= 780);
        const QImage image = draw(&root);
        // A faint tint of the cream, everywhere, never more than a few levels.
        QVERIFY(near(image.pixelColor(550, 390), Palette::cream(), 18));
        // At least one of two samples must differ from plain cream, so the photo does show.
        QVERIFY(image.pixelColor(550, 390) != Palette::cream() || image.pixelColor(100, 100) != Palette::cream());
    }
};

QTEST_MAIN(ViewsTest)
#include "tst_views.moc"
