// How the chat writes its document: once per change and never when nothing changed, on its
// writer's thread with every send waiting for its own write, falling back to the disk's
// document when a write fails, pruning what is finished when the document outgrows its cap,
// and never losing a draft to a refreshed session.

#include "ChatRig.h"
#include "chat/ChatRules.h"

#include <QDir>
#include <QJsonArray>
#include <sys/stat.h>

using Reply = FakeService::Reply;

namespace {

const QString turnsPattern = QStringLiteral("/chat/threads/{id}/turns");

QJsonObject object(const QJsonObject &parent, const QString &key)
{
    return parent.value(key).toObject();
}

// Every write of the document renames a new file over it: a new inode, a new time.
QPair<ino_t, qint64> fileStamp(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {0, 0};
    return {info.st_ino, qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

} // namespace

class ChatWritesTest final : public QObject {
    Q_OBJECT

private slots:
    void resendAsNewIsOneWrite();
    void failedWriteSendsNothingAndKeepsTheText();
    void pollThatLearnsNothingWritesAndSignalsNothing();
    void documentOutgrowingItsCapPrunesFinishedTurns();
    void refreshedSessionKeepsTheWaitingDraft();
};

void ChatWritesTest::resendAsNewIsOneWrite()
{
    ChatRig rig;
    // The thread is refused at its creation: nothing exists on the service.
    rig.fake.answer("POST", "/chat/threads", Reply::error(409, "thread_conflict"));
    rig.send(QStringLiteral("从未建立的对话"));
    const QString thread = rig.c().currentThread();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("rejected"));
    const QJsonObject refused = *rig.c().pending();
    rig.disk();

    rig.answer = [] { return true; };
    const quint64 revision = rig.c().dataRevision();
    rig.c().resendAsNew(thread);
    // The record moves, the selection goes back to a new conversation and the words go back
    // into its draft in one change of the document: a crash finds all of it or none of it.
    QCOMPARE(rig.c().dataRevision(), revision + 1);
    const QJsonObject document = rig.c().data();
    QVERIFY(!object(document, "pending").contains(thread));
    QCOMPARE(object(document, "rejected_requests").value(rig.turnOf(refused)).toObject(), refused);
    QCOMPARE(document.value("selected").toString(), QString());
    QCOMPARE(object(document, "drafts").value("").toString(), QStringLiteral("从未建立的对话"));

    // Built again over the same folder: the words wait in the new conversation.
    rig.restart();
    QCOMPARE(rig.c().currentThread(), QString());
    QCOMPARE(rig.c().draft(), QStringLiteral("从未建立的对话"));
    QVERIFY(!rig.c().item(thread));
    rig.c().submit();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    QVERIFY(rig.c().currentThread() != thread);
    QCOMPARE(rig.chat.turnCount(), 1);
}

void ChatWritesTest::failedWriteSendsNothingAndKeepsTheText()
{
    ChatRig rig;
    rig.c().editDraft(QStringLiteral("写不进去的话"));
    rig.c().persistDraft();
    rig.disk();
    // The document can no longer be written (nor read back) when the message is sent.
    const QString path = rig.documentPath();
    QVERIFY(QFile::rename(path, path + ".aside"));
    QVERIFY(QDir().mkdir(path));
    rig.c().submit();
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("本机对话记录暂时无法读取，原文件已保留；没有另建消息重发。"));
    QVERIFY(!rig.c().busy());
    QCOMPARE(rig.fake.requestCount({}, "POST"), 0);
    QCOMPARE(rig.c().draft(), QStringLiteral("写不进去的话"));
    QCOMPARE(rig.c().currentThread(), QString());
    QVERIFY(rig.c().data().value("pending").toObject().isEmpty()); // memory went back to the disk's
    QVERIFY(QDir().rmdir(path));
    QVERIFY(QFile::rename(path + ".aside", path));
    // Writable again: the same words go out once.
    rig.c().submit();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    QCOMPARE(rig.chat.turnCount(), 1);
}

