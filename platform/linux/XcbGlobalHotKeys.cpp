#include "XcbGlobalHotKeys.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The keyboard extension's header names a structure member "explicit".
#define explicit xcb_explicit
#include <xcb/xkb.h>
#undef explicit

namespace {

// Key symbols (X11 keysymdef values) of the keys we take or look at.
constexpr xcb_keysym_t symSpace = 0x0020;
constexpr xcb_keysym_t symReturn = 0xff0d;
constexpr xcb_keysym_t symEscape = 0xff1b;
constexpr xcb_keysym_t symNumLock = 0xff7f;
constexpr xcb_keysym_t symAltL = 0xffe9;
constexpr xcb_keysym_t symAltR = 0xffea;

constexpr uint8_t errorBadAccess = 10;
constexpr uint16_t allModifierBits = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1
    | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

xcb_keysym_t symbolOf(GlobalHotKeys::Key key)
{
    switch (key) {
    case GlobalHotKeys::Key::Space:
        return symSpace;
    case GlobalHotKeys::Key::Return:
        return symReturn;
    case GlobalHotKeys::Key::Escape:
        return symEscape;
    }
    return symEscape;
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, FreeDeleter>;

} // namespace

struct XcbGlobalHotKeys::State {
    Options options;
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_key_symbols_t *symbols = nullptr;
    uint16_t altMask = XCB_MOD_MASK_1;
    uint16_t numLockMask = 0;
    bool marksRepeats = false;
    std::unique_ptr<QSocketNotifier> notifier;
    // Bumped whenever the connection is closed, so that a reading loop notices when a
    // callback it ran closed the connection under it.
    quint64 generation = 0;

    struct Grab {
        Chord chord;
        std::vector<xcb_keycode_t> keycodes;
        uint16_t modifiers = 0;
    };
    std::map<quint32, Grab> grabs;
    // Keys of our combinations that are down now, by key code, with their id.
    std::map<xcb_keycode_t, quint32> down;
    // An event read ahead while deciding whether a release was a repeat.
    xcb_generic_event_t *lookahead = nullptr;

    std::vector<xcb_keycode_t> keycodesFor(xcb_keysym_t symbol) const
    {
        std::vector<xcb_keycode_t> codes;
        Owned<xcb_keycode_t> list(xcb_key_symbols_get_keycode(symbols, symbol));
        for (const xcb_keycode_t *code = list.get(); code && *code != XCB_NO_SYMBOL; ++code) {
            bool seen = false;
            for (xcb_keycode_t c : codes)
                seen = seen || c == *code;
            if (!seen)
                codes.push_back(*code);
        }
        return codes;
    }

    // Which modifier bits Num Lock and Alt set on this keyboard: usually Mod2 and Mod1, but
    // the modifier map decides.
    void readModifierMap()
    {
        altMask = XCB_MOD_MASK_1;
        numLockMask = 0;
        Owned<xcb_get_modifier_mapping_reply_t> reply(
            xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
        if (!reply)
            return;
        const xcb_keycode_t *map = xcb_get_modifier_mapping_keycodes(reply.get());
        const int perModifier = reply->keycodes_per_modifier;
        const auto numLock = keycodesFor(symNumLock);
        auto alt = keycodesFor(symAltL);
        const auto altRight = keycodesFor(symAltR);
        alt.insert(alt.end(), altRight.begin(), altRight.end());
        bool altFound = false;
        // Indices 0-2 are Shift, Lock and Control; only Mod1-Mod5 can carry these.
        for (int modifier = 3; modifier < 8; ++modifier) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = map[modifier * perModifier + i];
                if (code == 0)
                    continue;
                for (xcb_keycode_t c : numLock)
                    if (c == code && numLockMask == 0)
                        numLockMask = uint16_t(1u << modifier);
                for (xcb_keycode_t c : alt)
                    if (c == code && !altFound) {
                        altMask = uint16_t(1u << modifier);
                        altFound = true;
                    }
            }
        }
    }

    std::vector<uint16_t> lockVariants() const
    {
        std::vector<uint16_t> variants{0, XCB_MOD_MASK_LOCK};
        if (numLockMask != 0) {
            variants.push_back(numLockMask);
            variants.push_back(uint16_t(numLockMask | XCB_MOD_MASK_LOCK));
        }
        return variants;
    }

