// The hot keys on a real X server: the controller over the X11 backend, with the user played
// through the XTest extension by a client of the test's own. Runs under
// private-x-server.sh, which starts an Xvfb whose keys repeat after 150 ms.
#include "platform/linux/XcbGlobalHotKeys.h"
#include "voice/HotKeyController.h"

#include <QtTest>

#include <cstdlib>
#include <set>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

using Key = GlobalHotKeys::Key;
using KeyEvents = QList<QPair<quint32, bool>>;

namespace {

constexpr xcb_keysym_t symSpace = 0x0020;
constexpr xcb_keysym_t symA = 0x0061;
constexpr xcb_keysym_t symReturn = 0xff0d;
constexpr xcb_keysym_t symEscape = 0xff1b;
constexpr xcb_keysym_t symControlL = 0xffe3;
constexpr xcb_keysym_t symAltL = 0xffe9;
constexpr xcb_keysym_t symCapsLock = 0xffe5;
constexpr xcb_keysym_t symNumLock = 0xff7f;
constexpr uint16_t controlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
constexpr uint16_t numLockMask = XCB_MOD_MASK_2;
constexpr uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, numLockMask, numLockMask | XCB_MOD_MASK_LOCK};

// Another X client: the user's keyboard (through XTest), a window that stands for the
// frontmost application, and a rival that may hold key combinations of its own.
class OtherClient {
public:
    OtherClient()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection))
            qFatal("cannot reach the X server of the test");
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_symbols = xcb_key_symbols_alloc(m_connection);
    }

    ~OtherClient()
    {
        letGoOfEverything();
        xcb_key_symbols_free(m_symbols);
        xcb_disconnect(m_connection);
    }

    xcb_keycode_t code(xcb_keysym_t symbol) const
    {
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(m_symbols, symbol);
        const xcb_keycode_t first = codes ? codes[0] : 0;
        std::free(codes);
        return first;
    }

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

    void tap(xcb_keysym_t symbol)
    {
        press(symbol);
        release(symbol);
    }

    void pressChord(xcb_keysym_t symbol)
    {
        press(symControlL);
        press(symAltL);
        press(symbol);
    }

    void releaseChord(xcb_keysym_t symbol)
    {
        release(symbol);
        release(symAltL);
        release(symControlL);
    }

    // Caps Lock or Num Lock switched on until letGoOfEverything().
    void lock(xcb_keysym_t symbol)
    {
        tap(symbol);
        m_locked.push_back(symbol);
    }

    void letGoOfEverything()
    {
        for (xcb_keycode_t code : m_down)
            fake(XCB_KEY_RELEASE, code);
        m_down.clear();
        for (xcb_keysym_t symbol : m_locked)
            tap(symbol);
        m_locked.clear();
        sync();
    }

    // Holds a combination as a rival application would. False when the server refused.
    bool grab(xcb_keysym_t symbol, uint16_t modifiers)
    {
        xcb_generic_error_t *error = xcb_request_check(
            m_connection, xcb_grab_key_checked(m_connection, 1, m_screen->root, modifiers, code(symbol),
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return !error;
    }

    void ungrabAll()
    {
        xcb_ungrab_key(m_connection, XCB_GRAB_ANY, m_screen->root, XCB_MOD_MASK_ANY);
        sync();
    }

    // A window with the keyboard focus, as the frontmost application's would be.
    void showFocusedWindow()
    {
        m_window = xcb_generate_id(m_connection);
        const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, m_screen->root, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual, XCB_CW_EVENT_MASK, &mask);
        xcb_map_window(m_connection, m_window);
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
        sync();
    }

    // Key events this client has received so far: press (true) or release (false) and key.
    const std::vector<std::pair<bool, xcb_keycode_t>> &received()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
                m_received.emplace_back(type == XCB_KEY_PRESS,
                                        reinterpret_cast<xcb_key_press_event_t *>(event)->detail);
            std::free(event);
        }
        return m_received;
    }

    bool receivedPress(xcb_keysym_t symbol)
    {
        for (const auto &[down, key] : received())
            if (down && key == code(symbol))
                return true;
        return false;
    }

    void forgetReceived() { m_received.clear(); }

private:
    void fake(uint8_t type, xcb_keycode_t code)
    {
        xcb_test_fake_input(m_connection, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    void sync() { std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); }

    xcb_connection_t *m_connection = nullptr;
    xcb_screen_t *m_screen = nullptr;
    xcb_key_symbols_t *m_symbols = nullptr;
    xcb_window_t m_window = XCB_NONE;
    std::set<xcb_keycode_t> m_down;
    std::vector<xcb_keysym_t> m_locked;
    std::vector<std::pair<bool, xcb_keycode_t>> m_received;
};

struct Controller {
    XcbGlobalHotKeys *backend;
    std::unique_ptr<HotKeyController> controller;
    KeyEvents heard;
    int repeats = 0;

