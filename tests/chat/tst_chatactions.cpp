// Approving the agent's proposed actions against the fake service: whatever the user does twice,
// whatever is lost on the way and whatever crashes in between, one card makes at most one real
// action, and an approval is made only for the account, conversation and card the user reviewed.

#include "ActionRig.h"
#include "chat/ChatRules.h"

using Reply = FakeService::Reply;

namespace {

// The route template, with its {id} placeholder, that the fake holds, answers or loses requests
// on.
const QString approvePattern = QStringLiteral("/chat/actions/{id}/approve");
// The notice expected when an approval already on disk does not match the card under review.
const QString otherApproval = QStringLiteral("先核对先前批准的回执，不能覆盖原批准内容。");
// The notice expected after the service refuses the approval's version.
const QString conflict = QStringLiteral("卡片版本或发件账号已变化，请重新查看并批准。");
// The notice expected once the service's receipt for an approval arrives.
const QString received = QStringLiteral("已收到真实操作回执，执行结果将继续核对。");

// A review answer that accepts every alert.
bool yes(const ChatAlert &)
{
    return true;
}

} // namespace

class ChatActionsTest final : public QObject {
    Q_OBJECT

private slots:
    void faceOfACard_data();
    void faceOfACard();
    void receiptWinsAtTheSameVersion();

    void approvalIsFrozenOnDiskBeforeItIsPosted();
    void twoClicksMakeOneAction();
    void crashBetweenSaveAndPost();
    void failedFreezeSendsNothing();
    void lostReplyAfterTheServiceActed();
    void lostReplyBeforeTheServiceActedResendsTheSameCommand();
    void changedCardIsRefusedUntilTheServiceAnswers();
    void conflictDropsTheApprovalAndRereadsTheCard();
    void recordOnDiskThatIsNotOursIsNeverSent_data();
    void recordOnDiskThatIsNotOursIsNeverSent();
    void changeDuringTheReviewApprovesNothing_data();
    void changeDuringTheReviewApprovesNothing();
    void declinedReviewFreezesNothing();
    void cardThatCannotBeApprovedHereAsksNothing_data();
    void cardThatCannotBeApprovedHereAsksNothing();
    void cardNoLongerProposedIsRecordedNotApproved();
    void mailWithoutSenderIsNotApproved();
    void acceptanceThatStillSaysProposed();
    void olderReceiptNeverReplacesANewerOne();
};

