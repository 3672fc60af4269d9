// The chat controller against the fake service: a message creates exactly one thread and
// one turn and is followed until it ends; refusals are recorded and worded; lost replies are
// never answered by a second post; stop, cancel, retry and resend as new; stale replies and
// other accounts never reach the document.

#include "ChatRig.h"
#include "chat/ChatRules.h"

#include <QJsonArray>

using Reply = FakeService::Reply;

namespace {

// Drives DesktopChatController through a ChatRig whose fake service and chat state let each slot
// script replies (answer, hold, loseReply, truncated, never), step the controller (send,
// backgroundPoll, retryOriginal, stopTurn, resendAsNew) and then read back both the controller and
// the saved document. Every slot builds its own rig, so nothing carries between tests. Several set
// pollDelay to an hour and restart, so that only explicit backgroundPoll calls drive recovery.
// Counts of posts and gets per path prove what was or was not sent, and disk records compared
// before and after prove that nothing changed; QTRY_ waits let asynchronous replies land.
const QString turnsPattern = QStringLiteral("/chat/threads/{id}/turns");
// Expected notice whenever a reply is lost or cut off. Tests wait for it before polling, because
// it marks the point where the controller has given up on the reply without marking the record
// refused.
const QString connection = QStringLiteral("连接未完成，原消息已保留。请先核对原消息，不要重复发送。");

// Returns the child object under key, or an empty object when the key is missing or not an object,
// since QJsonValue::toObject gives an empty object then. Nested calls can walk disk paths such as
// receipts, then thread, then turn; a missing level makes the final comparison fail instead of
// crashing.
QJsonObject object(const QJsonObject &parent, const QString &key)
{
    return parent.value(key).toObject();
}

} // namespace

// Slots ending in _data supply rows for the slot of the same name, which QFETCHes each column and
// runs once per row.
class ChatControllerTest final : public QObject {
    Q_OBJECT

private slots:
    void newConversationCreatesOneThreadAndOneTurn();
    void savedBeforeEverySend();
    void turnFinishedInTheAcceptingReply();
    void everyPendingThreadIsPolled();
    void refusalsAreRecorded_data();
    void refusalsAreRecorded();
    void resendAsNewAfterConfirmation();
    void resendAsNewAbortsWhenTheAccountChangedDuringTheQuestion();
    void lostPostIsNotRepeated();
    void retryStopsAtThreePosts();
    void retryWhileBusyStartsNothing();
    void stopWhilePostInFlight();
    void cancelRetriesReuseTheCommandUntilAConflict();
    void rebindDropsRepliesInFlight();
    void upperCaseIdsFromTheService();
    void badRepliesChangeNothing_data();
    void badRepliesChangeNothing();
    void olderTurnVersionIsIgnored();
    void snapshotVersionNeverGoesDown();
    void threadListRules();
    void documentNeverLocksByGrowing();
    void draftSavedBeforeTheAccountIsDropped();
    void sendRefusals();
    void staleNotFoundNeverReopensPosting();
    void oneRecoveryPerThreadAtATime();
    void messagesNothingElseClearsCanBeResent_data();
    void messagesNothingElseClearsCanBeResent();
};

void ChatControllerTest::newConversationCreatesOneThreadAndOneTurn()
{
    ChatRig rig;
    // The padding is trimmed before posting: the turn body checked below carries only the two
    // characters.
    rig.send(QStringLiteral("  你好  "));
    // Busy right after send, because the thread creation is still in flight.
    QVERIFY(rig.c().busy());
    const QString thread = rig.c().currentThread();
    QVERIFY(Identifiers::isUuid(thread));
    // New thread ids are lower-case UUIDs; other tests rely on this when upper-case ids arrive.
    QCOMPARE(thread, thread.toLower());
    // The pending record gains a "turn" entry only once the service has accepted the post.
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    const QString turn = rig.turnOf(*rig.c().pending());
    QCOMPARE(rig.chat.turn(turn).value("status").toString(), QStringLiteral("queued"));
    // Busy clears as soon as the post is accepted, even though the turn is still queued; from here
    // the poll alone follows it.
    QVERIFY(!rig.c().busy());
    QCOMPARE(QJsonDocument::fromJson(rig.chat.turnBodies(turn).value(0)).object().value("text").toString(),
             QStringLiteral("你好"));

    // The poll follows the turn until it ends, then shows the answer.
    rig.chat.advance(turn);
    rig.chat.finishTurn(turn, QStringLiteral("你也好"));
    QTRY_VERIFY(!rig.c().pending());
    // Once the turn ends, its final state moves into receipts under the thread id, and the pending
    // record is gone.
    QCOMPARE(object(object(object(rig.disk(), "receipts"), thread), "turn").value("status").toString(), QStringLiteral("done"));
    // Two messages: the user's line and the answer set by finishTurn.
    QTRY_COMPARE(rig.c().snapshot().value_or(QJsonObject()).value("messages").toArray().size(), 2);
    // With nothing left pending, the poll timer is no longer armed.
    QTRY_VERIFY(!rig.c().pollArmed());
    QCOMPARE(rig.chat.threadCount(), 1);
    QCOMPARE(rig.chat.turnCount(), 1);
    // Exactly one creation post and one turn post for the whole exchange.
    QCOMPARE(rig.posts("/chat/threads"), 1);
    QCOMPARE(rig.turnPosts(thread), 1);
    QCOMPARE(rig.disk().value("selected").toString(), thread);
}

