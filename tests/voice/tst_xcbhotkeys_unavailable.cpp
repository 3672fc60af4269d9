// The X11 hot keys where there is no X11 display to take them from: a Wayland session, no
// DISPLAY, or a display nobody serves. The backend says which, takes nothing, and the
// controller reports the keys as not registered.
#include "platform/linux/XcbGlobalHotKeys.h"
#include "voice/HotKeyController.h"

#include <QFileInfo>
#include <QtTest>

using Availability = GlobalHotKeys::Availability;
Q_DECLARE_METATYPE(Availability)

namespace {

// A display number with no server behind it on this machine.
QByteArray unservedDisplay()
{
    for (int n = 6000;; ++n)
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))
            && !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            return ":" + QByteArray::number(n);
}

} // namespace

class XcbHotKeysUnavailableTest final : public QObject {
    Q_OBJECT
private slots:
    void saysWhyNothingCanBeTaken_data();
    void saysWhyNothingCanBeTaken();
};

void XcbHotKeysUnavailableTest::saysWhyNothingCanBeTaken_data()
{
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("waylandDisplay");
    QTest::addColumn<QByteArray>("sessionType");
    QTest::addColumn<Availability>("expected");

    // Even with XWayland's DISPLAY present, keys typed into Wayland windows never reach it.
    QTest::newRow("wayland display") << QByteArray(":0") << QByteArray("wayland-0") << QByteArray()
                                     << Availability::Wayland;
    QTest::newRow("wayland session") << QByteArray(":0") << QByteArray() << QByteArray("wayland")
                                     << Availability::Wayland;
    QTest::newRow("no display") << QByteArray() << QByteArray() << QByteArray("tty") << Availability::NoDisplay;
    QTest::newRow("display nobody serves") << unservedDisplay() << QByteArray() << QByteArray("x11")
                                           << Availability::NoDisplay;
}

void XcbHotKeysUnavailableTest::saysWhyNothingCanBeTaken()
{
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(QByteArray, sessionType);
    QFETCH(Availability, expected);

    qputenv("DISPLAY", display);
    qputenv("WAYLAND_DISPLAY", waylandDisplay);
    qputenv("XDG_SESSION_TYPE", sessionType);

    XcbGlobalHotKeys keys;
    QCOMPARE(keys.install(), expected);
    QVERIFY(!keys.grab(1, {GlobalHotKeys::Key::Space, GlobalHotKeys::Control | GlobalHotKeys::Alt}));
    keys.release(1);
    keys.uninstall();

    HotKeyController controller(std::make_unique<XcbGlobalHotKeys>());
    controller.registerKeys();
    QVERIFY(!controller.registered());
    QCOMPARE(controller.availability(), expected);
    QVERIFY(controller.keys().isEmpty());
    controller.captureEscape(true);
    QVERIFY(!controller.escapeHeld());
}

QTEST_GUILESS_MAIN(XcbHotKeysUnavailableTest)
#include "tst_xcbhotkeys_unavailable.moc"