void ChatWritesTest::pollThatLearnsNothingWritesAndSignalsNothing()
{
    ChatRig rig;
    rig.pollDelay = std::chrono::hours(1); // the test plays the poll itself
    rig.restart();
    // A running turn in the selected thread.
    rig.send(QStringLiteral("慢慢来"));
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    const QString thread = rig.c().currentThread();
    // Elsewhere, a message stopped before the service ever got it.
    rig.fake.answer("POST", turnsPattern, Reply::never());
    const QString other = rig.chat.addThread(rig.account);
    rig.c().pickThread(other);
    QTRY_VERIFY(rig.c().snapshot());
    rig.send(QStringLiteral("停在半路"));
    QTRY_COMPARE(rig.turnPosts(other), 1);
    rig.c().stopTurn();
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("云端尚无原消息回执；已停止，不会重新提交。"));
    rig.c().pickThread(thread);
    QTRY_COMPARE(rig.c().requestsInFlight(), 0);
    // Once told that the service does not know the stopped message, the notice says so.
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("云端尚无原消息回执；已停止，不会重新提交。"));
    QTRY_COMPARE(rig.c().requestsInFlight(), 0);
    const auto before = fileStamp(rig.documentPath());
    const int paints = rig.paints;
    const quint64 revision = rig.c().dataRevision();

    // The tick also asks the proactive feed; only the chat's own questions count here.
    const auto turnQuestions = [&] {
        return int(std::count_if(rig.fake.requests().cbegin(), rig.fake.requests().cend(),
                                 [](const FakeService::Request &request) { return request.path.startsWith("/chat/turns/"); }));
    };
    for (int poll = 1; poll <= 3; ++poll) {
        const int asked = turnQuestions();
        rig.c().backgroundPoll();
        QTRY_COMPARE(turnQuestions(), asked + 2); // both turns were asked for
        QTRY_COMPARE(rig.c().requestsInFlight(), 0);
    }
    QCOMPARE(rig.paints, paints);
    QCOMPARE(rig.c().dataRevision(), revision);
    QCOMPARE(fileStamp(rig.documentPath()), before);

    // A poll that does learn something still reaches the page and the disk.
    rig.chat.advance(rig.turnOf(*rig.c().pending()));
    rig.c().backgroundPoll();
    QTRY_VERIFY(rig.paints > paints);
    QTRY_COMPARE(object(rig.pendingOnDisk(thread), "turn").value("status").toString(), QStringLiteral("running"));
}

void ChatWritesTest::documentOutgrowingItsCapPrunesFinishedTurns()
{
    ChatRig rig;
    // A heavy user: eight finished turns with long replies fill the document to its cap.
    const QString reply(345'000, QChar(0x597d)); // about 1 MB each when written
    QJsonObject document = rig.disk();
    QJsonObject receipts;
    QStringList threads;
    for (int i = 0; i < 8; ++i) {
        const QString thread = QStringLiteral("aaaaaaaa-0000-4000-8000-%1").arg(i, 12, 10, QChar('0'));
        threads.append(thread);
        receipts.insert(thread, QJsonObject{{"thread_id", thread},
                                            {"body", QJsonObject{{"requested_at", 1000 + i}}},
                                            {"turn", QJsonObject{{"status", "done"},
                                                                 {"assistant_message", QJsonObject{{"text", reply}}}}}});
    }
    document.insert("receipts", receipts);
    document.insert("selected", threads.constFirst()); // the oldest is the user's thread
    DesktopChatStore(rig.dir.path()).save(document, *rig.stored);
    rig.restart();
    QCOMPARE(rig.c().currentThread(), threads.constFirst());
    QVERIFY(rig.documentBytes().size() < DesktopChatStore::maxDocumentBytes);
    QVERIFY(rig.documentBytes().size() > DesktopChatStore::maxDocumentBytes - 200'000);

    // A long draft passes the cap: the draft is saved all the same.
    rig.c().editDraft(QString(150'000, QChar(0x4e2d)));
    rig.c().persistDraft();
    QVERIFY(rig.documentBytes().size() <= DesktopChatStore::maxDocumentBytes);
    QCOMPARE(rig.c().notice(), QString());
    QCOMPARE(object(rig.disk(), "drafts").value(threads.constFirst()).toString().size(), 150'000);
    // The oldest result went, but not the one of the thread the user is on.
    const QJsonObject kept = object(rig.disk(), "receipts");
    QVERIFY(kept.contains(threads.at(0)));
    QVERIFY(!kept.contains(threads.at(1)));
    QVERIFY(kept.contains(threads.at(7)));
    QCOMPARE(object(rig.c().data(), "receipts").keys(), kept.keys()); // memory follows the disk

    // Sending still works at the cap.
    rig.c().newThread();
    rig.send(QStringLiteral("还能发吗"));
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    QVERIFY(rig.documentBytes().size() <= DesktopChatStore::maxDocumentBytes);
    QCOMPARE(object(rig.disk(), "drafts").value(threads.constFirst()).toString().size(), 150'000);
}

void ChatWritesTest::refreshedSessionKeepsTheWaitingDraft()
{
    ChatRig rig;
    rig.c().editDraft(QStringLiteral("令牌刷新前打的字"));
    // The keychain's session of the same account is refreshed before the delayed save.
    rig.stored->accessToken = QStringLiteral("refreshed-token");
    rig.fake.addAccount({rig.stored->accessToken, rig.account.userID, rig.account.workspaceID, rig.account.deviceID});
    rig.c().bind();
    QCOMPARE(rig.c().draft(), QStringLiteral("令牌刷新前打的字"));
    QCOMPARE(object(rig.disk(), "drafts").value("").toString(), QStringLiteral("令牌刷新前打的字"));

    // Another account never receives it.
    rig.c().editDraft(QStringLiteral("换了账号"));
    const NativeSession first = *rig.stored;
    rig.stored = FakeService::sessionFor(rig.fake.addAccount(), rig.now.addingSeconds(86400));
    rig.c().bind();
    QVERIFY(rig.c().draft().isEmpty());
    QVERIFY(rig.documentBytes().isEmpty());
    rig.stored = first;
    QCOMPARE(object(rig.disk(), "drafts").value("").toString(), QStringLiteral("令牌刷新前打的字"));
}

QTEST_GUILESS_MAIN(ChatWritesTest)
#include "tst_chatwrites.moc"