void ChatControllerTest::savedBeforeEverySend()
{
    ChatRig rig;
    // Both posts are held so the disk can be read between each step and its reply.
    rig.fake.hold("POST", "/chat/threads");
    rig.fake.hold("POST", turnsPattern);
    rig.send(QStringLiteral("第一句"));
    const QString thread = rig.c().currentThread();
    // The held request is the thread creation; the turn post has not gone out yet.
    QTRY_COMPARE(rig.fake.heldCount(), 1);
    // The frozen record with its raised counter is on disk before the creation arrives.
    QJsonObject onDisk = rig.pendingOnDisk(thread);
    // creation_attempts is already 1 while the creation is unanswered, and attempts stays 0
    // because no turn post has been made.
    QCOMPARE(onDisk.value("creation_attempts").toInteger(), 1);
    QCOMPARE(onDisk.value("attempts").toInteger(), 0);
    rig.fake.releaseHeld();
    // Releasing the creation lets the turn post go out, and it is held in turn, so the count is
    // back to 1.
    QTRY_COMPARE(rig.fake.heldCount(), 1);
    onDisk = rig.pendingOnDisk(thread);
    // The creation entry is dropped once the thread exists, and attempts was raised before the
    // turn post left.
    QVERIFY(!onDisk.contains("creation"));
    QCOMPARE(onDisk.value("attempts").toInteger(), 1);
    QCOMPARE(onDisk.value("not_found"), QJsonValue(false));
    // The bytes posted equal the canonical form of the stored body, so any later retry can send
    // exactly the same request.
    QCOMPARE(rig.chat.turnBodies(rig.turnOf(onDisk)).value(0), ChatRules::canonical(object(onDisk, "body")));
    rig.fake.releaseHeld();
    QTRY_VERIFY(rig.pendingOnDisk(thread).contains("turn"));
}

void ChatControllerTest::turnFinishedInTheAcceptingReply()
{
    ChatRig rig;
    const QString thread = rig.chat.addThread(rig.account);
    // The fake answers the turn post with a turn that has already finished, so no poll is needed.
    rig.chat.setFinishOnPost(true);
    // An upper-case id is accepted and stored lower-cased.
    rig.c().pickThread(thread.toUpper());
    QCOMPARE(rig.c().currentThread(), thread);
    QTRY_VERIFY(rig.c().snapshot());
    rig.send(QStringLiteral("问题"));
    QTRY_VERIFY(!rig.c().busy());
    // Nothing is left pending: the accepting reply alone moved the turn into receipts.
    QVERIFY(!rig.c().pending());
    QVERIFY(object(rig.disk(), "receipts").contains(thread));
    // A thread added with addThread starts at version 1 (two touches bring one to 3 in another
    // test), so the body carried the version the snapshot showed.
    QCOMPARE(object(object(rig.disk(), "receipts"), thread).value("body").toObject().value("expected_version").toInteger(), 1);
}

void ChatControllerTest::everyPendingThreadIsPolled()
{
    ChatRig rig;
    // An hour-long delay keeps the timer from firing, so the gets counted below come only from the
    // explicit poll.
    rig.pollDelay = std::chrono::hours(1);
    rig.restart();
    const QString a = rig.chat.addThread(rig.account);
    const QString b = rig.chat.addThread(rig.account);
    // Each thread gets its own pending turn; picking b does not clear a's record.
    for (const QString &thread : {a, b}) {
        rig.c().pickThread(thread);
        QTRY_VERIFY(rig.c().snapshot());
        rig.send(QStringLiteral("在吗"));
        QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    }
    QVERIFY(rig.c().pollArmed());
    const int before = rig.gets("/chat/turns/" + rig.turnOf(*rig.c().item(a))) + rig.gets("/chat/turns/" + rig.turnOf(*rig.c().item(b)));
    // One poll asks about both turns, not only the current thread's: the sum of gets rises by
    // exactly 2.
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.gets("/chat/turns/" + rig.turnOf(*rig.c().item(a))) + rig.gets("/chat/turns/" + rig.turnOf(*rig.c().item(b))),
                 before + 2);
}

void ChatControllerTest::refusalsAreRecorded_data()
{
    QTest::addColumn<Reply>("reply");
    // A code string marks a refusal. The 422 row with no code records the status instead, and
    // undefined rows (503, 404, 500) leave the record unmarked and open to checks.
    QTest::addColumn<QJsonValue>("rejected"); // Undefined: unmarked
    QTest::addColumn<QString>("notice");

    QTest::newRow("409") << Reply::error(409, "version_conflict") << QJsonValue("version_conflict")
                         << QStringLiteral("云端明确未接受这次提交（version_conflict），文字已保留；可明确按新的聊天发送。");
    // With no code in the body the notice shows the status followed by an empty slot.
    QTest::newRow("422 without code") << Reply::json(422, QJsonObject()) << QJsonValue("422")
                                      << QStringLiteral("请求未被接受（422 / ）；文字已保留。");
    QTest::newRow("402") << Reply::error(402, "subscription_required") << QJsonValue("subscription_required")
                         << QStringLiteral("此云端功能需要 Tavi 月度订阅（¥35/月）。本机内容已保留。");
    QTest::newRow("503") << Reply::error(503, "busy") << QJsonValue(QJsonValue::Undefined)
                         << QStringLiteral("请求未被接受（503 / busy）；文字已保留。");
    QTest::newRow("404") << Reply::error(404, "x") << QJsonValue(QJsonValue::Undefined)
                         << QStringLiteral("原消息尚未被云端确认。");
    QTest::newRow("500") << Reply::error(500, "x") << QJsonValue(QJsonValue::Undefined)
                         << QStringLiteral("本次请求未完成（500）；原消息与草稿仍保留。");
}

void ChatControllerTest::refusalsAreRecorded()
{
    QFETCH(Reply, reply);
    QFETCH(QJsonValue, rejected);
    QFETCH(QString, notice);
    ChatRig rig;
    // Only the turn post is scripted; the thread creation goes through normally.
    rig.fake.answer("POST", turnsPattern, reply);
    rig.send(QStringLiteral("你好"));
    const QString thread = rig.c().currentThread();
    QTRY_COMPARE(rig.c().notice(), notice);
    QVERIFY(!rig.c().busy());
    // The marker on disk and in memory must agree, including staying absent for unmarked rows.
    QCOMPARE(rig.pendingOnDisk(thread).value("rejected"), rejected);
    QCOMPARE(rig.c().pending()->value("rejected"), rejected);
    // A refused record is never posted again, not even on request.
    if (!rejected.isUndefined()) {
        // The first retry only checks, because the record is not yet confirmed missing.
        rig.c().retryOriginal(thread);
        rig.c().backgroundPoll();
        // Even after the service confirms it never had the turn, the refusal marker keeps the
        // second retry from posting; the notice asks for the check first and the post count stays
        // at 1.
        QTRY_VERIFY(rig.c().pending()->value("not_found") == QJsonValue(true));
        rig.c().retryOriginal(thread);
        QTRY_COMPARE(rig.c().notice(), QStringLiteral("先核对原消息；只有确认未接收后才可重试原编号。"));
        QCOMPARE(rig.turnPosts(thread), 1);
    }
}