    explicit Controller(XcbGlobalHotKeys::Options options = {})
        : backend(new XcbGlobalHotKeys(std::move(options))),
          controller(new HotKeyController(std::unique_ptr<GlobalHotKeys>(backend)))
    {
        backend->onRepeatSwallowed = [this](quint32) { ++repeats; };
        QObject::connect(controller.get(), &HotKeyController::taviHotKey,
                         [this](quint32 id, bool down) { heard.append({id, down}); });
        controller->registerKeys();
    }
};

} // namespace

class XcbHotKeysTest final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void pressAndReleaseReachTheListener_data();
    void pressAndReleaseReachTheListener();
    void holdingAKeyGivesOnePressAndOneRelease_data();
    void holdingAKeyGivesOnePressAndOneRelease();
    void aQuickDoublePressGivesTwoPresses();
    void escapeIsTakenOnlyWhileCaptured();
    void aCombinationHeldElsewhereIsNotRegistered_data();
    void aCombinationHeldElsewhereIsNotRegistered();
    void escapeHeldElsewhereIsSilentlyNotTaken();
    void destructionGivesTheKeysBack();

private:
    std::unique_ptr<OtherClient> m_user;
};

void XcbHotKeysTest::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "run through private-x-server.sh");
    m_user = std::make_unique<OtherClient>();
}

void XcbHotKeysTest::cleanup()
{
    m_user->letGoOfEverything();
    m_user->ungrabAll();
    m_user->forgetReceived();
}

void XcbHotKeysTest::pressAndReleaseReachTheListener_data()
{
    QTest::addColumn<quint32>("id");
    QTest::addColumn<uint>("key");
    QTest::addColumn<QList<uint>>("locks");

    const QList<uint> none;
    QTest::newRow("space") << 1u << uint(symSpace) << none;
    QTest::newRow("return") << 2u << uint(symReturn) << none;
    QTest::newRow("space with caps lock") << 1u << uint(symSpace) << QList<uint>{symCapsLock};
    QTest::newRow("return with num lock") << 2u << uint(symReturn) << QList<uint>{symNumLock};
    QTest::newRow("space with both locks") << 1u << uint(symSpace) << QList<uint>{symCapsLock, symNumLock};
}

void XcbHotKeysTest::pressAndReleaseReachTheListener()
{
    QFETCH(quint32, id);
    QFETCH(uint, key);
    QFETCH(QList<uint>, locks);

    Controller c;
    QVERIFY(c.controller->registered());
    QCOMPARE(c.controller->keys(), (QList<quint32>{1, 2}));
    for (uint lock : locks)
        m_user->lock(lock);

    m_user->pressChord(key);
    QTRY_COMPARE(c.heard, (KeyEvents{{id, true}}));
    m_user->releaseChord(key);
    QTRY_COMPARE(c.heard, (KeyEvents{{id, true}, {id, false}}));

    // Letting go of Control and Alt before the key still ends with its release.
    m_user->pressChord(key);
    m_user->release(symControlL);
    m_user->release(symAltL);
    m_user->release(key);
    QTRY_COMPARE(c.heard, (KeyEvents{{id, true}, {id, false}, {id, true}, {id, false}}));
}

void XcbHotKeysTest::holdingAKeyGivesOnePressAndOneRelease_data()
{
    QTest::addColumn<bool>("serverMarksRepeats");
    QTest::newRow("server marks repeats") << true;
    QTest::newRow("repeats recognised by pairing") << false;
}

void XcbHotKeysTest::holdingAKeyGivesOnePressAndOneRelease()
{
    QFETCH(bool, serverMarksRepeats);

    XcbGlobalHotKeys::Options options;
    options.serverMarksRepeats = serverMarksRepeats;
    Controller c(options);
    QVERIFY(c.controller->registered());
    QCOMPARE(c.backend->serverMarksRepeats(), serverMarksRepeats);

    m_user->pressChord(symSpace);
    // Held past the repeat delay: the key has repeated several times by now.
    QTRY_VERIFY(c.repeats >= 3);
    QCoreApplication::processEvents();
    QCOMPARE(c.heard, (KeyEvents{{1, true}}));
    m_user->releaseChord(symSpace);
    QTRY_COMPARE(c.heard, (KeyEvents{{1, true}, {1, false}}));
}

void XcbHotKeysTest::aQuickDoublePressGivesTwoPresses()
{
    // Two presses typed faster than the clock ticks share their time stamp, as a repeat's
    // release and press do; with the server marking repeats they must not be taken for one.
    Controller c;
    QVERIFY(c.backend->serverMarksRepeats());
    m_user->press(symControlL);
    m_user->press(symAltL);
    m_user->tap(symReturn);
    m_user->tap(symReturn);
    m_user->release(symAltL);
    m_user->release(symControlL);
    QTRY_COMPARE(c.heard, (KeyEvents{{2, true}, {2, false}, {2, true}, {2, false}}));
}

