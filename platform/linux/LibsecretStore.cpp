#include "LibsecretStore.h"

// GLib names a struct member "signals", which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
// For the D-Bus path level calls (secret-paths.h): searching by path and fetching a secret
// by path skip building a proxy object per item, which costs more than the rest of a read.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QByteArray>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>

namespace {

const SecretSchema *schema()
{
    static const SecretSchema s = {
        "ai.tavi.quil.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GOwned = std::unique_ptr<T, GObjectDeleter>;

struct HashTableDeleter {
    void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};

struct StrvDeleter {
    void operator()(gchar **strv) const { g_strfreev(strv); }
};
using OwnedStrv = std::unique_ptr<gchar *, StrvDeleter>;

struct SecretValueDeleter {
    void operator()(SecretValue *value) const { secret_value_unref(value); }
};

// The error text may name the service or the bus, never a secret; it is dropped all the
// same, since nothing here reports more than success or failure.
struct ErrorSlot {
    GError *error = nullptr;
    ~ErrorSlot() { g_clear_error(&error); }
    GError **out() { return &error; }
};

std::unique_ptr<GHashTable, HashTableDeleter> attributesFor(const QString &service, const QString &account)
{
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    return std::unique_ptr<GHashTable, HashTableDeleter>(
        secret_attributes_build(schema(), "service", serviceText.constData(), "account", accountText.constData(), nullptr));
}

// Runs libsecret's asynchronous calls one after another on a private main context, as its
// own *_sync calls do, and cancels whatever is pending once `limit` has passed since
// construction: GDBus then completes the call at once with a cancellation error. No thread
// is involved, so a bounded call costs no more than an unbounded one.
class BoundedCalls final {
public:
    explicit BoundedCalls(std::chrono::milliseconds limit)
        : m_context(g_main_context_new()), m_cancellable(g_cancellable_new()), m_timer(g_timeout_source_new(guint(limit.count())))
    {
        g_main_context_push_thread_default(m_context);
        g_source_set_callback(
            m_timer,
            [](gpointer cancellable) -> gboolean {
                g_cancellable_cancel(G_CANCELLABLE(cancellable));
                return G_SOURCE_REMOVE;
            },
            m_cancellable.get(), nullptr);
        g_source_attach(m_timer, m_context);
    }
    ~BoundedCalls()
    {
        g_source_destroy(m_timer);
        g_source_unref(m_timer);
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    BoundedCalls(const BoundedCalls &) = delete;
    BoundedCalls &operator=(const BoundedCalls &) = delete;

    GCancellable *cancellable() const { return m_cancellable.get(); }
    static void completed(GObject *, GAsyncResult *result, gpointer self)
    {
        static_cast<BoundedCalls *>(self)->m_result.reset(G_ASYNC_RESULT(g_object_ref(result)));
    }
    // The result of the call just started with completed() as its callback.
    GOwned<GAsyncResult> wait()
    {
        while (!m_result)
            g_main_context_iteration(m_context, TRUE);
        return std::move(m_result);
    }

private:
    GMainContext *m_context;
    GOwned<GCancellable> m_cancellable;
    GSource *m_timer;
    GOwned<GAsyncResult> m_result;
};

// The process-wide session bus connection that libsecret uses too. GLib would end the
// whole process with SIGTERM should the bus ever close; losing the keychain must not
// decide the application's lifetime.
GOwned<GDBusConnection> sessionBus()
{
    ErrorSlot error;
    GOwned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (bus)
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

// libsecret keeps one shared connection to the service, with its encryption session. After
// a failure it is dropped, so that a restarted keyring daemon gets a fresh one next time.
SecretService *sharedService()
{
    ErrorSlot error;
    return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
}

SecretService *sharedService(BoundedCalls &calls)
{
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, calls.cancellable(), &BoundedCalls::completed, &calls);
    ErrorSlot error;
    return secret_service_get_finish(calls.wait().get(), error.out());
}

void forgetService()
{
    secret_service_disconnect();
}

// A cheap round trip to whoever owns the Secret Service name: fails fast when nothing
// provides it and within `timeout` when the provider hangs. D-Bus activation starts an
// installed keyring daemon that is not running yet.
bool serviceAnswers(std::chrono::milliseconds timeout)
{
    const GOwned<GDBusConnection> bus = sessionBus();
    if (!bus)
        return false;
    ErrorSlot error;
    GVariant *reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, int(timeout.count()), nullptr, error.out());
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

struct Search {
    OwnedStrv unlocked;
    OwnedStrv locked;
};

// The object paths of the matching items, split into unlocked and locked ones. Nothing is
// unlocked, so no password prompt can appear.
std::optional<Search> searchPaths(SecretService *secrets, const QString &service, const QString &account, BoundedCalls &calls)
{
    const auto attributes = attributesFor(service, account);
    secret_service_search_for_dbus_paths(secrets, schema(), attributes.get(), calls.cancellable(), &BoundedCalls::completed, &calls);
    gchar **unlocked = nullptr;
    gchar **locked = nullptr;
    ErrorSlot error;
    const bool ok = secret_service_search_for_dbus_paths_finish(secrets, calls.wait().get(), &unlocked, &locked, error.out());
    Search found{OwnedStrv(unlocked), OwnedStrv(locked)};
    if (!ok)
        return std::nullopt;
    return found;
}

bool hasPath(const OwnedStrv &paths)
{
    return paths && paths.get()[0] != nullptr;
}

// The bytes are kept as password text: refuse what text cannot carry rather than store
// something that reads back differently.
bool storable(const QByteArray &bytes)
{
    return !bytes.contains('\0') && g_utf8_validate(bytes.constData(), bytes.size(), nullptr);
}

// secret_value_new copies the bytes into libsecret's non-pageable memory, wiped on release.
std::unique_ptr<SecretValue, SecretValueDeleter> secretValue(const QByteArray &bytes)
{
    return std::unique_ptr<SecretValue, SecretValueDeleter>(secret_value_new(bytes.constData(), bytes.size(), "text/plain"));
}

// Stores the bytes over the item at `path`, in whichever keyring it lives; its label and
// attributes stay. A locked item is unlocked first, which may show the desktop's prompt.
bool setItemSecret(SecretService *secrets, const gchar *path, bool locked, const QByteArray &bytes)
{
    ErrorSlot error;
    if (locked) {
        const gchar *paths[] = {path, nullptr};
        gchar **unlocked = nullptr;
        const gint count = secret_service_unlock_dbus_paths_sync(secrets, paths, nullptr, &unlocked, error.out());
        const OwnedStrv owned(unlocked);
        if (count != 1)
            return false;
    }
    GOwned<SecretItem> item(secret_item_new_for_dbus_path_sync(secrets, path, SECRET_ITEM_NONE, nullptr, error.out()));
    return item && secret_item_set_secret_sync(item.get(), secretValue(bytes).get(), nullptr, error.out());
}

bool storeItem(const QString &service, const QString &account, const QByteArray &bytes)
{
    if (!storable(bytes))
        return false;
    GOwned<SecretService> secrets(sharedService());
    if (!secrets)
        return false;
    const auto attributes = attributesFor(service, account);
    const QByteArray label = QStringLiteral("Tavi Quil (%1)").arg(account).toUtf8();
    const auto value = secretValue(bytes);
    ErrorSlot error;
    // Into the default collection; when there is none yet, the service is asked to create
    // it (the desktop's "new keyring" prompt), and the write fails when it cannot.
    const bool stored = secret_service_store_sync(secrets.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                  label.constData(), value.get(), nullptr, error.out());
    if (!stored)
        forgetService();
    return stored;
}

} // namespace

namespace {

const gchar secretsName[] = "org.freedesktop.secrets";

// One call to the bus daemon itself, answered at once; nothing when it fails.
GVariant *askTheBus(GDBusConnection *bus, const gchar *method, GVariant *parameters, const GVariantType *reply,
                    std::chrono::milliseconds timeout)
{
    ErrorSlot error;
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, parameters, reply, G_DBUS_CALL_FLAGS_NONE, int(timeout.count()), nullptr,
                                       error.out());
}

// True only when the bus says that nobody owns the Secret Service's name and that it cannot
// start anyone for it; any doubt counts as "may be there".
bool serviceMissing(GDBusConnection *bus, std::chrono::milliseconds timeout)
{
    GVariant *owned = askTheBus(bus, "NameHasOwner", g_variant_new("(s)", secretsName), G_VARIANT_TYPE("(b)"), timeout);
    if (!owned)
        return false;
    gboolean hasOwner = TRUE;
    g_variant_get(owned, "(b)", &hasOwner);
    g_variant_unref(owned);
    if (hasOwner)
        return false;
    GVariant *listed = askTheBus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), timeout);
    if (!listed)
        return false;
    GVariant *names = g_variant_get_child_value(listed, 0);
    gsize count = 0;
    const gchar **activatable = g_variant_get_strv(names, &count);
    bool startable = false;
    for (gsize i = 0; i < count; ++i)
        startable = startable || g_strcmp0(activatable[i], secretsName) == 0;
    g_free(activatable);
    g_variant_unref(names);
    g_variant_unref(listed);
    return !startable;
}

} // namespace

