// The task sync against the fake service on loopback: a task handed over once with a body
// frozen before the first send, failed sends that stay visible and are resent only on
// request, the poll's choice of tasks, the event feed walk with its cursor and notifications,
// and the approval and cancel commands. The sync runs over a store in a private folder, a
// gateway over an in-memory keychain, and a shell and notifications that record.
#include "cloud/CloudGateway.h"
#include "tasks/TaskSync.h"

#include "FakeNotifications.h"
#include "FakeSecretStore.h"
#include "FakeService.h"
#include "FakeShellServices.h"
#include "TempStore.h"
#include "TestTokens.h"

#include "cloud/ReplyRules.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/ProcessArguments.h"
#include "store/QuilFailure.h"

#include <QJsonArray>
#include <QtTest>

#include <memory>
#include <optional>

using Reply = FakeService::Reply;

// Registering these types lets the QTest data columns and QFETCH carry replies, repeat modes and
// optional decisions; addColumn cannot be used with a type that is not declared as a metatype.
Q_DECLARE_METATYPE(FakeService::Reply)
Q_DECLARE_METATYPE(FakeService::Times)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Toast the tests expect only after a first submit the service confirmed. They compare against it
// both to require it and to rule it out.
const QString receivedNotice = QStringLiteral("Tavi 已接到任务，完成后给你回音。");
// Failure text the sync uses when a reply names a delegation other than the one asked about.
// failedSubmit and applyReply compare the stored error or the thrown description with it.
const QString mismatchError = QStringLiteral("云端任务标识不匹配，此响应没有写入本机。");
// Title expected for completed, needs_input and awaiting_approval events; reminderTitle is
// expected for reminder_due. attentionBody is the body of every notification eventNotifications
// sees shown.
const QString attentionTitle = QStringLiteral("Tavi 有一件事需要你查看");
const QString reminderTitle = QStringLiteral("Tavi 提醒你跟进");
const QString attentionBody = QStringLiteral("打开进行中的事，查看结果与下一步。");
// A fixed lower-case UUID that no delegation the tests create is given. Replies and tasks use it
// to point at a delegation other than the one concerned.
const QString otherID = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff");

// Delegation fields of a reminder awaiting approval at version 3. commandConfirmation expects its
// title, due time and timezone in the confirmation text, and commandIds starts its version count
// from this 3.
QJsonObject proposedReminder()
{
    return QJsonObject{
        {"status", "awaiting_approval"},
        {"version", 3},
        {"result", QJsonObject{{"kind", "reminder"},
                               {"reminder", QJsonObject{{"title", "给妈妈打电话"},
                                                        {"due_at", "2026-12-18T09:00:00+08:00"},
                                                        {"timezone", "Asia/Shanghai"},
                                                        {"state", "proposed"}}}}},
    };
}

// The sync and everything it is built over.
struct SyncRig : TempStore {
    // Members are built in declaration order after the TempStore base, so the store, gateway,
    // notifier and shell all exist before the sync below takes references to them.
    CloudGateway cloud{testTokenStore()};
    FakeNotifications notifier;
    FakeShellServices shell;
    TaskSync sync{*store, cloud, notifier, shell};

    // bodyNotSaved passes broken JSON here to get a store whose readError is set from the start.
    explicit SyncRig(const QByteArray &stateJson = QByteArray()) : TempStore(stateJson) {}
};

} // namespace

// QTest calls init before and cleanup after every private slot, so each test gets a new service,
// keychain, account, session and rig.
class TaskSyncTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<SyncRig> rig;
    // Recreated in every init. requests() and requestCount() therefore see only the current test's
    // traffic, apart from what clearLog removes.
    std::unique_ptr<FakeService> fake;
    // Shared with useKeychain, so the test can read and reset its call counts while the sessions
    // in use read from it.
    std::shared_ptr<FakeSecretStore> keychain;
    // The account init signs in. Tasks made by remoteTask and delegations made by the tests belong
    // to it unless a test names another.
    FakeService::Account account;

    TaskSync &sync() { return rig->sync; }
    LocalStore &store() { return *rig->store; }

    // Returns a copy of the stored task with that local id, or nullopt. Because it is a copy, a
    // `before` snapshot keeps its values while the store changes.
    std::optional<AgentTask> task(const QString &id) const
    {
        for (const AgentTask &t : rig->store->state().tasks)
            if (t.id == id)
                return t;
        return std::nullopt;
    }

    // Saves a session for `who` that expires secondsLeft from now. Tests pass -1 to store one that
    // has already expired.
    void signIn(const FakeService::Account &who, double secondsLeft = 3600)
    {
        tokens().save(FakeService::sessionFor(who, Timestamp::now().addingSeconds(secondsLeft)));
    }

    // A stored task already known to the service as `remoteID`, belonging to `owner`.
    QString remoteTask(const QString &remoteID, const FakeService::Account &owner, const QString &state = "queued",
                       qint64 version = 1)
    {
        // The text set here is what commandConfirmation expects as the informative text when a
        // cancel is confirmed.
        const AgentTask added = store().addTask(QStringLiteral("远端任务"), {}, QStringLiteral("测试"));
        // Sets the fields that make the sync treat the task as already at the service: its remote
        // id, owner, state and version.
        store().updateTask(added.id, [&](AgentTask &t) {
            t.remoteID = remoteID;
            t.ownerUserID = owner.userID;
            t.ownerWorkspaceID = owner.workspaceID;
            t.state = state;
            t.version = version;
        });
        return added.id;
    }

    // QTRY_VERIFY keeps running the event loop until the condition holds or the wait times out, so
    // loopback replies get delivered. waitForWalk likewise waits for the event feed walk to end.
    void waitForSync(const QString &id) { QTRY_VERIFY(!sync().requestInFlight(id)); }
    void waitForWalk() { QTRY_VERIFY(!sync().processingEvents()); }

    // An empty string when no toast was shown, which is what pollWithoutSession and the silent
    // notification rows compare against.
    QString toast() const { return rig->shell.toast(); }

