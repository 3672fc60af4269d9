// The per-account chat document and the stop markers on disk: modes, the size cap on both
// sides, files of other accounts or in a bad state never overwritten, and the eviction of
// cached snapshots that keeps a growing document from locking the chat.

#include "ChatTesting.h"
#include "../store/FileTrapTesting.h"
#include "chat/ChatRules.h"
#include "chat/DesktopChatStore.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/WalletRules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <sys/stat.h>

using ChatTesting::outcome;

namespace {

// The refusal readTime-independent tests expect from outcome(), which yields an empty string on
// success: both read and save report it for a file the store will not read, so a save never
// replaces such a file.
const QString readSentence = QStringLiteral("本机对话记录暂时无法读取，原文件已保留；没有另建消息重发。");
// Reported by save when the written document stays over the cap after whatever it may prune away.
const QString tooLarge = QStringLiteral("对话缓存较大，请先保留备份。");
// Reported by save when the document's scope is missing or differs from the session's.
const QString wrongScope = QStringLiteral("对话所属账号不一致，未写入。");
// Given in lower case, so stopMarkers can pass its upper-case form and check that both name the
// same turn.
const QString turnId = QStringLiteral("22222222-0000-4000-8000-000000000002");

// Keeps the permission bits, including setuid, setgid and sticky; gives 0 when stat fails, so a
// missing path never matches 0600 or 0700.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A valid document of exactly `size` bytes once written.
QJsonObject documentOfSize(const NativeSession &owner, qint64 size)
{
    // Measures the document with an empty padding string, then fills the padding with size minus
    // that length in 'x' characters, each one byte once written; with a base of 200 and a size of
    // 8388608, the padding gets 8388408 characters. The size must be at least the empty-padding
    // length.
    QJsonObject document = DesktopChatStore::newDocument(ChatRules::scope(owner));
    document.insert("padding", QString());
    const qint64 base = JsonText::write(document).size();
    document.insert("padding", QString(size - base, 'x'));
    return document;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates the parent folders so a test can plant a file before the store has made its own
    // directory.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // An empty array for a missing or unreadable file, so a later comparison fails instead of
    // stopping the run.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each test gets its own folder and store from init(), so no test sees files written by another.
class ChatStoreTest final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void newDocumentWritesNothing();
    void firstSaveIsPrivateAndCanonical();
    void readCap_data();
    void readCap();
    void saveCap_data();
    void saveCap();
    void refusedFilesStayUntouched_data();
    void refusedFilesStayUntouched();
    void saveRefusesAnotherScope();
    void accountsAndDevices();
    void stopMarkers();
    void evictsCachedSnapshotsToFit();
    void pipeAtTheDocumentIsRefusedWithoutWaiting();
    void staleTemporariesGoOnOpening();
    void prunesFinishedTurnsOldestFirst();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DesktopChatStore> m_store;
    // Made once per test object and shared by all tests, so every test writes for the same scope
    // and document path.
    NativeSession m_owner = ChatTesting::session();
};

// QtTest calls this before each test function and each data row; replacing m_dir destroys the
// previous temporary directory with its files.
void ChatStoreTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_store = std::make_unique<DesktopChatStore>(m_dir->path());
}

void ChatStoreTest::newDocumentWritesNothing()
{
    // Reading a document that does not exist gives a fresh one with seven keys and the owner's
    // scope, and creates no directory.
    const QJsonObject document = m_store->read(m_owner);
    QCOMPARE(document.keys(), (QStringList{"approvals", "drafts", "pending", "scope", "snapshots", "stops", "threads"}));
    QCOMPARE(document.value("scope").toString(), ChatRules::scope(m_owner));
    QVERIFY(document.value("threads").isArray());
    QVERIFY(!QFileInfo::exists(m_store->directory()));
}

void ChatStoreTest::firstSaveIsPrivateAndCanonical()
{
    QJsonObject document = m_store->read(m_owner);
    document.insert("selected", "a/b");
    m_store->save(document, m_owner);
    const QString path = m_store->documentPath(m_owner);
    // The file name is pinned to a fixed 64-character name plus .json, so the naming of documents
    // cannot change unnoticed.
    QCOMPARE(QFileInfo(path).fileName(),
             QStringLiteral("5ad591cf0666be350dec36af9068cfd25d448c35eb1a86218f2de4ffef03b892.json"));
    QCOMPARE(modeOf(m_store->directory()), mode_t(0700));
    QCOMPARE(modeOf(path), mode_t(0600));
    // The file holds exactly JsonText::write's output for the document, with nothing added.
    QCOMPARE(fileBytes(path), JsonText::write(document));
    QVERIFY(fileBytes(path).contains(R"("selected":"a\/b")"));
    QCOMPARE(m_store->read(m_owner), document);
}