void ChatControllerTest::resendAsNewAfterConfirmation()
{
    ChatRig rig;
    rig.fake.answer("POST", turnsPattern, Reply::error(409, "turn_id_conflict"));
    rig.send(QStringLiteral("原话"));
    const QString thread = rig.c().currentThread();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("rejected"));
    const QJsonObject refused = *rig.c().pending();

    // The rig's answer callback stands in for the confirmation dialog; declining must leave the
    // refused record untouched.
    rig.answer = [] { return false; };
    rig.c().resendAsNew(thread);
    QCOMPARE(rig.questions, QStringList{QStringLiteral("按新的聊天发送？")});
    QCOMPARE(rig.pendingOnDisk(thread), refused);

    rig.answer = [] { return true; };
    const qint64 generation = rig.c().generation();
    QVERIFY(rig.c().offers(thread).resend);
    // Holding the thread reload keeps the resend's notice from being replaced before it is read.
    rig.fake.hold("GET", "/chat/threads/{id}"); // the notice shows until the thread is read again
    rig.c().resendAsNew(thread);
    // The refused record leaves pending at once, before any reply.
    QVERIFY(!rig.c().item(thread));
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("原话已恢复。请重新核对并点击发送。"));
    rig.fake.releaseHeld();
    // The generation counter rises with the resend.
    QVERIFY(rig.c().generation() > generation);
    // The refused record is kept whole under rejected_requests, keyed by its turn id.
    QCOMPARE(object(object(rig.disk(), "rejected_requests"), rig.turnOf(refused)), refused);
    // The words come back as the draft, in memory and on disk under the thread id, for the user to
    // check and send again.
    QCOMPARE(rig.c().draft(), QStringLiteral("原话"));
    QCOMPARE(object(rig.disk(), "drafts").value(thread).toString(), QStringLiteral("原话"));
    QCOMPARE(rig.c().currentThread(), thread); // the thread exists: stay on it

    // Submitting the restored draft posts under a new turn id; the fake holds a single turn
    // because the refused one was never created.
    rig.c().submit();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    QVERIFY(rig.turnOf(*rig.c().pending()) != rig.turnOf(refused));
    QCOMPARE(rig.chat.turnCount(), 1);
}

void ChatControllerTest::resendAsNewAbortsWhenTheAccountChangedDuringTheQuestion()
{
    ChatRig rig;
    rig.fake.answer("POST", turnsPattern, Reply::error(422, "text_flagged"));
    rig.send(QStringLiteral("原话"));
    const QString thread = rig.c().currentThread();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("rejected"));
    const QByteArray before = rig.documentBytes();
    const NativeSession first = *rig.stored;
    const FakeService::Account other = rig.fake.addAccount();
    // While the question is open, another account connects and the chat follows it.
    rig.answer = [&] {
        rig.stored = FakeService::sessionFor(other, rig.now.addingSeconds(86400));
        rig.c().bind();
        return true;
    };
    rig.c().resendAsNew(thread);
    // documentBytes reads the document of whichever session is stored; the new account's document
    // is empty, so the confirmed resend wrote nothing there.
    QCOMPARE(rig.documentBytes().isEmpty(), true); // the new account's document was never written
    rig.stored = first;
    // Switched back, the first account's document is byte-for-byte what it was before the
    // question, so the resend was abandoned.
    QCOMPARE(rig.documentBytes(), before);
    // The draft stays empty: the other account's words did not appear under the new owner.
    QVERIFY(rig.c().draft().isEmpty());
}

void ChatControllerTest::lostPostIsNotRepeated()
{
    ChatRig rig;
    const QString thread = rig.chat.addThread(rig.account);
    rig.c().pickThread(thread);
    QTRY_VERIFY(rig.c().snapshot());
    // The service applies this post but its reply is lost on the way back.
    rig.chat.loseReply("POST", turnsPattern);
    rig.send(QStringLiteral("丢失的回复"));
    QTRY_COMPARE(rig.c().notice(), connection);
    // A lost reply is not a refusal, so the record stays open to a check.
    QVERIFY(!rig.c().pending()->contains("rejected"));
    QCOMPARE(rig.turnPosts(thread), 1);
    // The application's tick asks for the turn: the service has it, so it carries on.
    rig.c().backgroundPoll();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    rig.chat.finishTurn(rig.turnOf(*rig.c().pending()));
    QTRY_VERIFY(!rig.c().pending());
    // Recovery came from reading the turn, never from a second post.
    QCOMPARE(rig.turnPosts(thread), 1);
}

