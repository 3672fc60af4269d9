#pragma once

// Looks at a real Secret Service directly through libsecret, independently of the code
// under test: which items exist for a service and account, where, and what they hold.
// For the end-to-end tests, which run inside private-keychain-session.sh.

#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QByteArray>
#include <QList>
#include <QString>

#include <csignal>
#include <sys/types.h>

namespace KeyringProbe {

struct Item {
    QString path;
    QString label;
    bool locked = false;
    QByteArray secret; // empty while locked
};

// Every item carrying these two attributes, in any collection, whatever its schema.
inline QList<Item> items(const QString &service, const QString &account)
{
    GHashTable *attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(service.toUtf8().constData()));
    g_hash_table_insert(attributes, g_strdup("account"), g_strdup(account.toUtf8().constData()));
    GError *error = nullptr;
    GList *found = secret_service_search_sync(nullptr, nullptr, attributes,
                                              SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    g_hash_table_unref(attributes);
    g_clear_error(&error);
    QList<Item> out;
    for (GList *l = found; l; l = l->next) {
        auto *item = static_cast<SecretItem *>(l->data);
        Item entry;
        entry.path = QString::fromUtf8(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
        gchar *label = secret_item_get_label(item);
        entry.label = QString::fromUtf8(label);
        g_free(label);
        entry.locked = secret_item_get_locked(item);
        if (SecretValue *value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar *data = secret_value_get(value, &length);
            entry.secret = QByteArray(data, qsizetype(length));
            secret_value_unref(value);
        }
        out.append(entry);
    }
    g_list_free_full(found, g_object_unref);
    return out;
}

// Puts an item for the service and account, as the program writes them (same schema name),
// into the in-memory "session" keyring rather than the default one: an item another version
// or another tool may have left outside the login keyring.
inline bool addToSessionKeyring(const QString &service, const QString &account, const QByteArray &secret)
{
    static const SecretSchema schema = {
        "ai.tavi.quil.Secret",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    GError *error = nullptr;
    const gboolean stored = secret_password_store_sync(&schema, SECRET_COLLECTION_SESSION, "elsewhere", secret.constData(),
                                                       nullptr, &error, "service", service.toUtf8().constData(), "account",
                                                       account.toUtf8().constData(), nullptr);
    g_clear_error(&error);
    return stored;
}

// Locks the default collection, as the desktop does on "lock keyring" or after autologin.
inline bool lockDefaultCollection()
{
    GError *error = nullptr;
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    g_clear_error(&error);
    if (!service)
        return false;
    SecretCollection *collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_clear_error(&error);
    int locked = 0;
    if (collection) {
        GList *objects = g_list_append(nullptr, collection);
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
        g_clear_error(&error);
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_object_unref(service);
    return locked == 1;
}

// The process that owns the Secret Service name on the session bus, or 0.
inline pid_t servicePid()
{
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!bus)
        return 0;
    GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(bus);
    if (!reply)
        return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid_t(pid);
}

// Stops the keyring daemon for as long as it lives, so that it still owns its name but
// answers nothing: a hung service. Continued on destruction whatever happened meanwhile.
class FrozenService final {
public:
    explicit FrozenService(pid_t pid) : m_pid(pid) { m_frozen = pid > 0 && ::kill(pid, SIGSTOP) == 0; }
    ~FrozenService()
    {
        if (m_frozen)
            ::kill(m_pid, SIGCONT);
    }
    FrozenService(const FrozenService &) = delete;
    FrozenService &operator=(const FrozenService &) = delete;
    bool frozen() const { return m_frozen; }

private:
    pid_t m_pid;
    bool m_frozen = false;
};

} // namespace KeyringProbe
