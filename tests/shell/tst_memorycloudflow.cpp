// One run of the consented cloud memory through the controller: the engine hands its tasks
// to the task sync, which checks each with the engine and submits the frozen body to the fake
// service, whose scripted replies finish them. Then the user stops, and nothing more goes.
#include "ShellTesting.h"

#include "FakeSecretStore.h"
#include "FakeService.h"
#include "FakeServiceMemoryCloud.h"
#include "cloud/ServiceEndpoints.h"
#include "kit/ActionButton.h"
#include "memorycloud/MemoryCloudCommands.h"
#include "memorycloud/MemoryCloudEngine.h"
#include "shell/Toast.h"
#include "shell/WorkspaceController.h"
#include "store/JsonText.h"
#include "store/ProcessArguments.h"
#include "store/QuilFailure.h"
#include "tasks/TaskSync.h"

#include <QDir>
#include <QtTest>

using Kind = FakeMemoryCloud::Kind;
using ShellTesting::settle;

class MemoryCloudFlowTest final : public QObject {
    Q_OBJECT
    std::unique_ptr<ShellFixture> shell;
    std::unique_ptr<FakeService> fake;
    std::unique_ptr<FakeMemoryCloudScript> script;
    std::shared_ptr<FakeSecretStore> keychain;
    FakeService::Account account;

    AppController &app() { return *shell->app; }
    MemoryCloudEngine &engine() { return app().memoryCloud(); }
    std::optional<AgentTask> task(const QString &id) const
    {
        for (const AgentTask &t : shell->store->state().tasks)
            if (t.id == id)
                return t;
        return std::nullopt;
    }
    // Waits until the task's submission has been answered and written.
    AgentTask settled(const QString &id)
    {
        [&] { QTRY_VERIFY(!app().tasks().requestInFlight(id) && task(id) && task(id)->remoteID); }();
        return *task(id);
    }

private slots:
    void init()
    {
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")});
        keychain = std::make_shared<FakeSecretStore>();
        useKeychain(keychain);
        fake = std::make_unique<FakeService>();
        QVERIFY(fake->isListening());
        QVERIFY(ServiceEndpoints::useLoopbackOrigin(fake->url()));
        account = fake->addAccount();
        tokens().save(FakeService::sessionFor(account, Timestamp::now().addingSeconds(3600)));
        script = std::make_unique<FakeMemoryCloudScript>(*fake);
        shell = std::make_unique<ShellFixture>();
    }

    void cleanup()
    {
        shell.reset();
        script.reset();
        fake.reset();
    }

    void consentToStop()
    {
        script->setResult(Kind::Summary, FakeMemoryCloudScript::done(QStringLiteral("客户答应月底付款。")));
        script->setResult(Kind::Review, FakeMemoryCloudScript::done(QStringLiteral("今天谈妥了付款。")));
        script->setResult(Kind::Question, FakeMemoryCloudScript::done(QStringLiteral("月底。")));

        engine().start(MemoryCloudScope::Both, 24);
        QCOMPARE(engine().consent()->ownerUserID, account.userID);
        RememberOptions clip;
        clip.origin = QStringLiteral("microphone:live");
        clip.audio = {QStringLiteral("5E1F.m4a")};
        const MemoryEntry memory = shell->store->remember(QStringLiteral("客户说月底前付款"), QStringLiteral("麦克风"), clip);
        // The clip's end is the moment it was saved; it must lie in the past.
        QTRY_VERIFY(Timestamp::now() > *memory.endedAt);

        const QString summary = *engine().forceBatch();
        QCOMPARE(settled(summary).state, QStringLiteral("done"));
        QCOMPARE(task(summary)->result, QStringLiteral("客户答应月底付款。"));
        QCOMPARE(fake->submission(task(summary)->remoteID->toLower())["context"].toArray().first()["type"].toString(),
                 QStringLiteral("audio_transcript"));

        const QString review = *engine().dailyReview(Timestamp::now());
        QCOMPARE(settled(review).state, QStringLiteral("done"));

        const QString question = *engine().ask(QStringLiteral("客户什么时候付款？"));
        QCOMPARE(settled(question).result, QStringLiteral("月底。"));

        QCOMPARE(script->submissions(Kind::Summary), 1);
        QCOMPARE(script->submissions(Kind::Review), 1);
        QCOMPARE(script->submissions(Kind::Question), 1);
        for (const QString &id : {summary, review, question}) {
            QCOMPARE(task(id)->memoryCloudAttempts, std::optional<qint64>(1));
            // The service holds exactly the frozen bytes.
            QCOMPARE(fake->submission(id.toLower()), JsonText::parseObject(task(id)->requestBody.toUtf8()));
        }

        // Stop: the consent ends, accepted tasks keep what the service said, and a poll
        // sends nothing more.
        const int before = fake->requestCount(QStringLiteral("/delegations"), "POST");
        engine().stop();
        QCOMPARE(engine().statusText(), QStringLiteral("云端记忆已关闭，原文仍留在本机。"));
        for (const MemoryCloudRecord &record : engine().records())
            QCOMPARE(record.invalidatedReason, std::optional(QStringLiteral("用户停止")));
        QCOMPARE(task(summary)->state, QStringLiteral("done"));
        shell->store->remember(QStringLiteral("停止之后的记录"), QStringLiteral("笔记"));
        app().pollTasks();
        QCOMPARE(fake->requestCount(QStringLiteral("/delegations"), "POST"), before);
        QCOMPARE(engine().records().size(), 3);
        QVERIFY(QFile::exists(shell->folder.filePath(QStringLiteral("memory-cloud.revoked"))));
    }