void ChatControllerTest::retryStopsAtThreePosts()
{
    ChatRig rig;
    const QString thread = rig.chat.addThread(rig.account);
    rig.c().pickThread(thread);
    QTRY_VERIFY(rig.c().snapshot());
    // Every post is lost before the service sees it.
    rig.fake.answer("POST", turnsPattern, Reply::truncated(202, "{", 50), FakeService::Times::Always);
    rig.send(QStringLiteral("三次"));
    // The turn id is fixed before the first post and reused by every retry.
    const QString turn = rig.turnOf(*rig.c().pending());
    for (int post = 1; post <= 3; ++post) {
        QTRY_COMPARE(rig.c().notice(), connection);
        QTRY_VERIFY(!rig.c().busy());
        QCOMPARE(rig.turnPosts(thread), post);
        // Before a check confirms the turn is missing, neither the third nor the fourth flag is
        // set.
        QCOMPARE(rig.c().offers(thread), (DesktopChatController::Offers{true, true, false, false}));
        rig.c().retryOriginal(thread); // not confirmed missing yet: only a check
        QTRY_VERIFY(rig.c().pending()->value("not_found") == QJsonValue(true));
        if (post < 3) {
            QTRY_COMPARE(rig.c().notice(), QStringLiteral("已确认云端尚未接收原消息，可明确重试同一编号。"));
            // Confirmed missing with posts to spare, the third flag turns on and invites a retry
            // of the same id.
            QCOMPARE(rig.c().offers(thread), (DesktopChatController::Offers{true, true, true, false}));
        } else {
            // Its three posts are used: no retry is invited, and only a resend as new is left.
            QCOMPARE(rig.c().notice(), connection);
            // After three posts the retry flag stays off and the fourth flag turns on; the counts
            // run 1, 2, 3, and each retry adds one post until the third.
            QCOMPARE(rig.c().offers(thread), (DesktopChatController::Offers{true, true, false, true}));
        }
        QCOMPARE(rig.turnPosts(thread), post);
        // With three posts used, this last retry posts nothing.
        rig.c().retryOriginal(thread);
        if (post < 3)
            QTRY_COMPARE(rig.turnPosts(thread), post + 1);
    }
    // One more retry only yields the check-first notice; the post count holds at 3.
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("先核对原消息；只有确认未接收后才可重试原编号。"));
    QCOMPARE(rig.turnPosts(thread), 3);
    const QList<FakeService::Request> sent = rig.fake.requestsTo("/chat/threads/" + thread + "/turns", "POST");
    // All three posts carried identical bytes, containing the turn id chosen at the first send.
    QCOMPARE(sent.at(0).body, sent.at(1).body);
    QCOMPARE(sent.at(1).body, sent.at(2).body);
    QVERIFY(sent.at(0).body.contains(turn.toUtf8()));
}

void ChatControllerTest::retryWhileBusyStartsNothing()
{
    ChatRig rig;
    // The creation reply is cut off, so the client cannot know whether the thread exists.
    rig.fake.answer("POST", "/chat/threads", Reply::truncated(201, "{", 50));
    rig.send(QStringLiteral("新对话"));
    const QString thread = rig.c().currentThread();
    QTRY_COMPARE(rig.c().notice(), connection);
    rig.c().backgroundPoll();
    // The poll confirms the thread is not on the service.
    QTRY_VERIFY(rig.c().pending()->value("not_found") == QJsonValue(true));
    // Holding the thread read keeps the first retry busy while the second click arrives.
    rig.fake.hold("GET", "/chat/threads/{id}");
    rig.c().retryOriginal(thread);
    // The second call finds a retry under way and starts nothing, so only one read is held.
    rig.c().retryOriginal(thread); // a double click
    QTRY_COMPARE(rig.fake.heldCount(), 1);
    rig.fake.releaseHeld();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    // One read, two creation posts (the lost one and the retry), yet a single thread and one turn
    // post.
    QCOMPARE(rig.gets("/chat/threads/" + thread), 1);
    QCOMPARE(rig.posts("/chat/threads"), 2);
    QCOMPARE(rig.chat.threadCount(), 1);
    QCOMPARE(rig.turnPosts(thread), 1);
}

void ChatControllerTest::stopWhilePostInFlight()
{
    ChatRig rig;
    const QString thread = rig.chat.addThread(rig.account);
    rig.c().pickThread(thread);
    QTRY_VERIFY(rig.c().snapshot());
    // The service records the turn while its reply is held, so the client does not yet know the
    // turn id was accepted.
    rig.fake.hold("POST", turnsPattern); // the service takes the turn, the answer is late
    rig.send(QStringLiteral("停下"));
    QTRY_COMPARE(rig.fake.heldCount(), 1);
    const QString turn = rig.turnOf(*rig.c().pending());
    rig.c().stopTurn();
    // The marker is down before the cancelled post reports anything.
    QVERIFY(DesktopChatStore(rig.dir.path()).stopped(turn, *rig.stored));
    QVERIFY(rig.pendingOnDisk(thread).value("stopped").toBool());
    QCOMPARE(rig.c().notice(), QStringLiteral("正在核对停止；原消息不会再次提交。"));
    // The turn was running on the service: the recovery sends a cancel and the turn ends.
    QTRY_COMPARE(rig.chat.cancelsApplied(), 1);
    QTRY_VERIFY(!rig.c().item(thread));
    QCOMPARE(object(object(object(rig.disk(), "receipts"), thread), "turn").value("status").toString(),
             QStringLiteral("cancelled"));
    // The late post reply, a retry and a poll after the stop add no second post.
    rig.fake.releaseHeld();
    rig.c().retryOriginal(thread);
    rig.c().backgroundPoll();
    QCOMPARE(rig.turnPosts(thread), 1);
}

