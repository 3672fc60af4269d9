#include "AtspiAccessibility.h"

#include "CharacterOffsets.h"
#include "LibsecretStore.h"

#include <QHash>
#include <QtGlobal>

// GLib's headers name struct members "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <atspi/atspi.h>
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

// Owns a GError and tells whether a call set one.
struct Error {
    GError *error = nullptr;
    ~Error() { g_clear_error(&error); }
    GError **out()
    {
        g_clear_error(&error);
        return &error;
    }
    explicit operator bool() const { return error != nullptr; }
};

template <typename T>
struct Ref {
    T *p = nullptr;
    Ref() = default;
    explicit Ref(T *adopted) : p(adopted) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref()
    {
        if (p)
            g_object_unref(p);
    }
    T *get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

bool hasState(AtspiAccessible *accessible, AtspiStateType state)
{
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    return states && atspi_state_set_contains(states.get(), state);
}

qint64 processOf(AtspiAccessible *accessible)
{
    Error error;
    const guint pid = atspi_accessible_get_process_id(accessible, error.out());
    return error ? 0 : qint64(pid);
}

// One element of another application. Every read goes to the application afresh.
class FocusedText final : public AccessibleText {
public:
    explicit FocusedText(AtspiAccessible *accessible) : m_accessible(accessible)
    {
        g_object_ref(m_accessible);
    }
    ~FocusedText() override { g_object_unref(m_accessible); }

    TextRole role() override
    {
        // Roles and states are cached by libatspi; a field may have changed since.
        atspi_accessible_clear_cache(m_accessible);
        Error error;
        const AtspiRole role = atspi_accessible_get_role(m_accessible, error.out());
        if (error)
            return TextRole::Other;
        switch (role) {
        case ATSPI_ROLE_ENTRY:
            return TextRole::TextField;
        case ATSPI_ROLE_TEXT:
            return TextRole::TextArea;
        case ATSPI_ROLE_COMBO_BOX:
            return TextRole::ComboBox;
        case ATSPI_ROLE_PASSWORD_TEXT:
            return TextRole::Password;
        case ATSPI_ROLE_TERMINAL:
            return TextRole::Terminal;
        default:
            return TextRole::Other;
        }
    }

    bool editable() override
    {
        Ref<AtspiStateSet> states(atspi_accessible_get_state_set(m_accessible));
        if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE)
            || atspi_state_set_contains(states.get(), ATSPI_STATE_READ_ONLY)
            || atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT))
            return false;
        Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(m_accessible));
        Ref<AtspiText> text(atspi_accessible_get_text_iface(m_accessible));
        return editable && text;
    }

    std::optional<QString> value() override
    {
        const std::optional<Contents> contents = read();
        return contents ? std::optional(contents->text) : std::nullopt;
    }

    std::optional<TextSpan> selection() override
    {
        const std::optional<Contents> contents = read();
        if (!contents)
            return std::nullopt;
        Ref<AtspiText> text(atspi_accessible_get_text_iface(m_accessible));
        Error error;
        const gint selections = atspi_text_get_n_selections(text.get(), error.out());
        if (error)
            return std::nullopt;
        qint64 start = 0;
        qint64 end = 0;
        if (selections > 0) {
            AtspiRange *range = atspi_text_get_selection(text.get(), 0, error.out());
            if (error || !range) {
                g_free(range);
                return std::nullopt;
            }
            start = qMin(range->start_offset, range->end_offset);
            end = qMax(range->start_offset, range->end_offset);
            g_free(range);
        } else {
            start = end = atspi_text_get_caret_offset(text.get(), error.out());
            if (error || start < 0)
                return std::nullopt;
        }
        const auto from = CharacterOffsets::toUtf16(contents->text, start, contents->unit);
        const auto to = CharacterOffsets::toUtf16(contents->text, end, contents->unit);
        if (!from || !to)
            return std::nullopt;
        return TextSpan{*from, *to - *from};
    }

    WriteResult setValue(const QString &newText) override
    {
        Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(m_accessible));
        if (!editable)
            return WriteResult::Refused;
        Error error;
        const gboolean done =
            atspi_editable_text_set_text_contents(editable.get(), newText.toUtf8().constData(), error.out());
        // An error is most often a timeout or a vanished application: the text may yet land.
        if (error)
            return WriteResult::Unknown;
        return done ? WriteResult::Done : WriteResult::Refused;
    }

    bool setCaret(qsizetype location) override
    {
        const std::optional<Contents> contents = read();
        if (!contents)
            return false;
        const std::optional<qint64> offset = CharacterOffsets::fromUtf16(contents->text, location, contents->unit);
        if (!offset)
            return false;
        Ref<AtspiText> text(atspi_accessible_get_text_iface(m_accessible));
        Error error;
        const gboolean done = atspi_text_set_caret_offset(text.get(), gint(*offset), error.out());
        return !error && done;
    }

    bool sameElement(const AccessibleText &other) const override
    {
        const auto *that = dynamic_cast<const FocusedText *>(&other);
        if (!that)
            return false;
        if (that->m_accessible == m_accessible)
            return true;
        const AtspiObject *a = ATSPI_OBJECT(m_accessible);
        const AtspiObject *b = ATSPI_OBJECT(that->m_accessible);
        return a->app && b->app && g_strcmp0(a->app->bus_name, b->app->bus_name) == 0 && g_strcmp0(a->path, b->path) == 0;
    }

