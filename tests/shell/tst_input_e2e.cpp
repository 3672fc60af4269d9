// The whole road of a dictation on a private desktop (Xvfb, Openbox, a D-Bus session and the
// accessibility bus, started by private-desktop.sh): the user holds Control+Alt+Space in
// another application, speaks (a recording played as the microphone, recognised by
// PocketSphinx), lets go, and the words land in that application's text field.
#include "LinuxSpeech.h"
#include "FieldsApp.h"
#include "app/AppController.h"
#include "shell/WorkspaceController.h"
#include "FakeNotifications.h"
#include "FakeSecretStore.h"
#include "RawFileAudioInput.h"
#include "cloud/TokenStore.h"
#include "store/LocalStore.h"
#include "store/ProcessArguments.h"
#include "voice/AccessibilityBridge.h"
#include "voice/HotKeyController.h"
#include "voice/QuilPanel.h"
#include "kit/QuilTextView.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/XcbWindowManager.h"

#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

namespace {

const QString recording = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");
const QString spoken = QStringLiteral("go forward ten meters");

constexpr xcb_keysym_t symControlL = 0xffe3;
constexpr xcb_keysym_t symAltL = 0xffe9;
constexpr xcb_keysym_t symSpace = 0x0020;

// The user's keyboard, through XTest.
class Keyboard {
public:
    Keyboard()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (!xcb_connection_has_error(m_connection))
            m_symbols = xcb_key_symbols_alloc(m_connection);
    }
    ~Keyboard()
    {
        for (xcb_keycode_t code : std::set<xcb_keycode_t>(m_down))
            fake(XCB_KEY_RELEASE, code);
        if (m_symbols)
            xcb_key_symbols_free(m_symbols);
        xcb_disconnect(m_connection);
    }

    bool usable() const { return m_symbols != nullptr; }

    void press(xcb_keysym_t symbol)
    {
        fake(XCB_KEY_PRESS, code(symbol));
        m_down.insert(code(symbol));
    }
    void release(xcb_keysym_t symbol)
    {
        fake(XCB_KEY_RELEASE, code(symbol));
        m_down.erase(code(symbol));
    }

private:
    xcb_keycode_t code(xcb_keysym_t symbol) const
    {
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(m_symbols, symbol);
        const xcb_keycode_t first = codes ? codes[0] : 0;
        std::free(codes);
        return first;
    }
    void fake(uint8_t type, xcb_keycode_t code)
    {
        xcb_test_fake_input(m_connection, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_key_symbols_t *m_symbols = nullptr;
    std::set<xcb_keycode_t> m_down;
};

// The user's mouse, through XTest: a real click, as the window manager sees one.
void clickAt(const QPoint &global)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (!xcb_connection_has_error(connection)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, qint16(global.x()),
                            qint16(global.y()), 0);
        xcb_test_fake_input(connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    xcb_disconnect(connection);
}

// Where the X server has the window's top-left corner now, which lags behind what Qt asked
// for while the window manager is still placing the window.
QPoint placedAt(const QWidget *window)
{
    QPoint at(-1, -1);
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (!xcb_connection_has_error(connection)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, xcb_window_t(window->winId()), root, 0, 0), nullptr);
        if (reply)
            at = QPoint(reply->dst_x, reply->dst_y);
        std::free(reply);
    }
    xcb_disconnect(connection);
    return at;
}

}

// A controller over the real desktop (with the given parts filled in), launched the way the
// user meets it: the workspace closed again, so the other application is in front. Alerts are
// recorded instead of shown.
struct LaunchedController {
    // The desktop's accessibility service as the controller has it.
    AtspiAccessibility *accessibility = nullptr;
    AppController app;
    QStringList alerts;

    // With `switchOn`, the controller itself switches the accessibility service on, which also
    // connects it at once; without, it finds the service as the desktop session left it.
    explicit LaunchedController(LocalStore &store, std::optional<SpeechPlatform> speech = std::nullopt,
                                bool switchOn = true)
        : app(store, desktop(accessibility), AppControllerOptions{{}, {}, {}, std::move(speech)})
    {
        app.presentError = [this](const QString &text) { alerts << text; };
        app.quitApplication = [] {};
        if (switchOn)
            app.input().bridge().request();
    }

    // Starts it once the accessibility service answers; false when it never does.
    bool launch()
    {
        if (!QTest::qWaitFor([this] { return app.input().bridge().allowed(); }, 5000))
            return false;
        return launchAsIs();
    }

