// Capture and insertion against real applications on a private desktop (Xvfb, Openbox, a
// D-Bus session and the accessibility bus, started by private-desktop.sh): a Qt and a GTK
// application of our own hold the text fields.
#include "FieldsApp.h"
#include "voice/AccessibilityBridge.h"

#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/QtClipboard.h"
#include "platform/linux/XTestPaste.h"
#include "platform/linux/XcbWindowManager.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QtTest>

#include <xcb/xcb.h>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {


const QString draft = QStringLiteral("你好\U0001F600草稿");

// The keyboard grabbed as a held hot key grabs it, released again however the test ends.
class KeyboardGrab {
public:
    KeyboardGrab() : m_connection(xcb_connect(nullptr, nullptr)) {}
    ~KeyboardGrab()
    {
        if (m_grabbed)
            xcb_ungrab_keyboard(m_connection, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
        xcb_disconnect(m_connection);
    }
    KeyboardGrab(const KeyboardGrab &) = delete;
    KeyboardGrab &operator=(const KeyboardGrab &) = delete;

    bool connected() const { return !xcb_connection_has_error(m_connection); }
    bool take()
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        xcb_grab_keyboard_reply_t *reply = xcb_grab_keyboard_reply(
            m_connection,
            xcb_grab_keyboard(m_connection, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        m_grabbed = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        free(reply);
        return m_grabbed;
    }

private:
    xcb_connection_t *m_connection;
    bool m_grabbed = false;
};

}

class TestInsertionEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void insertsIntoASelectionHoldingAnEmoji_data();
    void insertsIntoASelectionHoldingAnEmoji();
    void refusesPasswordFields_data();
    void refusesPasswordFields();
    void leavesAnEditedFieldUntouched_data();
    void leavesAnEditedFieldUntouched();
    void pastesWhereTheApplicationIgnoresTheWrite();
    void capturesWhileTheKeyboardIsGrabbed_data();
    void capturesWhileTheKeyboardIsGrabbed();
    void copiesWhenTheApplicationQuit();
    void ignoresFieldsHoldingMoreThanAMegabyte();

private:
    // Focuses the field and waits until the bridge captures it with the expected text.
    // Focuses the field, fills and selects it, and waits until the bridge captures it so.
    std::optional<InputTarget> captureField(FieldsApp &app, const QByteArray &name, const QString &text,
                                            TextRange selection);
    void kinds();

    XcbWindowManager m_windows;
    // The program's short call timeout suits a desktop; on a fully loaded machine the Python
    // test application now and then answers later than that, and the focus event or read that
    // is dropped then fails a test for no fault of the bridge. What is under test is what the
    // bridge makes of the answers.
    AtspiAccessibility m_accessibility{AtspiAccessibility::Timeouts{5s, 5s, 5s}};
    XTestPaste m_paste;
    QtClipboard m_clipboard;
    AccessibilityBridge m_bridge{{m_windows, m_accessibility, m_paste, m_clipboard}, {getpid(), QStringLiteral("ai.tavi.quil")}};
};

void TestInsertionEndToEnd::initTestCase()
{
    // Never against the user's own desktop: it would switch accessibility on there.
    if (qgetenv("TAVI_PRIVATE_DESKTOP") != "1")
        QSKIP("runs only on the private desktop of private-desktop.sh");
    // Names for the "已填入 <name>" sentence: the Qt application's entry is found by its file
    // name, the GTK one's by the window class it names.
    const QString applications = QDir::homePath() + QStringLiteral("/.local/share/applications");
    QVERIFY(QDir().mkpath(applications));
    const auto writeEntry = [&](const QString &file, const QByteArray &text) {
        QFile entry(applications + u'/' + file);
        return entry.open(QIODevice::WriteOnly) && entry.write(text) == text.size();
    };
    QVERIFY(writeEntry(QStringLiteral("tavi-qt-fields.desktop"),
                       "[Desktop Entry]\nType=Application\nName=Qt Fields\nName[zh_CN]=Qt 字段\n"));
    QVERIFY(writeEntry(QStringLiteral("gtk-fields.desktop"),
                       "[Desktop Entry]\nType=Application\nName=GTK Fields\nName[zh_CN]=GTK 字段\n"
                       "StartupWMClass=Gtk-fields.py\n"));
    QVERIFY(m_windows.available());
    // Switching the accessibility service on is what the settings page asks for.
    m_bridge.request();
    QTRY_VERIFY(m_bridge.allowed());
}