private:
    struct Contents {
        QString text;
        CharacterOffsets::Unit unit;
    };

    // The whole text and the unit its offsets count in; nothing when unreadable, too large,
    // or when the reported length and the text disagree (the text changed in between).
    std::optional<Contents> read()
    {
        Ref<AtspiText> text(atspi_accessible_get_text_iface(m_accessible));
        if (!text)
            return std::nullopt;
        Error error;
        const gint count = atspi_text_get_character_count(text.get(), error.out());
        if (error || count < 0 || count > AtspiAccessibility::maximumCharacters)
            return std::nullopt;
        gchar *utf8 = atspi_text_get_text(text.get(), 0, count, error.out());
        if (error || !utf8) {
            g_free(utf8);
            return std::nullopt;
        }
        const QString value = QString::fromUtf8(utf8);
        g_free(utf8);
        const std::optional<CharacterOffsets::Unit> unit = CharacterOffsets::unitOf(value, count);
        if (!unit)
            return std::nullopt;
        return Contents{value, *unit};
    }

    AtspiAccessible *m_accessible;
};

}

struct AtspiAccessibility::State {
    Timeouts timeouts;
    bool initialised = false;
    AtspiEventListener *listener = nullptr;
    // Cancels the background question of followFocus() when this goes; its replies reach the
    // state only through `self`, which no longer points anywhere once this is gone.
    GCancellable *cancellable = g_cancellable_new();
    std::shared_ptr<State *> self = std::make_shared<State *>(this);
    // The last element that gained focus, per process (each holds a reference).
    QHash<qint64, AtspiAccessible *> lastFocus;

    ~State()
    {
        *self = nullptr;
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        if (listener) {
            atspi_event_listener_deregister(listener, "object:state-changed:focused", nullptr);
            g_object_unref(listener);
        }
        for (AtspiAccessible *accessible : std::as_const(lastFocus))
            g_object_unref(accessible);
    }