void ChatControllerTest::cancelRetriesReuseTheCommandUntilAConflict()
{
    ChatRig rig;
    rig.pollDelay = std::chrono::hours(1); // the test plays the poll itself
    rig.restart();
    const QString thread = rig.chat.addThread(rig.account);
    rig.c().pickThread(thread);
    QTRY_VERIFY(rig.c().snapshot());
    rig.send(QStringLiteral("长任务"));
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    const QString turn = rig.turnOf(*rig.c().pending());
    const QString cancelPath = "/chat/turns/" + turn + "/cancel";

    // The cancel reply is cut off, so its outcome is unknown and the poll stays armed to ask
    // again.
    rig.fake.answer("POST", "/chat/turns/{id}/cancel", Reply::truncated(200, "{", 40));
    rig.c().stopTurn();
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("停止结果未确认，原 UUID 不会重新提交。"));
    QVERIFY(rig.c().pollArmed());
    // The retried cancel meets a version conflict and is dropped from pending, but is not repeated
    // right away.
    rig.fake.answer("POST", "/chat/turns/{id}/cancel", Reply::error(409, "version_conflict"));
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.posts(cancelPath), 2);
    QTRY_VERIFY(!rig.c().pending()->contains("cancel"));
    // After a conflict the next cancel waits for the poll; nothing was sent in between.
    QVERIFY(rig.c().pollArmed());
    QCOMPARE(rig.posts(cancelPath), 2);
    // The turn moves to version 2, so the next cancel needs a fresh command built on that version.
    rig.chat.advance(turn); // the turn moved on meanwhile: version 2
    rig.c().backgroundPoll();
    QTRY_VERIFY(!rig.c().item(thread));
    const QList<FakeService::Request> cancels = rig.fake.requestsTo(cancelPath, "POST");
    // Three cancels in all: the first two share one command_id with expected_version 1, and the
    // third has a new id with expected_version 2.
    QCOMPARE(cancels.size(), 3);
    const auto command = [&](int i) { return cancels.at(i).jsonObject()->value("command_id").toString(); };
    QCOMPARE(command(1), command(0));
    QVERIFY(command(2) != command(1));
    QCOMPARE(cancels.at(0).jsonObject()->value("expected_version").toInteger(), 1);
    QCOMPARE(cancels.at(2).jsonObject()->value("expected_version").toInteger(), 2);
    QCOMPARE(object(object(object(rig.disk(), "receipts"), thread), "turn").value("status").toString(),
             QStringLiteral("cancelled"));
}

void ChatControllerTest::rebindDropsRepliesInFlight()
{
    ChatRig rig;
    // The creation is held so that its reply lands after the account has changed.
    rig.fake.hold("POST", "/chat/threads");
    rig.send(QStringLiteral("旧账号"));
    QTRY_COMPARE(rig.fake.heldCount(), 1);
    const QByteArray before = rig.documentBytes();
    const std::optional<NativeSession> first = rig.stored;
    // A session for a second account replaces the stored one, and refresh rebinds the controller
    // to it.
    rig.stored = FakeService::sessionFor(rig.fake.addAccount(), rig.now.addingSeconds(86400));
    rig.c().refresh();
    QCOMPARE(rig.c().owner()->userID, rig.stored->userID);
    // The old account's creation reply arrives after the rebind and must be dropped.
    rig.fake.releaseHeld();
    QTRY_VERIFY(!rig.c().busy());
    // The new owner's view and document show nothing pending from the old account.
    QVERIFY(rig.c().data().value("pending").toObject().isEmpty());
    const std::optional<NativeSession> second = rig.stored;
    rig.stored = first;
    // The old account's document is unchanged and still shows its creation as unanswered, so its
    // own recovery can pick it up later.
    QCOMPARE(rig.documentBytes(), before);
    QVERIFY(rig.pendingOnDisk(rig.disk().value("selected").toString()).contains("creation"));
    rig.stored = second;
    QVERIFY(rig.disk().value("pending").toObject().isEmpty());
}

void ChatControllerTest::upperCaseIdsFromTheService()
{
    ChatRig rig;
    // The fake returns its ids in upper case from here on.
    rig.chat.setUpperCaseIds(true);
    rig.c().refresh();
    QTRY_VERIFY(!rig.c().busy());
    rig.send(QStringLiteral("大小写"));
    const QString thread = rig.c().currentThread();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    rig.chat.finishTurn(rig.turnOf(*rig.c().pending()));
    QTRY_VERIFY(!rig.c().pending());
    QTRY_COMPARE(rig.c().snapshot().value_or(QJsonObject()).value("messages").toArray().size(), 2);
    // Snapshots hold a single key, the lower-case thread id, so upper-case replies did not create
    // a second entry.
    QCOMPARE(object(rig.disk(), "snapshots").keys(), QStringList{thread});
    QVERIFY(object(rig.disk(), "receipts").contains(thread));
}

void ChatControllerTest::badRepliesChangeNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("notice");
    QTest::newRow("turn of another id") << "turn" << QStringLiteral("原消息回执编号不匹配。");
    QTest::newRow("turn of another thread") << "thread" << QStringLiteral("原消息所属会话不匹配。");
    QTest::newRow("turn of another account") << "account" << QStringLiteral("对话所属账号发生变化，未显示其他账号的记录。");
    QTest::newRow("malformed") << "malformed" << QStringLiteral("对话进度无法验证。");
}

void ChatControllerTest::badRepliesChangeNothing()
{
    QFETCH(QString, kind);
    QFETCH(QString, notice);
    ChatRig rig;
    const QString thread = rig.chat.addThread(rig.account);
    rig.c().pickThread(thread);
    QTRY_VERIFY(rig.c().snapshot());
    // A turn record that is well formed except for the part each row breaks; its turn id starts
    // out different from any the client posted.
    QJsonObject bad{{"user_id", rig.account.userID}, {"workspace_id", rig.account.workspaceID},
                    {"turn_id", "99999999-0000-4000-8000-000000000001"}, {"thread_id", thread},
                    {"version", 1}, {"thread_version", 2}, {"status", "running"}};
    if (kind == "thread")
        bad["thread_id"] = "99999999-0000-4000-8000-000000000002";
    if (kind == "account")
        bad["user_id"] = "99999999-0000-4000-8000-000000000003";
    if (kind == "malformed")
        bad["status"] = 5;
    rig.fake.answer("GET", "/chat/turns/{id}", Reply::json(200, bad));
    // The post reply is lost so that the next poll reads the scripted turn.
    rig.chat.loseReply("POST", turnsPattern);
    rig.send(QStringLiteral("你好"));
    QTRY_COMPARE(rig.c().notice(), connection);
    // The account row keeps the wrong turn id yet expects the account notice, so a foreign user_id
    // is caught before the id mismatch.
    if (kind != "turn" && kind != "account") {
        // Only a reply under the right turn id can be checked for the rest.
        bad["turn_id"] = rig.turnOf(*rig.c().pending());
        // The earlier scripted answers are cleared so the corrected record is the one served.
        rig.fake.clearControls();
        rig.fake.answer("GET", "/chat/turns/{id}", Reply::json(200, bad));
    }
    const QJsonObject before = rig.pendingOnDisk(thread);
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.c().notice(), notice);
    // Each bad reply leaves the pending record byte-for-byte unchanged and causes no new post.
    QCOMPARE(rig.pendingOnDisk(thread), before);
    QCOMPARE(rig.turnPosts(thread), 1);
}

