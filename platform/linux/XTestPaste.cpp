/*
 * Sends Control+V to the focused window through the XTest extension. State keeps one X connection
 * that connect opens on first use and reopens after it has failed. paste checks the held
 * modifiers, looks up the key codes, then sends the press and release events one at a time, each
 * checked by the server before the next.
 */
#include "XTestPaste.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace {
constexpr xcb_keysym_t keysymV = 0x0076;        // XK_v
constexpr xcb_keysym_t keysymControlL = 0xffe3; // XK_Control_L
}

struct XTestPaste::State {
    QByteArray display;
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = 0;

    ~State()
    {
        if (connection)
            xcb_disconnect(connection);
    }

    bool connect()
    {
        // A live connection is reused; a broken one is dropped and opened again.
        if (connection && !xcb_connection_has_error(connection))
            return true;
        if (connection) {
            xcb_disconnect(connection);
            connection = nullptr;
        }
        if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland")
            return false;
        // When no display is given, a null name is passed below so that xcb uses DISPLAY, which
        // therefore must be set.
        if (display.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY"))
            return false;
        int screenNumber = 0;
        xcb_connection_t *opened = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screenNumber);
        if (!opened || xcb_connection_has_error(opened)) {
            if (opened)
                xcb_disconnect(opened);
            return false;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(opened));
        // screenNumber comes from the display name, for example 1 for ":0.1". If the server has
        // fewer screens, rem reaches zero and the connection is refused.
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        const xcb_query_extension_reply_t *xtest = xcb_get_extension_data(opened, &xcb_test_id);
        if (!screens.rem || !xtest || !xtest->present) {
            xcb_disconnect(opened);
            return false;
        }
        connection = opened;
        root = screens.data->root;
        return true;
    }
};

XTestPaste::XTestPaste(QByteArray display) : m(std::make_unique<State>())
{
    m->display = std::move(display);
}

XTestPaste::~XTestPaste() = default;

bool XTestPaste::paste()
{
    if (!m->connect())
        return false;
    xcb_connection_t *c = m->connection;

    xcb_query_pointer_reply_t *pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, m->root), nullptr);
    if (!pointer)
        return false;
    // The pointer query's mask holds the modifiers that are down right now. Control is allowed
    // through, since it is pressed anyway.
    const uint16_t held = pointer->mask;
    std::free(pointer);
    if (held & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | XCB_MOD_MASK_4))
        return false;

    // The keyboard mapping is read afresh each time: the user may have switched layouts.
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(c);
    if (!symbols)
        return false;
    xcb_keycode_t *vCodes = xcb_key_symbols_get_keycode(symbols, keysymV);
    xcb_keycode_t *controlCodes = xcb_key_symbols_get_keycode(symbols, keysymControlL);
    // Each lookup list ends with XCB_NO_SYMBOL, so an empty list yields that value and the paste
    // is refused; otherwise the first code found is used.
    const xcb_keycode_t v = vCodes ? vCodes[0] : XCB_NO_SYMBOL;
    const xcb_keycode_t control = controlCodes ? controlCodes[0] : XCB_NO_SYMBOL;
    std::free(vCodes);
    std::free(controlCodes);
    xcb_key_symbols_free(symbols);
    if (v == XCB_NO_SYMBOL || control == XCB_NO_SYMBOL)
        return false;

    const xcb_keycode_t sequence[][2] = {
        {XCB_KEY_PRESS, control}, {XCB_KEY_PRESS, v}, {XCB_KEY_RELEASE, v}, {XCB_KEY_RELEASE, control}};
    for (const auto &step : sequence) {
        // Checking each request waits for the server's answer, so a failure is seen before the
        // next key event goes out.
        xcb_void_cookie_t cookie = xcb_test_fake_input_checked(c, step[0], step[1], XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        if (xcb_generic_error_t *error = xcb_request_check(c, cookie)) {
            std::free(error);
            // Never leave Control pressed on the user's keyboard.
            xcb_test_fake_input(c, XCB_KEY_RELEASE, v, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(c, XCB_KEY_RELEASE, control, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            // The two releases are unchecked requests and stay buffered until flushed.
            xcb_flush(c);
            return false;
        }
    }
    return true;
}
