// The device session and the pending pairing as the keychain holds them, over an in-memory
// keychain: the stored JSON, what reads as absent, the session kept in memory, the test-run
// options and the two write failures a user can meet.
#include "TestTokens.h"
#include "BuildSettings.h"
#include "FakeSecretStore.h"
#include "cloud/TokenStore.h"
#include "store/ProcessArguments.h"
#include "store/QuilFailure.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// The account names under which the two items sit in the keychain. The tests read the raw items by
// these names to check the stored form.
const QString sessionAccount = QStringLiteral("native-session");
const QString pendingAccount = QStringLiteral("pending-pairing");
// The failure descriptions the rows expect: the screenshot-run refusal, adding a new item failing,
// and updating failing or the keychain being out of reach.
const QString snapshotRefusal = QStringLiteral("离线界面截图不读写钥匙串。");
const QString addRefusal = QStringLiteral("无法将设备授权保存到系统密钥环。");
const QString updateRefusal = QStringLiteral("系统密钥环暂时不可用。");

// The service name for ordinary runs. qaService adds ".qa" for cloud QA runs, as
// qaCloudRunsAreIsolated checks.
QString appService() { return QString::fromUtf8(BuildSettings::bundleIdentifier); }
QString qaService() { return appService() + QStringLiteral(".qa"); }

// The ids come in mixed letter case, which storedFormRoundTrips uses to show case is kept. The
// expiry has a fraction, so the round trip checks the double comes back exact.
NativeSession sampleSession(const QString &token = QStringLiteral("tok-A"))
{
    return {token, QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff"), QStringLiteral("0A1B2C3D-4E5F-4A6B-8C9D-0E1F2A3B4C5D"),
            QStringLiteral("11111111-2222-4333-8444-555555555555"), Timestamp{790000000.123456}};
}

