/*
 * Tests the native renderer, which writes a view as a PNG at twice its logical size and prints a
 * one-line description of the view to standard output. captureStdout points file descriptor 1 at a
 * temporary file while the renderer runs and reads the file back, so each test can check the
 * printed line exactly. panel builds a translucent cream surface with an inset text label, so
 * written images have a clear corner, a cream centre and text ink. Failures are checked by their
 * exception type and description: a fixed description for an empty view, and the file system's own
 * message for a write error.
 */
#include "DesignTesting.h"
#include "kit/NativeRenderer.h"
#include "kit/Palette.h"
#include "kit/Surface.h"
#include "kit/ViewFactory.h"

#include "store/QuilFailure.h"

#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <unistd.h>

using namespace DesignTesting;

namespace {

// Standard output of `work`, captured through a temporary file.
template <typename Work>
QByteArray captureStdout(const QString &file, Work work)
{
    // Data buffered in stdout before the redirect is written out first, so it does not land in the
    // capture file.
    std::fflush(stdout);
    // Keeps a duplicate of the real stdout so it can be restored afterwards.
    const int saved = ::dup(STDOUT_FILENO);
    FILE *sink = std::fopen(QFile::encodeName(file).constData(), "w");
    ::dup2(::fileno(sink), STDOUT_FILENO);
    // The renderer may throw; stdout is restored on that path too before the exception is passed
    // on, so later output and the test log still reach the console.
    try {
        work();
    } catch (...) {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        std::fclose(sink);
        throw;
    }
    // Flushes what the work printed into the capture file before stdout is put back.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // Closing the sink before reading ensures every captured byte is in the file.
    std::fclose(sink);
    QFile read(file);
    read.open(QIODevice::ReadOnly);
    return read.readAll();
}

// A panel-like view: a cream rounded surface with a line of text, corners see-through.
std::unique_ptr<Surface> panel(QSize size)
{
    // Its fill is cream at 98 % opacity, so the written centre pixel has a known colour with alpha
    // just below 255.
    auto surface = std::make_unique<Surface>(Palette::withAlpha(Palette::cream(), 0.98), 25, false);
    // The window background is translucent, so the rounded corners stay clear in the written
    // image.
    surface->setAttribute(Qt::WA_TranslucentBackground);
    // The label is added only when the panel is at least 100 wide; the 3 × 7 case has no children.
    // It is pinned with inset 20.
    if (size.width() >= 100)
        pin(label(QStringLiteral("麦克风关闭。只在你主动开启时聆听。"), 13), surface.get(), 20);
    surface->resize(size);
    return surface;
}

}

