// The outbox across a crash: the controller is destroyed mid-way without any goodbye and a new
// one is built over the same data folder and the same service. In every case exactly one
// thread and at most one turn come to exist, and nothing is posted on a record that is
// stopped, tampered with, of another device or unreadable.

#include "ChatRig.h"
#include "chat/ChatRules.h"

#include <QDir>

using Reply = FakeService::Reply;

namespace {

const QString turnsPattern = QStringLiteral("/chat/threads/{id}/turns");
const QString confirmedMissing = QStringLiteral("已确认云端尚未接收原消息，可明确重试同一编号。");

} // namespace

class ChatRecoveryTest final : public QObject {
    Q_OBJECT

private slots:
    void frozenBeforeCreation();
    void creationLandedButItsReplyWasLost();
    void turnLandedButItsReplyWasLost();
    void turnNeverArrivedIsPostedAgainUnchanged();
    void stopMarkerAloneBlocksPosting();
    void frozenCancelKeepsItsCommand();
    void tamperedOrForeignRecordIsNeverPosted_data();
    void tamperedOrForeignRecordIsNeverPosted();
    void corruptDocumentIsLeftAlone();
};

void ChatRecoveryTest::frozenBeforeCreation()
{
    ChatRig rig;
    rig.fake.answer("POST", "/chat/threads", Reply::never()); // the process dies before any answer
    rig.send(QStringLiteral("第一次"));
    const QString thread = rig.c().currentThread();
    QTRY_COMPARE(rig.posts("/chat/threads"), 1);
    rig.restart();
    QCOMPARE(rig.c().currentThread(), thread);
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.c().notice(), confirmedMissing);
    rig.c().retryOriginal(thread);
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    QCOMPARE(rig.gets("/chat/threads/" + thread), 1); // asked before creating again
    QCOMPARE(rig.posts("/chat/threads"), 2);
    QCOMPARE(rig.chat.threadCount(), 1);
    QCOMPARE(rig.chat.turnCount(), 1);
}

void ChatRecoveryTest::creationLandedButItsReplyWasLost()
{
    ChatRig rig;
    rig.chat.loseReply("POST", "/chat/threads");
    rig.send(QStringLiteral("第二种"));
    const QString thread = rig.c().currentThread();
    QTRY_VERIFY(!rig.c().busy());
    QCOMPARE(rig.chat.threadCount(), 1);
    rig.restart();
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.c().notice(), confirmedMissing); // the turn was never posted
    rig.c().retryOriginal(thread);
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    QCOMPARE(rig.posts("/chat/threads"), 1);
    QCOMPARE(rig.chat.threadCount(), 1);
    QCOMPARE(rig.chat.turnCount(), 1);
    QCOMPARE(rig.turnPosts(thread), 1);
}

void ChatRecoveryTest::turnLandedButItsReplyWasLost()
{
    ChatRig rig;
    rig.chat.loseReply("POST", turnsPattern);
    rig.send(QStringLiteral("第三种"));
    const QString thread = rig.c().currentThread();
    QTRY_VERIFY(!rig.c().busy());
    QCOMPARE(rig.chat.turnCount(), 1);
    rig.restart();
    rig.c().backgroundPoll();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    rig.chat.finishTurn(rig.turnOf(*rig.c().pending()));
    QTRY_VERIFY(!rig.c().pending());
    QCOMPARE(rig.turnPosts(thread), 1);
    QCOMPARE(rig.chat.threadCount(), 1);
    QCOMPARE(rig.chat.turnCount(), 1);
}

void ChatRecoveryTest::turnNeverArrivedIsPostedAgainUnchanged()
{
    ChatRig rig;
    rig.fake.answer("POST", turnsPattern, Reply::never());
    rig.send(QStringLiteral("第四种 / 原样"));
    const QString thread = rig.c().currentThread();
    QTRY_COMPARE(rig.turnPosts(thread), 1);
    rig.now = rig.now.addingSeconds(-7200); // the clock was set back meanwhile
    rig.restart();
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.c().notice(), confirmedMissing);
    rig.c().retryOriginal(thread);
    QTRY_COMPARE(rig.turnPosts(thread), 2);
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    const QList<FakeService::Request> posts = rig.fake.requestsTo("/chat/threads/" + thread + "/turns", "POST");
    QCOMPARE(posts.at(1).body, posts.at(0).body);
    QCOMPARE(rig.chat.turnCount(), 1);
}

