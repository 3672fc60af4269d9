/*
 * Finds which application owns the active or topmost window on an X11 display and raises a chosen
 * one, over a connection held in State and opened only when needed. available, frontmost,
 * frontmostOtherThan and activate each call connect() first. It reuses a healthy connection, or
 * opens a new one and interns the atoms the queries need, so the atom fields are valid only after
 * it succeeds. A window is resolved to a process through _NET_WM_PID and described by
 * State::describe from WM_CLASS, the GTK application id, /proc and the desktop entries. Start
 * times read from /proc let running() tell a living application from a later process that got the
 * same id.
 */
#include "XcbWindowManager.h"

#include "DesktopEntries.h"

#include <QFile>
#include <QFileInfo>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

// Owns a reply that xcb allocated with malloc and frees it when the scope ends; p is handed to xcb
// functions that want the raw pointer. A null reply, as xcb returns on error, tests false.
template <typename T>
struct Freed {
    T *p;
    ~Freed() { std::free(p); }
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

}

struct XcbWindowManager::State {
    QByteArray display;
    // Owned here: closed by ~State, or by connect() before it reconnects.
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = 0;
    // Each atom stays 0 until connect() interns it on a new connection.
    xcb_atom_t activeWindow = 0;
    xcb_atom_t wmPid = 0;
    xcb_atom_t supportingWmCheck = 0;
    xcb_atom_t gtkApplicationId = 0;
    xcb_atom_t clientListStacking = 0;
    xcb_atom_t windowType = 0;
    xcb_atom_t typeDock = 0;
    xcb_atom_t typeDesktop = 0;
    xcb_atom_t windowState = 0;
    xcb_atom_t stateHidden = 0;
    DesktopEntries entries;

    ~State()
    {
        if (connection)
            xcb_disconnect(connection);
    }

    // only_if_exists is 0, so the server creates the atom when it is missing; a failed round trip
    // gives XCB_ATOM_NONE.
    xcb_atom_t atom(const char *name)
    {
        Freed<xcb_intern_atom_reply_t> reply{
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr)};
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // The first 32-bit value of a window property of the given type; nothing when absent.
    std::optional<quint32> cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
    {
        // Asks for one 32-bit unit at offset 0. A property of another type comes back with no
        // value, so the length check turns it into nothing, as it does an absent one.
        Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, property, type, 0, 1), nullptr)};
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.p) < 4)
            return std::nullopt;
        return *static_cast<const quint32 *>(xcb_get_property_value(reply.p));
    }

    // Every 32-bit value of a window property of the given type; empty when absent.
    QList<quint32> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
    {
        QList<quint32> values;
        // The length is counted in 32-bit units, so up to 16384 values are read; a 12-byte value
        // gives count 3.
        Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, property, type, 0, 16384), nullptr)};
        if (!reply || reply->format != 32)
            return values;
        const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply.p));
        const int count = xcb_get_property_value_length(reply.p) / 4;
        values.reserve(count);
        for (int i = 0; i < count; ++i)
            values.append(data[i]);
        return values;
    }

    QByteArray bytes(xcb_window_t window, xcb_atom_t property)
    {
        // Any type is accepted as long as it is 8-bit data; 1024 units allow up to 4096 bytes.
        Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr)};
        if (!reply || reply->format != 8)
            return {};
        return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.p)),
                          xcb_get_property_value_length(reply.p));
    }

    xcb_window_t parent(xcb_window_t window)
    {
        // XCB_WINDOW_NONE on failure, which ends the ancestor walk in frontmost().
        Freed<xcb_query_tree_reply_t> reply{xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr)};
        return reply ? reply->parent : xcb_window_t(XCB_WINDOW_NONE);
    }

    // Whether the window is one the user works in and can see: mapped (so on the current
    // desktop), not minimised, and neither a panel nor the desktop background.
    bool ordinaryAndShown(xcb_window_t window, bool managed)
    {
        // Viewable means the window and all its ancestors are mapped.
        Freed<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, window), nullptr)};
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            return false;
        // Without a window manager the root's children include menus and tooltips.
        if (!managed && attributes->override_redirect)
            return false;
        // An absent _NET_WM_STATE gives an empty list, so such a window counts as not hidden.
        if (cardinals(window, windowState, XCB_ATOM_ATOM).contains(stateHidden))
            return false;
        const QList<quint32> types = cardinals(window, windowType, XCB_ATOM_ATOM);
        return !types.contains(typeDock) && !types.contains(typeDesktop);
    }

    // The application behind a client window that names its process.
    RunningApplication describe(xcb_window_t client, quint32 pid)
    {
        RunningApplication application;
        application.pid = pid;
        application.window = client;
        // Kept so that running() can later tell this process from one that reuses its id.
        application.startTime = XcbWindowManager::processStartTime(application.pid);
        // WM_CLASS is "instance\0class\0"; the class names the application. GTK applications
        // also publish their application id, the closest thing to a bundle identifier.
        const QList<QByteArray> wmClass = bytes(client, XCB_ATOM_WM_CLASS).split('\0');
        // For "foo\0Foo\0" the split gives "foo", "Foo" and an empty trailing part. value() yields
        // an empty array for a missing part, so a short or absent WM_CLASS leaves the strings
        // empty instead of failing.
        const QString instance = QString::fromUtf8(wmClass.value(0));
        const QString windowClass = QString::fromUtf8(wmClass.value(1));
        const QString applicationId = QString::fromUtf8(bytes(client, gtkApplicationId));
        // No GTK id and class "Foo" give identifier "Foo"; the instance is used only when both are
        // empty.
        application.identifier =
            !applicationId.isEmpty() ? applicationId : !windowClass.isEmpty() ? windowClass : instance;
        // The target is empty when the link cannot be read, and then the short command name from
        // comm is used instead.
        const QString executable = QFileInfo(QStringLiteral("/proc/%1/exe").arg(application.pid)).symLinkTarget();
        if (!executable.isEmpty()) {
            application.executable = QFileInfo(executable).fileName();
        } else {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(application.pid));
            if (comm.open(QIODevice::ReadOnly))
                application.executable = QString::fromUtf8(comm.readAll().trimmed());
        }
        // Candidates go most specific first; when no entry matches, the window class is used,
        // which may itself be empty.
        application.name = entries.name({applicationId, windowClass, instance, application.executable});
        if (application.name.isEmpty())
            application.name = windowClass;
        return application;
    }

    // The window a window manager says is active; nothing without one that says so.
    std::optional<xcb_window_t> ewmhActive()
    {
        // Without a manager announcing itself on the root, _NET_ACTIVE_WINDOW is not read at all.
        if (!cardinal(root, supportingWmCheck, XCB_ATOM_WINDOW))
            return std::nullopt;
        // This may hold 0 when the manager reports no active window. frontmost() then finds no
        // application, without falling back to the input focus, because the optional is set.
        return cardinal(root, activeWindow, XCB_ATOM_WINDOW);
    }
};