// Each row is one card and whether it is still the proposal the user may act on (allowProposal).
// Earlier proposals collapse to the note with no status or button. Accepted and delivery-unknown
// cards stay full even when they are earlier. A missing title becomes one fallback when compact
// and another when full. A status with no known wording is shown as it is.
void ChatActionsTest::faceOfACard_data()
{
    QTest::addColumn<QJsonObject>("card");
    QTest::addColumn<bool>("allowProposal");
    QTest::addColumn<bool>("compact");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("approve");
    QTest::addColumn<bool>("connectMail");
    QTest::addColumn<bool>("task");

    const QJsonObject delegation{{"type", "delegation"}, {"status", "proposed"}, {"title", "整理反馈"},
                                 {"instruction", "按主题整理"}};
    const QJsonObject email{{"type", "email_draft"},
                            {"status", "proposed"},
                            {"title", "回复林老师"},
                            {"draft", QJsonObject{{"to", "lin@example.com"}, {"subject", "评审"}, {"body", "可以改到四点吗？"}}}};
    // Mail cards show sender, recipient and subject lines, then a blank line, then the text. Here
    // the sender line says the sender is not yet verified.
    const QString unverified = QStringLiteral("发件人：尚未核实\n收件人：lin@example.com\n主题：评审\n\n可以改到四点吗？");
    const QString note = QStringLiteral("先前建议 · 以当前对话为准，可继续说出需要调整的内容。");

    QTest::newRow("last proposal") << delegation << true << false << "整理反馈" << "按主题整理" << "等待你确认"
                                   << "交给 Tavi" << false << false;
    QTest::newRow("earlier proposal") << delegation << false << true << "整理反馈" << note << "" << "" << false
                                      << false;
    QJsonObject untitled = delegation;
    untitled.remove("title");
    QTest::newRow("earlier proposal without a title")
        << untitled << false << true << "先前建议" << note << "" << "" << false << false;
    QTest::newRow("full card without a title")
        << untitled << true << false << "下一步" << "按主题整理" << "等待你确认" << "交给 Tavi" << false << false;
    QTest::newRow("mail without a sender") << email << true << false << "回复林老师" << unverified << "等待你确认"
                                           << "核对并发送" << false << false;
    QJsonObject unconnected = email;
    unconnected["status"] = "not_connected";
    QTest::newRow("mailbox not connected") << unconnected << true << false << "回复林老师" << unverified
                                           << "邮箱尚未连接" << "" << true << false;
    QTest::newRow("earlier mailbox not connected")
        << unconnected << false << true << "回复林老师" << note << "" << "" << false << false;
    QJsonObject accepted = delegation;
    accepted["status"] = "accepted";
    accepted["task_id"] = "0F1E2D3C-0000-4000-8000-000000000001";
    QTest::newRow("accepted earlier card stays full")
        << accepted << false << false << "整理反馈" << "按主题整理" << "已接下，等待执行" << "" << false << true;
    QJsonObject unknown = delegation;
    unknown["status"] = "paused_by_service";
    QTest::newRow("unknown status shown as it is")
        << unknown << true << false << "整理反馈" << "按主题整理" << "paused_by_service" << "" << false << false;
    QJsonObject unsure = email;
    unsure["status"] = "delivery_unknown";
    QTest::newRow("delivery unknown") << unsure << false << false << "回复林老师" << unverified
                                      << "发送结果未确认，请勿重复发送" << "" << false << false;
}

// QTEST reads the expected value from the data column with the same name.
void ChatActionsTest::faceOfACard()
{
    QFETCH(QJsonObject, card);
    QFETCH(bool, allowProposal);
    const ChatActions::Face face = ChatActions::face(card, allowProposal);
    QTEST(face.compact, "compact");
    QTEST(face.title, "title");
    QTEST(face.body, "body");
    QTEST(face.status, "status");
    QTEST(face.approve, "approve");
    QTEST(face.connectMail, "connectMail");
    QTEST(face.task, "task");
}

// Receipts are keyed by the action id in lower case. One at the same version as the card wins. One
// at a lower version, or with a version given as text, loses.
void ChatActionsTest::receiptWinsAtTheSameVersion()
{
    const QJsonObject card{{"action_id", "0F1E2D3C-0000-4000-8000-00000000000A"}, {"version", 3}, {"status", "proposed"}};
    QJsonObject receipt = card;
    receipt["status"] = "running";
    const QString key = QStringLiteral("0f1e2d3c-0000-4000-8000-00000000000a");
    QCOMPARE(ChatActions::shown(card, QJsonObject{{key, receipt}}), receipt);
    receipt["version"] = 2;
    // At version 2 the receipt is older than the card's version 3, so the card is shown.
    QCOMPARE(ChatActions::shown(card, QJsonObject{{key, receipt}}), card);
    receipt["version"] = "3";
    QCOMPARE(ChatActions::shown(card, QJsonObject{{key, receipt}}), card);
    // A card whose version cannot be read yields to any readable receipt.
    QJsonObject unreadable = card;
    unreadable["version"] = true;
    receipt["version"] = 0;
    QCOMPARE(ChatActions::shown(unreadable, QJsonObject{{key, receipt}}), receipt);
    // Receipts that are not all objects are not read at all.
    receipt["version"] = 5;
    // A single non-object entry makes the whole receipt map ignored, even though this receipt's
    // version 5 is newer.
    QCOMPARE(ChatActions::shown(card, QJsonObject{{key, receipt}, {"x", 1}}), card);
}