void ChatControllerTest::olderTurnVersionIsIgnored()
{
    ChatRig rig;
    rig.pollDelay = std::chrono::hours(1);
    rig.restart();
    const QString thread = rig.chat.addThread(rig.account);
    rig.c().pickThread(thread);
    QTRY_VERIFY(rig.c().snapshot());
    rig.send(QStringLiteral("版本"));
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    const QString turn = rig.turnOf(*rig.c().pending());
    // advance moves the turn to version 2 and status running, which the next poll stores.
    rig.chat.advance(turn);
    rig.c().backgroundPoll();
    QTRY_COMPARE(object(*rig.c().pending(), "turn").value("version").toInteger(), 2);
    QJsonObject older = rig.chat.turn(turn);
    // A stale copy that would roll the turn back to version 1, still queued.
    older["version"] = 1;
    older["status"] = "queued";
    rig.fake.answer("GET", "/chat/turns/{id}", Reply::json(200, older));
    rig.c().backgroundPoll();
    // Two gets show the stale reply was fetched and read, not merely skipped.
    QTRY_COMPARE(rig.fake.requestCount("/chat/turns/" + turn, "GET"), 2);
    QTRY_VERIFY(!rig.c().busy());
    // The stored turn keeps version 2 and running: a lower version never overwrites a higher one.
    QCOMPARE(object(rig.pendingOnDisk(thread), "turn").value("version").toInteger(), 2);
    QCOMPARE(object(rig.pendingOnDisk(thread), "turn").value("status").toString(), QStringLiteral("running"));
}

void ChatControllerTest::snapshotVersionNeverGoesDown()
{
    ChatRig rig;
    // Added at version 1, then touched twice, the thread reaches version 3.
    const QString thread = rig.chat.addThread(rig.account, QStringLiteral("v3"));
    rig.chat.touchThread(thread);
    rig.chat.touchThread(thread);
    rig.c().pickThread(thread);
    QTRY_COMPARE(rig.c().snapshot().value_or(QJsonObject()).value("version").toInteger(), 3);
    // Serves a copy of the thread under the given version and title, reloads, and waits until that
    // read has come back.
    const auto answerWith = [&](qint64 version, const QString &title) {
        QJsonObject record = rig.chat.thread(thread);
        record["version"] = version;
        record["title"] = title;
        rig.fake.answer("GET", "/chat/threads/{id}", Reply::json(200, record));
        const int asked = rig.gets("/chat/threads/" + thread);
        rig.c().loadSelected();
        QTRY_COMPARE(rig.gets("/chat/threads/" + thread), asked + 1);
        QTRY_COMPARE(rig.c().requestsInFlight(), 0); // the reply was applied (or ignored)
    };
    answerWith(2, QStringLiteral("older"));
    // Version 2 is older than the stored 3, so the title stays "v3".
    QCOMPARE(object(object(rig.disk(), "snapshots"), thread).value("title").toString(), QStringLiteral("v3"));
    answerWith(3, QStringLiteral("same version"));
    // An equal version is accepted and replaces the stored copy.
    QTRY_COMPARE(object(object(rig.disk(), "snapshots"), thread).value("title").toString(), QStringLiteral("same version"));
}

void ChatControllerTest::threadListRules()
{
    ChatRig rig;
    // A hundred threads exist on the service before any refresh.
    for (int i = 0; i < 100; ++i)
        rig.chat.addThread(rig.account, QStringLiteral("对话 %1").arg(i));
    // A failing capabilities read does not stop the thread list from loading.
    rig.fake.answer("GET", "/chat/capabilities", Reply::error(500, "down"));
    // The scripted list holds 100 further newly added threads, built when the reply is scripted.
    rig.fake.answer("GET", "/chat/threads", Reply::json(200, QJsonObject{{"threads", [&] {
        QJsonArray rows;
        for (int i = 0; i < 100; ++i)
            rows.append(rig.chat.thread(rig.chat.addThread(rig.account)));
        return rows;
    }()}}));
    rig.c().refresh();
    // While the refresh runs, a checking notice shows; it is cleared once the refresh is done.
    QCOMPARE(rig.c().notice(), QStringLiteral("正在核对对话…"));
    QTRY_VERIFY(!rig.c().busy());
    QCOMPARE(rig.c().notice(), QString());
    QCOMPARE(rig.disk().value("threads").toArray().size(), 100);
    // 101 rows: refused, the stored list stays.
    QJsonArray tooMany = rig.disk().value("threads").toArray();
    tooMany.append(tooMany.first());
    rig.fake.answer("GET", "/chat/threads", Reply::json(200, QJsonObject{{"threads", tooMany}}));
    rig.c().refresh();
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("历史会话无法验证。"));
    QCOMPARE(rig.disk().value("threads").toArray().size(), 100);
    // While busy, refresh sends nothing.
    rig.fake.hold("GET", "/chat/capabilities");
    rig.c().refresh();
    QTRY_COMPARE(rig.fake.heldCount(), 1);
    const int requests = int(rig.fake.requests().size());
    rig.c().refresh();
    // The second refresh added no request to the fake's log.
    QCOMPARE(int(rig.fake.requests().size()), requests);
    rig.fake.releaseHeld();
}