void ChatStoreTest::readCap_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("readable");
    // 8 MiB is 8388608 bytes: that size is still read, one byte more is refused.
    QTest::newRow("exactly 8 MiB") << qint64(8388608) << true;
    QTest::newRow("one byte more") << qint64(8388609) << false;
}

void ChatStoreTest::readCap()
{
    QFETCH(qint64, size);
    QFETCH(bool, readable);
    const QByteArray bytes = JsonText::write(documentOfSize(m_owner, size));
    QCOMPARE(bytes.size(), size);
    writeFile(m_store->documentPath(m_owner), bytes);
    // A file over the cap is refused with the read sentence, not with the size sentence that save
    // uses.
    QCOMPARE(outcome([&] { m_store->read(m_owner); }), readable ? QString() : readSentence);
}

void ChatStoreTest::saveCap_data()
{
    // Save shares the read rows, so both sides refuse at the same byte.
    readCap_data();
}

void ChatStoreTest::saveCap()
{
    QFETCH(qint64, size);
    QFETCH(bool, readable);
    // Over the cap, nothing in this document can be pruned away, so the save fails and, as the
    // next line checks, no file is left.
    QCOMPARE(outcome([&] { m_store->save(documentOfSize(m_owner, size), m_owner); }), readable ? QString() : tooLarge);
    QCOMPARE(QFileInfo::exists(m_store->documentPath(m_owner)), readable);
}