void TestInsertionEndToEnd::kinds()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("qt") << QStringLiteral("qt");
    QTest::newRow("gtk") << QStringLiteral("gtk");
}

std::optional<InputTarget> TestInsertionEndToEnd::captureField(FieldsApp &app, const QByteArray &name, const QString &text,
                                                                TextRange selection)
{
    // Focus first: a field may change its selection as it gains focus.
    if (!app.focus(name) || !app.set(name, text)
        || !app.select(name, int(selection.location), int(selection.length)))
        return std::nullopt;
    std::optional<InputTarget> target;
    const bool captured = QTest::qWaitFor(
        [&] {
            target = m_bridge.capture();
            return target && target->application.pid == app.pid() && target->original == text
                && target->selection == selection;
        },
        10000);
    return captured ? target : std::nullopt;
}

void TestInsertionEndToEnd::insertsIntoASelectionHoldingAnEmoji_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expectedSentence");
    QTest::newRow("qt") << QStringLiteral("qt") << QStringLiteral("已填入 Qt 字段，由你发送。");
    QTest::newRow("gtk") << QStringLiteral("gtk") << QStringLiteral("已填入 GTK 字段，由你发送。");
}

void TestInsertionEndToEnd::insertsIntoASelectionHoldingAnEmoji()
{
    QFETCH(QString, kind);
    QFETCH(QString, expectedSentence);
    FieldsApp app(kind);
    QVERIFY(app.ready());
    // "😀草": two UTF-16 units of emoji and one of text.
    const std::optional<InputTarget> target = captureField(app, "line", draft, TextRange{2, 3});
    QVERIFY(target);
    QCOMPARE(target->selectedText(), QStringLiteral("\U0001F600草"));

    QString sentence;
    m_bridge.insert(QStringLiteral("世界"), target, [&](const QString &s) { sentence = s; });
    QTRY_VERIFY(!sentence.isEmpty());
    QCOMPARE(sentence, expectedSentence);
    const auto [text, caret] = app.get("line");
    QCOMPARE(text, QStringLiteral("你好世界稿"));
    QCOMPARE(caret, 4);
}

void TestInsertionEndToEnd::refusesPasswordFields_data()
{
    kinds();
}

void TestInsertionEndToEnd::refusesPasswordFields()
{
    QFETCH(QString, kind);
    FieldsApp app(kind);
    QVERIFY(app.ready());
    QVERIFY(app.set("password", QStringLiteral("secret")));
    QVERIFY(captureField(app, "line", QStringLiteral("plain"), TextRange{5, 0}));

    QVERIFY(app.focus("password"));
    RunningApplication application;
    application.pid = app.pid();
    // Wait until the password field is the focused element, so the refusal is its own.
    QTRY_VERIFY([&] {
        const auto element = m_accessibility.focusedElement(application);
        return element && element->role() == TextRole::Password;
    }());
    QVERIFY(!m_bridge.capture());
    QCOMPARE(app.get("password").first, QStringLiteral("secret"));
}

void TestInsertionEndToEnd::leavesAnEditedFieldUntouched_data()
{
    kinds();
}

