// The device session when the desktop offers no usable keychain, as on a headless machine:
// the application reads as unpaired, a write tells the user why, and nothing is ever kept
// anywhere else.
//
// withoutSessionBus prepares its own environment. The other cases need a private session
// from private-keychain-session.sh and skip outside it.
#include "TestTokens.h"
#include "BuildSettings.h"
#include "cloud/TokenStore.h"
#include "platform/linux/LibsecretStore.h"
#include "store/ProcessArguments.h"
#include "store/QuilFailure.h"

// GLib names a struct member "signals", which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

namespace {

const QString unavailable = QStringLiteral("系统密钥环暂时不可用。");
const QString notSaved = QStringLiteral("无法将设备授权保存到系统密钥环。");

NativeSession sampleSession()
{
    return {QStringLiteral("token"), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
            QStringLiteral("0A1B2C3D-4E5F-4A6B-8C9D-0E1F2A3B4C5D"), QStringLiteral("11111111-2222-4333-8444-555555555555"),
            Timestamp{790000000}};
}

QString raisedBy(const std::function<void()> &action)
{
    try {
        action();
    } catch (const QuilFailure &failure) {
        return failure.description();
    }
    return {};
}

// Files under `root`, to show that a failed write left nothing on disk.
QStringList filesUnder(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

} // namespace

class KeychainUnavailableTest : public QObject {
    Q_OBJECT

    static bool inSession(const char *mode) { return qgetenv("TAVI_TEST_KEYCHAIN") == mode; }

    // Reads give nothing, deletions are quiet, and both writes fail with `writeMessage`.
    static void expectNoKeychain(const QString &writeMessage)
    {
        QCOMPARE(tokens().session(), std::nullopt);
        QCOMPARE(tokens().pending(), std::nullopt);
        QCOMPARE(raisedBy([] { tokens().save(sampleSession()); }), writeMessage);
        QCOMPARE(raisedBy([] { tokens().savePending(PendingPairing{QStringLiteral("v"), Timestamp{1}}); }), writeMessage);
        QCOMPARE(raisedBy([] { tokens().savePending(std::nullopt); }), QString());
        tokens().clear();
        QCOMPARE(tokens().session(), std::nullopt);
    }

private slots:
    void init()
    {
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")});
        useKeychain(std::make_shared<LibsecretStore>());
        // With these, libsecret's own password calls switch to its file backend (as they do
        // inside a sandbox) and keep secrets in a file under XDG_DATA_HOME. The store must
        // never end up there.
        qputenv("SECRET_BACKEND", "file");
        qputenv("SECRET_FILE_TEST_PASSWORD", "any");
    }

    // No bus address at all: nothing is attempted, not even an autolaunched bus.
    void withoutSessionBus()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("run")).toLocal8Bit());
        qputenv("HOME", home.path().toLocal8Bit());
        qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
        QVERIFY(!LibsecretStore::sessionBusConfigured());

        expectNoKeychain(unavailable);
        QCOMPARE(filesUnder(home.path()), QStringList());
    }

    // A bus on which nothing provides (or can be started to provide) the Secret Service.
    void withoutSecretService()
    {
        if (!inSession("no-service"))
            QSKIP("needs private-keychain-session.sh no-service");
        expectNoKeychain(unavailable);
        QCOMPARE(filesUnder(qEnvironmentVariable("XDG_DATA_HOME")), QStringList());
    }

    // A bus that says nobody provides the Secret Service, and nobody can be started for it,
    // is believed: the reads that follow (one at every poll) do not ask it again, and so do
    // not wake the bus and the program's own threads, until somebody takes the service's
    // name.
    void missingServiceIsNotAskedAgainUntilItAppears()
    {
        if (!inSession("no-service"))
            QSKIP("needs private-keychain-session.sh no-service");
        const QString service = QStringLiteral("ai.tavi.quil.test");
        const QString account = QStringLiteral("native-session");
        LibsecretStore store;
        QCOMPARE(store.lookup(service, account).status, SecretStore::ReadStatus::Failed);

        GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        QVERIFY(bus);
        static std::atomic<int> sent{0};
        sent = 0;
        const guint filter = g_dbus_connection_add_filter(
            bus,
            [](GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer) -> GDBusMessage * {
                if (!incoming)
                    ++sent;
                return message;
            },
            nullptr, nullptr);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(store.lookup(service, account).status, SecretStore::ReadStatus::Failed);
        QCOMPARE(store.read(service, account), std::nullopt);
        QCOMPARE(sent.load(), 0);

        // Somebody takes the name (here a bare connection that answers nothing): the next
        // read goes to the bus again.
        GDBusConnection *provider = g_dbus_connection_new_for_address_sync(
            qgetenv("DBUS_SESSION_BUS_ADDRESS").constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        QVERIFY(provider);
        GVariant *owned = g_dbus_connection_call_sync(provider, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.secrets", 0u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        QVERIFY(owned);
        g_variant_unref(owned);
        QTRY_VERIFY_WITH_TIMEOUT((store.lookup(service, account), sent.load() > 0), 30000);
        QCOMPARE(store.lookup(service, account).status, SecretStore::ReadStatus::Failed);

        g_dbus_connection_remove_filter(bus, filter);
        g_dbus_connection_close_sync(provider, nullptr, nullptr);
        g_object_unref(provider);
        g_object_unref(bus);
    }

    // A keyring daemon with no keyring yet: storing into the default collection would need
    // the desktop's "new keyring" prompt, which cannot appear here, so nothing is stored.
    void withoutDefaultCollection()
    {
        if (!inSession("no-login"))
            QSKIP("needs private-keychain-session.sh no-login");
        expectNoKeychain(notSaved);
    }
};

QTEST_GUILESS_MAIN(KeychainUnavailableTest)
#include "tst_keychain_unavailable.moc"
