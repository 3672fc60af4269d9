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

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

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
