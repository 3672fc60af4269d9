#include "LibsecretStore.h"

// GLib names a struct member "signals", which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QByteArray>
#include <QFileInfo>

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

// GDBus would otherwise try to autolaunch a bus (dbus-launch) when none is set, which can
// stall for seconds on a headless machine.
bool sessionBusReachable()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(QString::fromLocal8Bit(runtime) + QStringLiteral("/bus"));
}

bool store(const QString &service, const QString &account, const QByteArray &bytes)
{
    if (!sessionBusReachable() || bytes.contains('\0'))
        return false;
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    const QByteArray label = QStringLiteral("Tavi Quil (%1)").arg(account).toUtf8();
    GError *error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                   bytes.constData(), nullptr, &error,
                                                   "service", serviceText.constData(),
                                                   "account", accountText.constData(), nullptr);
    if (error)
        g_error_free(error);
    return ok;
}

} // namespace

std::optional<QByteArray> LibsecretStore::read(const QString &service, const QString &account)
{
    if (!sessionBusReachable())
        return std::nullopt;
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    GError *error = nullptr;
    gchar *password = secret_password_lookup_sync(schema(), nullptr, &error,
                                                  "service", serviceText.constData(),
                                                  "account", accountText.constData(), nullptr);
    if (error)
        g_error_free(error);
    if (!password)
        return std::nullopt;
    QByteArray bytes(password);
    secret_password_free(password);
    return bytes;
}

SecretStore::WriteStatus LibsecretStore::update(const QString &service, const QString &account, const QByteArray &bytes)
{
    if (!sessionBusReachable())
        return WriteStatus::Failed;
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    GError *error = nullptr;
    gchar *password = secret_password_lookup_sync(schema(), nullptr, &error,
                                                  "service", serviceText.constData(),
                                                  "account", accountText.constData(), nullptr);
    if (error) {
        g_error_free(error);
        return WriteStatus::Failed;
    }
    if (!password)
        return WriteStatus::NotFound;
    secret_password_free(password);
    return store(service, account, bytes) ? WriteStatus::Done : WriteStatus::Failed;
}

bool LibsecretStore::add(const QString &service, const QString &account, const QByteArray &bytes)
{
    return store(service, account, bytes);
}

void LibsecretStore::remove(const QString &service, const QString &account)
{
    if (!sessionBusReachable())
        return;
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    GError *error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error,
                               "service", serviceText.constData(),
                               "account", accountText.constData(), nullptr);
    if (error)
        g_error_free(error);
}