private slots:
    // The order matters. The keychain is installed before any session is saved, and the service
    // must listen before the endpoints are pointed at its url. The account is signed in before the
    // rig is built, so the sync starts with a live session.
    void init()
    {
        // Resets the recorded process arguments to the program name alone, so every test sees the
        // same ones.
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")});
        keychain = std::make_shared<FakeSecretStore>();
        useKeychain(keychain);
        fake = std::make_unique<FakeService>();
        QVERIFY(fake->isListening());
        // useLoopbackOrigin reports whether it took the url. If it refuses, the test fails here
        // instead of sending requests elsewhere.
        QVERIFY(ServiceEndpoints::useLoopbackOrigin(fake->url()));
        account = fake->addAccount();
        signIn(account);
        rig = std::make_unique<SyncRig>();
    }

    // The rig goes first, while the service it talks to still exists. The origins and keychain are
    // then put back, so the next test starts only from what init builds.
    void cleanup()
    {
        rig.reset();
        fake.reset();
        ServiceEndpoints::useBuiltInOrigins();
        useKeychain(nullptr);
    }

    // The first send freezes the body into the task; however often the task is synced or
    // polled afterwards, and whatever is edited, the service sees one submission.
    void handedOverOnce()
    {
        const AgentTask added = store().addTask(QStringLiteral("整理本周会议纪要"), QStringLiteral("资料"), "Notes");
        // The first sync starts a submit and returns at once. requestInFlight is already true,
        // which shows the send is asynchronous.
        sync().syncTask(added.id);
        QVERIFY(sync().requestInFlight(added.id));
        sync().syncTask(added.id); // in flight: nothing more is sent
        // Snapshot taken before any reply. The body and the owner are already fixed into the task
        // at this point.
        const AgentTask frozen = *task(added.id);
        QVERIFY(!frozen.requestBody.isEmpty());
        QCOMPARE(frozen.ownerUserID, account.userID);
        QCOMPARE(frozen.ownerWorkspaceID, account.workspaceID);
        // Compact, keys sorted: exactly what the canonical writer makes of the body.
        QCOMPARE(frozen.requestBody.toUtf8(),
                 JsonText::write(JsonText::parseObject(frozen.requestBody.toUtf8()), JsonText::Layout::Compact));
        waitForSync(added.id);

        // Null unless a submission for this local task reached the service. The delegation it
        // created becomes the task's remoteID.
        const QString delegation = fake->delegationForRun(added.id);
        QVERIFY(!delegation.isNull());
        AgentTask sent = *task(added.id);
        QCOMPARE(sent.remoteID, std::optional<QString>(delegation));
        QCOMPARE(sent.state, QStringLiteral("queued"));
        QCOMPARE(sent.requestBody, frozen.requestBody);
        QCOMPARE(toast(), receivedNotice);

        // The text edit and the notification toggle come after the submit. Neither may change the
        // frozen body or cause another POST.
        store().updateTask(added.id, [](AgentTask &t) { t.text = QStringLiteral("改过的指令"); });
        store().updateSettings([](DesktopSettings &s) { s.notifications = !s.notifications; });
        // Each round does one explicit sync, which refreshes the task, and one poll, which walks
        // events and refreshes the task again while it is open. Three rounds give the six or more
        // GETs counted below.
        for (int round = 0; round < 3; ++round) {
            sync().syncTask(added.id);
            waitForSync(added.id);
            sync().pollTasks();
            waitForWalk();
            // Waits again after the walk, because the poll's refresh of this task may still be
            // running when the walk ends.
            waitForSync(added.id);
        }
        QCOMPARE(fake->requestCount(QStringLiteral("/delegations"), "POST"), 1);
        QVERIFY(fake->requestCount(QStringLiteral("/delegations/") + delegation, "GET") >= 6);
        QCOMPARE(task(added.id)->requestBody, frozen.requestBody);
    }

    // A submit that did not certainly arrive leaves the task "unconfirmed" with the reason;
    // nothing of a bad reply is stored. The poll leaves it alone; an explicit sync resends
    // the very same body.
    void failedSubmit_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<FakeService::Times>("times");
        // A well-formed acceptance that names otherID. It is sent with the wrong status 200,
        // padded past the size limit, and as the "another delegation" row, where the id does not
        // match this run's.
        const QJsonObject good{{"delegation", QJsonObject{{"delegation_id", otherID}, {"status", "running"}}}};
        QTest::newRow("server error") << Reply::error(500, "internal") << FakeService::Times::Once;
        // The only row answering every matching request, not just one. This is why the test counts
        // at least one POST instead of exactly one.
        QTest::newRow("connection dropped") << Reply::dropConnection() << FakeService::Times::Always;
        QTest::newRow("accepted with 200 instead of 202") << Reply::json(200, good) << FakeService::Times::Once;
        QTest::newRow("not JSON") << Reply::raw(202, "<html>") << FakeService::Times::Once;
        QTest::newRow("off protocol") << Reply::json(202, QJsonObject{{"status", "queued"}})
                                      << FakeService::Times::Once;
        // One byte over ReplyRules::maxBodyBytes, so the reply is too large even though its
        // content is well formed.
        QTest::newRow("oversize") << Reply::padded(202, ReplyRules::maxBodyBytes + 1, good)
                                  << FakeService::Times::Once;
        // The reply is about another delegation: it cannot be written, so the task was not
        // confirmed and nothing may say it was received.
        QTest::newRow("another delegation") << Reply::json(202, good) << FakeService::Times::Once;
    }

    void failedSubmit()
    {
        QFETCH(Reply, reply);
        QFETCH(FakeService::Times, times);
        const AgentTask added = store().addTask(QStringLiteral("订一张周五去杭州的票"), {}, "Notes");
        // Installs the failing reply before the first sync, so the very first submit meets it.
        fake->answer("POST", "/delegations", reply, times);
        sync().syncTask(added.id);
        waitForSync(added.id);

        const AgentTask failed = *task(added.id);
        // A failed submit keeps the frozen body and the reason, but stores no remote id and leaves
        // the version at 0.
        QCOMPARE(failed.state, QStringLiteral("unconfirmed"));
        QVERIFY(!failed.error.isEmpty());
        QVERIFY(!failed.remoteID);
        QCOMPARE(failed.version, qint64(0));
        QVERIFY(!failed.requestBody.isEmpty());
        QVERIFY(toast() != receivedNotice);
        if (QTest::currentDataTag() == QLatin1String("another delegation"))
            QCOMPARE(failed.error, mismatchError);
        // Remembered so that the poll below can be shown to add no POST, and the explicit sync to
        // add exactly one.
        const int posts = fake->requestCount(QStringLiteral("/delegations"), "POST");
        QVERIFY(posts >= 1);

        // Removes the installed reply, so later requests get the service's normal answers and the
        // resend can succeed.
        fake->clearControls();
        // The text is edited after the body was frozen. The resend must still carry the original
        // instruction.
        store().updateTask(added.id, [](AgentTask &t) { t.text = QStringLiteral("改成周六"); });
        store().updateSettings([](DesktopSettings &s) { s.notifications = true; });
        // A poll must not resend an unconfirmed task, even with notifications now on.
        sync().pollTasks();
        waitForWalk();
        QCOMPARE(fake->requestCount(QStringLiteral("/delegations"), "POST"), posts);

        sync().syncTask(added.id);
        waitForSync(added.id);
        const QList<FakeService::Request> sent = fake->requestsTo(QStringLiteral("/delegations"), "POST");
        QCOMPARE(sent.size(), posts + 1);
        QVERIFY(sent.last().jsonObject());
        // The resent JSON equals the frozen body. Its instruction is the text as first written,
        // not the later edit.
        QCOMPARE(*sent.last().jsonObject(), JsonText::parseObject(failed.requestBody.toUtf8()));
        QCOMPARE(sent.last().jsonObject()->value("instruction").toString(), QStringLiteral("订一张周五去杭州的票"));
        const AgentTask resent = *task(added.id);
        // After the resend succeeds, the task carries the delegation the service made for this
        // run. Its error is cleared and the received toast appears.
        QCOMPARE(resent.remoteID, std::optional(fake->delegationForRun(added.id)));
        QCOMPARE(resent.state, QStringLiteral("queued"));
        QCOMPARE(resent.error, QString());
        QCOMPARE(toast(), receivedNotice);
    }

    // Nothing leaves the machine without the account the task belongs to.
    void refusedWithoutTheRightAccount_data()
    {
        QTest::addColumn<int>("session"); // 0 none, 1 expired, 2 another user, 3 another workspace
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("notice");
        // Error written for a missing or expired session. `kept` is the toast shown with it, and
        // `other` is the error for a session of a different account, which comes with no toast.
        const QString connect = QStringLiteral("请先连接与此记录一致的 Tavi 账号。本次没有继续外发。");
        const QString kept = QStringLiteral("本机记录已保留，连接 Tavi 后可查看或继续。");
        const QString other = QStringLiteral("此任务属于另一个已连接账号，未向当前账号发送。");
        QTest::newRow("no session") << 0 << connect << kept;
        QTest::newRow("expired session") << 1 << connect << kept;
        QTest::newRow("another user") << 2 << other << QString();
        QTest::newRow("another workspace") << 3 << other << QString();
    }

    void refusedWithoutTheRightAccount()
    {
        QFETCH(int, session);
        QFETCH(QString, error);
        QFETCH(QString, notice);
        const AgentTask added = store().addTask(QStringLiteral("整理发票"), {}, "Notes");
        // The task is marked as belonging to the init account before the session is changed, so
        // the sync has an owner to compare against.
        store().updateTask(added.id, [&](AgentTask &t) {
            t.ownerUserID = account.userID;
            t.ownerWorkspaceID = account.workspaceID;
        });
        if (session == 0) {
            tokens().clear();
        } else if (session == 1) {
            signIn(account, -1);
        } else {
            // The same user in another workspace, or another user in the same one.
            FakeService::Account other;
            // Row 2 makes a new lower-case user id in the same workspace, and row 3 the same user
            // in a new workspace. addAccount registers it so the service would accept its session.
            other.userID = session == 2 ? Identifiers::newUuid().toLower() : account.userID;
            other.workspaceID = session == 3 ? Identifiers::newUuid().toLower() : account.workspaceID;
            signIn(fake->addAccount(other));
        }
        // The refusal happens within the call: nothing is in flight right afterwards, and no
        // request reaches the service.
        sync().syncTask(added.id);
        QVERIFY(!sync().requestInFlight(added.id));
        const AgentTask refused = *task(added.id);
        QCOMPARE(refused.error, error);
        // The state stays draft and no body is frozen, so the check comes before the body is made.
        QCOMPARE(refused.state, QStringLiteral("draft"));
        QVERIFY(refused.requestBody.isEmpty());
        QCOMPARE(toast(), notice);
        QVERIFY(fake->requests().isEmpty());
    }

    // When the body cannot be made or kept, nothing is sent and the task is as it was.
    void bodyNotSaved_data()
    {
        QTest::addColumn<bool>("tooLong");
        QTest::addColumn<QString>("reason");
        QTest::newRow("instruction over 12000 characters")
            << true << QStringLiteral("任务指令超过 12000 字，请缩短；资料可放在上下文中。");
        QTest::newRow("store cannot save") << false << QString(); // the store's own refusal
    }

    void bodyNotSaved()
    {
        QFETCH(bool, tooLong);
        QFETCH(QString, reason);
        // For the store row, the rig is rebuilt over broken state JSON. The expected error is the
        // fixed prefix followed by the store's own read error.
        if (!tooLong) {
            rig.reset();
            rig = std::make_unique<SyncRig>(QByteArray("{ damaged"));
            QVERIFY(store().readError());
            reason = *store().readError();
        }
        QString id;
        // addTask throws QuilFailure when the store cannot save, but the task is still in memory.
        // It is first because the store keeps the newest task first.
        try {
            // 12001 characters, one over the 12000 limit named in the expected reason.
            id = store().addTask(tooLong ? QString(12001, QLatin1Char('x')) : QStringLiteral("短指令"), {}, "Notes").id;
        } catch (const QuilFailure &) {
            id = store().state().tasks.first().id; // kept in memory although not saved
        }
        const AgentTask before = *task(id);
        sync().syncTask(id);
        // Exactly one error reaches the shell: the fixed prefix with the reason appended.
        QCOMPARE(rig->shell.errors, QStringList{QStringLiteral("本次没有继续发送：无法先在本机保存完整请求。") + reason});
        QVERIFY(!sync().requestInFlight(id));
        // Only the too-long row can promise the task is unchanged. The damaged store's in-memory
        // state is not compared.
        if (tooLong)
            QCOMPARE(*task(id), before);
        QVERIFY(fake->requests().isEmpty());
    }

    // Applying a reply: only the same delegation (letter case aside), never an older version.
    void applyReply_data()
    {
        // The stored task runs at version 5. So version 4 is older and ignored, 5 is equal and
        // applied, and 6 is newer. hasRemote false leaves only the local id to match;
        // sameIdUpperCase checks that matching ignores letter case.
        QTest::addColumn<bool>("hasRemote");
        QTest::addColumn<bool>("sameIdUpperCase");
        QTest::addColumn<bool>("otherId");
        QTest::addColumn<qint64>("version");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("written");
        QTest::addColumn<QString>("error");
        // What the sync writes for a service error code that has no message of its own, such as
        // tool_crashed.
        const QString generic = QStringLiteral("任务未能完成，可刷新查看或重新交代。");
        QTest::newRow("older version ignored") << true << false << false << qint64(4) << "" << false << "";
        QTest::newRow("equal version applied") << true << false << false << qint64(5) << "" << true << "";
        QTest::newRow("id in capitals applied") << true << true << false << qint64(6) << "" << true << "";
        QTest::newRow("another delegation") << true << false << true << qint64(6) << "" << false << mismatchError;
        QTest::newRow("first reply of a local task, by its own id")
            << false << true << false << qint64(1) << "" << true << "";
        // These rows are written and keep state "done", but the error column is the message stored
        // in task.error for the service's code.
        QTest::newRow("subscription needed")
            << true << false << false << qint64(6) << "subscription_required" << true
            << QStringLiteral("此云端功能需要 Tavi 月度订阅（¥35/月）。本机内容已保留。");
        QTest::newRow("wallet empty") << true << false << false << qint64(6) << "wallet_insufficient_balance" << true
                                      << QStringLiteral("当前账号暂不能使用此云端功能。请查看订阅状态。");
        QTest::newRow("other service code is not shown")
            << true << false << false << qint64(6) << "tool_crashed" << true << generic;
    }

    void applyReply()
    {
        QFETCH(bool, hasRemote);
        QFETCH(bool, sameIdUpperCase);
        QFETCH(bool, otherId);
        QFETCH(qint64, version);
        QFETCH(QString, code);
        QFETCH(bool, written);
        QFETCH(QString, error);
        const QString remote = Identifiers::newUuid().toLower();
        // A stored task running at version 5, against which each row's version is judged.
        const QString id = remoteTask(remote, account, QStringLiteral("running"), 5);
        // Clearing remoteID makes the reply's id match only through the task's local id.
        if (!hasRemote)
            store().updateTask(id, [](AgentTask &t) { t.remoteID.reset(); });
        const AgentTask before = *task(id);

        RemoteTaskState state;
        // otherID, the task's delegation, or its local id; the upper-case row then changes only
        // the letter case.
        state.id = otherId ? otherID : (hasRemote ? remote : id);
        if (sameIdUpperCase)
            state.id = state.id.toUpper();
        state.state = QStringLiteral("done");
        state.result = QStringLiteral("结果");
        state.error = code;
        state.version = version;
        state.stage = QStringLiteral("done");
        state.instruction = QStringLiteral("服务端的指令");
        state.kind = QStringLiteral("reminder");
        state.reminderTitle = QStringLiteral("标题");
        state.sources = {TaskSource{QStringLiteral("来源"), QStringLiteral("https://example.com/"), QStringLiteral("s1")}};

        // apply works synchronously and signals a refused reply by throwing QuilFailure. Its
        // description is caught for comparison.
        QString thrown;
        try {
            sync().apply(state, id);
        } catch (const QuilFailure &failure) {
            thrown = failure.description();
        }
        const AgentTask after = *task(id);
        // An unwritten reply leaves the task as it was. The older-version row throws nothing, so
        // its error is the empty string.
        if (!written) {
            QCOMPARE(thrown, error);
            QCOMPARE(after, before);
            return;
        }
        QCOMPARE(thrown, QString());
        // remoteID takes the reply's id exactly as given. So the capitals rows store it
        // upper-case, and the local-task row stores the upper-cased local id.
        QCOMPARE(after.remoteID, std::optional(state.id));
        QCOMPARE(after.state, QStringLiteral("done"));
        QCOMPARE(after.version, version);
        QCOMPARE(after.error, error);
        QCOMPARE(after.result, state.result);
        QCOMPARE(after.sources, state.sources);
        QCOMPARE(after.resultKind, state.kind);
        QCOMPARE(after.reminderTitle, state.reminderTitle);
        // The local instruction stays what the user wrote.
        QCOMPARE(after.text, before.text);
    }

    // A refresh whose reply is about another delegation, or cannot be read, writes none of it;
    // only the failure to read is recorded, and the state stays.
    void refreshReplyNotWritten_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("errorWritten");
        // A readable reply about otherID at version 9 writes nothing at all, not even an error.
        QTest::newRow("another delegation")
            << Reply::json(200, QJsonObject{{"delegation_id", otherID}, {"status", "done"}, {"version", 9}}) << false;
        // A reply too large to read records an error, while the state, version and remote id stay.
        QTest::newRow("oversize") << Reply::padded(200, ReplyRules::maxBodyBytes + 1,
                                                   QJsonObject{{"delegation_id", otherID}, {"status", "done"}})
                                  << true;
        // A 404 here represents a delegation of another account. It is recorded as a failure to
        // read.
        QTest::newRow("other account's delegation") << Reply::error(404, "not_found") << true;
    }

    void refreshReplyNotWritten()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, errorWritten);
        // The delegation and the stored task agree at running, version 2, so any change after the
        // sync comes from the installed reply.
        const QString remote = fake->addDelegation(account, {{"status", "running"}, {"version", 2}});
        const QString id = remoteTask(remote, account, QStringLiteral("running"), 2);
        fake->answer("GET", "/delegations/{id}", reply);
        // The task already has a remote id, so this sync refreshes with a GET instead of
        // submitting.
        sync().syncTask(id);
        waitForSync(id);
        const AgentTask after = *task(id);
        QCOMPARE(after.state, QStringLiteral("running"));
        QCOMPARE(after.version, qint64(2));
        QCOMPARE(after.remoteID, std::optional(remote));
        QCOMPARE(after.error.isEmpty(), !errorWritten);
        QVERIFY(toast() != receivedNotice);
    }

    // Only a first submit of the user's own task is announced.
    void receivedAnnouncedOnce_data()
    {
        QTest::addColumn<bool>("memoryCloudTask");
        QTest::addColumn<bool>("refresh");
        QTest::addColumn<bool>("announced");
        QTest::newRow("first submit") << false << false << true;
        QTest::newRow("cloud memory task") << true << false << false;
        QTest::newRow("refresh") << false << true << false;
    }

    void receivedAnnouncedOnce()
    {
        QFETCH(bool, memoryCloudTask);
        QFETCH(bool, refresh);
        QFETCH(bool, announced);
        QString id;
        if (refresh) {
            // The refresh row's task already has a delegation, so the sync only fetches it and
            // must not announce anything.
            id = remoteTask(fake->addDelegation(account), account);
        } else {
            id = store().addTask(QStringLiteral("写一封感谢信"), {}, "Notes").id;
            if (memoryCloudTask) {
                // Only the announcement is looked at here: the sync is built without the cloud
                // memory's checks, which have tests of their own.
                store().updateTask(id, [](AgentTask &t) { t.memoryCloudConsentID = Identifiers::newUuid(); });
            }
        }
        sync().syncTask(id);
        waitForSync(id);
        // Every row reached the service and has a remote id; the rows differ only in whether the
        // received toast appears.
        QVERIFY(task(id)->remoteID);
        QCOMPARE(toast() == receivedNotice, announced);
    }

    // Of twelve tasks the poll refreshes only open ones of this account among the ten newest,
    // and never submits.
    void pollRefreshesTheTenNewestOpen()
    {
        // A second account: one task and its delegation belong to it, and the poll must skip them.
        FakeService::Account stranger = fake->addAccount();
        QStringList expected;
        // Oldest first; the store keeps the newest first.
        for (int i = 0; i < 12; ++i) {
            QString state = QStringLiteral("running");
            FakeService::Account owner = account;
            bool local = false;
            switch (i) {
            case 2: state = QStringLiteral("done"); break;
            case 3: state = QStringLiteral("failed"); break;
            case 4: state = QStringLiteral("cancelled"); break;
            case 5: owner = stranger; break;
            case 6: local = true; break;
            default: break;
            }
            const QString remote = fake->addDelegation(owner, {{"status", "running"}});
            const QString id = remoteTask(remote, owner, state);
            if (local)
                store().updateTask(id, [](AgentTask &t) {
                    t.remoteID.reset();
                    // Gives the local task a frozen body but no remote id. The poll must still not
                    // submit it.
                    t.requestBody = QStringLiteral("{}");
                });
            if (i >= 7)
                expected << remote;
        }
        sync().pollTasks();
        waitForWalk();
        for (const AgentTask &t : store().state().tasks)
            waitForSync(t.id);
        QStringList fetched;
        for (const FakeService::Request &request : fake->requests())
            if (request.path.startsWith(QStringLiteral("/delegations/")))
                fetched << request.path.mid(int(qstrlen("/delegations/")));
        // Sorted because only the set of fetched ids is compared, not the order they were asked
        // in.
        fetched.sort();
        expected.sort();
        QCOMPARE(fetched, expected);
        QCOMPARE(fake->requestCount(QStringLiteral("/delegations"), "POST"), 0);
        // One events request per poll; the task refreshes come on top of it.
        QCOMPARE(fake->requestCount(QStringLiteral("/events")), 1);
    }

    // Once the session is known (read at launch), a poll over ten open tasks never waits on
    // the keychain.
    void pollReadsNoKeychainOnceTheSessionIsKept()
    {
        // Ten open tasks of this account are all within the ten newest, so the poll should fetch
        // each one.
        for (int i = 0; i < 10; ++i)
            remoteTask(fake->addDelegation(account, {{"status", "running"}}), account, QStringLiteral("running"));
        // The launch (or the first sync) reads the session once.
        QVERIFY(tokens().session());
        // Counts are zeroed after the session was read, so any keychain access during the poll
        // shows in totalCalls.
        keychain->resetCounts();
        sync().pollTasks();
        waitForWalk();
        for (const AgentTask &t : store().state().tasks)
            waitForSync(t.id);
        int fetched = 0;
        for (const FakeService::Request &request : fake->requests())
            fetched += request.path.startsWith(QStringLiteral("/delegations/")) ? 1 : 0;
        QCOMPARE(fetched, 10);
        QCOMPARE(keychain->totalCalls(), 0);
    }

    // Without a live session the poll leaves tasks alone: no request, and no error written
    // into them or toast every 20 seconds.
    void pollWithoutSession_data()
    {
        QTest::addColumn<bool>("expired");
        QTest::newRow("no session") << false;
        QTest::newRow("expired session") << true;
    }

    void pollWithoutSession()
    {
        QFETCH(bool, expired);
        const QString id = remoteTask(fake->addDelegation(account), account);
        if (expired)
            signIn(account, -1);
        else
            tokens().clear();
        // With no live session, the poll starts no walk: processingEvents is already false on
        // return.
        sync().pollTasks();
        QVERIFY(!sync().processingEvents());
        // Runs the event loop once, so any request the poll had queued would go out before the
        // check that none did.
        QCoreApplication::processEvents();
        QVERIFY(fake->requests().isEmpty());
        QCOMPARE(task(id)->error, QString());
        QCOMPARE(toast(), QString());
    }

    // The walk moves the cursor after every handled event and stops at the first one that
    // cannot be handled; an event that can never be fetched is passed over instead.
    void eventWalk_data()
    {
        // Names what the middle event is made into; walksOn says whether the walk should get past
        // it to the last event.
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("walksOn");
        QTest::newRow("all fine") << "fine" << true;
        QTest::newRow("fetch fails") << "server error" << false;
        QTest::newRow("reply off protocol") << "off protocol" << false;
        QTest::newRow("delegation of another account") << "stranger" << false;
        QTest::newRow("id that is not a UUID") << "not a uuid" << true;
        QTest::newRow("reply about another delegation") << "another" << false;
        QTest::newRow("a number among the events") << "number" << true;
    }

    void eventWalk()
    {
        QFETCH(QString, second);
        QFETCH(bool, walksOn);
        // The last delegation has no instruction, so its imported task should get the sync's
        // default text.
        const QString first = fake->addDelegation(account, {{"status", "done"}, {"instruction", "第一件"}});
        QString middle = fake->addDelegation(account, {{"status", "running"}, {"instruction", "第二件"}});
        const QString last = fake->addDelegation(account, {{"status", "needs_input"}});
        // In the stranger row, the middle event names another account's delegation. In the "not a
        // uuid" row, it names an id that is not a UUID. The first middle delegation is then left
        // without an event.
        if (second == u"stranger")
            middle = fake->addDelegation(fake->addAccount(), {{"status", "running"}});
        else if (second == u"not a uuid")
            middle = QStringLiteral("task-42");
        // Each appended event returns its cursor. c1 and c3 are the positions the walk may stop
        // at, and c1 also appears in the next events query.
        const qint64 c1 = fake->appendEvent(account, first, "completed", false);
        const qint64 c2 = fake->appendEvent(account, middle, "running", false);
        const qint64 c3 = fake->appendEvent(account, last, "needs_input", false);
        // c2 is used only when the number row rebuilds the event list by hand.
        Q_UNUSED(c2)
        if (second == u"server error")
            fake->answer("GET", "/delegations/" + middle, Reply::error(503, "busy"));
        else if (second == u"off protocol")
            fake->answer("GET", "/delegations/" + middle, Reply::json(200, QJsonObject{{"delegation_id", middle}}));
        else if (second == u"another") {
            // A well-formed reply, but about a delegation the event did not name: it must not
            // be filed as that other task while the event's own is passed over.
            const QString other = fake->addDelegation(account, {{"status", "done"}, {"instruction", "别的事"}});
            // A normal reply body, but wrapping the other delegation, so its id does not match the
            // one the event named.
            fake->answer("GET", "/delegations/" + middle,
                         Reply::json(200, QJsonObject{{"delegation", fake->delegation(other)}}));
        } else if (second == u"number") {
            // An element that is no event at all stands between the valid ones.
            const auto event = [](const QString &id, const char *kind, qint64 cursor) {
                // Builds one element in the shape the feed uses: delegation id, kind, notify flag
                // and cursor.
                return QJsonObject{{"delegation_id", id}, {"kind", kind}, {"notify", false}, {"cursor", cursor}};
            };
            // Replaces the feed with the same three events, but with the number 42 after the first
            // one. The walk must pass the number over.
            fake->answer("GET", "/events",
                         Reply::json(200, QJsonObject{{"events", QJsonArray{event(first, "completed", c1), 42,
                                                                            event(middle, "running", c2),
                                                                            event(last, "needs_input", c3)}}}));
        }

        sync().pollTasks();
        waitForWalk();
        // Looks a task up by remote id, ignoring case, and returns a copy or nullopt.
        const auto imported = [&](const QString &remote) {
            for (const AgentTask &t : store().state().tasks)
                if (t.remoteID && t.remoteID->compare(remote, Qt::CaseInsensitive) == 0)
                    return std::optional(t);
            return std::optional<AgentTask>();
        };
        QVERIFY(imported(first));
        QCOMPARE(imported(first)->state, QStringLiteral("done"));
        QCOMPARE(imported(first)->text, QStringLiteral("第一件"));
        QCOMPARE(imported(first)->ownerUserID, account.userID);
        // The last task is imported only when the walk got past the middle event.
        QCOMPARE(bool(imported(last)), walksOn);
        if (walksOn)
            QCOMPARE(imported(last)->text, QStringLiteral("从 Tavi 同步的任务"));
        // The cursor moves only after each handled event. So it is c3 when the walk finishes and
        // c1 when it stops at the middle event.
        QCOMPARE(store().state().settings.eventCursor, walksOn ? c3 : c1);
        // The middle task exists as running in the fine and number rows. In the others it is
        // either no delegation or was never handled.
        if (second == u"fine" || second == u"number")
            QCOMPARE(imported(middle)->state, QStringLiteral("running"));
        else
            QVERIFY(!imported(middle));
        // Nothing is filed under a delegation no event of this walk handled.
        for (const AgentTask &t : store().state().tasks)
            QVERIFY(t.text != QStringLiteral("别的事"));

        if (walksOn)
            return;
        // The next poll asks again from the last handled event, and goes on once it can.
        fake->clearControls();
        sync().pollTasks();
        waitForWalk();
        QCOMPARE(fake->requestsTo(QStringLiteral("/events")).last().query,
                 QStringLiteral("after=%1&limit=100").arg(c1));
        // These rows failed only because of the installed reply, so the second walk finishes. In
        // the stranger row the middle event still belongs to another account, and the walk stays
        // stopped.
        if (second == u"server error" || second == u"off protocol" || second == u"another") {
            QCOMPARE(store().state().settings.eventCursor, c3);
            QVERIFY(imported(middle));
        }
    }

    // The walk belongs to the account it started for: when the keychain holds another one by
    // the time a reply comes, nothing of that reply is stored and the cursor stays.
    void walkStopsWhenTheAccountChanges()
    {
        const QString remote = fake->addDelegation(account, {{"status", "done"}});
        // The event asks to notify, so handling it would have added a notification.
        fake->appendEvent(account, remote, "completed", true);
        // Holds the refresh reply back until releaseHeld, so the walk is caught halfway through.
        fake->hold("GET", "/delegations/{id}");
        sync().pollTasks();
        // Waits until the walk's fetch is actually held, before the account changes under it.
        QTRY_COMPARE(fake->heldCount(), 1);
        QVERIFY(sync().processingEvents());
        // Another account is saved to the keychain while the reply waits; the walk started for the
        // first account.
        signIn(fake->addAccount());
        fake->releaseHeld();
        waitForWalk();
        QVERIFY(store().state().tasks.isEmpty());
        // The cursor never moved from 0, because the one event was not handled.
        QCOMPARE(store().state().settings.eventCursor, qint64(0));
        QVERIFY(rig->notifier.added.isEmpty());
    }

    // Which events are announced, and how.
    void eventNotifications_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("notifyFlag");
        QTest::addColumn<bool>("notificationsOn");
        QTest::addColumn<bool>("serviceAnswers");
        QTest::addColumn<QString>("notification");
        QTest::addColumn<QString>("notice");
        // `notification` is the title expected through the notifier; `notice` is the toast shown
        // instead. The toast appears when notifications are off in settings or the notifier cannot
        // be reached, and it carries the same title.
        QTest::newRow("completed") << "completed" << true << true << true << attentionTitle << QString();
        QTest::newRow("needs input") << "needs_input" << true << true << true << attentionTitle << QString();
        QTest::newRow("awaiting approval") << "awaiting_approval" << true << true << true << attentionTitle << QString();
        QTest::newRow("reminder due") << "reminder_due" << true << true << true << reminderTitle << QString();
        QTest::newRow("running is not announced") << "running" << true << true << true << QString() << QString();
        QTest::newRow("notify flag off") << "completed" << false << true << true << QString() << QString();
        QTest::newRow("notifications off: toast") << "reminder_due" << true << false << true << QString()
                                                   << reminderTitle;
        QTest::newRow("no notification service: toast")
            << "completed" << true << true << false << QString() << attentionTitle;
    }

    void eventNotifications()
    {
        QFETCH(QString, kind);
        QFETCH(bool, notifyFlag);
        QFETCH(bool, notificationsOn);
        QFETCH(bool, serviceAnswers);
        QFETCH(QString, notification);
        QFETCH(QString, notice);
        // Settings and notifier reachability are set before the poll, so the walk decides with
        // them.
        store().updateSettings([&](DesktopSettings &s) { s.notifications = notificationsOn; });
        rig->notifier.reachable = serviceAnswers;
        const QString remote = fake->addDelegation(account, {{"status", "done"}});
        // notifyFlag goes into the event itself; with it off, the completed event stays silent.
        const qint64 cursor = fake->appendEvent(account, remote, kind, notifyFlag);
        sync().pollTasks();
        waitForWalk();
        // The cursor passes the event in every row, whether it was announced or not.
        QCOMPARE(store().state().settings.eventCursor, cursor);
        QCOMPARE(toast(), notice);
        if (notification.isEmpty()) {
            QVERIFY(rig->notifier.added.isEmpty());
            return;
        }
        QCOMPARE(rig->notifier.added.size(), 1);
        const NotificationRequest &shown = rig->notifier.added.first();
        QCOMPARE(shown.title, notification);
        QCOMPARE(shown.body, attentionBody);
        // The identifier is a fresh upper-case UUID, and no userInfo is attached.
        QVERIFY(Identifiers::isUuid(shown.identifier));
        QCOMPARE(shown.identifier, shown.identifier.toUpper());
        QVERIFY(shown.userInfo.isEmpty());
    }

    // The body is cut after 500 user-perceived characters, never inside one.
    void notificationBodyIsCut()
    {
        store().updateSettings([](DesktopSettings &s) { s.notifications = true; });
        // One user-perceived character made of three code points joined by two U+200D, eight
        // UTF-16 units long.
        const QString family = QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467");
        QString body;
        // 499 letters, then two families, then "tail". The first family is the 500th character, so
        // the cut keeps it whole and drops the second family and the tail. A cut at 500 UTF-16
        // units would split the first family after its first unit.
        for (int i = 0; i < 499; ++i)
            body += QLatin1Char('a');
        body += family + family + QStringLiteral("tail");
        sync().notify(QStringLiteral("标题"), body);
        // A short body passes through unchanged, and each notification gets its own identifier.
        sync().notify(QStringLiteral("短"), QStringLiteral("短正文"));
        QCOMPARE(rig->notifier.added.size(), 2);
        QCOMPARE(rig->notifier.added[0].body, body.left(499) + family);
        QCOMPARE(rig->notifier.added[1].body, QStringLiteral("短正文"));
        QVERIFY(rig->notifier.added[0].identifier != rig->notifier.added[1].identifier);
    }

    // The question asked before each command, and nothing sent when the user goes back.
    void commandConfirmation_data()
    {
        // "approve" or "reject" decide the proposed reminder; nullopt asks for a cancel.
        QTest::addColumn<std::optional<QString>>("decision");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("reminderText");
        QTest::addColumn<QString>("confirmTitle");
        QTest::newRow("approve") << std::optional<QString>("approve") << "确认创建这条提醒？" << true << "确认创建";
        QTest::newRow("reject") << std::optional<QString>("reject") << "不创建这条提醒？" << true << "不创建";
        QTest::newRow("cancel") << std::optional<QString>() << "取消这项云端任务？" << false << "取消任务";
    }

    void commandConfirmation()
    {
        QFETCH(std::optional<QString>, decision);
        QFETCH(QString, message);
        QFETCH(bool, reminderText);
        QFETCH(QString, confirmTitle);
        // The sync fetches the proposed reminder, so the task holds its title, due time, timezone
        // and "proposed" state before the command.
        const QString remote = fake->addDelegation(account, proposedReminder());
        const QString id = remoteTask(remote, account);
        sync().syncTask(id);
        waitForSync(id);
        QCOMPARE(task(id)->reminderState, QStringLiteral("proposed"));
        // Clears the request log, so the final check sees only what the declined command might
        // send.
        fake->clearLog();

        // The user answers the question with the back button.
        rig->shell.confirmAnswer = false;
        sync().taskCommand(id, decision);
        QCOMPARE(rig->shell.confirmations.size(), 1);
        QCOMPARE(rig->shell.confirmations[0].message, message);
        // For a reminder, the text is the title, a blank line, the due time, and a timezone line.
        // For a cancel, it is the task's own text.
        QCOMPARE(rig->shell.confirmations[0].informative,
                 reminderText ? QStringLiteral("给妈妈打电话\n\n2026-12-18T09:00:00+08:00\n时区：Asia/Shanghai")
                              : QStringLiteral("远端任务"));
        QCOMPARE(rig->shell.confirmations[0].confirmTitle, confirmTitle);
        QCOMPARE(rig->shell.confirmations[0].backTitle, QStringLiteral("返回"));
        // No command id is made when the user goes back.
        QVERIFY(task(id)->commandID.isEmpty());
        QVERIFY(fake->requests().isEmpty());
    }

    // Commands that are not asked at all: no session, another account, or a decision on a
    // task that is not a proposed reminder awaiting approval.
    void commandNotOffered_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("no session") << "no session";
        QTest::newRow("another account") << "stranger";
        QTest::newRow("approve what is not awaiting approval") << "running";
        QTest::newRow("approve what is not a reminder") << "not a reminder";
        QTest::newRow("approve a reminder already decided") << "decided";
    }

    void commandNotOffered()
    {
        QFETCH(QString, situation);
        // The task points at otherID, which has no delegation. That is harmless here because no
        // request may be sent.
        const QString id = remoteTask(otherID, account, QStringLiteral("awaiting_approval"), 3);
        store().updateTask(id, [&](AgentTask &t) {
            // Each row breaks exactly one condition for an approval: the state, the result kind,
            // or the reminder state.
            t.resultKind = situation == u"not a reminder" ? QStringLiteral("answer") : QStringLiteral("reminder");
            t.reminderState = situation == u"decided" ? QStringLiteral("approved") : QStringLiteral("proposed");
            if (situation == u"running")
                t.state = QStringLiteral("running");
        });
        if (situation == u"no session")
            tokens().clear();
        else if (situation == u"stranger")
            signIn(fake->addAccount());
        // The no-session and stranger rows ask for a cancel, which needs the right account. The
        // other rows ask for an approval.
        sync().taskCommand(id, situation == u"no session" || situation == u"stranger"
                                  ? std::nullopt
                                  : std::optional<QString>(QStringLiteral("approve")));
        // No question is shown at all, and nothing is sent.
        QVERIFY(rig->shell.confirmations.isEmpty());
        QVERIFY(fake->requests().isEmpty());
    }

    // A command repeated for the same version goes out under the same id, so the service
    // carries it out once; once the version rose a new id is made. A failed command leaves
    // the state and records the reason.
    void commandIds()
    {
        // After the sync the task holds version 3, the version the first approval is made for.
        const QString remote = fake->addDelegation(account, proposedReminder());
        const QString id = remoteTask(remote, account);
        sync().syncTask(id);
        waitForSync(id);
        QCOMPARE(task(id)->version, qint64(3));
        // Reads command_id from the body of the latest approval request.
        const auto sentCommandId = [&] {
            return fake->requestsTo("/delegations/" + remote + "/approval").last().jsonObject()->value("command_id").toString();
        };

        // The first approval meets a server error; the repeated approval below goes through.
        fake->answer("POST", "/delegations/{id}/approval", Reply::error(500, "internal"));
        sync().taskCommand(id, QStringLiteral("approve"));
        QTRY_COMPARE(fake->requestCount("/delegations/" + remote + "/approval"), 1);
        // The error is written when the reply arrives, so the test waits for it.
        QTRY_VERIFY(!task(id)->error.isEmpty());
        const AgentTask failed = *task(id);
        QCOMPARE(failed.state, QStringLiteral("awaiting_approval"));
        // The command's id, action and version are kept on the task after the failure, so a repeat
        // at version 3 can reuse them.
        QVERIFY(Identifiers::isUuid(failed.commandID));
        QCOMPARE(failed.commandID, failed.commandID.toUpper());
        QCOMPARE(failed.commandAction, QStringLiteral("approve"));
        QCOMPARE(failed.commandVersion, qint64(3));
        QCOMPARE(sentCommandId(), failed.commandID);

        // Same action, same version 3, so the same id is sent with expected_version 3. The service
        // applies it once and moves to version 4.
        sync().taskCommand(id, QStringLiteral("approve"));
        QTRY_COMPARE(task(id)->state, QStringLiteral("running"));
        QCOMPARE(sentCommandId(), failed.commandID);
        QCOMPARE(fake->requestsTo("/delegations/" + remote + "/approval").last().jsonObject()->value("expected_version"),
                 QJsonValue(3));
        QCOMPARE(task(id)->version, qint64(4));
        QCOMPARE(fake->commandsApplied(), 1);

        // The service asks again at a later version: the same action is a new command.
        fake->updateDelegation(remote, {{"status", "awaiting_approval"}});
        // The refresh picks up the service's later request for approval, now at version 5.
        sync().syncTask(id);
        waitForSync(id);
        QCOMPARE(task(id)->version, qint64(5));
        sync().taskCommand(id, QStringLiteral("approve"));
        QTRY_COMPARE(task(id)->state, QStringLiteral("running"));
        // The version rose, so the approval is a new command with a new id, recorded at version 5.
        QVERIFY(sentCommandId() != failed.commandID);
        QCOMPARE(task(id)->commandVersion, qint64(5));
        QCOMPARE(fake->commandsApplied(), 2);

        // A cancel is another action at the same version: another id again, on its own path.
        const QString approveID = task(id)->commandID;
        sync().taskCommand(id, std::nullopt);
        QTRY_COMPARE(task(id)->state, QStringLiteral("cancelled"));
        const std::optional<QJsonObject> cancel = fake->requestsTo("/delegations/" + remote + "/cancel").last().jsonObject();
        QVERIFY(cancel);
        // The cancel body carries only the command id and the expected version, with no decision.
        QCOMPARE(cancel->keys(), (QStringList{"command_id", "expected_version"}));
        QVERIFY(cancel->value("command_id").toString() != approveID);
    }
};

// QTEST_MAIN builds the application object and runs every private slot. The moc include is needed
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TaskSyncTest)
#include "tst_tasksync.moc"
