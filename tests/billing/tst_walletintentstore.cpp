// The pending top-up store: one request per account and one claim key per order survive a
// restart, and a file it cannot trust is refused and left exactly as it was.
#include "WalletTesting.h"
#include "../store/FileTrapTesting.h"

#include "billing/WalletIntentStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <sys/stat.h>

using namespace WalletTesting;

// Registers NativeSession with Qt's metatype system so that accountsKeepTheirOwnFiles can pass
// whole sessions through a QTest data column.
Q_DECLARE_METATYPE(NativeSession)

namespace {

// The exact sentences the store throws. The tests compare thrown text against them character for
// character, so a change of wording in the store fails every row that uses one.
const QString unreadablePending =
    QStringLiteral("本机待确认充值申请无法读取，原文件已保留；请先核对服务端订单，不会创建新的付款单。");
const QString unreadableClaim = QStringLiteral("核款申请无法读取；原记录已保留，未重复提交。");
const QString anotherPending = QStringLiteral("已有充值申请等待确认，请先核对该订单。");
const QString tooLarge = QStringLiteral("充值申请超出保护范围。");
// The value compared with thrownBy's result where a call must not throw. Here it stands for the
// call succeeding.
const QString nothing = QStringLiteral("(nothing)");

// A well-formed lower-case UUID that no test prepares, so it always names an order other than the
// store's own. Its upper-case form probes how order ids are compared.
const QString order = QStringLiteral("5f0c9a2e-8b7d-4e61-9a3c-2d1e0f4b6a7c");

// Only the package id can be changed. Callers can therefore ask for another package, or the same
// id in capitals, while the label, currency, numbers and enabled flag stay equal to the stored
// offer.
WalletOffer offer(const QString &id = QStringLiteral("pkg-small"))
{
    return WalletOffer{id, QStringLiteral("小额套餐"), QStringLiteral("CNY"), 3500, 100000, true};
}

// Written out here rather than taken from the store, so a change of the naming shows.
QString digestOf(const NativeSession &s)
{
    // For owner() the scope is "user-1:workspace-1:device-1". Its SHA-256 is hex-encoded by toHex
    // in lower case, so every record name carries 64 lower-case hex digits. Changing the user's
    // case changes the digest and so the file.
    const QString scope = s.userID + ":" + s.workspaceID + ":" + s.deviceID;
    return QString::fromLatin1(QCryptographicHash::hash(scope.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool isLowerUuid(const QString &text)
{
    // The length of 36 rules out the braced form (38) and the form without hyphens (32). The
    // lower-case check rules out capitals. The round trip through QUuid rules out non-hex
    // characters, because an unparsable text comes back as the nil UUID and no longer matches.
    return text.size() == 36 && text == text.toLower() && QUuid::fromString(text).toString(QUuid::WithoutBraces) == text;
}

// Each test builds its own Fixture, so its temporary directory and every record in it vanish when
// the test ends. Only base() is handed to the store; the Wallet folder under it is left for the
// store to create.
struct Fixture {
    QTemporaryDir temp;
    QString base() const { return temp.path() + QStringLiteral("/data"); }
    QString wallet() const { return base() + QStringLiteral("/Wallet"); }
    QString pendingFile(const NativeSession &s = owner()) const
    {
        return wallet() + QStringLiteral("/pending-") + digestOf(s) + QStringLiteral(".json");
    }
    // The order id goes into the name exactly as passed. Tests pass the lower-case id, which is
    // the form the store is expected to write.
    QString claimFile(const QString &id, const NativeSession &s = owner()) const
    {
        return wallet() + QStringLiteral("/claim-") + id + QLatin1Char('-') + digestOf(s) + QStringLiteral(".json");
    }
    // A fresh store object each time: every call must stand on what is on disk.
    WalletIntentStore store() const { return WalletIntentStore(base()); }
    // Writes raw bytes behind the store's back, so that broken, oversized or foreign records can
    // be placed under the store's own names. A failing QVERIFY here only returns from plant and
    // records the failure; the calling test then carries on.
    void plant(const QString &path, const QByteArray &bytes) const
    {
        QDir().mkpath(wallet());
        QVERIFY(writeBytes(path, bytes));
    }
};

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Builds a serialized intent that differs from a good one only in owner scope or order id. Each
// refused row in badPendingFileIsRefusedAndKept therefore breaks exactly one rule.
QByteArray intentBytes(const QString &ownerScope, const QString &orderID)
{
    return compactJson(
        WalletIntent{ownerScope, orderID, QStringLiteral("2024-06"), QStringLiteral("stripe"), offer()}.toJson());
}

// The base record is a valid claim for scopeA and the order. Each change replaces one member or
// adds a new one, and a QJsonValue::Undefined value drops the member, as in the "claim missing"
// row.
QByteArray claimBytes(std::initializer_list<std::pair<const char *, QJsonValue>> changes)
{
    const QJsonObject record{{QStringLiteral("owner"), QStringLiteral("user-1:workspace-1:device-1")},
                       {QStringLiteral("order"), order},
                       {QStringLiteral("claim"), QStringLiteral("0d4b1c8e-3f2a-4b6c-9d8e-7f6a5b4c3d2e")}};
    return compactJson(with(record, changes));
}

// `bytes` padded with spaces (which JSON allows after the value) to exactly `size`.
QByteArray paddedTo(QByteArray bytes, qsizetype size)
{
    // Spaces after the closing brace keep the JSON valid, so the only thing under test is the byte
    // count. For example, a good intent padded to 100000 sits exactly on the read limit, and
    // padded to 100001 it is one byte over.
    return bytes + QByteArray(size - bytes.size(), ' ');
}

// This is owner()'s user, workspace and device joined by colons. Stored records must carry this
// text in exactly this case.
const QString scopeA = QStringLiteral("user-1:workspace-1:device-1");

} // namespace

class WalletIntentStoreTest : public QObject {
    Q_OBJECT

private slots:
    // Checks four things: the store reports its folder without creating it; the folder and records
    // are created with owner-only modes; a write leaves no temporary beside the record; and each
    // record holds exactly the members the store defines.
    void filesAreNamedPrivateAndAtomic()
    {
        Fixture f;
        QDir().mkpath(f.base());
        const WalletIntentStore store = f.store();
        // directory() is a pure path computation. The assertion on the next line proves that
        // constructing the store and asking for its directory does not touch the disk.
        QCOMPARE(store.directory(), f.wallet());
        QVERIFY(!QFileInfo::exists(f.wallet()));

        const WalletIntent intent = store.prepare(owner(), offer(), QStringLiteral("2024-06"), QStringLiteral("stripe"));
        QCOMPARE(modeOf(f.wallet()), 0700);
        QCOMPARE(modeOf(f.pendingFile()), 0600);
        // A claim for the freshly prepared order writes a second record under the same folder. Its
        // mode is checked like the pending one.
        const QString key = store.claim(owner(), intent.orderID);
        QCOMPARE(modeOf(f.claimFile(intent.orderID)), 0600);
        // Nothing but the two records: no temporary file is left behind.
        QCOMPARE(StoreTesting::entriesOf(f.wallet()),
                 QStringList({QFileInfo(f.claimFile(intent.orderID)).fileName(), QFileInfo(f.pendingFile()).fileName()}));

        // Whole-object equality means the claim record holds exactly owner, order and claim, with
        // the order in the lower-case form prepare produced.
        QCOMPARE(QJsonDocument::fromJson(readBytes(f.claimFile(intent.orderID))).object(),
                 (QJsonObject{{QStringLiteral("owner"), scopeA},
                              {QStringLiteral("order"), intent.orderID},
                              {QStringLiteral("claim"), key}}));
        QCOMPARE(QJsonDocument::fromJson(readBytes(f.pendingFile())).object(), intent.toJson());
    }

    // A folder that already exists with its own mode, here 0750 (owner rwx, group r-x), is used as
    // it is. The store tightens only the folder it creates itself.
    void existingFolderKeepsItsMode()
    {
        Fixture f;
        QVERIFY(QDir().mkpath(f.wallet()));
        QVERIFY(QFile::setPermissions(f.wallet(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                      | QFileDevice::ReadGroup | QFileDevice::ExeGroup));
        // Reading when no pending record exists yields an empty result rather than throwing. That
        // read alone must not chmod the folder.
        QVERIFY(!f.store().pending(owner()));
        QCOMPARE(modeOf(f.wallet()), 0750);
    }

    // Each f.store() call builds a new object, so every equality here can only hold if the store
    // reads what an earlier object wrote to disk.
    void pendingRequestSurvivesARestart()
    {
        Fixture f;
        QVERIFY(!f.store().pending(owner()));
        const WalletIntent first = f.store().prepare(owner(), offer(), QStringLiteral("2024-06"), QStringLiteral("stripe"));
        QVERIFY(isLowerUuid(first.orderID));
        QCOMPARE(first.owner, scopeA);
        QCOMPARE(first.catalogVersion, QStringLiteral("2024-06"));
        // pending() returns the intent exactly as prepare returned it, including owner, order id,
        // catalog version and the offer.
        QCOMPARE(*f.store().pending(owner()), first);

        // The same package and channel after the catalog moved on: still the same order.
        WalletOffer repriced = offer();
        // The amount and label change, but the package id and channel stay the same. prepare must
        // therefore hand back the stored intent, with its old price and catalog version "2024-06",
        // and leave the file byte for byte as it was.
        repriced.amount = 4000;
        repriced.label = QStringLiteral("新标签");
        const QByteArray before = readBytes(f.pendingFile());
        QCOMPARE(f.store().prepare(owner(), repriced, QStringLiteral("2024-07"), QStringLiteral("stripe")), first);
        QCOMPARE(readBytes(f.pendingFile()), before);
    }

    // Any difference in package id or channel refuses the second request. The capitals row shows
    // package ids are compared case-sensitively.
    void secondRequestRefused_data()
    {
        QTest::addColumn<QString>("package");
        QTest::addColumn<QString>("channel");
        QTest::newRow("another package") << "pkg-large" << "stripe";
        QTest::newRow("same package, another channel") << "pkg-small" << "alipay_wap";
        QTest::newRow("package id in capitals") << "PKG-SMALL" << "stripe";
    }

    void secondRequestRefused()
    {
        QFETCH(QString, package);
        QFETCH(QString, channel);
        Fixture f;
        f.store().prepare(owner(), offer(), QStringLiteral("2024-06"), QStringLiteral("stripe"));
        const QByteArray before = readBytes(f.pendingFile());
        // The refusal must come before any write: the check on the next line expects the first
        // request's bytes unchanged.
        QCOMPARE(thrownBy([&] { f.store().prepare(owner(), offer(package), QStringLiteral("2024-06"), channel); }),
                 anotherPending);
        QCOMPARE(readBytes(f.pendingFile()), before);
    }

    // Only an exact, lower-case match of the pending order id removes the record. A capitalised
    // copy of the same id, or another order, is a silent no-op.
    void clearOnlyTheExactOrder_data()
    {
        QTest::addColumn<bool>("upperCase");
        QTest::addColumn<bool>("sameOrder");
        QTest::addColumn<bool>("removed");
        QTest::newRow("the pending order") << false << true << true;
        QTest::newRow("the pending order in capitals") << true << true << false;
        QTest::newRow("another order") << false << false << false;
    }

    void clearOnlyTheExactOrder()
    {
        QFETCH(bool, upperCase);
        QFETCH(bool, sameOrder);
        QFETCH(bool, removed);
        Fixture f;
        const WalletIntent intent = f.store().prepare(owner(), offer(), QStringLiteral("2024-06"), QStringLiteral("stripe"));
        QString id = sameOrder ? intent.orderID : order;
        if (upperCase)
            id = id.toUpper();
        // clear throws nothing whether or not it removed the record, so callers cannot tell the
        // two cases apart from the call alone.
        QCOMPARE(thrownBy([&] { f.store().clear(owner(), id); }), nothing);
        QCOMPARE(QFileInfo::exists(f.pendingFile()), !removed);
        // After a removal, prepare must mint a new order id. When nothing was removed, it returns
        // the still-pending one, which is how the comparison on the next line distinguishes the
        // cases.
        const WalletIntent next = f.store().prepare(owner(), offer(), QStringLiteral("2024-06"), QStringLiteral("stripe"));
        QCOMPARE(next.orderID == intent.orderID, !removed);
    }

    void clearWithoutPendingDoesNothing()
    {
        Fixture f;
        // With no folder and no record, clear still returns quietly instead of failing.
        QCOMPARE(thrownBy([&] { f.store().clear(owner(), order); }), nothing);
    }

    // The order id is lower-cased before use. Claiming with capitals writes the file under the
    // lower-case name, and both spellings return the same key from disk. A different order gets a
    // different, freshly generated key.
    void claimKeyIsStable()
    {
        Fixture f;
        const QString key = f.store().claim(owner(), order.toUpper());
        QVERIFY(isLowerUuid(key));
        QVERIFY(QFileInfo::exists(f.claimFile(order)));
        QCOMPARE(f.store().claim(owner(), order), key);
        QCOMPARE(f.store().claim(owner(), order.toUpper()), key);
        QVERIFY(f.store().claim(owner(), QStringLiteral("0d4b1c8e-3f2a-4b6c-9d8e-7f6a5b4c3d2e")) != key);
    }

    // Ids that are not a bare lower- or upper-case UUID are refused before anything touches the
    // disk. This holds even for "../pending", which would otherwise land outside the claim naming,
    // and for the braced form that QUuid itself would parse.
    void claimRefusesAnOrderThatIsNoUuid()
    {
        Fixture f;
        QCOMPARE(thrownBy([&] { f.store().claim(owner(), QStringLiteral("../pending")); }),
                 QStringLiteral("订单标识无法验证。"));
        QCOMPARE(thrownBy([&] { f.store().claim(owner(), QStringLiteral("{") + order + "}"); }),
                 QStringLiteral("订单标识无法验证。"));
        QCOMPARE(StoreTesting::entriesOf(f.wallet()), QStringList());
    }

    // Every part of the scope separates accounts, and the user id is case-sensitive, because the
    // whole scope text is hashed into the file name.
    void accountsKeepTheirOwnFiles_data()
    {
        QTest::addColumn<NativeSession>("other");
        QTest::newRow("another user") << owner(QStringLiteral("user-2"));
        QTest::newRow("another workspace") << owner(QStringLiteral("user-1"), QStringLiteral("workspace-2"));
        QTest::newRow("another device") << owner(QStringLiteral("user-1"), QStringLiteral("workspace-1"),
                                                 QStringLiteral("device-2"));
        QTest::newRow("user id in capitals") << owner(QStringLiteral("USER-1"));
    }

    void accountsKeepTheirOwnFiles()
    {
        QFETCH(NativeSession, other);
        Fixture f;
        const WalletIntent mine = f.store().prepare(owner(), offer(), QStringLiteral("2024-06"), QStringLiteral("stripe"));
        // Another account sees no pending request, even though one exists in the same folder.
        QVERIFY(!f.store().pending(other));
        const WalletIntent theirs =
            f.store().prepare(other, offer(QStringLiteral("pkg-large")), QStringLiteral("2024-06"), QStringLiteral("stripe"));
        QVERIFY(theirs.orderID != mine.orderID);
        QVERIFY(QFileInfo::exists(f.pendingFile(other)));
        // The same order claimed by two accounts yields two records and two different keys.
        QVERIFY(f.store().claim(owner(), order) != f.store().claim(other, order));
        QVERIFY(QFileInfo::exists(f.claimFile(order, other)));
        // The other account's prepare did not disturb the first account's record.
        QCOMPARE(*f.store().pending(owner()), mine);
    }

    // A pending record is trusted only if it is at most 100000 bytes, is a JSON object, carries
    // this account's scope in exact case and a UUID order id, and contains an offer. Anything else
    // counts as unreadable.
    void badPendingFileIsRefusedAndKept_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("accepted");
        const QByteArray good = intentBytes(scopeA, order);

        QTest::newRow("a good file") << good << true;
        QTest::newRow("exactly 100000 bytes") << paddedTo(good, 100000) << true;
        QTest::newRow("100001 bytes") << paddedTo(good, 100001) << false;
        QTest::newRow("cut short") << good.left(good.size() / 2) << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("an array") << QByteArrayLiteral("[]") << false;
        QTest::newRow("another account's file") << intentBytes(QStringLiteral("user-2:workspace-1:device-1"), order) << false;
        QTest::newRow("another device's file") << intentBytes(QStringLiteral("user-1:workspace-1:device-2"), order) << false;
        QTest::newRow("owner in capitals") << intentBytes(scopeA.toUpper(), order) << false;
        QTest::newRow("order id no UUID") << intentBytes(scopeA, QStringLiteral("order-1")) << false;
        QTest::newRow("offer missing") << compactJson(with(QJsonDocument::fromJson(good).object(), QStringLiteral("offer"),
                                                           QJsonValue(QJsonValue::Undefined)))
                                       << false;
    }

    void badPendingFileIsRefusedAndKept()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, accepted);
        Fixture f;
        f.plant(f.pendingFile(), bytes);
        const QString refused = accepted ? nothing : unreadablePending;
        // pending, prepare and clear all refuse an untrusted record with the same sentence. None
        // of them may repair it or write a new one over it.
        QCOMPARE(thrownBy([&] { f.store().pending(owner()); }), refused);
        QCOMPARE(thrownBy([&] { f.store().prepare(owner(), offer(), QStringLiteral("2024-06"), QStringLiteral("stripe")); }),
                 refused);
        QCOMPARE(readBytes(f.pendingFile()), bytes);
        // The planted good record names `order`, so clearing that order removes it. This is why an
        // accepted file is gone afterwards and a refused one is still there, byte for byte.
        QCOMPARE(thrownBy([&] { f.store().clear(owner(), order); }), refused);
        QCOMPARE(QFileInfo::exists(f.pendingFile()), !accepted);
        if (!accepted)
            QCOMPARE(readBytes(f.pendingFile()), bytes);
    }

    // Neither a folder nor a pipe under a record's name is read, replaced or waited on.
    void recordPathThatIsNoFileIsRefused_data()
    {
        QTest::addColumn<bool>("pipe");
        QTest::newRow("a folder") << false;
        QTest::newRow("a pipe") << true;
    }

    // Both a folder and a FIFO sit under the pending and claim names. Opening a FIFO for reading
    // with no writer would block, so the store must refuse these without reading them.
    void recordPathThatIsNoFileIsRefused()
    {
        QFETCH(bool, pipe);
        Fixture f;
        QVERIFY(QDir().mkpath(f.wallet()));
        const auto make = [&](const QString &path) {
            return pipe ? ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 : QDir().mkdir(path);
        };
        QVERIFY(make(f.pendingFile()));
        QVERIFY(make(f.claimFile(order)));
        QCOMPARE(thrownBy([&] { f.store().prepare(owner(), offer(), QStringLiteral("2024-06"), QStringLiteral("stripe")); }),
                 unreadablePending);
        // A claim path that is not a regular file gets its own sentence, distinct from the pending
        // one.
        QCOMPARE(thrownBy([&] { f.store().claim(owner(), order); }), unreadableClaim);
        // Whatever was under each name is still the same kind of thing afterwards. Folders stay
        // folders, and pipes are not turned into folders.
        QCOMPARE(QFileInfo(f.pendingFile()).isDir(), !pipe);
        QCOMPARE(QFileInfo(f.claimFile(order)).isDir(), !pipe);
    }

    // A claim record is trusted up to 10000 bytes. Owner and order must match exactly and in lower
    // case, and the claim must be a UUID. Extra text members are tolerated, but a member that is
    // not text makes the whole record unreadable.
    void badClaimFileIsRefusedAndKept_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("accepted");
        const QByteArray good = claimBytes({});

        QTest::newRow("a good file") << good << true;
        QTest::newRow("exactly 10000 bytes") << paddedTo(good, 10000) << true;
        QTest::newRow("10001 bytes") << paddedTo(good, 10001) << false;
        QTest::newRow("cut short") << good.left(good.size() - 3) << false;
        QTest::newRow("another account") << claimBytes({{"owner", QStringLiteral("user-2:workspace-1:device-1")}})
                                         << false;
        QTest::newRow("another order") << claimBytes({{"order", QStringLiteral("0d4b1c8e-3f2a-4b6c-9d8e-7f6a5b4c3d2e")}})
                                       << false;
        QTest::newRow("order in capitals") << claimBytes({{"order", order.toUpper()}}) << false;
        QTest::newRow("claim no UUID") << claimBytes({{"claim", QStringLiteral("key-1")}}) << false;
        QTest::newRow("claim missing") << claimBytes({{"claim", QJsonValue(QJsonValue::Undefined)}}) << false;
        QTest::newRow("a value that is no text") << claimBytes({{"attempt", 2}}) << false;
        QTest::newRow("another text member") << claimBytes({{"note", QStringLiteral("x")}}) << true;
    }