void ChatActionsTest::approvalIsFrozenOnDiskBeforeItIsPosted()
{
    ActionRig rig;
    const QString action = rig.addCard();
    const QJsonObject proposed = rig.actions.card(action);
    rig.answer = yes;
    // The fake keeps the approval POST without answering, so the disk can be checked while the
    // service holds the request.
    rig.fake.hold("POST", approvePattern);
    rig.c().approve(proposed);
    QTRY_COMPARE(rig.fake.heldCount(), 1);

    // The service has the approval in hand: what it got is exactly what is on disk.
    const QJsonObject record = rig.approvalOnDisk(action);
    const QJsonObject body = record.value("body").toObject();
    // The held request body must be byte-for-byte the frozen body: exactly the command id and the
    // card's expected version.
    QCOMPARE(rig.fake.heldRequests().first().jsonObject(), std::optional(body));
    QCOMPARE(body.keys(), QStringList({"command_id", "expected_version"}));
    QCOMPARE(body.value("expected_version").toInteger(), 1);
    QCOMPARE(record.value("device_id").toString(), rig.stored->deviceID);
    QCOMPARE(record.value("action").toObject(), proposed);
    // The record keeps the device, the reviewed card and its fingerprint, so a later run can tell
    // whether it is resending the approval of this same card.
    QCOMPARE(record.value("review_hash").toString(), ChatRules::fingerprint(proposed));
    QCOMPARE(rig.alerts.size(), 1);
    QCOMPARE(rig.alerts.first().message, QStringLiteral("将这件事交给 Tavi？"));
    QCOMPARE(rig.alerts.first().accept, QStringLiteral("确认交给 Tavi"));
    QCOMPARE(rig.alerts.first().detail, QStringLiteral("把本周的客户反馈按主题整理成一页摘要。"));

    // Only now does the service act and answer; the receipt moves to accepted at version 2.
    rig.fake.releaseHeld();
    QTRY_COMPARE(rig.receiptOnDisk(action).value("status").toString(), QStringLiteral("accepted"));
    QVERIFY(rig.notices.contains(received));
    QCOMPARE(rig.receiptOnDisk(action).value("version").toInteger(), 2);
    // The approval stays: a later approval of the same card would resend it unchanged.
    QCOMPARE(rig.approvalOnDisk(action), record);
    QCOMPARE(rig.actions.approvalsApplied(), 1);
    // The list now shows the receipt: no approval button, the task button instead.
    const ChatActions::Face face = ChatActions::face(rig.c().shownAction(rig.actions.card(action)), true);
    QVERIFY(face.approve.isEmpty());
    QVERIFY(face.task);
}

void ChatActionsTest::twoClicksMakeOneAction()
{
    ActionRig rig;
    const QString action = rig.addCard();
    const QJsonObject card = rig.actions.card(action);
    rig.answer = yes;
    rig.c().approve(card);
    // The second click must neither open a second review nor post a second approval.
    rig.c().approve(card); // the second click lands while the first is fetching
    QTRY_COMPARE(rig.receiptOnDisk(action).value("status").toString(), QStringLiteral("accepted"));
    QTRY_VERIFY(!rig.c().busy());
    QCOMPARE(rig.alerts.size(), 1);
    QCOMPARE(rig.approvalPosts(action), 1);

    // Clicking the stale card once more only loads the state the service reports.
    rig.c().approve(card);
    // The first count is the fetch for the review; the second is this click, which only reloads
    // the service's state.
    QTRY_COMPARE(rig.cardGets(action), 2);
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("已加载真实操作状态，请勿重复提交。"));
    QCOMPARE(rig.alerts.size(), 1);
    QCOMPARE(rig.approvalPosts(action), 1);
    QCOMPARE(rig.actions.approvalsApplied(), 1);
}