struct LibsecretStore::Absence {
    // The bus connection the watch is on, and the watch of the name's owner.
    GDBusConnection *bus = nullptr;
    guint watch = 0;
    // Shared with the watch, which GLib may still call for a moment after it was removed, and
    // from the thread that turns the main context.
    std::shared_ptr<std::atomic<bool>> absent = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point since;

    // A bus that tells nothing at all still gets asked again now and then.
    static constexpr std::chrono::minutes patience{15};

    ~Absence() { unwatch(); }
    void unwatch()
    {
        if (bus && watch)
            g_dbus_connection_signal_unsubscribe(bus, watch);
        if (bus)
            g_object_unref(bus);
        bus = nullptr;
        watch = 0;
    }
    // Any change of the name's owner, a new provider or one leaving, sends the next read to
    // the bus again.
    static void ownerChanged(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
                             gpointer flag)
    {
        **static_cast<std::shared_ptr<std::atomic<bool>> *>(flag) = false;
    }
    // Watches the name on `connection`, in the main context the caller's thread runs (for the
    // application's main thread, the one Qt's event loop turns).
    void watchOn(GDBusConnection *connection)
    {
        if (connection == bus)
            return;
        unwatch();
        bus = G_DBUS_CONNECTION(g_object_ref(connection));
        watch = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            secretsName, G_DBUS_SIGNAL_FLAGS_NONE, &Absence::ownerChanged, new std::shared_ptr<std::atomic<bool>>(absent),
            [](gpointer flag) { delete static_cast<std::shared_ptr<std::atomic<bool>> *>(flag); });
    }
};