PendingPairing samplePending(const QString &verifier = QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"))
{
    return {verifier, Timestamp{789999999.5}};
}

// Turns the key list into a set, so a comparison ignores key order.
QSet<QString> keysOf(const QJsonObject &object)
{
    const QStringList keys = object.keys();
    return QSet<QString>(keys.begin(), keys.end());
}

// Returns the QuilFailure description, or an empty string when the action returns normally;
// writeFailures reads the empty string as a write that succeeded. Any other exception escapes.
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

// Lets QTest data columns hold a write action and an optional raw item.
Q_DECLARE_METATYPE(std::function<void()>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

class TokenStoreTest : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeSecretStore> keychain;

    // Replaces the whole process argument list with the program name plus options. The store looks
    // at the arguments on every call, so changing them mid-test switches the service it uses.
    static void runWith(const QStringList &options)
    {
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")} + options);
    }

private slots:
    // Runs before each test: plain arguments, and a new empty keychain whose counters start at
    // zero. As the comment in failedReadIsAbsentAndLeavesTheItem says, useKeychain gives a fresh
    // store, so no session is kept from an earlier test.
    void init()
    {
        runWith({});
        keychain = std::make_shared<FakeSecretStore>();
        useKeychain(keychain);
    }

    // Drops the store's reference to the in-memory keychain once every test has run.
    void cleanupTestCase() { useKeychain(nullptr); }

    void storedFormRoundTrips()
    {
        // A token with non-ASCII text, quotes and a backslash checks that the stored JSON escapes
        // these and reads them back.
        const NativeSession session = sampleSession(QStringLiteral("令牌/with \"quotes\" and \\ slash"));
        const PendingPairing pending = samplePending();
        tokens().save(session);
        tokens().savePending(pending);

        QCOMPARE(keychain->itemCount(), 2);
        const QJsonObject stored = QJsonDocument::fromJson(*keychain->item(appService(), sessionAccount)).object();
        // The session item holds exactly these five keys, with the expiry as a JSON number rather
        // than text.
        QCOMPARE(keysOf(stored),
                 (QSet<QString>{"accessToken", "deviceID", "userID", "workspaceID", "expiresAt"}));
        QVERIFY(stored.value("expiresAt").isDouble());
        QCOMPARE(stored.value("expiresAt").toDouble(), session.expiresAt.sinceReference);
        // Ids are kept exactly as the service sent them, letter case included.
        QCOMPARE(stored.value("deviceID").toString(), session.deviceID);
        QCOMPARE(stored.value("userID").toString(), session.userID);

        const QJsonObject storedPending = QJsonDocument::fromJson(*keychain->item(appService(), pendingAccount)).object();
        QCOMPARE(keysOf(storedPending), (QSet<QString>{"verifier", "at"}));
        QVERIFY(storedPending.value("at").isDouble());

        // The session read here can come from memory, but pending() always asks the keychain, so
        // the pending comparison checks the stored bytes.
        QCOMPARE(tokens().session(), std::optional(session));
        QCOMPARE(tokens().pending(), std::optional(pending));
    }

    void undecodableItemReadsAbsentAndStays_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("readable");

        // The rows fix what reads as present. Every field must be there with its type: strings,
        // and a number for expiresAt and at. Unknown keys are ignored. Anything else, from a
        // missing field to an array, cut-off JSON or empty bytes, reads as absent.
        const QByteArray full = R"({"accessToken":"t","deviceID":"d","userID":"u","workspaceID":"w","expiresAt":790000000.5})";
        QTest::newRow("complete session") << sessionAccount << full << true;
        QTest::newRow("unknown keys are ignored")
            << sessionAccount << QByteArray(R"({"accessToken":"t","deviceID":"d","userID":"u","workspaceID":"w","expiresAt":1,"refresh":"x"})")
            << true;
        // One row per field: the field is removed from the full object and the rest is written
        // back in compact form.
        for (const char *key : {"accessToken", "deviceID", "userID", "workspaceID", "expiresAt"}) {
            QJsonObject object = QJsonDocument::fromJson(full).object();
            object.remove(QLatin1String(key));
            QTest::addRow("session without %s", key) << sessionAccount << QJsonDocument(object).toJson(QJsonDocument::Compact) << false;
        }
        QTest::newRow("expiresAt as a string")
            << sessionAccount << QByteArray(R"({"accessToken":"t","deviceID":"d","userID":"u","workspaceID":"w","expiresAt":"790000000"})")
            << false;
        QTest::newRow("accessToken as a number")
            << sessionAccount << QByteArray(R"({"accessToken":7,"deviceID":"d","userID":"u","workspaceID":"w","expiresAt":1})") << false;
        QTest::newRow("userID null")
            << sessionAccount << QByteArray(R"({"accessToken":"t","deviceID":"d","userID":null,"workspaceID":"w","expiresAt":1})") << false;
        QTest::newRow("session as an array") << sessionAccount << QByteArray(R"([{"accessToken":"t"}])") << false;
        QTest::newRow("session truncated") << sessionAccount << full.left(full.size() - 1) << false;
        QTest::newRow("session empty") << sessionAccount << QByteArray() << false;

        QTest::newRow("complete pending") << pendingAccount << QByteArray(R"({"verifier":"v","at":12.25})") << true;
        QTest::newRow("pending without verifier") << pendingAccount << QByteArray(R"({"at":12.25})") << false;
        QTest::newRow("pending without at") << pendingAccount << QByteArray(R"({"verifier":"v"})") << false;
        QTest::newRow("pending at as a string") << pendingAccount << QByteArray(R"({"verifier":"v","at":"12.25"})") << false;
        QTest::newRow("pending at as a boolean") << pendingAccount << QByteArray(R"({"verifier":"v","at":true})") << false;
    }

    void undecodableItemReadsAbsentAndStays()
    {
        QFETCH(QString, account);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, readable);
        keychain->put(appService(), account, bytes);

        // Only the item this row wrote is read, through its own getter.
        const bool present = account == sessionAccount ? tokens().session().has_value() : tokens().pending().has_value();
        QCOMPARE(present, readable);
        // The unreadable item keeps its bytes: the checks here show no update, add or remove call
        // ever touches it.
        QCOMPARE(keychain->item(appService(), account), std::optional(bytes));
        QCOMPARE(keychain->updateCalls + keychain->addCalls + keychain->removeCalls, 0);
    }

    // A failed read (a locked or unreachable keychain) reads as absent and is not
    // remembered: once the keychain answers again, the session is there.
    void failedReadIsAbsentAndLeavesTheItem()
    {
        tokens().save(sampleSession());
        useKeychain(keychain); // a fresh store over the same keychain, nothing in memory yet
        keychain->failRead = true;
        QCOMPARE(tokens().session(), std::nullopt);
        QCOMPARE(tokens().session(), std::nullopt);
        // Both failed reads reached the keychain, so a failure is never kept in memory.
        QCOMPARE(keychain->readCalls, 2);
        keychain->failRead = false;
        QCOMPARE(tokens().session(), std::optional(sampleSession()));
        QVERIFY(keychain->contains(appService(), sessionAccount));
    }

    // What the keychain answered is kept, so the keychain is asked once; a failure is not.
    void sessionIsReadOnce_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("item");
        QTest::addColumn<bool>("present");
        QTest::newRow("a session")
            << std::optional(QByteArray(R"({"accessToken":"t","deviceID":"d","userID":"u","workspaceID":"w","expiresAt":1})"))
            << true;
        QTest::newRow("no item") << std::optional<QByteArray>() << false;
        QTest::newRow("an undecodable item") << std::optional(QByteArray("{")) << false;
    }

    void sessionIsReadOnce()
    {
        QFETCH(std::optional<QByteArray>, item);
        QFETCH(bool, present);
        // With no row item nothing is put, and the store finds no item at all.
        if (item)
            keychain->put(appService(), sessionAccount, *item);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(tokens().session().has_value(), present);
        // Three reads, one keychain call. No item and an undecodable item are kept as absent too.
        QCOMPARE(keychain->readCalls, 1);
        // Pending pairings are always read from the keychain.
        tokens().pending();
        tokens().pending();
        // One read for the session, then one for each pending() call: 1 + 2 = 3.
        QCOMPARE(keychain->readCalls, 3);
    }

    // Pairing changes the kept session without asking the keychain again; after a
    // disconnection one read finds out whether the deletion took.
    void saveAndClearKeepTheSessionInMemory()
    {
        // This first read finds no item and counts one call.
        QCOMPARE(tokens().session(), std::nullopt);
        tokens().save(sampleSession(QStringLiteral("first")));
        QCOMPARE(tokens().session()->accessToken, QStringLiteral("first"));
        tokens().save(sampleSession(QStringLiteral("second")));
        QCOMPARE(tokens().session()->accessToken, QStringLiteral("second"));
        // Both saves replaced the kept session without reading, so the count is still 1.
        QCOMPARE(keychain->readCalls, 1);
        tokens().clear();
        QCOMPARE(tokens().session(), std::nullopt);
        QCOMPARE(tokens().session(), std::nullopt);
        // clear drops the kept session. The next read asks the keychain, making 2, and keeps its
        // empty answer, so the read after it adds nothing.
        QCOMPARE(keychain->readCalls, 2);
        QVERIFY(!keychain->contains(appService(), sessionAccount));
    }

    // A deletion the keychain refused leaves the session there, and the store says so.
    void refusedDeletionLeavesTheSessionReadable()
    {
        tokens().save(sampleSession());
        keychain->failRemove = true;
        // The refused deletion does not raise.
        tokens().clear();
        QCOMPARE(tokens().session(), std::optional(sampleSession()));
    }

    // A write that failed may have left either session in the keychain: the next read asks.
    void failedSaveForgetsTheKeptSession()
    {
        tokens().save(sampleSession(QStringLiteral("old")));
        keychain->failUpdate = true;
        QCOMPARE(raisedBy([] { tokens().save(sampleSession(QStringLiteral("new"))); }), updateRefusal);
        // Zeroes the counters, so readCalls counts only reads made after the failure. Reading
        // "old" shows the failed update left the item as it was and the kept "new" was not used.
        keychain->resetCounts();
        QCOMPARE(tokens().session()->accessToken, QStringLiteral("old"));
        QCOMPARE(keychain->readCalls, 1);
    }

    void expiredSessionIsStillReturned()
    {
        NativeSession expired = sampleSession();
        // The store does not look at the expiry; a time long past still comes back.
        expired.expiresAt = Timestamp{-1.0};
        tokens().save(expired);
        QCOMPARE(tokens().session(), std::optional(expired));
    }

    // A QA run keeps its own pair of items; the options are looked at on every call.
    void qaCloudRunsAreIsolated()
    {
        tokens().save(sampleSession(QStringLiteral("user")));
        tokens().savePending(samplePending(QStringLiteral("user-verifier")));
        QCOMPARE(TokenStore::serviceName(), appService());

        runWith({ProcessArguments::cloud});
        QCOMPARE(TokenStore::serviceName(), qaService());
        // The QA service has no items yet, so both read as absent while the user's items remain.
        QCOMPARE(tokens().session(), std::nullopt);
        QCOMPARE(tokens().pending(), std::nullopt);
        tokens().save(sampleSession(QStringLiteral("qa")));
        tokens().savePending(samplePending(QStringLiteral("qa-verifier")));
        QCOMPARE(tokens().session()->accessToken, QStringLiteral("qa"));

        runWith({});
        // Back on the app service, the user's items are untouched by the QA writes, and the QA
        // session is not returned.
        QCOMPARE(tokens().session()->accessToken, QStringLiteral("user"));
        QCOMPARE(tokens().pending()->verifier, QStringLiteral("user-verifier"));
        // clear removes both the session and the pending item, under the current service only.
        tokens().clear();
        QVERIFY(!keychain->contains(appService(), sessionAccount));
        QVERIFY(!keychain->contains(appService(), pendingAccount));

        // The cloud option is recognised anywhere in the argument list, not only first.
        runWith({QStringLiteral("--other"), ProcessArguments::cloud});
        QCOMPARE(tokens().session()->accessToken, QStringLiteral("qa"));
        QCOMPARE(tokens().pending()->verifier, QStringLiteral("qa-verifier"));
    }

    // A screenshot run never reaches the keychain, not even to read.
    void snapshotRunsNeverTouchTheKeychain()
    {
        tokens().save(sampleSession());
        tokens().savePending(samplePending());
        // A copy of every item, compared after the screenshot run to show nothing changed.
        const auto before = keychain->items();
        keychain->resetCounts();

        runWith({ProcessArguments::snapshot});
        QCOMPARE(tokens().session(), std::nullopt);
        QCOMPARE(tokens().pending(), std::nullopt);
        QCOMPARE(raisedBy([] { tokens().save(sampleSession()); }), snapshotRefusal);
        QCOMPARE(raisedBy([] { tokens().savePending(samplePending()); }), snapshotRefusal);
        // Even a deletion through savePending(nullopt) is refused, while clear below returns
        // quietly.
        QCOMPARE(raisedBy([] { tokens().savePending(std::nullopt); }), snapshotRefusal);
        tokens().clear();

        QCOMPARE(keychain->totalCalls(), 0);
        QCOMPARE(keychain->items(), before);
    }

    void writeFailures_data()
    {
        QTest::addColumn<bool>("itemExists");
        QTest::addColumn<bool>("failUpdate");
        QTest::addColumn<bool>("failAdd");
        QTest::addColumn<std::function<void()>>("write");
        QTest::addColumn<QString>("message");

        const std::function<void()> saveSession = [] { tokens().save(sampleSession(QStringLiteral("new"))); };
        const std::function<void()> savePending = [] { tokens().savePending(samplePending(QStringLiteral("new"))); };
        const std::pair<const char *, std::function<void()>> writes[] = {{"session", saveSession}, {"pending", savePending}};
        for (const auto &[name, write] : writes) {
            QTest::addRow("%s: adding fails", name) << false << false << true << write << addRefusal;
            QTest::addRow("%s: updating an existing item fails", name) << true << true << false << write << updateRefusal;
            QTest::addRow("%s: the keychain cannot even be searched", name) << false << true << true << write << updateRefusal;
            QTest::addRow("%s: an existing item is updated, not added", name) << true << false << true << write << QString();
        }
    }

    // A raised write leaves the keychain exactly as it was.
    void writeFailures()
    {
        QFETCH(bool, itemExists);
        QFETCH(bool, failUpdate);
        QFETCH(bool, failAdd);
        QFETCH(std::function<void()>, write);
        QFETCH(QString, message);
        // Both items are stored as "old" first, so either kind of write finds its own item.
        if (itemExists) {
            tokens().save(sampleSession(QStringLiteral("old")));
            tokens().savePending(samplePending(QStringLiteral("old")));
        }
        // Copied before the failure flags are set, so the setup writes above succeed.
        const auto before = keychain->items();
        keychain->failUpdate = failUpdate;
        keychain->failAdd = failAdd;

        QCOMPARE(raisedBy(write), message);
        // A write that succeeded must have changed the keychain, which shows the update took
        // place.
        if (!message.isEmpty())
            QCOMPARE(keychain->items(), before);
        else
            QVERIFY(keychain->items() != before);
    }

    void savingTwiceKeepsOneItemWithTheSecondValue()
    {
        tokens().save(sampleSession(QStringLiteral("first")));
        tokens().save(sampleSession(QStringLiteral("second")));
        QCOMPARE(keychain->itemCount(), 1);
        QCOMPARE(tokens().session()->accessToken, QStringLiteral("second"));
        // The second save updated the one item in place, so there was only one add.
        QCOMPARE(keychain->addCalls, 1);
    }

    void savingNoPendingDeletesOnlyThePending()
    {
        // Deleting a pending item that does not exist neither raises nor creates anything.
        tokens().savePending(std::nullopt);
        QCOMPARE(keychain->itemCount(), 0);

        tokens().save(sampleSession());
        tokens().savePending(samplePending());
        tokens().savePending(std::nullopt);
        QCOMPARE(tokens().pending(), std::nullopt);
        // Removing the pending item leaves the session in place.
        QCOMPARE(tokens().session(), std::optional(sampleSession()));
    }

    void clearDeletesBothAndNeverRaises()
    {
        tokens().save(sampleSession());
        tokens().savePending(samplePending());
        tokens().clear();
        QCOMPARE(keychain->itemCount(), 0);

        // Nothing to delete, and a keychain that refuses every deletion: still quiet.
        tokens().clear();
        tokens().save(sampleSession());
        keychain->failRemove = true;
        tokens().clear();
        // Each of the three clears asks to remove both items, 3 × 2 = 6 calls. The second clear
        // had nothing to delete and the third met refusals, yet none of them raised.
        QCOMPARE(keychain->removeCalls, 3 * 2);
    }
};

QTEST_GUILESS_MAIN(TokenStoreTest)
#include "tst_tokenstore.moc"