void ChatRecoveryTest::stopMarkerAloneBlocksPosting()
{
    ChatRig rig;
    rig.fake.answer("POST", turnsPattern, Reply::never());
    rig.send(QStringLiteral("第五种"));
    const QString thread = rig.c().currentThread();
    QTRY_COMPARE(rig.turnPosts(thread), 1);
    const QString turn = rig.turnOf(*rig.c().pending());
    // The document cannot be saved at the moment of the stop.
    const QString path = rig.documentPath();
    QVERIFY(QFile::rename(path, path + ".aside"));
    QVERIFY(QDir().mkdir(path));
    rig.c().stopTurn();
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("本次已停止提交，但停止记录写盘失败；请先保留原话并核对云端状态。"));
    QVERIFY(rig.c().pending()->value("stopped").toBool()); // held in memory
    rig.controller.reset();
    QVERIFY(QDir().rmdir(path));
    QVERIFY(QFile::rename(path + ".aside", path));
    QVERIFY(!rig.pendingOnDisk(thread).value("stopped").toBool());
    rig.build();
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("云端尚无原消息回执；已停止，不会重新提交。"));
    QVERIFY(rig.pendingOnDisk(thread).value("stopped").toBool());
    rig.c().retryOriginal(thread);
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.gets("/chat/turns/" + turn), 2);
    QCOMPARE(rig.turnPosts(thread), 1);
    QCOMPARE(rig.chat.turnCount(), 0);
}

void ChatRecoveryTest::frozenCancelKeepsItsCommand()
{
    ChatRig rig;
    rig.pollDelay = std::chrono::hours(1); // only the restart asks again
    rig.restart();
    rig.send(QStringLiteral("第六种"));
    const QString thread = rig.c().currentThread();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    const QString turn = rig.turnOf(*rig.c().pending());
    rig.fake.answer("POST", "/chat/turns/{id}/cancel", Reply::never());
    rig.c().stopTurn();
    const QString cancelPath = "/chat/turns/" + turn + "/cancel";
    QTRY_COMPARE(rig.posts(cancelPath), 1);
    rig.restart();
    rig.c().backgroundPoll();
    QTRY_VERIFY(!rig.c().item(thread));
    const QList<FakeService::Request> cancels = rig.fake.requestsTo(cancelPath, "POST");
    QCOMPARE(cancels.size(), 2);
    QCOMPARE(cancels.at(1).body, cancels.at(0).body);
    QCOMPARE(rig.chat.cancelsApplied(), 1);
    QCOMPARE(rig.turnPosts(thread), 1);
}

void ChatRecoveryTest::tamperedOrForeignRecordIsNeverPosted_data()
{
    QTest::addColumn<bool>("otherDevice");
    QTest::newRow("text edited on disk") << false;
    QTest::newRow("re-paired as another device") << true;
}

void ChatRecoveryTest::tamperedOrForeignRecordIsNeverPosted()
{
    QFETCH(bool, otherDevice);
    ChatRig rig;
    rig.fake.answer("POST", turnsPattern, Reply::never());
    rig.send(QStringLiteral("第七种"));
    const QString thread = rig.c().currentThread();
    QTRY_COMPARE(rig.turnPosts(thread), 1);
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.c().notice(), confirmedMissing);
    rig.controller.reset();
    if (otherDevice) {
        rig.stored->deviceID = QStringLiteral("dddddddd-0000-4000-8000-000000000009");
    } else {
        QJsonObject document = rig.disk();
        QJsonObject records = document.value("pending").toObject();
        QJsonObject record = records.value(thread).toObject();
        QJsonObject body = record.value("body").toObject();
        body["text"] = QStringLiteral("被改过的话");
        record["body"] = body;
        records[thread] = record;
        document["pending"] = records;
        DesktopChatStore(rig.dir.path()).save(document, *rig.stored);
    }
    rig.build();
    const int requests = int(rig.fake.requests().size());
    rig.c().backgroundPoll();
    QCOMPARE(int(rig.fake.requests().size()), requests); // refused without asking
    rig.c().retryOriginal(thread);
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("原消息凭据或设备已变化，未自动重新发送。"));
    QCOMPARE(rig.turnPosts(thread), 1);
}

void ChatRecoveryTest::corruptDocumentIsLeftAlone()
{
    ChatRig rig;
    rig.send(QStringLiteral("第八种"));
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    rig.controller.reset();
    const QByteArray corrupt = rig.documentBytes().left(100);
    QFile file(rig.documentPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(corrupt);
    file.close();
    rig.build();
    QCOMPARE(rig.c().notice(), QStringLiteral("本机对话记录暂时无法读取，原文件已保留；没有另建消息重发。"));
    rig.send(QStringLiteral("再发一句"));
    QCOMPARE(rig.c().notice(), QStringLiteral("对话所属账号不一致，未写入。"));
    rig.c().backgroundPoll();
    rig.c().refresh();
    QTRY_VERIFY(!rig.c().busy());
    QCOMPARE(rig.documentBytes(), corrupt);
    QCOMPARE(rig.chat.turnCount(), 1);
}

QTEST_GUILESS_MAIN(ChatRecoveryTest)
#include "tst_chatrecovery.moc"