// A paint after the approval reaches memory stands in for the crash: the hook waits until the file
// holds the approval, then drops the account, so no later step can post for it. The `!rig.stored`
// check makes the hook act once.
void ChatActionsTest::crashBetweenSaveAndPost()
{
    ActionRig rig;
    const QString action = rig.addCard();
    rig.answer = yes;
    // The process dies the moment the approval is in the file, before the event loop hears
    // that its write is done: nothing reaches the service. A post that left before the file
    // held the approval would still arrive and be counted.
    const std::optional<NativeSession> session = rig.stored;
    rig.onPaint = [&] {
        if (!rig.stored || !rig.c().data().value("approvals").toObject().contains(action.toLower()))
            return;
        // Bounds the wait to 60 seconds, so a file that never gets the approval cannot hang the
        // test.
        QDeadlineTimer deadline(60000);
        while (rig.fileNow().value("approvals").toObject().value(action.toLower()).isUndefined()
               && !deadline.hasExpired())
            QThread::msleep(2);
        rig.stored.reset();
    };
    rig.c().approve(rig.actions.card(action));
    QTRY_VERIFY(!rig.stored);
    QTest::qWait(200);
    QCOMPARE(rig.approvalPosts(action), 0);
    // Reads the command id straight from the document that survived the crash.
    const QString frozen = ActionRig::commandOf(rig.diskOf(*session)
                                                    .value("approvals").toObject()
                                                    .value(action).toObject()
                                                    .value("body").toObject());
    QVERIFY(!frozen.isEmpty());

    // Cleared first, so the restarted controller is not cut off again.
    rig.onPaint = {};
    rig.stored = session;
    rig.restart();
    rig.c().approve(rig.actions.card(action));
    QTRY_COMPARE(rig.actions.approvalsApplied(), 1);
    QCOMPARE(rig.approvalPosts(action), 1);
    // After the restart, the one post carries the command frozen before the crash, not a new one.
    QCOMPARE(ActionRig::commandOf(rig.actions.approvals(action).first()), frozen);
}

// The approval cannot be written: it is never posted, memory holds no approval, and once the
// file can be written again the next approval goes out once.
void ChatActionsTest::failedFreezeSendsNothing()
{
    ActionRig rig;
    const QString action = rig.addCard();
    rig.answer = yes;
    // Makes sure the document exists, so renaming it aside below can succeed.
    rig.disk();
    const QString path = DesktopChatStore(rig.dir.path()).documentPath(*rig.stored);
    QVERIFY(QFile::rename(path, path + ".aside"));
    // A folder with the document's name makes every write of the document fail.
    QVERIFY(QDir().mkdir(path));
    rig.c().approve(rig.actions.card(action));
    // The review still happens; the freeze that follows is what fails.
    QTRY_COMPARE(rig.alerts.size(), 1);
    QTRY_VERIFY(!rig.c().busy());
    QVERIFY(!rig.c().notice().isEmpty());
    QTest::qWait(200);
    QCOMPARE(rig.approvalPosts(action), 0);
    // The failed freeze leaves no approval in memory, so nothing can post it later.
    QVERIFY(rig.c().data().value("approvals").toObject().isEmpty());

    QVERIFY(QDir().rmdir(path));
    QVERIFY(QFile::rename(path + ".aside", path));
    rig.c().approve(rig.actions.card(action));
    QTRY_COMPARE(rig.actions.approvalsApplied(), 1);
    QCOMPARE(rig.approvalPosts(action), 1);
    // Once writes work again, the one post carries the command now on disk.
    QCOMPARE(ActionRig::commandOf(rig.actions.approvals(action).first()),
             ActionRig::commandOf(rig.approvalOnDisk(action).value("body").toObject()));
}

void ChatActionsTest::lostReplyAfterTheServiceActed()
{
    ActionRig rig;
    const QString action = rig.addCard();
    const QJsonObject card = rig.actions.card(action);
    rig.answer = yes;
    // The service applies the approval but its reply never reaches the client, which then reads
    // the card back.
    rig.actions.loseReply("POST", approvePattern);
    rig.c().approve(card);
    QTRY_COMPARE(rig.receiptOnDisk(action).value("status").toString(), QStringLiteral("accepted"));
    // The notice extends the receipt notice with a clause saying no second action was created.
    QVERIFY(!rig.notices.filter(QStringLiteral("；先核对原操作，未另建发送。")).isEmpty());

    // The user tries again, in this process and after a restart: the service already acted.
    rig.c().approve(card);
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("已加载真实操作状态，请勿重复提交。"));
    rig.restart();
    rig.c().approve(card);
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("已加载真实操作状态，请勿重复提交。"));
    QCOMPARE(rig.alerts.size(), 1);
    // Two later clicks, one of them after a restart, only reload state: one review and one post in
    // all.
    QCOMPARE(rig.approvalPosts(action), 1);
    QCOMPARE(rig.actions.approvalsApplied(), 1);
}

