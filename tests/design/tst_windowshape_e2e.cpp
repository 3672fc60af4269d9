// The floating windows on a real X server: without a compositing manager (a bare Xvfb) the
// toast and the input panel are cut to their rounded shape, so no black square corners
// show; once something owns the compositing-manager selection they are left see-through.
#include "kit/WindowShape.h"
#include "shell/Toast.h"
#include "voice/FloatingPanel.h"

#include <QApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QtTest>
#include <xcb/xcb.h>
#include <cstdlib>

namespace {

xcb_connection_t *connection()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Stands in for a compositing manager: a window of ours owns _NET_WM_CM_S0 while it lives.
class PretendCompositor {
public:
    PretendCompositor()
    {
        xcb_connection_t *c = connection();
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        m_window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        const char name[] = "_NET_WM_CM_S0";
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        if (atom)
            xcb_set_selection_owner(c, m_window, atom->atom, XCB_CURRENT_TIME);
        std::free(atom);
        xcb_flush(c);
    }
    ~PretendCompositor()
    {
        xcb_destroy_window(connection(), m_window);
        xcb_flush(connection());
    }

private:
    xcb_window_t m_window = 0;
};

bool cornersCut(const QWidget &window)
{
    const QRegion mask = window.mask();
    return !mask.isEmpty() && mask.boundingRect() == window.rect() && !mask.contains(QPoint(0, 0))
        && !mask.contains(QPoint(window.width() - 1, window.height() - 1))
        && mask.contains(QPoint(window.width() / 2, window.height() / 2));
}

}

class WindowShapeDesktopTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!connection())
            QSKIP("needs an X server");
    }

    void withoutACompositorTheCornersAreCut()
    {
        QVERIFY(!WindowShape::desktopComposites());
        ToastPanel toast(QStringLiteral("已保存。"));
        toast.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toast));
        QVERIFY(cornersCut(toast));

        FloatingPanel panel(new QWidget, 25);
        panel.setContentSize(QSize(400, 200));
        panel.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QVERIFY(cornersCut(panel));
        // The panel changes size between its layouts; the cut goes with it.
        panel.setContentSize(QSize(300, 150));
        QCOMPARE(panel.size(), QSize(300, 150));
        QVERIFY(cornersCut(panel));
    }

    void aCompositorKeepsTheCornersSeeThrough()
    {
        FloatingPanel panel(new QWidget, 25);
        panel.setContentSize(QSize(400, 200));
        panel.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QVERIFY(cornersCut(panel));
        panel.orderOut();
        {
            PretendCompositor compositor;
            QVERIFY(WindowShape::desktopComposites());
            ToastPanel toast(QStringLiteral("已保存。"));
            QVERIFY(toast.mask().isEmpty());
            // A compositor started while the panel was hidden is seen when it shows again.
            panel.orderFront();
            QVERIFY(panel.mask().isEmpty());
            panel.orderOut();
        }
        // The compositor ended: the next showing is cut again.
        QVERIFY(!WindowShape::desktopComposites());
        panel.orderFront();
        QVERIFY(cornersCut(panel));
    }
};

QTEST_MAIN(WindowShapeDesktopTest)
#include "tst_windowshape_e2e.moc"