    // The same road through the workspace: the memory page's panel grants the consent
    // through the dialog, asks for a summary, shows the finished task's card, whose sources
    // button shows what was sent; the tasks page offers the same sources; stop ends it.
    void throughThePanel()
    {
        script->setResult(Kind::Summary, FakeMemoryCloudScript::done(QStringLiteral("客户答应月底付款。")));
        QStringList sourceWindows;
        MemoryCloudCommandPorts &ports = app().memoryCloudCommands().ports();
        ports.consentDialog = [](const QString &, const QString &) { return MemoryCloudConsentChoice{true, true, true, 1}; };
        ports.sourcesDialog = [&sourceWindows](const QString &title, const QString &text) {
            sourceWindows << title << text;
        };
        WorkspaceController &workspace = shell->workspace();
        workspace.open(QStringLiteral("memory"));
        settle();
        const auto click = [&workspace](const QString &title) {
            for (ActionButton *button : workspace.contentView()->findChildren<ActionButton *>()) {
                if (button->title() == title && button->isVisible() && button->isEnabled()) {
                    button->invoke();
                    settle();
                    return true;
                }
            }
            return false;
        };
        QVERIFY(!click(QStringLiteral("现在整理"))); // drawn faded until a consent is in force
        QVERIFY(click(QStringLiteral("开启云记忆")));
        QVERIFY(engine().consent() && engine().consent()->active);
        QCOMPARE(engine().consent()->scope, MemoryCloudScope::Both);
        QCOMPARE(app().toaster().current()->text(), QStringLiteral("云记忆已开启，仅处理这次授权之后的新资料。"));

        RememberOptions note;
        note.origin = QStringLiteral("explicit");
        const MemoryEntry memory = shell->store->remember(QStringLiteral("客户说月底前付款"), QStringLiteral("笔记"), note);
        QTRY_VERIFY(Timestamp::now() > memory.createdAt);
        settle();
        QVERIFY(click(QStringLiteral("现在整理")));
        QCOMPARE(engine().records().size(), 1);
        const QString summary = engine().records().first().taskID;
        QCOMPARE(settled(summary).state, QStringLiteral("done"));
        settle();
        QVERIFY(!ShellTesting::labelsWithText(workspace.contentView(), QStringLiteral("客户答应月底付款。")).isEmpty());
        QVERIFY(click(QStringLiteral("查看提交来源")));
        QCOMPARE(sourceWindows.value(0), engine().records().first().title);
        QVERIFY(sourceWindows.value(1).endsWith(QStringLiteral(" · 版本 1\n客户说月底前付款")));

        QVERIFY(click(QStringLiteral("查看完整任务")));
        QCOMPARE(workspace.page(), QStringLiteral("tasks"));
        QVERIFY(click(QStringLiteral("查看提交来源")));
        QCOMPARE(sourceWindows.size(), 4);

        workspace.open(QStringLiteral("memory"));
        settle();
        QVERIFY(click(QStringLiteral("停止云记忆")));
        QVERIFY(!engine().consent()->active);
        QCOMPARE(app().toaster().current()->text(),
                 QStringLiteral("已停止后续外发。已发出或被云端接受的结果仍会保留；本地录音独立控制。"));
        QVERIFY(click(QStringLiteral("开启云记忆")));
    }