// Only stores the display; the connection is opened on first use.
XcbWindowManager::XcbWindowManager(QByteArray display) : m(std::make_unique<State>())
{
    m->display = std::move(display);
}

XcbWindowManager::~XcbWindowManager() = default;

bool XcbWindowManager::connect()
{
    // A connection that has failed has its error flag set and is replaced below.
    if (m->connection && !xcb_connection_has_error(m->connection))
        return true;
    if (m->connection) {
        xcb_disconnect(m->connection);
        m->connection = nullptr;
    }
    // Checked before connecting, so an X server beside a Wayland session is never used.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland")
        return false;
    if (m->display.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    int screenNumber = 0;
    // xcb_connect takes the screen from the display name, so ":0.1" sets screenNumber to 1. It
    // reports failure through the error flag of a connection object, and that object still needs
    // disconnecting.
    xcb_connection_t *connection = xcb_connect(m->display.isEmpty() ? nullptr : m->display.constData(), &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps to the requested screen; a number past the last screen leaves rem at 0.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(connection);
        return false;
    }
    m->connection = connection;
    m->root = screens.data->root;
    // Interned again on every new connection.
    m->activeWindow = m->atom("_NET_ACTIVE_WINDOW");
    m->wmPid = m->atom("_NET_WM_PID");
    m->supportingWmCheck = m->atom("_NET_SUPPORTING_WM_CHECK");
    m->gtkApplicationId = m->atom("_GTK_APPLICATION_ID");
    m->clientListStacking = m->atom("_NET_CLIENT_LIST_STACKING");
    m->windowType = m->atom("_NET_WM_WINDOW_TYPE");
    m->typeDock = m->atom("_NET_WM_WINDOW_TYPE_DOCK");
    m->typeDesktop = m->atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    m->windowState = m->atom("_NET_WM_STATE");
    m->stateHidden = m->atom("_NET_WM_STATE_HIDDEN");
    return true;
}

bool XcbWindowManager::available()
{
    // Opening the connection is the test, and the connection stays open for later calls.
    return connect();
}

quint64 XcbWindowManager::processStartTime(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A pid of 0 or below names no process, and a process that has exited leaves no file.
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The program name in parentheses may hold spaces; fields are counted after it.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Field 22 of the whole line is the 20th after the name.
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0;
}

std::optional<RunningApplication> XcbWindowManager::frontmost()
{
    if (!connect())
        return std::nullopt;
    std::optional<xcb_window_t> window = m->ewmhActive();
    if (!window) {
        Freed<xcb_get_input_focus_reply_t> focus{
            xcb_get_input_focus_reply(m->connection, xcb_get_input_focus(m->connection), nullptr)};
        // PointerRoot and None are focus values that name no window.
        if (focus && focus->focus != XCB_WINDOW_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT)
            window = focus->focus;
    }
    // Walk up to the first window that names its process (the client inside any frame).
    std::optional<quint32> pid;
    xcb_window_t client = window.value_or(XCB_WINDOW_NONE);
    // Stops at the root, at a failed parent query, or after 16 levels, so a frame or two above the
    // client is passed through but the walk stays bounded.
    for (int depth = 0; client != XCB_WINDOW_NONE && client != m->root && depth < 16; ++depth) {
        pid = m->cardinal(client, m->wmPid, XCB_ATOM_CARDINAL);
        if (pid)
            break;
        client = m->parent(client);
    }
    // A pid of 0 names no process and is treated as absent.
    if (!pid || *pid == 0)
        return std::nullopt;
    return m->describe(client, *pid);
}

std::optional<RunningApplication> XcbWindowManager::frontmostOtherThan(qint64 pid)
{
    if (!connect())
        return std::nullopt;
    // Bottom to top, as the window manager stacks its clients. Without one, the root's own
    // children are the top-level windows, in the same order.
    QList<quint32> windows = m->cardinals(m->root, m->clientListStacking, XCB_ATOM_WINDOW);
    // An absent or empty stacking list is taken to mean there is no window manager.
    const bool managed = !windows.isEmpty();
    if (!managed) {
        Freed<xcb_query_tree_reply_t> tree{
            xcb_query_tree_reply(m->connection, xcb_query_tree(m->connection, m->root), nullptr)};
        if (tree) {
            const xcb_window_t *children = xcb_query_tree_children(tree.p);
            for (int i = 0; i < xcb_query_tree_children_length(tree.p); ++i)
                windows.append(children[i]);
        }
    }
    // Walking in reverse visits the topmost window first. The first window that names a process
    // other than pid and passes ordinaryAndShown wins.
    for (auto it = windows.crbegin(); it != windows.crend(); ++it) {
        const auto window = xcb_window_t(*it);
        const std::optional<quint32> owner = m->cardinal(window, m->wmPid, XCB_ATOM_CARDINAL);
        if (!owner || *owner == 0 || qint64(*owner) == pid)
            continue;
        if (m->ordinaryAndShown(window, managed))
            return m->describe(window, *owner);
    }
    return std::nullopt;
}

bool XcbWindowManager::running(const RunningApplication &application)
{
    // A current start time of 0 means the process is gone. A recorded 0 accepts any live process
    // with that id. Recorded 5000 against a current 7200 gives false.
    const quint64 started = processStartTime(application.pid);
    // A process id handed to a later process is not the same application.
    return started != 0 && (application.startTime == 0 || started == application.startTime);
}

bool XcbWindowManager::activate(const RunningApplication &application)
{
    if (!connect() || application.window == 0)
        return false;
    const auto window = xcb_window_t(application.window);
    // Taken whenever a window manager announces itself; otherwise the window is raised and focused
    // directly.
    if (m->ewmhActive() || m->cardinal(m->root, m->supportingWmCheck, XCB_ATOM_WINDOW)) {
        // Ask the window manager, as a pager would (source 2), so focus-stealing prevention
        // treats it as the user's own request.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = m->activeWindow;
        // In EWMH order, data32 holds the source indication, a timestamp and the requester's
        // active window; the last is left as none.
        event.data.data32[0] = 2;
        event.data.data32[1] = XCB_CURRENT_TIME;
        event.data.data32[2] = XCB_WINDOW_NONE;
        // Sent to the root with the substructure masks, where EWMH managers take client messages;
        // propagate is off.
        xcb_send_event(m->connection, 0, m->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
    } else {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        // With no manager, the client is raised itself and given focus. The focus reverts to its
        // parent if the window is unmapped.
        xcb_configure_window(m->connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(m->connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    // A round trip, so the request has reached the server when this returns.
    Freed<xcb_get_input_focus_reply_t> sync{
        xcb_get_input_focus_reply(m->connection, xcb_get_input_focus(m->connection), nullptr)};
    // False only when the round trip fails; whether the window manager honoured the request is not
    // checked.
    return bool(sync);
}