class RendererTest final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { useFusion(); }

    void writesTwiceTheLogicalSize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("shown");
        QTest::newRow("panel shown") << QSize(510, 402) << true;
        QTest::newRow("panel never shown") << QSize(510, 402) << false;
        QTest::newRow("workspace") << QSize(1100, 780) << true;
        // An odd tiny size checks that the doubling is exact: 3 × 7 becomes 6 × 14.
        QTest::newRow("odd size") << QSize(3, 7) << false;
    }
    void writesTwiceTheLogicalSize()
    {
        QFETCH(QSize, size);
        QFETCH(bool, shown);
        QTemporaryDir dir;
        auto view = panel(size);
        if (shown) {
            view->show();
            QVERIFY(QTest::qWaitForWindowExposed(view.get()));
            // The scaled run really draws on a scaled screen.
            const qreal scale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble() : 1.0;
            // When QT_SCALE_FACTOR is set the shown window must really have that ratio, so the
            // output size below does not depend on the screen's ratio.
            QCOMPARE(view->devicePixelRatioF(), scale);
        }
        const QString path = dir.filePath(QStringLiteral("shot.png"));
        const QByteArray out = captureStdout(dir.filePath(QStringLiteral("out")), [&] { renderNativeView(view.get(), path); });

        QImageReader reader(path);
        QCOMPARE(QByteArray(reader.format()), QByteArray("png"));
        const QImage image = reader.read();
        // The written image is always twice the logical size, shown or not, whatever the screen's
        // scale.
        QCOMPARE(image.size(), size * 2);
        QVERIFY(image.hasAlphaChannel());
        // The printed line begins with the view's logical bounds, each number written with one
        // decimal place.
        QVERIFY(out.startsWith("Native render bounds (0.0, 0.0, " + QByteArray::number(size.width()) + ".0, "
                               + QByteArray::number(size.height()) + ".0) layer "));
        QVERIFY(out.endsWith('\n'));
        // Exactly one line is printed, ending with a newline.
        QCOMPARE(out.count('\n'), 1);
        if (size.width() < 100)
            return;

        // Not blank: see-through corner, cream surface, and the text drawn at 2×.
        QCOMPARE(image.pixelColor(1, 1).alpha(), 0);
        // In the doubled image the pixel at (width, height) is the logical centre of the panel.
        const QColor centre = image.pixelColor(size.width(), size.height());
        QVERIFY2(near(centre, Palette::withAlpha(Palette::cream(), 0.98), 3), qPrintable(centre.name(QColor::HexArgb)));
        // The text row lies in this band of the doubled image; over 200 pixels differing from
        // cream by more than 60 show that text was drawn.
        QVERIFY(inkPixels(image, QRect(40, 40, 400, 40), Palette::cream(), 60) > 200);
    }

    void describesTheViewAndItsChildren()
    {
        auto view = panel(QSize(510, 402));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        const QString line = nativeRenderDescription(view.get());
        // The subview is the label inset by 20 on each side: 510 − 40 = 470 and 402 − 40 = 362.
        QVERIFY(line.startsWith(QStringLiteral("Native render bounds (0.0, 0.0, 510.0, 402.0) layer nil subviews "
                                               "(20.0, 20.0, 470.0, 362.0) window ")));
        // A shown view reports a window number, not −1.
        QVERIFY(!line.endsWith(QStringLiteral("window -1")));

        Surface hidden;
        hidden.resize(40, 30);
        QCOMPARE(nativeRenderDescription(&hidden),
                 QStringLiteral("Native render bounds (0.0, 0.0, 40.0, 30.0) layer nil subviews  window -1"));
    }

    void emptyViewCannotBeRendered()
    {
        QTemporaryDir dir;
        Surface empty;
        empty.resize(0, 0);
        const QString path = dir.filePath(QStringLiteral("shot.png"));
        try {
            // A 0 × 0 view cannot be rendered and must throw a QuilFailure with the renderer's own
            // description.
            captureStdout(dir.filePath(QStringLiteral("out")), [&] { renderNativeView(&empty, path); });
            QFAIL("an empty view rendered");
        } catch (const QuilFailure &failure) {
            QCOMPARE(failure.description(), QStringLiteral("无法渲染原生窗口。"));
        }
        // No file is left behind after the failure.
        QVERIFY(!QFile::exists(path));
    }

    // The write error is the file system's own, not one of the renderer's sentences.
    void writeErrorPassesThrough()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("plain-file"));
        QFile blocker(file);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        auto view = panel(QSize(120, 80));
        // The target's parent is a regular file, so the directory cannot exist and the write must
        // fail.
        const QString path = file + QStringLiteral("/shot.png");
        try {
            captureStdout(dir.filePath(QStringLiteral("out")), [&] { renderNativeView(view.get(), path); });
            QFAIL("wrote below a regular file");
        } catch (const PlatformFailure &failure) {
            QVERIFY(!failure.description().isEmpty());
            // The error must differ from the renderer's own save message, so the file system's
            // text is passed through.
            QVERIFY(failure.description() != QStringLiteral("无法保存原生窗口。"));
        }
    }

    void existingFileIsReplaced()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("shot.png"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // The old content is not an image, so a readable 400 × 200 image afterwards shows that the
        // file was replaced.
        old.write("old bytes that are not a picture");
        old.close();
        auto view = panel(QSize(200, 100));
        captureStdout(dir.filePath(QStringLiteral("out")), [&] { renderNativeView(view.get(), path); });
        QCOMPARE(QImage(path).size(), QSize(400, 200));
    }
};

// Runs each private slot of the class as a test within one application object.
QTEST_MAIN(RendererTest)
#include "tst_renderer.moc"
