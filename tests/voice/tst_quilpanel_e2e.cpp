// The input panel's window on a real X server with a window manager (Openbox): it comes up
// without taking the focus from the window the user works in, asks to be on every desktop,
// stands where it was placed, and takes the focus only once the user clicks into its
// editor.
#include "voice/FloatingPanel.h"
#include "voice/QuilPanel.h"

#include "kit/QuilTextView.h"

#include "store/LocalStore.h"

#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QtGui/qguiapplication_platform.h>
#include <QtTest>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace {

class QuietHost final : public QuilPanelHost {
public:
    explicit QuietHost(LocalStore &store) : m_store(store) {}
    void cancelQuil() override {}
    void modeChanged() override {}
    void editorChanged() override {}
    void startSpeechFromPanel() override {}
    void finishSpeech() override {}
    bool speechRunning() const override { return false; }
    void commit(const QuilSubmission &) override {}
    void openSubscription() override {}
    void refresh() override {}
    LocalStore &store() override { return m_store; }

private:
    LocalStore &m_store;
};

xcb_connection_t *connection()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection(), xcb_intern_atom(connection(), 0, quint16(strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

// The 32-bit values of a window property; empty when it is not set.
QList<quint32> windowProperty(quint64 window, const char *name, xcb_atom_t type)
{
    QList<quint32> values;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection(), xcb_get_property(connection(), 0, xcb_window_t(window), atom(name), type, 0, 64), nullptr);
    if (reply && reply->format == 32) {
        const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply));
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i)
            values << data[i];
    }
    std::free(reply);
    return values;
}

// Whether the window asks the window manager for the keyboard (the input field of WM_HINTS).
bool asksForInput(quint64 window)
{
    const QList<quint32> hints = windowProperty(window, "WM_HINTS", XCB_ATOM_WM_HINTS);
    // Without the input flag in the hints the window manager gives the focus anyway.
    return hints.size() < 2 || !(hints[0] & 1) || hints[1] != 0;
}

}

class TestQuilPanelDesktop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!connection())
            QSKIP("needs an X11 display");
    }

    void staysOutOfTheWayUntilClickedInto()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        LocalStore store(dir.path());
        QuietHost host(store);

        // The window the user is working in, with the keyboard.
        QLineEdit work;
        work.setWindowTitle(QStringLiteral("work"));
        work.resize(300, 40);
        work.show();
        QVERIFY(QTest::qWaitForWindowExposed(&work));
        work.activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), &work);

        QuilPanel panel(host);
        panel.show(QuilMode::input, std::nullopt);
        QWidget *window = panel.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const quint64 id = window->winId();

        QCOMPARE(windowProperty(id, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), QList<quint32>{0xFFFFFFFF});
        QVERIFY(!asksForInput(id));
        QTRY_COMPARE(window->geometry().bottomLeft() + QPoint(0, 1),
                     QuilPanel::placement(QGuiApplication::primaryScreen()->availableGeometry()));
        QCOMPARE(window->size(), QuilPanel::inputSize);

        // Listening and growing do not move the focus either, and the bottom edge stays.
        panel.recording(true, false);
        QTRY_COMPARE(window->size(), QuilPanel::listeningSize);
        panel.recording(false, false);
        QTRY_COMPARE(window->size(), QuilPanel::inputSize);
        QTRY_COMPARE(window->geometry().bottomLeft() + QPoint(0, 1),
                     QuilPanel::placement(QGuiApplication::primaryScreen()->availableGeometry()));
        QCOMPARE(QApplication::activeWindow(), &work);

        // A click into the editor: the user means to type into the panel.
        QTest::mouseClick(panel.editor()->viewport(), Qt::LeftButton);
        QTRY_VERIFY(asksForInput(id));
        QTRY_COMPARE(QApplication::activeWindow(), window);

        // The next session gives the focus back up to whoever the window manager picks.
        panel.show(QuilMode::agent, std::nullopt);
        QTRY_VERIFY(!asksForInput(id));
        QVERIFY(panel.isVisible());
        // By now the window manager has long taken the window in, and left it on every
        // desktop (it writes the desktop it chose into the same property).
        QCOMPARE(windowProperty(id, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), QList<quint32>{0xFFFFFFFF});
    }
};

QTEST_MAIN(TestQuilPanelDesktop)
#include "tst_quilpanel_e2e.moc"