void ChatStoreTest::refusedFilesStayUntouched_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QString scope = ChatRules::scope(m_owner);
    // Truncated JSON, a top-level array and an object without a scope are unreadable; the
    // upper-cased scope shows that scopes are compared case-sensitively.
    QTest::newRow("not JSON") << QByteArray("{\"scope\": \"");
    QTest::newRow("an array") << QByteArray("[]");
    QTest::newRow("no scope") << QByteArray("{\"threads\":[]}");
    QTest::newRow("scope in other case") << JsonText::write(DesktopChatStore::newDocument(scope.toUpper()));
    QTest::newRow("other account")
        << JsonText::write(DesktopChatStore::newDocument(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001:") + scope.section(':', 1)));
}

void ChatStoreTest::refusedFilesStayUntouched()
{
    QFETCH(QByteArray, bytes);
    const QString path = m_store->documentPath(m_owner);
    writeFile(path, bytes);
    QCOMPARE(outcome([&] { m_store->read(m_owner); }), readSentence);
    QCOMPARE(outcome([&] { m_store->save(DesktopChatStore::newDocument(ChatRules::scope(m_owner)), m_owner); }),
             readSentence);
    // Neither the failed read nor the refused save changed a byte of the planted file.
    QCOMPARE(fileBytes(path), bytes);
}

void ChatStoreTest::saveRefusesAnotherScope()
{
    const NativeSession other = ChatTesting::session(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001"));
    QCOMPARE(outcome([&] { m_store->save(DesktopChatStore::newDocument(ChatRules::scope(other)), m_owner); }), wrongScope);
    // A document with no scope at all is refused the same way as one for another account.
    QCOMPARE(outcome([&] { m_store->save(QJsonObject{{"threads", QJsonArray()}}, m_owner); }), wrongScope);
    QVERIFY(!QFileInfo::exists(m_store->documentPath(m_owner)));
}

void ChatStoreTest::accountsAndDevices()
{
    const NativeSession other = ChatTesting::session(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001"));
    // The same user with a lower-cased id, the same workspace and another device: the device does
    // not enter the path, and lower-casing the id must not change it either.
    const NativeSession secondDevice =
        ChatTesting::session(m_owner.userID.toLower(), m_owner.workspaceID, QStringLiteral("dddddddd-0000-4000-8000-000000000001"));
    QVERIFY(m_store->documentPath(other) != m_store->documentPath(m_owner));
    QCOMPARE(m_store->documentPath(secondDevice), m_store->documentPath(m_owner));
    QJsonObject mine = m_store->read(m_owner);
    mine.insert("selected", "mine");
    m_store->save(mine, m_owner);
    QCOMPARE(m_store->read(secondDevice).value("selected").toString(), QStringLiteral("mine"));
    // The other account's document is a fresh one, untouched by the owner's save.
    QVERIFY(!m_store->read(other).contains("selected"));
}

void ChatStoreTest::stopMarkers()
{
    // Stopping the upper- and lower-case forms must leave a single marker, named with the
    // lower-case id and holding one byte 0x01.
    m_store->stop(turnId.toUpper(), m_owner);
    m_store->stop(turnId, m_owner);
    const QString marker = QDir(m_store->directory())
                               .filePath(WalletRules::hash(ChatRules::scope(m_owner)) + "-stop-" + turnId);
    QCOMPARE(fileBytes(marker), QByteArray(1, '\x01'));
    QCOMPARE(modeOf(marker), mode_t(0600));
    QCOMPARE(QDir(m_store->directory()).entryList(QDir::Files).size(), 1);
    QVERIFY(m_store->stopped(turnId.toUpper(), m_owner));
    QVERIFY(!m_store->stopped(QStringLiteral("22222222-0000-4000-8000-000000000003"), m_owner));
    // An id that cannot be a turn id is reported as stopped.
    QVERIFY(m_store->stopped(QStringLiteral("not-a-turn"), m_owner));
    // A path-like id is refused with this message instead of naming a marker.
    QCOMPARE(outcome([&] { m_store->stop(QStringLiteral("../x"), m_owner); }),
             QStringLiteral("对话编号无法验证，原记录已保留。"));
    // A stop is per account.
    QVERIFY(!m_store->stopped(turnId, ChatTesting::session(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001"))));
}

void ChatStoreTest::evictsCachedSnapshotsToFit()
{
    QJsonObject document = m_store->read(m_owner);
    // Three 3,000,000-character titles (a, b, d) are 9 MB, over the 8,388,608-byte cap; dropping d
    // still leaves about 9 MB while pending holds another 3 MB, so the first save fails.
    const QString big(3'000'000, 'x');
    // "a" is kept, "b" is the selected thread's and "c" has a message pending: only "d" may go.
    document.insert("snapshots", QJsonObject{{"a", QJsonObject{{"title", big}}},
                                             {"b", QJsonObject{{"title", big}}},
                                             {"c", QJsonObject{{"title", "t"}}},
                                             {"d", QJsonObject{{"title", big}}}});
    document.insert("selected", "b");
    document.insert("pending", QJsonObject{{"c", QJsonObject{{"text", big}}}});
    // Filled by save with the (section, key) entries it dropped.
    QList<DesktopChatStore::Entry> pruned;
    // The set {"a"} names snapshots the caller needs kept.
    QCOMPARE(outcome([&] { m_store->save(document, m_owner, {"a"}, &pruned); }), tooLarge);
    // The failed save wrote nothing, so a read still gives a fresh document.
    QCOMPARE(m_store->read(m_owner), DesktopChatStore::newDocument(ChatRules::scope(m_owner))); // nothing written
    document.insert("pending", QJsonObject{{"c", QJsonObject{{"text", "short"}}}});
    // With pending shortened, dropping d leaves about 6 MB, which fits.
    const QJsonObject written = m_store->save(document, m_owner, {"a"}, &pruned);
    QCOMPARE(written.value("snapshots").toObject().keys(), (QStringList{"a", "b", "c"}));
    QCOMPARE(pruned, (QList<DesktopChatStore::Entry>{{"snapshots", "d"}}));
    QCOMPARE(m_store->read(m_owner), written);
    // A document within the cap keeps every snapshot.
    document.insert("snapshots", QJsonObject{{"d", QJsonObject{{"title", "t"}}}});
    // Within the cap the document comes back unchanged and pruned is emptied, although it still
    // held the entry for d from the previous save.
    QCOMPARE(m_store->save(document, m_owner, {}, &pruned), document);
    QVERIFY(pruned.isEmpty());
}

void ChatStoreTest::prunesFinishedTurnsOldestFirst()
{
    // A heavy user's document: finished turns with long replies, and requests resent as new.
    QJsonObject document = m_store->read(m_owner);
    // U+597D takes three bytes in UTF-8.
    const QString reply(400'000, QChar(0x597d)); // 1.2 MB each when written
    const auto finished = [&](const QString &thread, qint64 requestedAt) {
        return QJsonObject{{"thread_id", thread},
                           {"body", QJsonObject{{"requested_at", requestedAt}, {"text", "问题"}}},
                           {"turn", QJsonObject{{"status", "done"}, {"assistant_message", QJsonObject{{"text", reply}}}}}};
    };
    const auto thread = [](int n) { return QStringLiteral("aaaaaaaa-0000-4000-8000-%1").arg(n, 12, 10, QChar('0')); };
    QJsonObject receipts;
    // Receipts get requested_at 1001 to 1006 for threads 1 to 6; the rejected request has 1000 and
    // is the oldest.
    for (int i = 1; i <= 6; ++i)
        receipts.insert(thread(i), finished(thread(i), 1000 + i));
    document.insert("receipts", receipts);
    document.insert("rejected_requests",
                    QJsonObject{{"bbbbbbbb-0000-4000-8000-000000000001", finished(thread(7), 1000)}});
    // Eight replies (six receipts, one rejected, one pending) plus the 300,000-byte draft come to
    // about 9.9 MB, so about 1.5 MB must go, which takes two replies.
    document.insert("selected", thread(1)); // the oldest receipt, but the user is on its thread
    document.insert("pending", QJsonObject{{thread(2), finished(thread(2), 1)}});
    document.insert("drafts", QJsonObject{{thread(3), QString(300'000, 'd')}});
    // The document must start over the cap, or no pruning would be tested.
    QVERIFY(JsonText::write(document).size() > DesktopChatStore::maxDocumentBytes);

    QList<DesktopChatStore::Entry> pruned;
    const QJsonObject written = m_store->save(document, m_owner, {}, &pruned);
    // Dropping two replies leaves about 7.5 MB, under the cap.
    QVERIFY(JsonText::write(written).size() <= DesktopChatStore::maxDocumentBytes);
    // About 9.9 MB: oldest first, the resent request (1000) and the receipt of thread 3 go;
    // never the selected thread's older receipt, the pending thread's, or a draft.
    QCOMPARE(pruned, (QList<DesktopChatStore::Entry>{{"rejected_requests", "bbbbbbbb-0000-4000-8000-000000000001"},
                                                     {"receipts", thread(3)}}));
    QCOMPARE(written.value("receipts").toObject().keys(),
             (QStringList{thread(1), thread(2), thread(4), thread(5), thread(6)}));
    QCOMPARE(written.value("pending"), document.value("pending"));
    QCOMPARE(written.value("drafts"), document.value("drafts"));
    QCOMPARE(m_store->read(m_owner), written);
}

// A pipe under the document's name is refused at once, by reads and saves, and stays.
void ChatStoreTest::pipeAtTheDocumentIsRefusedWithoutWaiting()
{
    const QString path = m_store->documentPath(m_owner);
    QVERIFY(QDir().mkpath(m_store->directory()));
    // A reader opening a FIFO blocks until a writer appears, so the store must refuse without
    // opening it normally.
    QVERIFY(FileTraps::plantPipe(path));
    QString read;
    QString saved;
    QVERIFY(FileTraps::returnsWithoutBlocking(path, [&] {
        read = outcome([&] { m_store->read(m_owner); });
        saved = outcome([&] { m_store->save(DesktopChatStore::newDocument(ChatRules::scope(m_owner)), m_owner); });
    }));
    QCOMPARE(read, readSentence);
    QCOMPARE(saved, readSentence);
    struct stat st {};
    // lstat checks the pipe itself, not a target, and shows the refusal left it in place.
    QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// What a crash during a write left in the folder, for this account, another one or a stop
// marker, goes when the folder is next opened; names we never give and links stay.
void ChatStoreTest::staleTemporariesGoOnOpening()
{
    QJsonObject document = m_store->read(m_owner);
    document.insert("selected", "t");
    m_store->save(document, m_owner);
    // A real document and a stop marker exist first, so the sweep can be seen to keep both.
    m_store->stop(turnId, m_owner);
    QTemporaryDir elsewhere;
    const QString path = m_store->documentPath(m_owner);
    const FileTraps::Leftovers left = FileTraps::plantLeftovers(path, elsewhere.path());
    const QDir folder(m_store->directory());
    // Shaped like a temporary of another account's document (a 64-character name, .json.tmp- and
    // six characters), so the sweep removes it.
    const QString otherAccount = folder.filePath(QString(64, 'a') + ".json.tmp-Zz9900");
    const QString stopMarker = folder.filePath(WalletRules::hash(ChatRules::scope(m_owner)) + "-stop-" + turnId + ".tmp-abcdef");
    // Lacks the store's naming shape, so the sweep leaves it.
    const QString foreign = folder.filePath(QStringLiteral("notes.json.tmp-abcdef"));
    for (const QString &file : {otherAccount, stopMarker, foreign})
        writeFile(file, "half");

    // The sweep runs at this store's first read, not at construction, as the check of beside below
    // shows.
    DesktopChatStore opened(m_dir->path());
    QCOMPARE(opened.read(m_owner), document);
    QVERIFY(FileTraps::onlyTheTemporaryRemoved(left));
    QVERIFY(!QFileInfo::exists(otherAccount));
    QVERIFY(!QFileInfo::exists(stopMarker));
    QVERIFY(QFileInfo::exists(foreign));
    // The finished stop marker survives the sweep.
    QVERIFY(opened.stopped(turnId, m_owner));

    // The writer thread's copy leaves the sweep to the store it was made from: it never takes
    // a temporary file another writer of this folder is filling.
    const QString filling = path + QStringLiteral(".tmp-Ab12Cd");
    writeFile(filling, "half");
    DesktopChatStore beside(m_dir->path());
    // The copy from withoutSweep() saves without sweeping, so another writer's temporary survives.
    beside.withoutSweep().save(document, m_owner);
    QVERIFY(QFileInfo::exists(filling));
    QCOMPARE(beside.read(m_owner), document);
    // The first read on beside runs its pending sweep and removes the leftover.
    QVERIFY(!QFileInfo::exists(filling));
}

// Runs the tests under QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(ChatStoreTest)
#include "tst_chatstore.moc"