LibsecretStore::LibsecretStore() : LibsecretStore(Timeouts{}) {}

LibsecretStore::LibsecretStore(Timeouts timeouts) : m_timeouts(timeouts), m_absence(std::make_unique<Absence>()) {}

LibsecretStore::~LibsecretStore() = default;

bool LibsecretStore::knownAbsent()
{
    if (!*m_absence->absent)
        return false;
    if (std::chrono::steady_clock::now() - m_absence->since >= Absence::patience) {
        *m_absence->absent = false;
        return false;
    }
    return true;
}

void LibsecretStore::noteFailedRead()
{
    const GOwned<GDBusConnection> bus = sessionBus();
    if (!bus)
        return;
    // The watch comes first: a provider that appears while the bus is asked is not missed.
    m_absence->watchOn(bus.get());
    if (serviceMissing(bus.get(), m_timeouts.read)) {
        *m_absence->absent = true;
        m_absence->since = std::chrono::steady_clock::now();
    }
}

bool LibsecretStore::sessionBusConfigured()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

std::optional<QByteArray> LibsecretStore::read(const QString &service, const QString &account)
{
    Lookup found = lookup(service, account);
    if (found.status != ReadStatus::Found)
        return std::nullopt;
    return std::move(found.bytes);
}

SecretStore::Lookup LibsecretStore::lookup(const QString &service, const QString &account)
{
    const Lookup failed{ReadStatus::Failed, {}};
    if (!sessionBusConfigured() || knownAbsent() || !sessionBus())
        return failed;
    Lookup found = lookupOnBus(service, account);
    if (found.status == ReadStatus::Failed)
        noteFailedRead();
    else
        *m_absence->absent = false;
    return found;
}