    // Starts it without asking the accessibility service anything first, as a fresh launch does.
    bool launchAsIs()
    {
        app.start();
        // The launch shows and activates the workspace. Closed before the window manager has
        // mapped and activated it, it can still come up afterwards and take the focus from the
        // window a test works in, so it is closed once it is settled in front.
        QWidget *workspace = app.workspace().window();
        if (!QTest::qWaitForWindowActive(workspace, 30000))
            return false;
        workspace->close();
        return QTest::qWaitFor([workspace] { return !workspace->isVisible() && !QApplication::activeWindow(); }, 30000);
    }

    // True once a capture finds the field of the test application.
    bool capturesFieldOf(const FieldsApp &fields)
    {
        return QTest::qWaitFor(
            [&] {
                const std::optional<InputTarget> target = app.input().bridge().capture();
                return target && target->application.pid == fields.pid();
            },
            10000);
    }

private:
    // The real desktop, with notifications and the keychain kept to the test.
    static Desktop desktop(AtspiAccessibility *&accessibility)
    {
        Desktop parts = linuxDesktop();
        parts.notifications = std::make_unique<FakeNotifications>();
        parts.secrets = std::make_shared<FakeSecretStore>();
        accessibility = dynamic_cast<AtspiAccessibility *>(parts.accessibility.get());
        return parts;
    }
};

// The desktop's recogniser over a recording played in real time as the microphone; `played`
// turns true once all of it was played.
SpeechPlatform recordingAsMicrophone(bool &played)
{
    SpeechPlatform speech = linuxSpeechPlatform();
    speech.microphoneAllowed = [] { return true; };
    // The recogniser's final result is what is under test: on a busy machine it can come
    // later than the stop fallback, which would leave the words in the preview.
    speech.schedule = [](int, std::function<void()>) {};
    speech.audioInput = [&played]() -> std::unique_ptr<AudioInput> {
        auto input = std::make_unique<RawFileAudioInput>(recording);
        input->onEnd = [&played] { played = true; };
        return input;
    };
    return speech;
}

// Holds Control+Alt+Space while the recording plays and until the panel shows every word,
// as a user lets go once the panel shows what they said, then lets go. False when the
// dictation did not run.
bool dictate(AppController &app, bool &played)
{
    Keyboard keyboard;
    if (!keyboard.usable())
        return false;
    keyboard.press(symControlL);
    keyboard.press(symAltL);
    keyboard.press(symSpace);
    const bool heard = QTest::qWaitFor([&] { return app.input().speechRunning(); }, 30000)
        && QTest::qWaitFor([&] { return played; }, 60000)
        && QTest::qWaitFor([&] { return app.panel().editorText().split(u' ', Qt::SkipEmptyParts).size() >= 4; }, 30000);
    keyboard.release(symSpace);
    keyboard.release(symAltL);
    keyboard.release(symControlL);
    return heard;
}

class InputEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Never against the user's own desktop: it would take their keys and switch
        // accessibility on there.
        if (qgetenv("TAVI_PRIVATE_DESKTOP") != "1")
            QSKIP("runs only on the private desktop of private-desktop.sh");
        QVERIFY(QFile::exists(recording));
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")});
    }

    void dictatedWordsLandInTheFocusedField()
    {
        QTemporaryDir folder;
        LocalStore store(folder.path());
        store.updateSettings([](DesktopSettings &settings) {
            settings.language = QStringLiteral("en-US");
            settings.previewBeforeInsert = false;
            settings.formatSpeech = false;
            settings.cloudSpeech = false;
        });

        // The desktop's recogniser over a recording played in real time as the microphone.
        QPointer<RawFileAudioInput> microphone;
        bool played = false;
        SpeechPlatform speech = linuxSpeechPlatform();
        speech.microphoneAllowed = [] { return true; };
        // The recogniser's final result is what is under test: on a busy machine it can come
        // later than the stop fallback, which would leave the words in the preview.
        speech.schedule = [](int, std::function<void()>) {};
        speech.audioInput = [&]() -> std::unique_ptr<AudioInput> {
            auto input = std::make_unique<RawFileAudioInput>(recording);
            input->onEnd = [&played] { played = true; };
            microphone = input.get();
            return input;
        };
        LaunchedController launched(store, speech);
        AppController &app = launched.app;
        const QStringList &alerts = launched.alerts;
        // The launch brings the workspace to the front; the user closes it and goes back to
        // the other application's field.
        QVERIFY(launched.launch());
        QVERIFY(app.hotKeysRegistered());
        FieldsApp fields(QStringLiteral("qt"));
        QVERIFY(fields.ready());
        QVERIFY(fields.focus("line"));
        QVERIFY(launched.capturesFieldOf(fields));

        Keyboard keyboard;
        QVERIFY(keyboard.usable());
        keyboard.press(symControlL);
        keyboard.press(symAltL);
        keyboard.press(symSpace);
        QTRY_VERIFY_WITH_TIMEOUT(app.input().speechRunning(), 10000);
        QVERIFY(app.panel().isVisible());
        QVERIFY(app.panel().target());
        QCOMPARE(app.panel().target()->application.pid, fields.pid());
        // Held until the whole recording has been played and the live text shows every word,
        // as a user lets go once the panel shows what they said: on a busy machine the
        // recogniser may still be catching up when the recording ends.
        QTRY_VERIFY_WITH_TIMEOUT(played, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(app.panel().editorText().split(u' ', Qt::SkipEmptyParts).size() >= 4, 30000);
        keyboard.release(symSpace);
        keyboard.release(symAltL);
        keyboard.release(symControlL);

        // The session ends and the bridge reports what it did.
        QTRY_VERIFY2_WITH_TIMEOUT(!app.panel().isVisible(), qPrintable(app.panel().statusText()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(app.toaster().current(), 10000);
        QVERIFY2(app.toaster().current()->text().startsWith(QStringLiteral("已填入 ")),
                 qPrintable(app.toaster().current()->text()));
        QCOMPARE(fields.get("line").first.toLower(), spoken);
        QVERIFY(!app.input().speechRunning());
        QVERIFY(alerts.isEmpty());
    }

    // A fresh launch, the accessibility service already on (as a desktop session leaves it),
    // and the very first dictation goes into a GTK field: GTK reports its field as unfocused
    // while the hot key is held, so the field is known only from the focus seen arriving
    // before, which the program follows from launch on.
    void theFirstDictationAfterLaunchReachesAGtkField()
    {
        {
            AtspiAccessibility session;
            session.requestTrust();
            QTRY_VERIFY_WITH_TIMEOUT(session.trusted(), 10000);
        }
        QTemporaryDir folder;
        LocalStore store(folder.path());
        store.updateSettings([](DesktopSettings &settings) {
            settings.language = QStringLiteral("en-US");
            settings.previewBeforeInsert = false;
            settings.formatSpeech = false;
            settings.cloudSpeech = false;
        });
        bool played = false;
        LaunchedController launched(store, recordingAsMicrophone(played), false);
        AppController &app = launched.app;
        QVERIFY(launched.accessibility);
        QVERIFY(launched.launchAsIs());
        QVERIFY(app.hotKeysRegistered());
        // A user takes a few moments to get to the other application: time enough for the
        // launch's background question to the accessibility service, which sets up the focus
        // listener (never, were focus not followed from launch).
        QTRY_VERIFY_WITH_TIMEOUT(launched.accessibility->followingFocus(), 60000);

        // The user goes to the GTK application's field, and some moments later dictates.
        FieldsApp fields(QStringLiteral("gtk"));
        QVERIFY(fields.ready());
        QVERIFY(fields.focus("line"));
        XcbWindowManager windows;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const std::optional<RunningApplication> front = windows.frontmost();
                return front && front->pid == fields.pid();
            }(),
            30000);
        // The focus the field gained has reached the program; the held hot key hides it from
        // any later search.
        QTRY_VERIFY_WITH_TIMEOUT(launched.accessibility->sawFocusIn(fields.pid()), 60000);

        QVERIFY(dictate(app, played));
        QTRY_VERIFY2_WITH_TIMEOUT(!app.panel().isVisible(), qPrintable(app.panel().statusText()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(app.toaster().current(), 10000);
        QVERIFY2(app.toaster().current()->text().startsWith(QStringLiteral("已填入 ")),
                 qPrintable(app.toaster().current()->text()));
        QCOMPARE(fields.get("line").first.toLower(), spoken);
        QVERIFY(launched.alerts.isEmpty());
    }

    void aFieldFocusedBeforeFocusIsFollowedIsKnown()
    {
        // The field got its focus before the listener came up (the user was in it already,
        // or the accessibility service answered late), so no focus event ever reports it.
        FieldsApp fields(QStringLiteral("gtk"));
        QVERIFY(fields.ready());
        QVERIFY(fields.focus("line"));
        RunningApplication field;
        field.pid = fields.pid();
        {
            // The toolkit shows the focus a moment after its window became the active one.
            AtspiAccessibility observer;
            observer.requestTrust();
            QTRY_VERIFY_WITH_TIMEOUT(observer.trusted(), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(observer.focusedElement(field) != nullptr, 30000);
        }

        AtspiAccessibility accessibility;
        QVERIFY(!accessibility.sawFocusIn(fields.pid()));
        accessibility.followFocus();
        QTRY_VERIFY_WITH_TIMEOUT(accessibility.followingFocus(), 60000);
        // Known from the moment the listener is up, not from a later event.
        QVERIFY(accessibility.sawFocusIn(fields.pid()));
    }

    void theFieldIsStillFoundAfterThePanelWasClickedInto()
    {
        QTemporaryDir folder;
        LocalStore store(folder.path());
        LaunchedController launched(store);
        AppController &app = launched.app;
        const QStringList &alerts = launched.alerts;
        QVERIFY(launched.launch());

        FieldsApp fields(QStringLiteral("qt"));
        QVERIFY(fields.ready());
        QVERIFY(fields.focus("line"));
        QVERIFY(launched.capturesFieldOf(fields));

        app.showQuil(QuilMode::input, false);
        QWidget *panel = app.panel().window();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        QVERIFY(app.panel().target());
        QCOMPARE(app.panel().target()->application.pid, fields.pid());

        // The user clicks into the panel's editor: on X11 that makes the panel the active
        // window, so this program is the one in front. The click goes where the panel really
        // is, once the window manager has put it where it was asked to be.
        QTRY_COMPARE_WITH_TIMEOUT(placedAt(panel), panel->geometry().topLeft(), 10000);
        QWidget *editor = app.panel().editor()->viewport();
        // On a heavily loaded desktop a click can be handled before the window manager is
        // ready to give the panel the focus; as a user would, the test clicks again.
        bool active = false;
        for (int attempt = 0; attempt < 4 && !active; ++attempt) {
            clickAt(editor->mapToGlobal(editor->rect().center()));
            active = QTest::qWaitFor([panel] { return QApplication::activeWindow() == panel; }, 5000);
        }
        QVERIFY(active);
        XcbWindowManager windows;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const std::optional<RunningApplication> front = windows.frontmost();
                return front && front->pid == QCoreApplication::applicationPid();
            }(),
            10000);

        // The field below is still found, and a new session opened now keeps it.
        const std::optional<InputTarget> target = app.input().bridge().capture();
        QVERIFY(target);
        QCOMPARE(target->application.pid, fields.pid());
        QCOMPARE(target->original, fields.get("line").first);
        app.showQuil(QuilMode::agent, false);
        QVERIFY(app.panel().target());
        QCOMPARE(app.panel().target()->application.pid, fields.pid());
        app.cancelQuil();
        QVERIFY(alerts.isEmpty());
    }

    void theWindowUnderOursIsTheTopmostOneShown()
    {
        FieldsApp fields(QStringLiteral("qt"));
        QVERIFY(fields.ready());
        QVERIFY(fields.focus("line"));
        const qint64 self = QCoreApplication::applicationPid();
        XcbWindowManager windows;
        QWidget window;
        window.resize(200, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto topmostBesides = [&](qint64 pid) {
            const std::optional<RunningApplication> found = windows.frontmostOtherThan(pid);
            return found ? found->pid : 0;
        };
        QTRY_COMPARE_WITH_TIMEOUT(topmostBesides(fields.pid()), self, 10000);
        QCOMPARE(topmostBesides(self), fields.pid());
        // Described as the application in front would be.
        const std::optional<RunningApplication> under = windows.frontmostOtherThan(self);
        QVERIFY(under);
        QVERIFY(under->window != 0);
        QCOMPARE(under->executable, QFileInfo(QStringLiteral(QT_FIELDS_APP)).fileName());
        QCOMPARE(under->startTime, XcbWindowManager::processStartTime(fields.pid()));

        // A minimised window no longer counts, though it stays in the window manager's list.
        window.showMinimized();
        QTRY_COMPARE_WITH_TIMEOUT(topmostBesides(fields.pid()), qint64(0), 10000);
        QCOMPARE(topmostBesides(self), fields.pid());
    }
};

QTEST_MAIN(InputEndToEndTest)
#include "tst_input_e2e.moc"