    static void onFocus(AtspiEvent *event, void *data)
    {
        auto *state = static_cast<State *>(data);
        if (event->detail1 == 1 && event->source) {
            const qint64 pid = processOf(event->source);
            if (pid > 0 && pid != getpid()) {
                if (state->lastFocus.size() >= 64 && !state->lastFocus.contains(pid))
                    state->forgetEndedProcesses();
                g_object_ref(event->source);
                if (AtspiAccessible *old = state->lastFocus.value(pid))
                    g_object_unref(old);
                state->lastFocus.insert(pid, event->source);
            }
        }
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    // Drops what is remembered of processes that have ended, so the table stays small.
    void forgetEndedProcesses()
    {
        for (auto it = lastFocus.begin(); it != lastFocus.end();) {
            if (::kill(pid_t(it.key()), 0) != 0 && errno == ESRCH) {
                g_object_unref(it.value());
                it = lastFocus.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The accessibility bus's "IsEnabled" status; nothing when the bus cannot be reached.
    std::optional<bool> status()
    {
        if (!LibsecretStore::sessionBusConfigured())
            return std::nullopt;
        GError *error = nullptr;
        GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return std::nullopt;
        }
        GVariant *reply = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            int(timeouts.status.count()), nullptr, &error);
        g_object_unref(bus);
        if (!reply) {
            g_clear_error(&error);
            return std::nullopt;
        }
        GVariant *value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool enabled = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        if (value)
            g_variant_unref(value);
        g_variant_unref(reply);
        return enabled;
    }

    // What an asynchronous reply carries back: the state, if it still exists.
    using Link = std::weak_ptr<State *>;
    static State *reached(gpointer data)
    {
        auto *link = static_cast<Link *>(data);
        const std::shared_ptr<State *> held = link->lock();
        delete link;
        return held ? *held : nullptr;
    }

    // Nothing waits for the background question, so it may take as long as a loaded desktop
    // needs to start the accessibility bus: given up after the short status timeout, the
    // focus would never be followed until the first dictation, when it is too late.
    static constexpr int backgroundStatusTimeoutMs = 60000;

    // The same question as status(), asked without waiting: the session bus, then the
    // accessibility bus's "IsEnabled"; when it is on, the connection and its focus listener.
    void askStatusInBackground()
    {
        if (initialised || !LibsecretStore::sessionBusConfigured())
            return;
        g_bus_get(G_BUS_TYPE_SESSION, cancellable, &State::busReached, new Link(self));
    }

    static void busReached(GObject *, GAsyncResult *result, gpointer data)
    {
        GError *error = nullptr;
        GDBusConnection *bus = g_bus_get_finish(result, &error);
        State *state = reached(data);
        g_clear_error(&error);
        if (!bus)
            return;
        if (state)
            g_dbus_connection_call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                   G_DBUS_CALL_FLAGS_NONE, backgroundStatusTimeoutMs, state->cancellable,
                                   &State::statusAnswered, new Link(state->self));
        g_object_unref(bus);
    }

    static void statusAnswered(GObject *bus, GAsyncResult *result, gpointer data)
    {
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        State *state = reached(data);
        g_clear_error(&error);
        if (!reply)
            return;
        GVariant *value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool enabled = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        if (value)
            g_variant_unref(value);
        g_variant_unref(reply);
        // The accessibility bus has just answered: connecting to it now does not hang.
        if (state && enabled)
            state->initialise();
    }

    bool initialise()
    {
        if (initialised)
            return true;
        atspi_set_timeout(int(timeouts.call.count()), int(timeouts.starting.count()));
        if (atspi_init() > 1)
            return false;
        initialised = true;
        listener = atspi_event_listener_new(&State::onFocus, this, nullptr);
        if (!atspi_event_listener_register(listener, "object:state-changed:focused", nullptr)) {
            g_object_unref(listener);
            listener = nullptr;
        }
        rememberCurrentFocus();
        return true;
    }

    // The listener hears only focus that moves after it is up. A field focused before (the
    // user was already in it at launch, or the service answered late) would stay unknown, and
    // a held hot key later hides its focused state from every search, so take the element
    // focused in the active window once now.
    void rememberCurrentFocus()
    {
        Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop)
            return;
        Error error;
        const gint applications = atspi_accessible_get_child_count(desktop.get(), error.out());
        int budget = 5000;
        for (gint i = 0; !error && i < applications && budget > 0; ++i) {
            Ref<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
            if (error) {
                error.out();
                continue;
            }
            const qint64 pid = application ? processOf(application.get()) : 0;
            if (pid <= 0 || pid == getpid() || lastFocus.contains(pid))
                continue;
            if (AtspiAccessible *found = search(application.get(), budget, 0)) {
                // Only one window is active: the search is over.
                lastFocus.insert(pid, found);
                return;
            }
        }
    }