    // Returns once the server has let the keys go, so that a key given back reaches the
    // frontmost application from the very next press on. Ungrabbing a combination that
    // another client holds leaves that client's grab alone.
    void ungrabKeys(const Grab &grab)
    {
        for (xcb_keycode_t code : grab.keycodes)
            for (uint16_t variant : lockVariants())
                xcb_ungrab_key(connection, code, root, uint16_t(grab.modifiers | variant));
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

    // Grabs every key code of the chord in every lock variant; all or nothing.
    bool grabKeys(Grab &grab)
    {
        grab.keycodes = keycodesFor(symbolOf(grab.chord.key));
        grab.modifiers = 0;
        if (grab.chord.modifiers & Control)
            grab.modifiers |= XCB_MOD_MASK_CONTROL;
        if (grab.chord.modifiers & Alt)
            grab.modifiers |= altMask;
        if (grab.keycodes.empty())
            return false;
        std::vector<xcb_void_cookie_t> cookies;
        for (xcb_keycode_t code : grab.keycodes)
            for (uint16_t variant : lockVariants())
                cookies.push_back(xcb_grab_key_checked(connection, 1, root, uint16_t(grab.modifiers | variant), code,
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool taken = false;
        for (const xcb_void_cookie_t &cookie : cookies) {
            // BadAccess means another client holds the combination; any other error leaves
            // the key just as unusable.
            Owned<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
            if (error)
                taken = true;
        }
        if (taken) {
            ungrabKeys(grab);
            grab.keycodes.clear();
        }
        return !taken;
    }

    bool askServerToMarkRepeats()
    {
        const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &xcb_xkb_id);
        if (!extension || !extension->present)
            return false;
        Owned<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
            connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
        if (!use || !use->supported)
            return false;
        const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        Owned<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
            connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
        return flags && (flags->supported & flag) && (flags->value & flag);
    }

    std::optional<quint32> matchPress(xcb_keycode_t code, uint16_t state) const
    {
        const uint16_t modifiers = uint16_t(state & allModifierBits & ~(XCB_MOD_MASK_LOCK | numLockMask));
        for (const auto &[id, grab] : grabs) {
            if (grab.modifiers != modifiers)
                continue;
            for (xcb_keycode_t c : grab.keycodes)
                if (c == code)
                    return id;
        }
        return std::nullopt;
    }

    xcb_generic_event_t *nextEvent()
    {
        if (lookahead) {
            xcb_generic_event_t *event = lookahead;
            lookahead = nullptr;
            return event;
        }
        return xcb_poll_for_event(connection);
    }

    void close()
    {
        ++generation;
        notifier.reset();
        std::free(lookahead);
        lookahead = nullptr;
        grabs.clear();
        down.clear();
        if (symbols)
            xcb_key_symbols_free(symbols);
        symbols = nullptr;
        if (connection)
            xcb_disconnect(connection);
        connection = nullptr;
    }
};

XcbGlobalHotKeys::XcbGlobalHotKeys() : XcbGlobalHotKeys(Options{}) {}

XcbGlobalHotKeys::XcbGlobalHotKeys(Options options) : m(std::make_unique<State>())
{
    m->options = std::move(options);
}

XcbGlobalHotKeys::~XcbGlobalHotKeys()
{
    uninstall();
}

GlobalHotKeys::Availability XcbGlobalHotKeys::install()
{
    if (m->connection)
        return Availability::Ready;
    // Under Wayland an X11 connection would reach only XWayland, which never sees the keys
    // typed into Wayland windows: grabs there would look fine and do nothing.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0)
        return Availability::Wayland;
    QByteArray display = m->options.display;
    if (display.isEmpty())
        display = qgetenv("DISPLAY");
    if (display.isEmpty())
        return Availability::NoDisplay;

    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(display.constData(), &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return Availability::NoDisplay;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return Availability::NoDisplay;
    }
    m->connection = connection;
    m->root = screens.data->root;
    m->symbols = xcb_key_symbols_alloc(connection);
    m->readModifierMap();
    m->marksRepeats = m->options.serverMarksRepeats && m->askServerToMarkRepeats();

    m->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QSocketNotifier *notifier = m->notifier.get();
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] { readEvents(); });
    return Availability::Ready;
}