void ChatActionsTest::lostReplyBeforeTheServiceActedResendsTheSameCommand()
{
    ActionRig rig;
    const QString action = rig.addCard();
    rig.answer = yes;
    // The connection breaks before the service acts.
    rig.fake.answer("POST", approvePattern, Reply::truncated(202, "{\"act", 200));
    rig.c().approve(rig.actions.card(action));
    QTRY_COMPARE(rig.approvalPosts(action), 1);
    // After the failed post the card is read again and recorded, still proposed.
    QTRY_VERIFY(!rig.receiptOnDisk(action).isEmpty()); // read again: still proposed
    QTRY_VERIFY(!rig.c().busy());
    QCOMPARE(rig.actions.approvalsApplied(), 0);

    rig.restart();
    rig.c().approve(rig.actions.card(action));
    QTRY_COMPARE(rig.actions.approvalsApplied(), 1);
    // Even a resend of a frozen approval is reviewed again.
    QCOMPARE(rig.alerts.size(), 2); // each approval is reviewed
    QCOMPARE(rig.posted(action).size(), 2);
    // The second post is identical to the first: same command id, same expected version.
    QCOMPARE(rig.posted(action).at(1), rig.posted(action).at(0));
}

void ChatActionsTest::changedCardIsRefusedUntilTheServiceAnswers()
{
    ActionRig rig;
    const QString action = rig.addCard();
    rig.answer = yes;
    rig.fake.answer("POST", approvePattern, Reply::truncated(202, "{\"act", 200));
    rig.c().approve(rig.actions.card(action));
    QTRY_COMPARE(rig.approvalPosts(action), 1);
    QTRY_VERIFY(!rig.receiptOnDisk(action).isEmpty());
    QTRY_VERIFY(!rig.c().busy());
    const QString first = ActionRig::commandOf(rig.approvalOnDisk(action).value("body").toObject());

    // Meanwhile the agent rewrote the proposal.
    rig.actions.updateCard(action, QJsonObject{{"instruction", "只整理投诉类反馈。"}});
    rig.c().approve(rig.actions.card(action));
    // The frozen approval no longer matches the changed card, so it is not replaced by a new one.
    QTRY_VERIFY(rig.notices.contains(otherApproval));
    // Only the earlier approval went out, unchanged; the service refused its old version.
    QTRY_COMPARE(rig.approvalPosts(action), 2);
    // What goes out is the earlier approval, unchanged, and the service refuses its old version.
    QCOMPARE(ActionRig::commandOf(rig.posted(action).at(1)), first);
    QCOMPARE(rig.posted(action).at(1), rig.posted(action).at(0));
    QTRY_VERIFY(rig.notices.contains(conflict));
    // The refused approval is removed from disk, which clears the way for a new review.
    QTRY_VERIFY(rig.approvalOnDisk(action).isEmpty());
    QTRY_VERIFY(!rig.c().busy());
    QCOMPARE(rig.actions.approvalsApplied(), 0);

    // Now the changed card can be approved, under a new command.
    rig.c().approve(rig.actions.card(action));
    QTRY_COMPARE(rig.actions.approvalsApplied(), 1);
    const QJsonObject last = rig.posted(action).last();
    QVERIFY(ActionRig::commandOf(last) != first);
    // The new approval targets the card's new version with a fresh command id, and its review
    // shows the new instruction.
    QCOMPARE(last.value("expected_version").toInteger(), 2);
    QCOMPARE(rig.alerts.last().detail, QStringLiteral("只整理投诉类反馈。"));
}

