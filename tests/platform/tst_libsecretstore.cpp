// The device session in a real gnome-keyring, through the default backend, inside a
// private D-Bus session (private-keychain-session.sh keyring): items really land in the
// login collection and read back, replacing and deleting work, and a keyring that is
// locked or hung gives the user's messages instead of freezing or prompting.
#include "TestTokens.h"
#include "BuildSettings.h"
#include "KeyringProbe.h"
#include "cloud/TokenStore.h"
#include "platform/linux/LibsecretStore.h"
#include "store/ProcessArguments.h"
#include "store/QuilFailure.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

const QString sessionAccount = QStringLiteral("native-session");
const QString pendingAccount = QStringLiteral("pending-pairing");

QString appService() { return QString::fromUtf8(BuildSettings::bundleIdentifier); }
QString qaService() { return appService() + QStringLiteral(".qa"); }

NativeSession session(const QString &token)
{
    return {token, QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"), QStringLiteral("0a1b2c3d-4e5f-4a6b-8c9d-0e1f2a3b4c5d"),
            QStringLiteral("11111111-2222-4333-8444-555555555555"), Timestamp{790000000.25}};
}

PendingPairing pending(const QString &verifier) { return {verifier, Timestamp{789999000.75}}; }

QString raisedBy(const std::function<void()> &action)
{
    try {
        action();
    } catch (const QuilFailure &failure) {
        return failure.description();
    }
    return {};
}

} // namespace

class LibsecretStoreTest : public QObject {
    Q_OBJECT