bool XcbGlobalHotKeys::grab(quint32 id, const Chord &chord)
{
    if (!m->connection)
        return false;
    release(id);
    State::Grab grab;
    grab.chord = chord;
    const bool held = m->grabKeys(grab);
    readQueuedLater();
    if (!held)
        return false;
    m->grabs[id] = std::move(grab);
    return true;
}

void XcbGlobalHotKeys::release(quint32 id)
{
    const auto it = m->grabs.find(id);
    if (it == m->grabs.end())
        return;
    m->ungrabKeys(it->second);
    readQueuedLater();
    m->grabs.erase(it);
    for (auto d = m->down.begin(); d != m->down.end();)
        d = d->second == id ? m->down.erase(d) : std::next(d);
}

void XcbGlobalHotKeys::readQueuedLater()
{
    // Waiting for the server's answers may have pulled key events off the socket into the
    // connection's queue, where the socket notifier cannot see them.
    QTimer::singleShot(0, m->notifier.get(), [this] { readEvents(); });
}

void XcbGlobalHotKeys::uninstall()
{
    if (!m->connection)
        return;
    for (const auto &[id, grab] : m->grabs)
        m->ungrabKeys(grab);
    m->close();
}

bool XcbGlobalHotKeys::serverMarksRepeats() const
{
    return m->marksRepeats;
}

void XcbGlobalHotKeys::readEvents()
{
    const quint64 generation = m->generation;
    while (m->connection && m->generation == generation) {
        xcb_generic_event_t *raw = m->nextEvent();
        if (!raw)
            break;
        Owned<xcb_generic_event_t> event(raw);
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            onMappingChanged(reinterpret_cast<xcb_mapping_notify_event_t *>(event.get()));
            continue;
        }
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            continue;
        const auto *key = reinterpret_cast<const xcb_key_press_event_t *>(event.get());
        const auto held = m->down.find(key->detail);

        std::optional<quint32> id;
        bool pressed = type == XCB_KEY_PRESS;
        bool repeat = false;
        if (pressed) {
            if (held != m->down.end()) {
                // The server marks repeats as presses of a key that is already down.
                id = held->second;
                repeat = true;
            } else if ((id = m->matchPress(key->detail, key->state))) {
                m->down[key->detail] = *id;
            }
        } else if (held != m->down.end()) {
            id = held->second;
            if (!m->marksRepeats) {
                // An unmarked repeat is a release and a press of the same key at the same
                // instant; the server sends them together, so the press is already here.
                m->lookahead = xcb_poll_for_event(m->connection);
                const auto *next = reinterpret_cast<const xcb_key_press_event_t *>(m->lookahead);
                if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS && next->detail == key->detail
                    && next->time == key->time) {
                    std::free(m->lookahead);
                    m->lookahead = nullptr;
                    repeat = true;
                }
            }
            if (!repeat)
                m->down.erase(key->detail);
        }
        if (!id)
            continue;
        if (repeat) {
            if (auto observe = onRepeatSwallowed)
                observe(*id);
        } else if (auto deliver = onKey) {
            deliver(*id, pressed);
        }
    }
    if (m->connection && m->generation == generation && xcb_connection_has_error(m->connection)) {
        // The display went away: nothing more will arrive, and nothing is held any longer.
        m->close();
    }
}

void XcbGlobalHotKeys::onMappingChanged(void *event)
{
    auto *mapping = static_cast<xcb_mapping_notify_event_t *>(event);
    if (mapping->request != XCB_MAPPING_KEYBOARD && mapping->request != XCB_MAPPING_MODIFIER)
        return;
    // The keys now sit elsewhere: release the old key codes and take the new ones.
    for (auto &[id, grab] : m->grabs)
        m->ungrabKeys(grab);
    xcb_refresh_keyboard_mapping(m->symbols, mapping);
    m->readModifierMap();
    m->down.clear();
    for (auto it = m->grabs.begin(); it != m->grabs.end();)
        it = m->grabKeys(it->second) ? std::next(it) : m->grabs.erase(it);
}