void XcbHotKeysTest::escapeIsTakenOnlyWhileCaptured()
{
    m_user->showFocusedWindow();
    Controller c;

    // Not captured: Escape reaches the frontmost application. The input key pressed after it
    // shows that anything meant for us has arrived by then.
    m_user->tap(symEscape);
    QTRY_VERIFY(m_user->receivedPress(symEscape));
    m_user->pressChord(symSpace);
    m_user->releaseChord(symSpace);
    QTRY_COMPARE(c.heard, (KeyEvents{{1, true}, {1, false}}));

    // Captured: ours alone; a plain key typed after it shows the application got no Escape.
    c.controller->captureEscape(true);
    QVERIFY(c.controller->escapeHeld());
    m_user->forgetReceived();
    m_user->tap(symEscape);
    QTRY_COMPARE(c.heard, (KeyEvents{{1, true}, {1, false}, {9, true}, {9, false}}));
    m_user->tap(symA);
    QTRY_VERIFY(m_user->receivedPress(symA));
    QVERIFY(!m_user->receivedPress(symEscape));

    // Captured twice over, then given back once: Escape belongs to the application again.
    c.controller->captureEscape(true);
    c.controller->captureEscape(false);
    m_user->tap(symEscape);
    QTRY_VERIFY(m_user->receivedPress(symEscape));
    m_user->pressChord(symSpace);
    m_user->releaseChord(symSpace);
    QTRY_COMPARE(c.heard.size(), 6);
    QCOMPARE(c.heard.mid(4), (KeyEvents{{1, true}, {1, false}}));
}

void XcbHotKeysTest::aCombinationHeldElsewhereIsNotRegistered_data()
{
    QTest::addColumn<uint>("heldKey");
    QTest::addColumn<uint>("heldModifiers");
    QTest::addColumn<quint32>("workingId");
    QTest::addColumn<uint>("workingKey");

    QTest::newRow("return") << uint(symReturn) << uint(controlAlt) << 1u << uint(symSpace);
    QTest::newRow("space") << uint(symSpace) << uint(controlAlt) << 2u << uint(symReturn);
    // Held only with Num Lock on: the combination would work only some of the time.
    QTest::newRow("return with num lock only") << uint(symReturn) << uint(controlAlt | numLockMask) << 1u
                                               << uint(symSpace);
    QTest::newRow("space with caps lock only") << uint(symSpace) << uint(controlAlt | XCB_MOD_MASK_LOCK) << 2u
                                               << uint(symReturn);
}

void XcbHotKeysTest::aCombinationHeldElsewhereIsNotRegistered()
{
    QFETCH(uint, heldKey);
    QFETCH(uint, heldModifiers);
    QFETCH(quint32, workingId);
    QFETCH(uint, workingKey);

    QVERIFY(m_user->grab(heldKey, uint16_t(heldModifiers)));
    {
        Controller c;
        QVERIFY(!c.controller->registered());
        QCOMPARE(c.controller->keys(), QList<quint32>{workingId});

        // Nothing of the refused combination stays with us, whatever the locks.
        for (uint16_t lock : lockVariants)
            QVERIFY(m_user->grab(heldKey, uint16_t(controlAlt | lock)));
        m_user->ungrabAll();
        QVERIFY(m_user->grab(heldKey, uint16_t(heldModifiers)));

        // The other combination still works.
        m_user->pressChord(workingKey);
        m_user->releaseChord(workingKey);
        QTRY_COMPARE(c.heard, (KeyEvents{{workingId, true}, {workingId, false}}));
    }
    // Our attempt and our end left the rival's hold alone: the combination still goes to it.
    if (heldModifiers & numLockMask)
        m_user->lock(symNumLock);
    if (heldModifiers & XCB_MOD_MASK_LOCK)
        m_user->lock(symCapsLock);
    m_user->pressChord(heldKey);
    m_user->releaseChord(heldKey);
    QTRY_VERIFY(m_user->receivedPress(heldKey));
}

void XcbHotKeysTest::escapeHeldElsewhereIsSilentlyNotTaken()
{
    QVERIFY(m_user->grab(symEscape, 0));
    Controller c;
    c.controller->captureEscape(true);
    QVERIFY(!c.controller->escapeHeld());
    QVERIFY(c.controller->registered());
    m_user->tap(symEscape);
    QTRY_VERIFY(m_user->receivedPress(symEscape));
    m_user->pressChord(symSpace);
    m_user->releaseChord(symSpace);
    QTRY_COMPARE(c.heard, (KeyEvents{{1, true}, {1, false}}));
}

void XcbHotKeysTest::destructionGivesTheKeysBack()
{
    {
        Controller c;
        QVERIFY(c.controller->registered());
        c.controller->captureEscape(true);
        QVERIFY(c.controller->escapeHeld());
        // Held by us, so nobody else may have them.
        QVERIFY(!m_user->grab(symSpace, controlAlt));
        QVERIFY(!m_user->grab(symEscape, XCB_MOD_MASK_LOCK));
    }
    for (uint16_t lock : lockVariants) {
        QVERIFY(m_user->grab(symSpace, controlAlt | lock));
        QVERIFY(m_user->grab(symReturn, controlAlt | lock));
        QVERIFY(m_user->grab(symEscape, lock));
    }
}

QTEST_GUILESS_MAIN(XcbHotKeysTest)
#include "tst_xcbhotkeys.moc"