SecretStore::Lookup LibsecretStore::lookupOnBus(const QString &service, const QString &account)
{
    const Lookup failed{ReadStatus::Failed, {}};
    BoundedCalls calls(m_timeouts.read);
    GOwned<SecretService> secrets(sharedService(calls));
    if (!secrets)
        return failed;
    const auto found = searchPaths(secrets.get(), service, account, calls);
    if (!found) {
        forgetService();
        return failed;
    }
    // A locked item reads as nothing: a read never asks the user to unlock the keyring.
    if (!hasPath(found->unlocked))
        return hasPath(found->locked) ? failed : Lookup{ReadStatus::Missing, {}};
    ErrorSlot error;
    secret_service_get_secret_for_dbus_path(secrets.get(), found->unlocked.get()[0], calls.cancellable(), &BoundedCalls::completed,
                                            &calls);
    std::unique_ptr<SecretValue, SecretValueDeleter> value(
        secret_service_get_secret_for_dbus_path_finish(secrets.get(), calls.wait().get(), error.out()));
    if (!value) {
        if (error.error)
            forgetService();
        return failed;
    }
    gsize length = 0;
    const gchar *data = secret_value_get(value.get(), &length);
    return {ReadStatus::Found, QByteArray(data, qsizetype(length))};
}

SecretStore::WriteStatus LibsecretStore::update(const QString &service, const QString &account, const QByteArray &bytes)
{
    // A write always asks the bus: it is the user's own action, never a poll.
    if (!sessionBusConfigured() || !serviceAnswers(m_timeouts.response))
        return WriteStatus::Failed;
    *m_absence->absent = false;
    std::optional<Search> found;
    {
        BoundedCalls calls(m_timeouts.response);
        GOwned<SecretService> secrets(sharedService(calls));
        if (!secrets)
            return WriteStatus::Failed;
        found = searchPaths(secrets.get(), service, account, calls);
    }
    if (!found) {
        forgetService();
        return WriteStatus::Failed;
    }
    // Every matching item, unlocked ones first so that an update needs no prompt when it can.
    QList<const gchar *> paths;
    for (const OwnedStrv *list : {&found->unlocked, &found->locked})
        for (gchar **path = list->get(); path && *path; ++path)
            paths.append(*path);
    if (paths.isEmpty())
        return WriteStatus::NotFound;
    if (!storable(bytes))
        return WriteStatus::Failed;
    GOwned<SecretService> secrets(sharedService());
    if (!secrets)
        return WriteStatus::Failed;

    // The item is updated where it is. Storing into the default collection instead would add
    // a second item whenever the first lives in another keyring, and a later read could
    // return either.
    if (!setItemSecret(secrets.get(), paths.first(), !hasPath(found->unlocked), bytes)) {
        forgetService();
        return WriteStatus::Failed;
    }
    // Further copies (in other keyrings, or left by an older version) would shadow the new
    // value: one item remains.
    for (qsizetype i = 1; i < paths.size(); ++i) {
        ErrorSlot error;
        secret_service_delete_item_dbus_path_sync(secrets.get(), paths.at(i), nullptr, error.out());
    }
    return WriteStatus::Done;
}

bool LibsecretStore::add(const QString &service, const QString &account, const QByteArray &bytes)
{
    if (!sessionBusConfigured() || !serviceAnswers(m_timeouts.response))
        return false;
    *m_absence->absent = false;
    return storeItem(service, account, bytes);
}

void LibsecretStore::remove(const QString &service, const QString &account)
{
    if (!sessionBusConfigured() || !serviceAnswers(m_timeouts.response))
        return;
    GOwned<SecretService> secrets(sharedService());
    if (!secrets)
        return;
    const auto attributes = attributesFor(service, account);
    ErrorSlot error;
    // Deletes every matching item; "nothing to delete" and failures alike are ignored.
    if (!secret_service_clear_sync(secrets.get(), schema(), attributes.get(), nullptr, error.out()) && error.error)
        forgetService();
}