    // A bounded search of the application's active window for the element that has focus.
    AtspiAccessible *searchFocus(qint64 pid)
    {
        Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop)
            return nullptr;
        Error error;
        const gint applications = atspi_accessible_get_child_count(desktop.get(), error.out());
        for (gint i = 0; !error && i < applications; ++i) {
            Ref<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
            if (error) {
                error.out();
                continue;
            }
            if (!application || processOf(application.get()) != pid)
                continue;
            int budget = 5000;
            return search(application.get(), budget, 0);
        }
        return nullptr;
    }

    AtspiAccessible *search(AtspiAccessible *node, int &budget, int depth)
    {
        if (--budget < 0 || depth > 64)
            return nullptr;
        if (depth > 0 && hasState(node, ATSPI_STATE_FOCUSED)) {
            g_object_ref(node);
            return node;
        }
        Error error;
        const gint children = atspi_accessible_get_child_count(node, error.out());
        if (error)
            return nullptr;
        for (gint i = 0; i < children && budget > 0; ++i) {
            Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, error.out()));
            if (error || !child)
                return nullptr; // the application stopped answering: give up on it
            // Only what is on screen: windows other than the active one and hidden pages
            // cannot hold the keyboard focus.
            if (depth == 0 ? !hasState(child.get(), ATSPI_STATE_ACTIVE) : !hasState(child.get(), ATSPI_STATE_SHOWING))
                continue;
            if (AtspiAccessible *found = search(child.get(), budget, depth + 1))
                return found;
        }
        return nullptr;
    }
};

AtspiAccessibility::AtspiAccessibility() : AtspiAccessibility(Timeouts{}) {}

AtspiAccessibility::AtspiAccessibility(Timeouts timeouts) : m(std::make_unique<State>())
{
    m->timeouts = timeouts;
}

AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::trusted()
{
    const std::optional<bool> enabled = m->status();
    return enabled.value_or(false) && m->initialise();
}

void AtspiAccessibility::followFocus()
{
    m->askStatusInBackground();
}

bool AtspiAccessibility::followingFocus() const
{
    return m->initialised && m->listener;
}

bool AtspiAccessibility::sawFocusIn(qint64 pid) const
{
    return m->lastFocus.contains(pid);
}

void AtspiAccessibility::requestTrust()
{
    if (!LibsecretStore::sessionBusConfigured())
        return;
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, int(m->timeouts.status.count()), nullptr, &error);
    if (reply)
        g_variant_unref(reply);
    g_clear_error(&error);
    g_object_unref(bus);
    if (m->status().value_or(false))
        m->initialise();
}

std::shared_ptr<AccessibleText> AtspiAccessibility::focusedElement(const RunningApplication &application)
{
    if (application.pid <= 0 || application.pid == getpid() || !m->initialised)
        return nullptr;
    AtspiAccessible *remembered = m->lastFocus.value(application.pid);
    if (remembered) {
        atspi_accessible_clear_cache(remembered);
        if (hasState(remembered, ATSPI_STATE_DEFUNCT)) {
            m->lastFocus.remove(application.pid);
            g_object_unref(remembered);
            remembered = nullptr;
        } else if (hasState(remembered, ATSPI_STATE_FOCUSED)) {
            return std::make_shared<FocusedText>(remembered);
        }
    }
    // Nothing remembered, or the remembered element says it lost focus: either another
    // element has it now, or a keyboard grab took it away for a moment.
    if (AtspiAccessible *found = m->searchFocus(application.pid)) {
        auto element = std::make_shared<FocusedText>(found);
        g_object_unref(found);
        return element;
    }
    if (remembered && hasState(remembered, ATSPI_STATE_SHOWING))
        return std::make_shared<FocusedText>(remembered);
    return nullptr;
}