    void releasedOnEveryExit_data()
    {
        QTest::addColumn<bool>("signedOut");
        QTest::newRow("the attempt cannot be saved") << false;
        QTest::newRow("signed out before the send") << true;
    }

    // A sync that ends without a request in flight releases the task, so that the engine can
    // hand it over again later; nothing reaches the service.
    void releasedOnEveryExit()
    {
        QFETCH(bool, signedOut);
        engine().start(MemoryCloudScope::Manual, 24);
        shell->store->remember(QStringLiteral("记录"), QStringLiteral("笔记"));
        QPointer<AppController> controller(&app());
        const QString document = shell->folder.filePath(QStringLiteral("memory-cloud.json"));
        engine().onDispatch = [&, controller](const QString &id) {
            const std::optional<NativeSession> session = tokens().session();
            if (signedOut) {
                tokens().clear();
            } else {
                QFile::remove(document);
                QDir().mkdir(document);
            }
            controller->syncTask(id);
            if (signedOut)
                tokens().save(*session);
        };
        try {
            engine().forceBatch();
        } catch (const QuilFailure &) {
            // The summary's time cannot be saved either; the task is there all the same.
        }
        QCOMPARE(shell->store->state().tasks.size(), 1);
        const QString id = shell->store->state().tasks.first().id;
        QVERIFY(!engine().isDispatched(id));
        QVERIFY(!app().tasks().requestInFlight(id));
        QCOMPARE(task(id)->state, signedOut ? QStringLiteral("outbox") : QStringLiteral("blocked"));
        QCOMPARE(fake->requestCount(QStringLiteral("/delegations"), "POST"), 0);
    }

    // Dropping the account stops the consent with the drop's reason: a summary whose send
    // failed is stopped as possibly accepted, and the poll does not send it again.
    void accountDropStopsPendingWork()
    {
        fake->answer("POST", QStringLiteral("/delegations"), FakeService::Reply::error(503, QStringLiteral("unavailable")));
        engine().start(MemoryCloudScope::Manual, 24);
        shell->store->remember(QStringLiteral("要交给云端的记录"), QStringLiteral("笔记"));
        const QString id = *engine().forceBatch();
        QTRY_VERIFY(!app().tasks().requestInFlight(id) && task(id)->state == QStringLiteral("unconfirmed"));
        QCOMPARE(task(id)->memoryCloudAttempts, std::optional<qint64>(1));
        QVERIFY(!engine().isDispatched(id));

        app().registry().accountDropped(QStringLiteral("用户断开设备"));
        QCOMPARE(engine().consent()->active, false);
        QCOMPARE(task(id)->state, QStringLiteral("cloud_memory_unconfirmed"));
        QCOMPARE(task(id)->error, QStringLiteral("可能已被云端接受，已停止后续上传；用户断开设备。"));
        QVERIFY(task(id)->requestBody.isEmpty());
        app().pollTasks();
        QCOMPARE(fake->requestCount(QStringLiteral("/delegations"), "POST"), 1);
    }

    // The 20-second tick tells of a change every time; with nothing new for the panel the
    // workspace is not drawn again (an idle program would redraw its window, and wake the
    // threads that scale its pictures, three times a minute). A change the panel shows is
    // drawn.
    void idleTicksDrawNothing()
    {
        WorkspaceController &workspace = app().workspace();
        workspace.open(QStringLiteral("memory"));
        app().pollTasks();
        settle();
        const int shown = workspace.renderCount();
        for (int i = 0; i < 3; ++i) {
            app().pollTasks();
            settle();
        }
        QCOMPARE(workspace.renderCount(), shown);

        engine().start(MemoryCloudScope::Both, 24);
        QTRY_VERIFY(workspace.renderCount() > shown);
        settle();
        const int granted = workspace.renderCount();
        for (int i = 0; i < 3; ++i) {
            app().pollTasks();
            settle();
        }
        QCOMPARE(workspace.renderCount(), granted);
    }
};

QTEST_MAIN(MemoryCloudFlowTest)
#include "tst_memorycloudflow.moc"