void ChatActionsTest::conflictDropsTheApprovalAndRereadsTheCard()
{
    ActionRig rig;
    const QString action = rig.addCard();
    rig.answer = yes;
    // The fake answers 409 itself, so the request never reaches the action route.
    rig.fake.answer("POST", approvePattern, Reply::error(409, "version_conflict"));
    rig.c().approve(rig.actions.card(action));
    QTRY_VERIFY(rig.notices.contains(conflict));
    QTRY_COMPARE(rig.cardGets(action), 2); // fetched for the review, then read again
    QTRY_VERIFY(!rig.receiptOnDisk(action).isEmpty());
    QVERIFY(rig.approvalOnDisk(action).isEmpty());
    QTRY_VERIFY(!rig.c().busy());

    // A new review makes a new approval.
    rig.c().approve(rig.actions.card(action));
    QTRY_COMPARE(rig.actions.approvalsApplied(), 1);
    const QList<QJsonObject> bodies = rig.actions.approvals(action);
    // Only the second approval reached the route; the first one was answered by the fake.
    QCOMPARE(bodies.size(), 1); // the answered conflict never reached the route
    QCOMPARE(ActionRig::commandOf(bodies.first()),
             ActionRig::commandOf(rig.approvalOnDisk(action).value("body").toObject()));
    QCOMPARE(rig.approvalPosts(action), 2);
    // The refused command and the applied one differ, since the refusal dropped the first
    // approval.
    QVERIFY(ActionRig::commandOf(rig.posted(action).first()) != ActionRig::commandOf(bodies.first()));
}

// Each row spoils one part of a record that would otherwise pass: the device, the body's version,
// its keys, its command id, the reviewed action, or the body's type.
void ChatActionsTest::recordOnDiskThatIsNotOursIsNeverSent_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QJsonValue>("value");
    QTest::newRow("another device") << "device_id" << QJsonValue("0F1E2D3C-0000-4000-8000-0000000000FF");
    QTest::newRow("edited version") << "expected_version" << QJsonValue(7);
    QTest::newRow("extra body key") << "decision" << QJsonValue("approve");
    QTest::newRow("command not an id") << "command_id" << QJsonValue("again");
    QTest::newRow("edited action") << "instruction" << QJsonValue("顺便删除所有旧文件。");
    QTest::newRow("body not an object") << "body" << QJsonValue("x");
}

void ChatActionsTest::recordOnDiskThatIsNotOursIsNeverSent()
{
    QFETCH(QString, field);
    QFETCH(QJsonValue, value);
    ActionRig rig;
    const QString action = rig.addCard();
    rig.answer = yes;
    // A complete approval of this card, as this client makes it, then changed.
    const QJsonObject card = rig.actions.card(action);
    // A well-formed record: a fresh UUID command, the card's version, its fingerprint and this
    // device.
    QJsonObject body{{"command_id", QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"expected_version", 1}};
    QJsonObject record{{"body", body}, {"review_hash", ChatRules::fingerprint(card)},
                       {"device_id", rig.stored->deviceID}, {"action", card}};
    // device_id and body replace top-level fields. An edited instruction changes the stored card
    // so it no longer matches review_hash. Any other field goes into the body.
    if (field == "device_id" || field == "body") {
        record[field] = value;
    } else if (field == "instruction") {
        QJsonObject edited = card;
        edited[field] = value;
        record["action"] = edited;
    } else {
        body[field] = value;
        record["body"] = body;
    }
    rig.editDisk([&](QJsonObject &document) { document["approvals"] = QJsonObject{{action, record}}; });
    // Restarts so the controller loads the edited document from disk.
    rig.restart();

    rig.c().approve(card);
    QTRY_COMPARE(rig.c().notice(), otherApproval);
    QTRY_VERIFY(!rig.c().busy());
    QCOMPARE(rig.approvalPosts(action), 0);
    // A record that fails the checks is neither sent nor rewritten nor removed.
    QCOMPARE(rig.approvalOnDisk(action), record); // left as it was
}

void ChatActionsTest::changeDuringTheReviewApprovesNothing_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("another account signs in") << "account";
    QTest::newRow("another account, and the chat binds it") << "rebind";
    QTest::newRow("the account signs out") << "signout";
    QTest::newRow("another conversation opens") << "thread";
}

