// Where the desktop offers nothing to write with (no X display, a Wayland session, no
// session bus): the backends say so, nothing is captured, and inserted text is copied.
#include "voice/AccessibilityBridge.h"

#include "FakeClipboard.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/XTestPaste.h"
#include "platform/linux/XcbWindowManager.h"

#include <QtTest>

#include <unistd.h>

class TestInsertionUnavailable : public QObject {
    Q_OBJECT

private slots:
    void copiesOnly_data();
    void copiesOnly();
};

void TestInsertionUnavailable::copiesOnly_data()
{
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("wayland");
    QTest::newRow("no display") << QByteArray() << QByteArray();
    // Even with an X server around, a Wayland session's front window is not an X window.
    QTest::newRow("wayland") << QByteArray(":0") << QByteArray("wayland-0");
}

void TestInsertionUnavailable::copiesOnly()
{
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, wayland);
    qputenv("DISPLAY", display);
    qputenv("WAYLAND_DISPLAY", wayland);
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", QByteArray("/nonexistent/tavi-test"));

    XcbWindowManager windows;
    AtspiAccessibility accessibility;
    XTestPaste paste;
    FakeClipboard clipboard;
    QVERIFY(!windows.available());
    QVERIFY(!windows.frontmost());
    QVERIFY(!accessibility.trusted());
    accessibility.requestTrust();
    QVERIFY(!accessibility.trusted());
    QVERIFY(!paste.paste());
    RunningApplication self{getpid(), 0, {}, {}, {}, 1};
    QVERIFY(!accessibility.focusedElement(self));

    AccessibilityBridge bridge({windows, accessibility, paste, clipboard}, {getpid(), QStringLiteral("ai.tavi.quil")});
    QVERIFY(!bridge.allowed());
    const std::optional<InputTarget> target = bridge.capture();
    QVERIFY(!target);
    QString sentence;
    bridge.insert(QStringLiteral("世界"), target, [&](const QString &s) { sentence = s; });
    QCOMPARE(sentence, AccessibilityBridge::copiedSentence);
    QCOMPARE(clipboard.text, QStringLiteral("世界"));
}

QTEST_GUILESS_MAIN(TestInsertionUnavailable)
#include "tst_insertion_unavailable.moc"