    void badClaimFileIsRefusedAndKept()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, accepted);
        Fixture f;
        f.plant(f.claimFile(order), bytes);
        QString key;
        // A trusted record's key is returned as it stands, never regenerated. The bytes are
        // checked unchanged in every row.
        QCOMPARE(thrownBy([&] { key = f.store().claim(owner(), order); }), accepted ? nothing : unreadableClaim);
        if (accepted)
            QCOMPARE(key, QStringLiteral("0d4b1c8e-3f2a-4b6c-9d8e-7f6a5b4c3d2e"));
        QCOMPARE(readBytes(f.claimFile(order)), bytes);
    }

    // A claim record is read back only up to 10,000 bytes, so one that would be larger is
    // refused before it is written: otherwise every later claim of that order would fail.
    void claimRecordIsNeverWrittenLargerThanItIsRead_data()
    {
        QTest::addColumn<int>("userLength");
        QTest::addColumn<QString>("thrown");
        // The record is 106 bytes plus the scope, and the scope is the user id plus 21.
        QTest::newRow("a record of 10000 bytes") << 9873 << nothing;
        QTest::newRow("a record of 10001 bytes") << 9874 << tooLarge;
        QTest::newRow("a record of 50000 bytes") << 49873 << tooLarge;
    }

    void claimRecordIsNeverWrittenLargerThanItIsRead()
    {
        QFETCH(int, userLength);
        QFETCH(QString, thrown);
        Fixture f;
        const NativeSession longOwner = owner(QString(userLength, u'u'));
        QString key;
        QCOMPARE(thrownBy([&] { key = f.store().claim(longOwner, order); }), thrown);
        if (thrown == nothing) {
            // The written record lands exactly on the read limit, and reading it back returns the
            // same key.
            QCOMPARE(readBytes(f.claimFile(order, longOwner)).size(), 10000);
            QCOMPARE(f.store().claim(longOwner, order), key);
        } else {
            // A refused claim leaves no record and no temporary behind.
            QCOMPARE(StoreTesting::entriesOf(f.wallet()), QStringList());
        }
    }

    // A 100000-character label alone pushes the serialized intent past the 100000-byte read limit.
    // prepare must refuse it before writing, or every later read of that account's request would
    // fail.
    void oversizedRequestIsNotWritten()
    {
        Fixture f;
        WalletOffer huge = offer();
        huge.label = QString(100000, u'l');
        QCOMPARE(thrownBy([&] { f.store().prepare(owner(), huge, QStringLiteral("2024-06"), QStringLiteral("stripe")); }),
                 tooLarge);
        QCOMPARE(StoreTesting::entriesOf(f.wallet()), QStringList());
        QVERIFY(!f.store().pending(owner()));
    }

    // What a crash during a write left in the folder (a pending request, a claim, another
    // account's record) goes when the store is next used; names we never give and links stay.
    void staleTemporariesGoOnOpening()
    {
        Fixture f;
        const WalletIntent intent = f.store().prepare(owner(), offer(), QStringLiteral("2024-06"), QStringLiteral("stripe"));
        QTemporaryDir elsewhere;
        const FileTraps::Leftovers left = FileTraps::plantLeftovers(f.pendingFile(), elsewhere.path());
        // A claim temporary with a mixed-case suffix must still be swept.
        const QString claim = f.claimFile(order) + QStringLiteral(".tmp-0a0B0c");
        // Another account's leftover has a name of digest shape (64 characters), so it is swept
        // even though its scope is not the caller's.
        const QString otherAccount = f.wallet() + QStringLiteral("/pending-") + QString(64, 'b') + QStringLiteral(".json.tmp-999999");
        // The part between "pending-" and ".json" is not a digest, so this name is not one the
        // store gives, and it must be left alone.
        const QString foreign = f.wallet() + QStringLiteral("/pending-mine.json.tmp-999999");
        for (const QString &file : {claim, otherAccount, foreign})
            QVERIFY(writeBytes(file, "half"));

        // A plain pending() call is enough to trigger the sweep, and the real record is still read
        // correctly afterwards.
        QCOMPARE(f.store().pending(owner())->orderID, intent.orderID);
        QVERIFY(FileTraps::onlyTheTemporaryRemoved(left));
        QVERIFY(!QFileInfo::exists(claim));
        QVERIFY(!QFileInfo::exists(otherAccount));
        QVERIFY(QFileInfo::exists(foreign));
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(WalletIntentStoreTest)
#include "tst_walletintentstore.moc"