void ChatControllerTest::documentNeverLocksByGrowing()
{
    ChatRig rig;
    // A document close to its cap, mostly cached copies of threads the user is not on.
    QJsonObject document = rig.disk();
    QJsonObject snapshots;
    // Three cached snapshots of 2,790,000 characters each, about 8.37 MB, leave the document just
    // under its cap.
    for (int i = 0; i < 3; ++i)
        snapshots.insert(QStringLiteral("aaaaaaaa-0000-4000-8000-00000000000%1").arg(i),
                         QJsonObject{{"title", QString(2'790'000, 'x')}});
    document.insert("snapshots", snapshots);
    DesktopChatStore(rig.dir.path()).save(document, *rig.stored);
    rig.restart();
    QVERIFY(rig.documentBytes().size() < DesktopChatStore::maxDocumentBytes);
    // 12000 characters of U+4E2D take about 36,000 bytes in UTF-8, pushing the saved document over
    // the cap.
    rig.send(QString(12000, QChar(0x4e2d))); // a long message pushes it past 8 MiB
    const QString thread = rig.c().currentThread();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    // The save trims cached snapshots to fit instead of refusing to write, and it keeps the
    // current thread's snapshot.
    QVERIFY(rig.documentBytes().size() <= DesktopChatStore::maxDocumentBytes);
    QVERIFY(object(rig.disk(), "snapshots").size() < 4);
    QVERIFY(object(rig.disk(), "snapshots").contains(thread));
}

void ChatControllerTest::draftSavedBeforeTheAccountIsDropped()
{
    ChatRig rig;
    rig.pollDelay = std::chrono::hours(1);
    rig.restart();
    rig.c().bind();
    rig.c().editDraft(QStringLiteral("还没发的话"));
    // invalidate writes the draft under the empty key (no thread selected) before it drops the
    // owner and clears the draft from the view.
    rig.c().invalidate();
    QCOMPARE(object(rig.disk(), "drafts").value("").toString(), QStringLiteral("还没发的话"));
    QVERIFY(!rig.c().owner());
    QVERIFY(rig.c().draft().isEmpty());
    // Bound again, the draft comes back.
    rig.c().bind();
    // Binding again reads the saved draft back.
    QCOMPARE(rig.c().draft(), QStringLiteral("还没发的话"));
    // The keychain already holds another account: nothing of this one is written there.
    rig.c().editDraft(QStringLiteral("另一句"));
    const NativeSession first = *rig.stored;
    // The stored session now belongs to another account while the controller is still bound to the
    // first.
    rig.stored = FakeService::sessionFor(rig.fake.addAccount(), rig.now.addingSeconds(86400));
    rig.c().invalidate();
    // Nothing is written to the new account's document; switched back, the first account still
    // holds its earlier draft, so the newer edit went to neither.
    QVERIFY(rig.documentBytes().isEmpty());
    rig.stored = first;
    QCOMPARE(object(rig.disk(), "drafts").value("").toString(), QStringLiteral("还没发的话"));

    // Quitting right after typing keeps the text too.
    rig.c().bind();
    rig.c().editDraft(QStringLiteral("退出前最后一句"));
    // The zero-delay timer quits as soon as exec starts its loop; the draft must still be on disk
    // after the quit.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    QCOMPARE(object(rig.disk(), "drafts").value("").toString(), QStringLiteral("退出前最后一句"));
}

void ChatControllerTest::sendRefusals()
{
    ChatRig rig;
    // With no stored session, send asks the rig to connect (counted once) instead of posting.
    rig.stored.reset();
    rig.send(QStringLiteral("没有账号"));
    QCOMPARE(rig.connects, 1);
    rig.stored = FakeService::sessionFor(rig.account, rig.now.addingSeconds(86400));
    // Whitespace only is refused, and so is 12001 characters; 12000 passes, as the large-document
    // test shows.
    rig.send(QStringLiteral(" \n "));
    QCOMPARE(rig.c().notice(), QStringLiteral("请输入一句话，单次最多12000字。"));
    rig.send(QString(12001, 'a'));
    QCOMPARE(rig.c().notice(), QStringLiteral("请输入一句话，单次最多12000字。"));
    // A thread whose snapshot shows a turn still running.
    const QString thread = rig.chat.addThread(rig.account);
    rig.fake.answer("GET", "/chat/threads/{id}", Reply::json(200, [&] {
        QJsonObject busy = rig.chat.thread(thread);
        // The snapshot names a turn still running on the service.
        busy["active_turn_id"] = "99999999-0000-4000-8000-000000000001";
        return busy;
    }()));
    rig.c().pickThread(thread);
    QTRY_VERIFY(rig.c().snapshot());
    rig.send(QStringLiteral("插话"));
    // Sending into a busy thread is refused on the client: no post goes to any path, no pending
    // record is made, and the words stay in the draft.
    QCOMPARE(rig.c().notice(), QStringLiteral("上一条仍在处理，请先核对或停止。"));
    QVERIFY(!rig.c().pending());
    QCOMPARE(rig.fake.requestCount({}, "POST"), 0);
    QCOMPARE(rig.c().draft(), QStringLiteral("插话"));
}

void ChatControllerTest::staleNotFoundNeverReopensPosting()
{
    ChatRig rig;
    rig.pollDelay = std::chrono::hours(1); // the test plays the poll itself
    rig.restart();
    const QString thread = rig.chat.addThread(rig.account);
    rig.c().pickThread(thread);
    QTRY_VERIFY(rig.c().snapshot());
    // The first post is lost before the service sees it, and the service says so.
    rig.fake.answer("POST", turnsPattern, Reply::truncated(202, "{", 50));
    rig.send(QStringLiteral("只发一次"));
    QTRY_COMPARE(rig.c().notice(), connection);
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("已确认云端尚未接收原消息，可明确重试同一编号。"));
    // A question about the turn leaves just before the user's retry; its answer is late.
    rig.fake.hold("GET", "/chat/turns/{id}");
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.fake.heldCount(), 1);
    rig.c().retryOriginal(thread);
    // The retry posts the same turn id and the service accepts it.
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn")); // the service took it
    rig.fake.releaseHeld(); // "not found", made before the retry arrived
    QTRY_COMPARE(rig.c().requestsInFlight(), 0);
    // The stale "not found" is ignored: it must not set not_found, restore the retry notice or
    // turn the retry flag back on.
    QVERIFY(rig.c().pending()->value("not_found") != QJsonValue(true));
    QVERIFY(rig.c().notice() != QStringLiteral("已确认云端尚未接收原消息，可明确重试同一编号。"));
    QCOMPARE(rig.c().offers(thread), (DesktopChatController::Offers{true, true, false, false}));

    // The service refuses any further post of that turn; a retry now only asks.
    rig.fake.answer("POST", turnsPattern, Reply::error(409, "turn_active"), FakeService::Times::Always);
    rig.c().retryOriginal(thread);
    // The retry only reads the turn (a third get after the two polls) and posts nothing.
    QTRY_COMPARE(rig.gets("/chat/turns/" + rig.turnOf(*rig.c().pending())), 3);
    QTRY_COMPARE(rig.c().requestsInFlight(), 0);
    // Two posts in all, the lost one and the accepted retry; turn_active is not recorded as a
    // refusal, so resend stays off.
    QCOMPARE(rig.turnPosts(thread), 2);
    QVERIFY(!rig.c().pending()->contains("rejected"));
    QVERIFY(!rig.c().offers(thread).resend);
    QCOMPARE(rig.chat.turnCount(), 1);
}