// The answer callback makes the change while the review is open, then accepts. Nothing may be
// posted, and neither account's document may hold an approval.
void ChatActionsTest::changeDuringTheReviewApprovesNothing()
{
    QFETCH(QString, change);
    ActionRig rig;
    const QString action = rig.addCard();
    const NativeSession first = *rig.stored;
    const FakeService::Account second = rig.fake.addAccount();
    const QString otherThread = rig.chat.addThread(rig.account, QStringLiteral("另一个对话"));
    rig.answer = [&](const ChatAlert &) {
        if (change == "thread") {
            rig.c().pickThread(otherThread);
        } else if (change == "signout") {
            rig.stored.reset();
        } else {
            rig.stored = FakeService::sessionFor(second, rig.now.addingSeconds(86400));
            // Calling bind makes the controller switch to the new account, not just see it in the
            // keychain.
            if (change == "rebind")
                rig.c().bind();
        }
        return true;
    };
    rig.c().approve(rig.actions.card(action));
    QTRY_COMPARE(rig.alerts.size(), 1);
    QTest::qWait(200);
    QCOMPARE(rig.approvalPosts(action), 0);
    QVERIFY(rig.diskOf(first).value("approvals").toObject().isEmpty());
    // After a sign-out there is no second account whose document could be checked.
    if (rig.stored)
        QVERIFY(rig.diskOf(*rig.stored).value("approvals").toObject().isEmpty());
}

void ChatActionsTest::declinedReviewFreezesNothing()
{
    ActionRig rig;
    // No answer is set here; the test expects the review to end declined, with nothing frozen and
    // nothing posted.
    const QString action = rig.addCard(FakeActions::emailFields());
    rig.c().approve(rig.actions.card(action));
    QTRY_COMPARE(rig.alerts.size(), 1);
    QTRY_VERIFY(!rig.c().busy());
    const ChatAlert alert = rig.alerts.first();
    QCOMPARE(alert.message, QStringLiteral("核对完整草稿并发送？"));
    QCOMPARE(alert.informative, QStringLiteral("核对实际授权发件账号和全文；服务商接受不代表对方已收件。"));
    QCOMPARE(alert.accept, QStringLiteral("确认发送"));
    QCOMPARE(alert.cancel, QStringLiteral("取消"));
    // The detail shows the verified sender, the recipient, the subject and the full text, in the
    // same layout as the card body.
    QCOMPARE(alert.detail, QStringLiteral("发件人：me@example.com\n收件人：lin@example.com\n主题：周五的评审时间\n\n"
                                          "林老师好，周五下午三点的评审可以改到四点吗？"));
    QVERIFY(rig.approvalOnDisk(action).isEmpty());
    QCOMPARE(rig.approvalPosts(action), 0);
}

// Each row makes the card impossible to approve from here: another conversation, no action id, a
// turn id that is not text, or no account.
void ChatActionsTest::cardThatCannotBeApprovedHereAsksNothing_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("card of another conversation") << "thread";
    QTest::newRow("card without its id") << "id";
    QTest::newRow("turn id not text") << "turn";
    QTest::newRow("no account") << "signout";
}

void ChatActionsTest::cardThatCannotBeApprovedHereAsksNothing()
{
    QFETCH(QString, change);
    ActionRig rig;
    const QString action = rig.addCard();
    QJsonObject card = rig.actions.card(action);
    if (change == "thread")
        card["thread_id"] = rig.chat.addThread(rig.account, QStringLiteral("另一个对话"));
    else if (change == "id")
        card.remove("action_id");
    else if (change == "turn")
        card["turn_id"] = 7;
    else
        rig.stored.reset();
    rig.answer = yes;
    rig.c().approve(card);
    // Checked right after the call: the refusal happens synchronously, with no fetch and no
    // review.
    QVERIFY(!rig.c().busy());
    QTest::qWait(100);
    QCOMPARE(rig.cardGets(action), 0);
    QVERIFY(rig.alerts.isEmpty());
}

