// The rounded cut of a floating window, for desktops that cannot show see-through corners.
#include "kit/WindowShape.h"

#include <QApplication>
#include <QWidget>
#include <QtTest>

class WindowShapeTest : public QObject {
    Q_OBJECT

private slots:
    void theShapeLeavesOutOnlyTheCorners_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("radius");
        QTest::newRow("toast") << QSize(440, 88) << 18;
        QTest::newRow("panel") << QSize(510, 476) << 25;
        QTest::newRow("radius larger than the height") << QSize(120, 30) << 40;
        QTest::newRow("square corners") << QSize(50, 20) << 0;
    }

    void theShapeLeavesOutOnlyTheCorners()
    {
        QFETCH(QSize, size);
        QFETCH(int, radius);
        const QRegion shape = WindowShape::rounded(size, radius);
        const int right = size.width() - 1;
        const int bottom = size.height() - 1;
        QCOMPARE(shape.boundingRect(), QRect(QPoint(0, 0), size));
        for (const QPoint corner : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)})
            QCOMPARE(shape.contains(corner), radius == 0);
        // The middle of every edge stays: only the corners are cut.
        for (const QPoint edge : {QPoint(size.width() / 2, 0), QPoint(size.width() / 2, bottom),
                                  QPoint(0, size.height() / 2), QPoint(right, size.height() / 2)})
            QVERIFY2(shape.contains(edge), qPrintable(QStringLiteral("%1,%2").arg(edge.x()).arg(edge.y())));
        QVERIFY(shape.contains(QPoint(size.width() / 2, size.height() / 2)));
    }

    void anEmptyWindowHasNoShape() { QVERIFY(WindowShape::rounded(QSize(0, 40), 10).isEmpty()); }

    // The cut follows whether the desktop composites, both ways.
    void fitCutsOnlyWithoutACompositor()
    {
        QWidget window;
        window.resize(200, 100);
        WindowShape::fit(window, 20, false);
        QCOMPARE(window.mask(), WindowShape::rounded(QSize(200, 100), 20));
        WindowShape::fit(window, 20, true);
        QVERIFY(window.mask().isEmpty());
    }

    // Nothing is shown offscreen, so there is nothing to cut.
    void offscreenCountsAsComposited() { QVERIFY(WindowShape::desktopComposites()); }
};

QTEST_MAIN(WindowShapeTest)
#include "tst_windowshape.moc"