void ChatControllerTest::oneRecoveryPerThreadAtATime()
{
    ChatRig rig;
    rig.pollDelay = std::chrono::hours(1);
    rig.restart();
    rig.send(QStringLiteral("问一次就够"));
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    const QString turn = rig.turnOf(*rig.c().pending());
    // The first question about the turn is held so the later callers find it still running.
    rig.fake.hold("GET", "/chat/turns/{id}");
    // The tick, the poll, the page's check and an opened thread all ask while one question runs.
    rig.c().backgroundPoll();
    QTRY_COMPARE(rig.fake.heldCount(), 1);
    rig.c().backgroundPoll();
    rig.c().recover(rig.c().currentThread());
    // Sending again into the same thread checks the pending turn first, and that check also finds
    // the question running.
    rig.send(QStringLiteral("第二句")); // a second message into the same thread checks the first
    // Four callers, one get: no second question for the thread goes out while one is open.
    QCOMPARE(rig.gets("/chat/turns/" + turn), 1);
    rig.fake.releaseHeld();
    QTRY_COMPARE(rig.c().requestsInFlight(), 0);
    // Answered: the next question goes out again.
    rig.c().backgroundPoll();
    // Once the first answer is in, the next poll asks again.
    QTRY_COMPARE(rig.gets("/chat/turns/" + turn), 2);
}

void ChatControllerTest::messagesNothingElseClearsCanBeResent_data()
{
    QTest::addColumn<QString>("state");
    QTest::newRow("stopped before the service got it") << "stopped";
    QTest::newRow("frozen by another device") << "device";
    QTest::newRow("refused") << "refused";
}

// Each of these would block its thread for good: no retry can post it, and nothing else moves
// it out of the way. Sending the words again under a new id is offered instead.
void ChatControllerTest::messagesNothingElseClearsCanBeResent()
{
    QFETCH(QString, state);
    ChatRig rig;
    const QString thread = rig.chat.addThread(rig.account);
    rig.c().pickThread(thread);
    QTRY_VERIFY(rig.c().snapshot());
    const QString conflict = QStringLiteral("云端明确未接受这次提交（turn_id_conflict），文字已保留；可明确按新的聊天发送。");
    if (state == "stopped") {
        // The post is never answered, so the client has no receipt when the stop comes.
        rig.fake.answer("POST", turnsPattern, Reply::never());
        rig.send(QStringLiteral("原话"));
        QTRY_COMPARE(rig.turnPosts(thread), 1);
        rig.c().stopTurn();
        QTRY_COMPARE(rig.c().notice(), QStringLiteral("云端尚无原消息回执；已停止，不会重新提交。"));
    } else if (state == "device") {
        rig.fake.answer("POST", turnsPattern, Reply::truncated(202, "{", 50));
        rig.send(QStringLiteral("原话"));
        QTRY_COMPARE(rig.c().notice(), connection);
        rig.c().backgroundPoll();
        QTRY_VERIFY(rig.c().pending()->value("not_found") == QJsonValue(true));
        // The controller is rebuilt under another device id, so the pending record now belongs to
        // a different device and this one may not post it.
        rig.controller.reset();
        rig.stored->deviceID = QStringLiteral("dddddddd-0000-4000-8000-000000000009");
        rig.build();
    } else {
        rig.fake.answer("POST", turnsPattern, Reply::error(409, "turn_id_conflict"));
        rig.send(QStringLiteral("原话"));
        QTRY_COMPARE(rig.c().notice(), conflict);
        // Asking about a refused message never invites a retry that would be refused.
        rig.c().backgroundPoll();
        QTRY_VERIFY(rig.c().pending()->value("not_found") == QJsonValue(true));
        QCOMPARE(rig.c().notice(), conflict);
    }
    QTRY_COMPARE(rig.c().requestsInFlight(), 0);
    const QJsonObject blocked = *rig.c().pending();
    // In all three states resend is offered and retry is not.
    QVERIFY(rig.c().offers(thread).resend);
    QVERIFY(!rig.c().offers(thread).retry);

    rig.answer = [] { return true; };
    rig.c().resendAsNew(thread);
    QTRY_COMPARE(rig.c().draft(), QStringLiteral("原话"));
    QVERIFY(!rig.c().item(thread));
    // The blocked record moves whole into rejected_requests, and its words come back as the draft.
    QCOMPARE(object(object(rig.disk(), "rejected_requests"), rig.turnOf(blocked)), blocked);
    rig.c().submit();
    QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("turn"));
    QVERIFY(rig.turnOf(*rig.c().pending()) != rig.turnOf(blocked));
    // The new submit creates the fake's only turn, under an id other than the blocked one.
    QCOMPARE(rig.chat.turnCount(), 1);
}

// A GUI-less main runs the slots on a core application, which is why the draft test can quit and
// re-enter the event loop.
QTEST_GUILESS_MAIN(ChatControllerTest)
#include "tst_chatcontroller.moc"