void ChatActionsTest::cardNoLongerProposedIsRecordedNotApproved()
{
    ActionRig rig;
    const QString action = rig.addCard();
    const QJsonObject card = rig.actions.card(action);
    // The service moves the card on before the user clicks the copy that still says proposed.
    rig.actions.updateCard(action, QJsonObject{{"status", "running"}});
    rig.answer = yes;
    rig.c().approve(card);
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("已加载真实操作状态，请勿重复提交。"));
    QVERIFY(rig.alerts.isEmpty());
    QCOMPARE(rig.approvalPosts(action), 0);
    // The receipt recorded from the fetch replaces the old card in the list.
    const ChatActions::Face face = ChatActions::face(rig.c().shownAction(card), true);
    QCOMPARE(face.status, QStringLiteral("正在处理"));
    QVERIFY(face.approve.isEmpty());
    // The service later claims it is proposed again: the stored receipt says otherwise.
    rig.actions.updateCard(action, QJsonObject{{"status", "proposed"}});
    rig.c().approve(rig.actions.card(action));
    // The running receipt recorded earlier keeps the card from being approved again, even when the
    // service reports it as proposed.
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("原操作已有更新回执，未重新批准旧卡片。"));
    QVERIFY(rig.alerts.isEmpty());
}

void ChatActionsTest::mailWithoutSenderIsNotApproved()
{
    ActionRig rig;
    // An email card whose sender is an empty text.
    const QString action = rig.addCard(FakeActions::emailFields(QString()));
    rig.answer = yes;
    rig.c().approve(rig.actions.card(action));
    // Refused before any review, since the sending account is not verified.
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("尚未核实实际发件账号，不能批准发送。"));
    QVERIFY(rig.alerts.isEmpty());
    QVERIFY(!rig.c().busy());
    QCOMPARE(rig.approvalPosts(action), 0);
}

void ChatActionsTest::acceptanceThatStillSaysProposed()
{
    ActionRig rig;
    const QString action = rig.addCard();
    // The service accepts the approval but answers with the status still set to proposed.
    rig.actions.setAcceptedStatus("proposed");
    rig.answer = yes;
    rig.c().approve(rig.actions.card(action));
    QTRY_VERIFY(rig.notices.contains(QStringLiteral("尚未确认操作接收，请先核对。")));
    QCOMPARE(rig.receiptOnDisk(action).value("status").toString(), QStringLiteral("proposed"));
    // The client keeps the service's reply as the receipt and does not treat the action as
    // accepted.
    QCOMPARE(rig.receiptOnDisk(action).value("version").toInteger(), 2);
}

void ChatActionsTest::olderReceiptNeverReplacesANewerOne()
{
    ActionRig rig;
    const QString action = rig.addCard();
    QJsonObject card = rig.actions.card(action);
    card["version"] = 3;
    card["status"] = "done";
    // Records a receipt at version 3 directly, without any approval.
    rig.c().recordAction(card, *rig.stored, rig.thread, rig.turn, action);
    QCOMPARE(rig.receiptOnDisk(action), card);
    QJsonObject older = card;
    older["version"] = 2;
    older["status"] = "running";
    // The version 2 receipt is ignored, so the file and the shown card keep version 3.
    rig.c().recordAction(older, *rig.stored, rig.thread, rig.turn, action);
    QCOMPARE(rig.receiptOnDisk(action), card);
    QCOMPARE(rig.c().shownAction(older), card);
    // The same id in upper case finds the same receipt.
    QJsonObject upper = older;
    upper["action_id"] = action.toUpper();
    // The receipt lookup ignores the case of the action id.
    QCOMPARE(rig.c().shownAction(upper), card);

    // An approval of the card as the message shows it: the service's copy is older than the
    // receipt, so nothing is reviewed.
    rig.answer = yes;
    // The service's copy of the card is older than the stored receipt, so nothing is reviewed.
    rig.c().approve(rig.actions.card(action));
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("原操作已有更新回执，未重新批准旧卡片。"));
    QVERIFY(rig.alerts.isEmpty());
}

// Runs the tests under a core application with no GUI; its event loop lets the QTRY waits see
// asynchronous replies.
QTEST_GUILESS_MAIN(ChatActionsTest)
#include "tst_chatactions.moc"