void TestInsertionEndToEnd::leavesAnEditedFieldUntouched()
{
    QFETCH(QString, kind);
    FieldsApp app(kind);
    QVERIFY(app.ready());
    const std::optional<InputTarget> target = captureField(app, "area", QStringLiteral("第一行\n第二行"), TextRange{3, 0});
    QVERIFY(target);

    // The user goes on typing before the text arrives.
    QVERIFY(app.set("area", QStringLiteral("第一行\n第二行！")));
    QString sentence;
    m_bridge.insert(QStringLiteral("世界"), target, [&](const QString &s) { sentence = s; });
    QTRY_VERIFY(!sentence.isEmpty());
    QCOMPARE(sentence, AccessibilityBridge::changedSentence);
    QCOMPARE(app.get("area").first, QStringLiteral("第一行\n第二行！"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("世界"));
}

void TestInsertionEndToEnd::pastesWhereTheApplicationIgnoresTheWrite()
{
    FieldsApp app(QStringLiteral("gtk"));
    QVERIFY(app.ready());
    const std::optional<InputTarget> target = captureField(app, "stubborn", QStringLiteral("abc"), TextRange{1, 1});
    QVERIFY(target);

    QString sentence;
    m_bridge.insert(QStringLiteral("世界"), target, [&](const QString &s) { sentence = s; });
    QTRY_VERIFY(!sentence.isEmpty());
    QCOMPARE(sentence, AccessibilityBridge::pastedSentence);
    // The paste replaces the selection, taking the text from our clipboard.
    QTRY_COMPARE(app.get("stubborn").first, QStringLiteral("a世界c"));
}

void TestInsertionEndToEnd::capturesWhileTheKeyboardIsGrabbed_data()
{
    kinds();
}

void TestInsertionEndToEnd::capturesWhileTheKeyboardIsGrabbed()
{
    // A held hot key grabs the keyboard, and toolkits then report their field as having
    // lost focus; the field is still the one the user was typing in.
    QFETCH(QString, kind);
    FieldsApp app(kind);
    QVERIFY(app.ready());
    QVERIFY(captureField(app, "line", QStringLiteral("草稿"), TextRange{2, 0}));

    KeyboardGrab grab;
    QVERIFY(grab.connected());
    // Another client (the window manager) may hold a grab for a moment: try until ours holds.
    QVERIFY(QTest::qWaitFor([&] { return grab.take(); }, 10000));
    // A round trip through the application: it has seen the grab's focus change by now.
    app.get("line");
    // The field's focus before the grab reaches this process as an event of the accessibility
    // bus, on a busy machine after the capture above. Once it has, the field is found though
    // its toolkit now says it lost the focus.
    std::optional<InputTarget> target;
    QVERIFY(QTest::qWaitFor(
        [&] {
            target = m_bridge.capture();
            return target && target->application.pid == app.pid();
        },
        10000));
    QCOMPARE(target->original, QStringLiteral("草稿"));
}

void TestInsertionEndToEnd::copiesWhenTheApplicationQuit()
{
    FieldsApp app(QStringLiteral("gtk"));
    QVERIFY(app.ready());
    const std::optional<InputTarget> target = captureField(app, "line", QStringLiteral("草稿"), TextRange{2, 0});
    QVERIFY(target);
    QVERIFY(app.quit());

    QString sentence;
    m_bridge.insert(QStringLiteral("世界"), target, [&](const QString &s) { sentence = s; });
    QCOMPARE(sentence, AccessibilityBridge::copiedSentence);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("世界"));
}

void TestInsertionEndToEnd::ignoresFieldsHoldingMoreThanAMegabyte()
{
    FieldsApp app(QStringLiteral("qt"));
    QVERIFY(app.ready());
    QVERIFY(captureField(app, "area", QStringLiteral("短"), TextRange{1, 0}));

    QString huge;
    for (int i = 0; i < 11000; ++i)
        huge += QString(99, u'字') + u'\n';
    QVERIFY(app.set("area", huge));
    RunningApplication application;
    application.pid = app.pid();
    const auto element = m_accessibility.focusedElement(application);
    QVERIFY(element);
    QCOMPARE(element->role(), TextRole::TextArea);
    QVERIFY(!element->value());
    QVERIFY(!m_bridge.capture());

    // The field is still reachable once it is small again.
    QVERIFY(captureField(app, "area", QStringLiteral("短"), TextRange{1, 0}));
}

QTEST_MAIN(TestInsertionEndToEnd)
#include "tst_insertion_e2e.moc"