    static void runWith(const QStringList &options) { ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")} + options); }

private slots:
    void initTestCase()
    {
        if (qgetenv("TAVI_TEST_KEYCHAIN") != "keyring")
            QSKIP("needs a private keyring: run through private-keychain-session.sh keyring");
        QVERIFY(LibsecretStore::sessionBusConfigured());
    }

    void init()
    {
        useKeychain(std::make_shared<LibsecretStore>());
        for (const QStringList &options : {QStringList{}, QStringList{ProcessArguments::cloud}}) {
            runWith(options);
            tokens().clear();
        }
        runWith({});
    }

    void itemsLandInTheLoginCollectionAndReadBack()
    {
        QVERIFY(dynamic_cast<LibsecretStore *>(&testTokenStore()->secrets()));
        const NativeSession saved = session(QStringLiteral("令牌 \"one\""));
        tokens().save(saved);
        tokens().savePending(pending(QStringLiteral("verifier-one")));

        QCOMPARE(tokens().session(), std::optional(saved));
        QCOMPARE(tokens().pending(), std::optional(pending(QStringLiteral("verifier-one"))));

        const auto items = KeyringProbe::items(appService(), sessionAccount);
        QCOMPARE(items.size(), 1);
        QVERIFY2(items[0].path.startsWith(QStringLiteral("/org/freedesktop/secrets/collection/login/")), qPrintable(items[0].path));
        QCOMPARE(items[0].label, QStringLiteral("Tavi Quil (native-session)"));
        const QJsonObject stored = QJsonDocument::fromJson(items[0].secret).object();
        QCOMPARE(stored.value("accessToken").toString(), saved.accessToken);
        QVERIFY(stored.value("expiresAt").isDouble());
        QCOMPARE(KeyringProbe::items(appService(), pendingAccount).size(), 1);
    }

    void savingAgainReplacesTheItem()
    {
        tokens().save(session(QStringLiteral("first")));
        tokens().save(session(QStringLiteral("second")));
        tokens().savePending(pending(QStringLiteral("first")));
        tokens().savePending(pending(QStringLiteral("second")));

        QCOMPARE(KeyringProbe::items(appService(), sessionAccount).size(), 1);
        QCOMPARE(KeyringProbe::items(appService(), pendingAccount).size(), 1);
        QCOMPARE(tokens().session()->accessToken, QStringLiteral("second"));
        QCOMPARE(tokens().pending()->verifier, QStringLiteral("second"));
    }

    // An item that lives in another keyring than the default one is updated where it is; a
    // copy in each is merged into one. Either way the next read cannot return the old value.
    void savingUpdatesTheItemWhereItLives_data()
    {
        QTest::addColumn<bool>("copyInLogin");
        QTest::newRow("only in another keyring") << false;
        QTest::newRow("in another keyring and in the login keyring") << true;
    }
    void savingUpdatesTheItemWhereItLives()
    {
        QFETCH(bool, copyInLogin);
        const QByteArray old = QJsonDocument(QJsonObject{{"accessToken", "old"}}).toJson(QJsonDocument::Compact);
        QVERIFY(KeyringProbe::addToSessionKeyring(appService(), sessionAccount, old));
        if (copyInLogin)
            QVERIFY(testTokenStore()->secrets().add(appService(), sessionAccount, old));
        QCOMPARE(KeyringProbe::items(appService(), sessionAccount).size(), copyInLogin ? 2 : 1);

        tokens().save(session(QStringLiteral("new")));

        const auto items = KeyringProbe::items(appService(), sessionAccount);
        QCOMPARE(items.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(items[0].secret).object().value("accessToken").toString(), QStringLiteral("new"));
        if (!copyInLogin)
            QVERIFY2(items[0].path.startsWith(QStringLiteral("/org/freedesktop/secrets/collection/session/")), qPrintable(items[0].path));
        QCOMPARE(tokens().session()->accessToken, QStringLiteral("new"));
    }

    void clearingDeletesBothItems()
    {
        tokens().savePending(std::nullopt);
        tokens().save(session(QStringLiteral("one")));
        tokens().savePending(pending(QStringLiteral("one")));
        tokens().savePending(std::nullopt);
        QCOMPARE(tokens().pending(), std::nullopt);
        QVERIFY(tokens().session().has_value());

        tokens().clear();
        QCOMPARE(tokens().session(), std::nullopt);
        QVERIFY(KeyringProbe::items(appService(), sessionAccount).isEmpty());
        QVERIFY(KeyringProbe::items(appService(), pendingAccount).isEmpty());
        tokens().clear();
    }

    void qaRunsKeepTheirOwnItems()
    {
        tokens().save(session(QStringLiteral("user")));
        runWith({ProcessArguments::cloud});
        QCOMPARE(tokens().session(), std::nullopt);
        tokens().save(session(QStringLiteral("qa")));
        runWith({});
        QCOMPARE(tokens().session()->accessToken, QStringLiteral("user"));
        QCOMPARE(KeyringProbe::items(qaService(), sessionAccount).size(), 1);
        QCOMPARE(KeyringProbe::items(appService(), sessionAccount).size(), 1);
    }

    void undecodableItemReadsAbsentAndStays()
    {
        const QByteArray damaged = R"({"accessToken":"t","deviceID":"d","userID":"u","workspaceID":"w","expiresAt":"soon"})";
        QVERIFY(testTokenStore()->secrets().add(appService(), sessionAccount, damaged));
        QCOMPARE(tokens().session(), std::nullopt);
        const auto items = KeyringProbe::items(appService(), sessionAccount);
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0].secret, damaged);
    }

    // A daemon that owns its name but answers nothing: reads give up and writes fail with
    // the user's sentence instead of freezing the interface for the D-Bus default of 25 s.
    void hungServiceReadsNothingAndRefusesWrites()
    {
        tokens().save(session(QStringLiteral("kept")));
        useKeychain(std::make_shared<LibsecretStore>(LibsecretStore::Timeouts{300ms, 300ms}));
        {
            KeyringProbe::FrozenService frozen(KeyringProbe::servicePid());
            QVERIFY(frozen.frozen());
            QCOMPARE(tokens().session(), std::nullopt);
            QCOMPARE(tokens().pending(), std::nullopt);
            QCOMPARE(raisedBy([] { tokens().save(session(QStringLiteral("lost"))); }), QStringLiteral("系统密钥环暂时不可用。"));
            QCOMPARE(raisedBy([] { tokens().savePending(pending(QStringLiteral("lost"))); }), QStringLiteral("系统密钥环暂时不可用。"));
            tokens().clear();
        }
        // The same backend recovers once the daemon answers again, and nothing was written.
        QCOMPARE(tokens().session()->accessToken, QStringLiteral("kept"));
        QCOMPARE(tokens().pending(), std::nullopt);
    }

    // Last: the login keyring cannot be unlocked again without its password prompt.
    // A read never prompts; a write has to unlock, the prompt cannot be shown (no
    // display), and each kind of write fails with its own sentence.
    void lockedKeyringReadsNothingAndRefusesWrites()
    {
        tokens().save(session(QStringLiteral("locked away")));
        QVERIFY(KeyringProbe::lockDefaultCollection());
        // A store that has not read the session yet, as at the next launch: the one that
        // saved it keeps it in memory.
        useKeychain(testKeychain());

        QCOMPARE(tokens().session(), std::nullopt);
        QCOMPARE(raisedBy([] { tokens().save(session(QStringLiteral("new"))); }), QStringLiteral("系统密钥环暂时不可用。"));
        QCOMPARE(raisedBy([] { tokens().savePending(pending(QStringLiteral("new"))); }),
                 QStringLiteral("无法将设备授权保存到系统密钥环。"));
        tokens().clear();

        const auto items = KeyringProbe::items(appService(), sessionAccount);
        QCOMPARE(items.size(), 1);
        QVERIFY(items[0].locked);
        QVERIFY(KeyringProbe::items(appService(), pendingAccount).isEmpty());
    }
};

QTEST_GUILESS_MAIN(LibsecretStoreTest)
#include "tst_libsecretstore.moc"
