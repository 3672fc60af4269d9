// The workspace's tasks page: what each card shows for a task, which commands it offers,
// what the buttons reach, the https-only source buttons, the page updated under the user
// (deletion, an open confirmation, the controller going away), only the changed cards built
// anew, and a long list built over several turns.
#include "ShellTesting.h"

#include "kit/ActionButton.h"
#include "FakeSecretStore.h"
#include "kit/StackView.h"
#include "tasks/TaskListView.h"
#include "tasks/TasksPage.h"
#include "voice/QuilPanel.h"

#include "cloud/SubscriptionAccess.h"
#include "cloud/TokenStore.h"
#include "store/Identifiers.h"
#include "store/RecordCoding.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QScrollArea>
#include <QtTest>
#include <ctime>

// Both types are used as test data columns below, which Qt Test stores in QVariant.
Q_DECLARE_METATYPE(AgentTask)
Q_DECLARE_METATYPE(QList<bool>)

using namespace ShellTesting;

namespace {

// One fixed id, so recorded calls can be compared with literal strings; tests needing several
// distinct tasks overwrite it.
const QString taskID = QStringLiteral("0F6B3C1E-6E43-4C59-9C55-5A0F3A9D2B11");
// Every card's date suffix in the data rows is this instant shown in the zone set by initTestCase.
const Timestamp created = Timestamp::fromUnixSeconds(1750000000); // 6月15日 23:06 in UTC+8

// The remote id is absent by default. In the data rows, the tasks without one are those offered
// "提交 / 重试" instead of "刷新结果".
AgentTask makeTask(const QString &state, const std::optional<QString> &remoteID = std::nullopt)
{
    AgentTask task;
    task.id = taskID;
    task.text = QStringLiteral("帮我订周五的会议室");
    task.createdAt = created;
    task.state = state;
    task.remoteID = remoteID;
    return task;
}

// Each with-helper takes the task by value and returns the changed copy, so the helpers can be
// nested.
AgentTask withResult(AgentTask task, const QString &result)
{
    task.result = result;
    return task;
}

AgentTask withError(AgentTask task, const QString &error)
{
    task.error = error;
    return task;
}

// Fills every reminder field and lets only the reminder state vary; the expected reminder label in
// the data rows is built from these same title, due and zone strings.
AgentTask withReminder(AgentTask task, const QString &reminderState)
{
    task.resultKind = QStringLiteral("reminder");
    task.reminderTitle = QStringLiteral("给妈妈打电话");
    task.reminderDue = QStringLiteral("2025-06-16 19:00");
    task.reminderZone = QStringLiteral("Asia/Shanghai");
    task.reminderState = reminderState;
    return task;
}

// Appends rather than replaces, so nested calls add sources in call order, each with the same
// third field.
AgentTask withSource(AgentTask task, const QString &title, const QString &url)
{
    task.sources << TaskSource{title, url, QStringLiteral("s1")};
    return task;
}

// Encodes the tasks as a stored document that ShellFixture loads, so the app starts with exactly
// these tasks.
QByteArray stateWith(const QList<AgentTask> &tasks)
{
    DiskState state;
    state.tasks = tasks;
    return RecordCoding::encodeDocument(state);
}

// Every action the page can take, written down instead of done.
struct Recorder {
    // One line per action in the order it ran, so a test can check both which actions ran and
    // their sequence.
    QStringList calls;

    TaskPageActions actions()
    {
        TaskPageActions a;
        a.sync = [this](const QString &id) { calls << QStringLiteral("sync ") + id; };
        // Approve, reject and cancel all go through this one action; an absent decision is logged
        // as "cancel", which keeps the three apart in the log.
        a.command = [this](const QString &id, const std::optional<QString> &decision) {
            calls << decision.value_or(QStringLiteral("cancel")) + QLatin1Char(' ') + id;
        };
        a.remove = [this](const QString &id) { calls << QStringLiteral("remove ") + id; };
        a.openSubscription = [this] { calls << QStringLiteral("subscription"); };
        a.handOver = [this] { calls << QStringLiteral("hand over"); };
        a.copy = [this](const QString &text) { calls << QStringLiteral("copy ") + text; };
        a.notice = [this](const QString &text) { calls << QStringLiteral("notice ") + text; };
        a.openURL = [this](const QUrl &url) { calls << QStringLiteral("open ") + url.toString(); };
        return a;
    }
};

// The page's blocks, owned by one parent so each test cleans up after itself.
struct Page {
    // Owning every block through one parent means they are all deleted when the Page goes out of
    // scope.
    std::unique_ptr<QWidget> holder = std::make_unique<QWidget>();
    QList<QWidget *> blocks;

    // TasksPage::blocks returns parentless widgets; they are reparented here so nothing leaks
    // between tests.
    Page(const QList<AgentTask> &tasks, const TaskPageActions &actions)
        : blocks(TasksPage::blocks(tasks, actions))
    {
        for (QWidget *block : blocks)
            block->setParent(holder.get());
    }
};

// Label texts in the order findChildren walks the widget tree, which the expected lists follow.
QStringList labelTexts(QWidget *root)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>())
        texts << label->text();
    return texts;
}

// The card's buttons in order, a primary one marked with "*".
QStringList buttonTitles(QWidget *root)
{
    QStringList titles;
    for (ActionButton *button : root->findChildren<ActionButton *>())
        titles << (button->isPrimary() ? QStringLiteral("*") : QString()) + button->title();
    return titles;
}

// Returns the first match even if it is hidden, and null when no button has that title.
ActionButton *buttonTitled(QWidget *root, const QString &title)
{
    for (ActionButton *button : root->findChildren<ActionButton *>()) {
        if (button->title() == title)
            return button;
    }
    return nullptr;
}

// Matches by object name anywhere below the root, in tree order rather than on-screen order.
QList<QWidget *> taskCards(QWidget *root)
{
    QList<QWidget *> cards;
    for (QWidget *child : root->findChildren<QWidget *>(QStringLiteral("task-card")))
        cards << child;
    return cards;
}

// The cards of the workspace's tasks page as they stand, top to bottom.
QList<QWidget *> shownCards(WorkspaceController &workspace)
{
    // Reads the list view's arranged order, so it reflects what is shown top to bottom. It yields
    // nothing when the tasks page is not in the content view.
    QList<QWidget *> cards;
    if (auto *page = workspace.contentView()->findChild<TaskListView *>()) {
        for (QWidget *view : page->arrangedViews()) {
            if (view->objectName() == QLatin1String("task-card"))
                cards << view;
        }
    }
    return cards;
}

}

class TasksPageTest : public QObject {
    Q_OBJECT

private slots:
    // POSIX zone strings invert the sign, so "CST-8" is eight hours east of UTC; tzset makes the C
    // library, which Qt's local time depends on, reread TZ.
    void initTestCase()
    {
        // A zone away from UTC, so a date written in UTC instead of local time shows.
        qputenv("TZ", "CST-8");
        tzset();
    }

    // No test reads the machine's own keyring: every one starts with an empty fake.
    void init() { useKeychain(std::make_shared<FakeSecretStore>()); }

    // Drops the fake keychain and runs pending deleteLater calls, so widgets released by one test
    // are gone before the next starts.
    void cleanup()
    {
        useKeychain(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Each row gives one task, its card's label texts top to bottom, and its button titles in
    // order, with primary buttons marked "*".
    void cardShowsTheTask_data()
    {
        QTest::addColumn<AgentTask>("task");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("buttons");

        const QString text = QStringLiteral("帮我订周五的会议室");
        // The state and the date share one label, joined by this separator.
        const QString when = QStringLiteral("  ·  6月15日 23:06");
        // The reminder label lists title, due time and zone on three lines, then the sentence for
        // the reminder's state.
        const QString reminder = QStringLiteral("给妈妈打电话\n2025-06-16 19:00 · Asia/Shanghai\n");
        const QString remote = QStringLiteral("D-1");

        QTest::newRow("draft, never sent: submit, nothing to cancel")
            << makeTask(QStringLiteral("draft")) << QStringList{QStringLiteral("草稿 · 尚未提交") + when, text}
            << QStringList{QStringLiteral("*提交 / 重试"), QStringLiteral("删除本机记录")};
        QTest::newRow("first submit unconfirmed")
            << makeTask(QStringLiteral("unconfirmed")) << QStringList{QStringLiteral("接受状态待确认") + when, text}
            << QStringList{QStringLiteral("*提交 / 重试"), QStringLiteral("删除本机记录")};
        // An unrecognised state is shown as stored, and the task still gets refresh and cancel.
        QTest::newRow("unknown state shown as stored")
            << makeTask(QStringLiteral("paused_by_service"), remote)
            << QStringList{QStringLiteral("paused_by_service") + when, text}
            << QStringList{QStringLiteral("*刷新结果"), QStringLiteral("取消任务"), QStringLiteral("删除本机记录")};
        QTest::newRow("running with a result")
            << withResult(makeTask(QStringLiteral("running"), remote), QStringLiteral("已订好 3 号会议室。"))
            << QStringList{QStringLiteral("进行中") + when, text, QStringLiteral("已订好 3 号会议室。")}
            << QStringList{QStringLiteral("*刷新结果"), QStringLiteral("复制结果"), QStringLiteral("取消任务"),
                           QStringLiteral("删除本机记录")};
        QTest::newRow("done: nothing left to cancel")
            << makeTask(QStringLiteral("done"), remote) << QStringList{QStringLiteral("已完成") + when, text}
            << QStringList{QStringLiteral("*刷新结果"), QStringLiteral("删除本机记录")};
        // A finished task still offers cancel while its reminder is only scheduled; once the
        // reminder is due, the cancelled row offers none.
        QTest::newRow("done with a scheduled reminder can still be cancelled")
            << withReminder(makeTask(QStringLiteral("done"), remote), QStringLiteral("scheduled"))
            << QStringList{QStringLiteral("已完成") + when, text, reminder + QStringLiteral("提醒已安排")}
            << QStringList{QStringLiteral("*刷新结果"), QStringLiteral("取消任务"), QStringLiteral("删除本机记录")};
        QTest::newRow("cancelled with a due reminder")
            << withReminder(makeTask(QStringLiteral("cancelled"), remote), QStringLiteral("due"))
            << QStringList{QStringLiteral("已取消") + when, text, reminder + QStringLiteral("已到提醒时间")}
            << QStringList{QStringLiteral("*刷新结果"), QStringLiteral("删除本机记录")};
        // A proposed reminder on a task awaiting approval adds two buttons, one of them a second
        // primary.
        QTest::newRow("proposed reminder awaiting approval")
            << withReminder(makeTask(QStringLiteral("awaiting_approval"), remote), QStringLiteral("proposed"))
            << QStringList{QStringLiteral("等待你确认") + when, text, reminder + QStringLiteral("尚未创建，等你确认")}
            << QStringList{QStringLiteral("*刷新结果"), QStringLiteral("*确认提醒"), QStringLiteral("不创建"),
                           QStringLiteral("取消任务"), QStringLiteral("删除本机记录")};
        QTest::newRow("approval asked without a proposed reminder")
            << makeTask(QStringLiteral("awaiting_approval"), remote)
            << QStringList{QStringLiteral("等待你确认") + when, text}
            << QStringList{QStringLiteral("*刷新结果"), QStringLiteral("取消任务"), QStringLiteral("删除本机记录")};
        // The proposed-reminder text still shows, but approve and reject appear only when the
        // state is awaiting_approval.
        QTest::newRow("proposed reminder on a task that is not awaiting approval")
            << withReminder(makeTask(QStringLiteral("failed"), remote), QStringLiteral("proposed"))
            << QStringList{QStringLiteral("需要你查看") + when, text, reminder + QStringLiteral("尚未创建，等你确认")}
            << QStringList{QStringLiteral("*刷新结果"), QStringLiteral("删除本机记录")};
        // The error code is replaced by the subscription sentence, and "查看订阅" comes first, before
        // the primary button.
        QTest::newRow("subscription required")
            << withError(makeTask(QStringLiteral("unconfirmed")), SubscriptionAccess::subscriptionRequiredCode)
            << QStringList{QStringLiteral("接受状态待确认") + when, text, SubscriptionAccess::subscriptionSentence}
            << QStringList{QStringLiteral("查看订阅"), QStringLiteral("*提交 / 重试"), QStringLiteral("删除本机记录")};
        // This quota text maps to the account sentence with the same subscription button; other
        // errors (next row) pass through as they are, with no extra button.
        QTest::newRow("quota text")
            << withError(makeTask(QStringLiteral("failed"), remote), QStringLiteral("云端额度不足，请稍后再试。"))
            << QStringList{QStringLiteral("需要你查看") + when, text, SubscriptionAccess::accountSentence}
            << QStringList{QStringLiteral("查看订阅"), QStringLiteral("*刷新结果"), QStringLiteral("删除本机记录")};
        QTest::newRow("other error shown unchanged, no button")
            << withError(makeTask(QStringLiteral("queued"), remote), QStringLiteral("网络连接中断，请稍后重试。"))
            << QStringList{QStringLiteral("已接收") + when, text, QStringLiteral("网络连接中断，请稍后重试。")}
            << QStringList{QStringLiteral("*刷新结果"), QStringLiteral("取消任务"), QStringLiteral("删除本机记录")};
        // Each source becomes a "↗ " button placed before the commands, whatever its scheme;
        // whether it opens is tested separately.
        QTest::newRow("cited sources before the commands")
            << withSource(withSource(makeTask(QStringLiteral("done"), remote), QStringLiteral("天气 & 出行"),
                                     QStringLiteral("https://example.com/a")),
                          QStringLiteral("日程"), QStringLiteral("http://example.com/b"))
            << QStringList{QStringLiteral("已完成") + when, text}
            << QStringList{QStringLiteral("↗ 天气 & 出行"), QStringLiteral("↗ 日程"), QStringLiteral("*刷新结果"),
                           QStringLiteral("删除本机记录")};
        // Text from the service is shown literally, never as markup.
        QTest::newRow("markup in a result")
            << withResult(makeTask(QStringLiteral("done"), remote), QStringLiteral("<b>粗体</b> &amp; <img src=x>"))
            << QStringList{QStringLiteral("已完成") + when, text, QStringLiteral("<b>粗体</b> &amp; <img src=x>")}
            << QStringList{QStringLiteral("*刷新结果"), QStringLiteral("复制结果"), QStringLiteral("删除本机记录")};
    }

    void cardShowsTheTask()
    {
        QFETCH(AgentTask, task);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, buttons);
        Recorder recorder;
        Page page({task}, recorder.actions());
        // Block 0 is the page heading, so a single task gives two blocks, with the card at index
        // 1.
        QCOMPARE(page.blocks.size(), 2);
        QWidget *card = page.blocks.at(1);
        QCOMPARE(labelTexts(card), labels);
        QCOMPARE(buttonTitles(card), buttons);
        // Plain text on every label is what keeps the markup row from being rendered.
        for (QLabel *label : card->findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
        // Only the result can be selected.
        for (QLabel *label : card->findChildren<QLabel *>()) {
            const bool selectable = label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
            // Expects selectable to be true exactly when the label's text equals a non-empty
            // result.
            QCOMPARE(selectable, !task.result.isEmpty() && label->text() == task.result);
        }
    }

    void pageHeadingAndOrder()
    {
        Recorder recorder;
        AgentTask second = makeTask(QStringLiteral("running"), QStringLiteral("D-2"));
        second.id = QStringLiteral("5C2D7E0A-1B3F-4A8E-9D6C-0E1F2A3B4C5D");
        second.text = QStringLiteral("第二件事");
        Page page({makeTask(QStringLiteral("draft")), second}, recorder.actions());
        // Heading plus one card per task.
        QCOMPARE(page.blocks.size(), 3);
        QCOMPARE(labelTexts(page.blocks.at(0)),
                 (QStringList{QStringLiteral("IN GOOD HANDS"), QStringLiteral("交代的事，有回音。"),
                              QStringLiteral("草稿、执行中、待确认与结果，都在这里。")}));
        // The store's order, untouched.
        QCOMPARE(labelTexts(page.blocks.at(1)).at(1), QStringLiteral("帮我订周五的会议室"));
        QCOMPARE(labelTexts(page.blocks.at(2)).at(1), QStringLiteral("第二件事"));
    }

    void dateTextIsLocal_data()
    {
        QTest::addColumn<double>("unixSeconds");
        QTest::addColumn<QString>("text");
        // 1750000000 is 15:06:40 UTC on 15 June 2025, which is 23:06 at UTC+8; the seconds are
        // dropped.
        QTest::newRow("evening") << 1750000000.0 << QStringLiteral("6月15日 23:06");
        // 17:02:30 UTC on 4 March becomes 01:02 on 5 March locally: month and day unpadded, hour
        // padded.
        QTest::newRow("single-digit month and day, padded hour") << 1741107750.0 << QStringLiteral("3月5日 01:02");
        // 1735660800 is 16:00 UTC on 31 December 2024, which is already 1 January 2025 locally.
        QTest::newRow("new year locally, old year in UTC") << 1735660800.0 << QStringLiteral("1月1日 00:00");
    }

    void dateTextIsLocal()
    {
        QFETCH(double, unixSeconds);
        QFETCH(QString, text);
        QCOMPARE(TasksPage::dateText(Timestamp::fromUnixSeconds(unixSeconds)), text);
    }

    // A date far outside what a calendar can show (a damaged state.json) gives no text
    // rather than a wrong one.
    void dateTextOfADamagedDateIsEmpty_data()
    {
        QTest::addColumn<double>("sinceReference");
        QTest::newRow("1e300") << 1e300;
        QTest::newRow("-1e300") << -1e300;
    }

    void dateTextOfADamagedDateIsEmpty()
    {
        QFETCH(double, sinceReference);
        // Builds the Timestamp from its raw stored value rather than from Unix seconds, as a
        // damaged file would hold it.
        QCOMPARE(TasksPage::dateText(Timestamp{sinceReference}), QString());
    }

    void buttonsActOnTheirTask()
    {
        // One task carrying a proposed reminder, a wallet error and a result, so every button
        // appears on one card.
        AgentTask task = withResult(
            withError(withReminder(makeTask(QStringLiteral("awaiting_approval"), QStringLiteral("D-1")),
                                   QStringLiteral("proposed")),
                      SubscriptionAccess::walletInsufficientCode),
            QStringLiteral("草稿已写好"));
        Recorder recorder;
        Page page({task}, recorder.actions());
        QWidget *card = page.blocks.at(1);
        const QStringList titles{QStringLiteral("查看订阅"), QStringLiteral("刷新结果"), QStringLiteral("复制结果"),
                                 QStringLiteral("确认提醒"),  QStringLiteral("不创建"),   QStringLiteral("取消任务"),
                                 QStringLiteral("删除本机记录")};
        for (const QString &title : titles) {
            ActionButton *button = buttonTitled(card, title);
            QVERIFY2(button, qPrintable(title));
            button->invoke();
        }
        // The copy button logs two calls, the copy and its notice. The last three lines come from
        // the same command action with approve, reject and no decision.
        QCOMPARE(recorder.calls, (QStringList{
                                     QStringLiteral("subscription"),
                                     QStringLiteral("sync ") + taskID,
                                     QStringLiteral("copy 草稿已写好"),
                                     QStringLiteral("notice 结果已复制，可回到原应用粘贴。"),
                                     QStringLiteral("approve ") + taskID,
                                     QStringLiteral("reject ") + taskID,
                                     QStringLiteral("cancel ") + taskID,
                                     QStringLiteral("remove ") + taskID,
                                 }));
    }

    // A task the cloud memory made, and still holds the proof of, shows where its text came
    // from; any other task has no such button.
    void cloudMemoryTaskShowsItsSources_data()
    {
        QTest::addColumn<bool>("memoryTask");
        QTest::newRow("cloud memory task") << true;
        QTest::newRow("other task") << false;
    }
    void cloudMemoryTaskShowsItsSources()
    {
        QFETCH(bool, memoryTask);
        Recorder recorder;
        TaskPageActions actions = recorder.actions();
        // Only the fixed task id reports sources, and only in the memory row; memorySources logs
        // instead of opening anything.
        actions.hasMemorySources = [memoryTask](const QString &id) { return memoryTask && id == taskID; };
        actions.memorySources = [&recorder](const QString &id) { recorder.calls << QStringLiteral("sources ") + id; };
        Page page({makeTask(QStringLiteral("running"), QStringLiteral("D-1"))}, actions);
        QWidget *card = page.blocks.at(1);
        // The sources button is not primary and sits between cancel and delete.
        const QStringList expected = memoryTask
            ? QStringList{QStringLiteral("*刷新结果"), QStringLiteral("取消任务"), QStringLiteral("查看提交来源"),
                          QStringLiteral("删除本机记录")}
            : QStringList{QStringLiteral("*刷新结果"), QStringLiteral("取消任务"), QStringLiteral("删除本机记录")};
        QCOMPARE(buttonTitles(card), expected);
        if (ActionButton *sources = buttonTitled(card, QStringLiteral("查看提交来源")))
            sources->invoke();
        QCOMPARE(recorder.calls, memoryTask ? QStringList{QStringLiteral("sources ") + taskID} : QStringList());
    }

    void emptyPageHandsANewTaskOver()
    {
        Recorder recorder;
        Page page({}, recorder.actions());
        // An empty list still yields the heading plus one block, the empty card.
        QCOMPARE(page.blocks.size(), 2);
        QCOMPARE(labelTexts(page.blocks.at(1)),
                 (QStringList{QStringLiteral("还没有交代的事。"), QStringLiteral("用 Ctrl+Alt+Return 唤起，或从一条记忆继续。")}));
        QCOMPARE(buttonTitles(page.blocks.at(1)), QStringList{QStringLiteral("*交给 Tavi")});
        buttonTitled(page.blocks.at(1), QStringLiteral("交给 Tavi"))->invoke();
        QCOMPARE(recorder.calls, QStringList{QStringLiteral("hand over")});
    }

    // Only an https address as stored opens; everything else is a button that does nothing.
    void sourcesOpenOnlyOverHttps_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << QStringLiteral("https://example.com/news?id=7#top") << true;
        QTest::newRow("https with port") << QStringLiteral("https://example.com:8443/a") << true;
        // The text before "@" is user info; the real host is the part after it, and an address
        // with user info must not open.
        QTest::newRow("user info disguising the host") << QStringLiteral("https://example.com@evil.example/a") << false;
        QTest::newRow("http") << QStringLiteral("http://example.com/news") << false;
        QTest::newRow("no scheme") << QStringLiteral("example.com/news") << false;
        // URL schemes are normally case-insensitive, yet these rows expect capitals to be refused,
        // so the check is on the exact stored text.
        QTest::newRow("scheme in capitals") << QStringLiteral("HTTPS://EXAMPLE.COM/") << false;
        QTest::newRow("scheme in mixed case") << QStringLiteral("Https://example.com/") << false;
        QTest::newRow("leading space") << QStringLiteral(" https://example.com/") << false;
        QTest::newRow("no host") << QStringLiteral("https:///etc/passwd") << false;
        QTest::newRow("space inside") << QStringLiteral("https://exa mple.com/") << false;
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
        QTest::newRow("script") << QStringLiteral("javascript:alert(1)") << false;
        QTest::newRow("empty") << QString() << false;
    }

    void sourcesOpenOnlyOverHttps()
    {
        QFETCH(QString, address);
        QFETCH(bool, opens);
        Recorder recorder;
        Page page({withSource(makeTask(QStringLiteral("done"), QStringLiteral("D-1")), QStringLiteral("来源"), address)},
                  recorder.actions());
        ActionButton *button = buttonTitled(page.blocks.at(1), QStringLiteral("↗ 来源"));
        QVERIFY(button);
        button->invoke();
        // An address that opens reaches openURL unchanged; every other address leaves the log
        // empty.
        QCOMPARE(recorder.calls, opens ? QStringList{QStringLiteral("open ") + address} : QStringList{});
    }

    // Through the workspace: the button removes the record at once, the store's save
    // re-renders the page, and the clicked button survives its own click.
    void deletingTheLastTaskShowsTheEmptyCard()
    {
        ShellFixture fixture(stateWith({makeTask(QStringLiteral("done"), QStringLiteral("D-1"))}));
        fixture.app->start();
        WorkspaceController &workspace = fixture.workspace();
        workspace.open(QStringLiteral("tasks"));
        settle();
        QCOMPARE(taskCards(workspace.contentView()).size(), 1);
        // A QPointer turns null when the button is deleted, so the test can wait for that without
        // holding a dangling pointer.
        QPointer<ActionButton> remove = buttonTitled(workspace.contentView(), QStringLiteral("删除本机记录"));
        QVERIFY(remove);
        QTest::mouseClick(remove, Qt::LeftButton);
        // The removal is in the store as soon as the click returns, before the event loop runs.
        QVERIFY(fixture.store->state().tasks.isEmpty());
        QVERIFY(fixture.alerts.isEmpty());
        settle();
        QVERIFY(taskCards(workspace.contentView()).isEmpty());
        QCOMPARE(labelsWithText(workspace.contentView(), TasksPage::emptyTitle).size(), 1);
        // The button that was clicked is released only on a later turn of the event loop, not
        // during its own click.
        QTRY_VERIFY(!remove);
        // And it stays gone for the next launch.
        LocalStore reopened(fixture.folder.path());
        QVERIFY(reopened.state().tasks.isEmpty());
    }

    // The save fails (the data folder became a file): no alert, nothing thrown out of the
    // click, and the file the next launch reads is untouched.
    void failedDeletionIsDropped()
    {
        ShellFixture fixture(stateWith({makeTask(QStringLiteral("done"), QStringLiteral("D-1"))}));
        fixture.app->start();
        fixture.workspace().open(QStringLiteral("tasks"));
        const QString folder = fixture.folder.path();
        const QString moved = folder + QStringLiteral("-moved");
        // Moves the data folder away and puts a plain file at its path, so the save has nowhere to
        // write.
        QVERIFY(QDir().rename(folder, moved));
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        buttonTitled(fixture.workspace().contentView(), QStringLiteral("删除本机记录"))->invoke();
        QVERIFY(fixture.alerts.isEmpty());

        // Restores the original folder before reopening, so the check reads the file as it was
        // before the failed save.
        QVERIFY(QFile::remove(folder));
        QVERIFY(QDir().rename(moved, folder));
        LocalStore reopened(folder);
        // The one task is still stored: the failed save left the file untouched.
        QCOMPARE(reopened.state().tasks.size(), 1);
    }

    // An address or identifier without a break point, in a result or a source's title, must
    // not widen the card past the column, even in the narrowest window.
    void longUnbrokenTextKeepsTheColumnWidth()
    {
        // Long runs with no spaces or other break points, used for the result, the source, and
        // with the task text.
        const QString longAddress = QStringLiteral("https://example.com/") + QString(400, QLatin1Char('a'));
        AgentTask task = withResult(makeTask(QStringLiteral("awaiting_approval"), QStringLiteral("D-1")), longAddress);
        task.text = QString(300, QChar(0x4E8B));
        task = withSource(withReminder(task, QStringLiteral("proposed")), QString(200, QLatin1Char('x')), longAddress);
        ShellFixture fixture(stateWith({task}));
        WorkspaceController &workspace = fixture.workspace();
        workspace.open(QStringLiteral("tasks"));
        // The narrowest window the workspace allows is the hardest case for the column width.
        workspace.window()->resize(WorkspaceController::minimumSize);
        settle();
        const auto *scroller = workspace.contentView()->findChild<QScrollArea *>(QStringLiteral("workspace-scroller"));
        QVERIFY(scroller);
        const int column = scroller->viewport()->width();
        // The page is one view kept across renders, its blocks inside it.
        const QList<QWidget *> shown = workspace.content()->arrangedViews();
        QCOMPARE(shown.size(), 1);
        auto *page = qobject_cast<TaskListView *>(shown.at(0));
        QVERIFY(page);
        // The page and each block are exactly the viewport minus the column insets; a card widened
        // by its text would break this equality.
        QCOMPARE(page->width(), column - WorkspaceController::columnInsets);
        const QList<QWidget *> blocks = page->arrangedViews();
        QCOMPARE(blocks.size(), 2);
        for (QWidget *block : blocks)
            QCOMPARE(block->width(), column - WorkspaceController::columnInsets);
        QCOMPARE(workspace.content()->width(), column);
        // Every button of the card stays inside it.
        QWidget *card = blocks.at(1);
        for (ActionButton *button : card->findChildren<ActionButton *>()) {
            const QRect frame(button->mapTo(card, QPoint(0, 0)), button->size());
            QVERIFY2(card->rect().contains(frame), qPrintable(button->title()));
        }
        // The six commands still show their whole titles.
        auto *commands = card->findChild<StackView *>(QStringLiteral("task-commands"));
        QVERIFY(commands);
        const QList<ActionButton *> row = commands->findChildren<ActionButton *>();
        // Refresh, copy, approve, reject, cancel and delete make six; the source button is not in
        // this row.
        QCOMPARE(row.size(), 6);
        for (ActionButton *button : row)
            QCOMPARE(button->visibleTitle(), button->title());
    }

    // A store change builds anew only the cards whose task looks different; the others stay
    // the very same widgets, in the store's order.
    void storeChangeRebuildsOnlyChangedCards_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<bool>>("kept");
        // 0: a shown field of the middle task, 1: bookkeeping only, 2: the middle task
        // removed, 3: a new task added first.
        QTest::newRow("the result of one task") << 0 << QStringList{"一", "二", "三"} << QList<bool>{true, false, true};
        QTest::newRow("bookkeeping the card does not show") << 1 << QStringList{"一", "二", "三"}
                                                            << QList<bool>{true, true, true};
        QTest::newRow("one task removed") << 2 << QStringList{"一", "三"} << QList<bool>{true, true};
        QTest::newRow("a task added") << 3 << QStringList{"新", "一", "二", "三"}
                                      << QList<bool>{false, true, true, true};
    }

    void storeChangeRebuildsOnlyChangedCards()
    {
        QFETCH(int, change);
        QFETCH(QStringList, texts);
        QFETCH(QList<bool>, kept);
        QList<AgentTask> tasks;
        for (const QString &text : {QStringLiteral("一"), QStringLiteral("二"), QStringLiteral("三")}) {
            AgentTask task = makeTask(QStringLiteral("running"), QStringLiteral("D-") + text);
            // makeTask gives every task the same id, so each one gets a fresh id here.
            task.id = Identifiers::newUuid();
            task.text = text;
            tasks << task;
        }
        ShellFixture fixture(stateWith(tasks));
        fixture.app->start();
        WorkspaceController &workspace = fixture.workspace();
        workspace.open(QStringLiteral("tasks"));
        settle();
        // Keyed by task text, with QPointers that turn null when a card is deleted, so identity
        // and release can both be checked afterwards.
        QMap<QString, QPointer<QWidget>> before;
        for (QWidget *card : shownCards(workspace))
            before.insert(labelTexts(card).at(1), card);
        QCOMPARE(before.size(), 3);

        LocalStore &store = *fixture.store;
        const QString middle = tasks.at(1).id;
        switch (change) {
        case 0: store.updateTask(middle, [](AgentTask &t) { t.result = QStringLiteral("新结果"); }); break;
        // Version and stage are not shown on the card, so every card must stay the same widget.
        case 1: store.updateTask(middle, [](AgentTask &t) { t.version = 7; t.stage = QStringLiteral("searching"); }); break;
        case 2: store.removeTask(middle); break;
        default: store.addTask(QStringLiteral("新"), {}, QStringLiteral("测试")); break;
        }
        settle();

        const QList<QWidget *> cards = shownCards(workspace);
        QStringList shownTexts;
        for (QWidget *card : cards)
            shownTexts << labelTexts(card).at(1);
        QCOMPARE(shownTexts, texts);
        for (qsizetype i = 0; i < cards.size(); ++i)
            QCOMPARE(before.value(texts.at(i)) == cards.at(i), kept.at(i));
        if (change == 0)
            QCOMPARE(labelsWithText(workspace.contentView(), QStringLiteral("新结果")).size(), 1);
        // Replaced and removed cards are let go.
        if (change == 0 || change == 2)
            QTRY_VERIFY(!before.value(QStringLiteral("二")));
    }

    // A long list shows its first screenful at once and the rest over the following turns of
    // the event loop, ending with every task's card in the store's order.
    void longListIsBuiltOverSeveralTurns()
    {
        QList<AgentTask> tasks;
        for (int i = 0; i < 300; ++i) {
            AgentTask task = withResult(makeTask(QStringLiteral("done"), QStringLiteral("D-%1").arg(i)),
                                        QStringLiteral("结果 %1").arg(i));
            task.id = Identifiers::newUuid();
            task.text = QStringLiteral("任务 %1").arg(i);
            tasks << task;
        }
        ShellFixture fixture(stateWith(tasks));
        WorkspaceController &workspace = fixture.workspace();
        workspace.open(QStringLiteral("tasks"));
        // Right after open, before the event loop runs, only the first batch of cards exists.
        QCOMPARE(shownCards(workspace).size(), TaskListView::firstCards);
        auto *page = workspace.contentView()->findChild<TaskListView *>();
        QVERIFY(page);
        // Spins the event loop until the view reports that every card is built.
        QTRY_VERIFY(page->complete());
        const QList<QWidget *> cards = shownCards(workspace);
        QCOMPARE(cards.size(), tasks.size());
        const QList<AgentTask> stored = fixture.store->state().tasks;
        for (qsizetype i = 0; i < cards.size(); ++i)
            QCOMPARE(labelTexts(cards.at(i)).at(1), stored.at(i).text);
        // Rendering the page again builds nothing anew.
        const int built = page->cardsBuilt();
        workspace.render();
        QCOMPARE(page->cardsBuilt(), built);
        QCOMPARE(shownCards(workspace), cards);
    }

    void copyPutsTheResultOnTheClipboardAndSaysSo()
    {
        // A multi-line result checks that the clipboard gets it whole.
        const QString result = QStringLiteral("会议室：3 号\n时间：周五 10:00");
        ShellFixture fixture(stateWith({withResult(makeTask(QStringLiteral("done"), QStringLiteral("D-1")), result)}));
        fixture.app->start();
        fixture.workspace().open(QStringLiteral("tasks"));
        // The controller's bridge puts it on the clipboard, as plain text, once.
        buttonTitled(fixture.workspace().contentView(), QStringLiteral("复制结果"))->invoke();
        // The fixture's fake clipboard records the text and the number of sets; exactly one set is
        // expected.
        QCOMPARE(fixture.desk.clipboard->text, result);
        QCOMPARE(fixture.desk.clipboard->sets, 1);
        QVERIFY(fixture.app->toaster().current());
        QCOMPARE(fixture.app->toaster().current()->text(), TasksPage::copiedText);
    }

    // "提交 / 重试" reaches the controller's sync, and the card shows the outcome it stored:
    // without a connected account the task stays local, with the reason under it.
    void submitShowsTheStoredOutcome()
    {
        ShellFixture fixture(stateWith({makeTask(QStringLiteral("draft"))}));
        fixture.app->start();
        WorkspaceController &workspace = fixture.workspace();
        workspace.open(QStringLiteral("tasks"));
        buttonTitled(workspace.contentView(), QStringLiteral("提交 / 重试"))->invoke();
        // The sync stores its outcome in the store before the click returns, so the error is
        // readable at once.
        const QString error = fixture.store->state().tasks.value(0).error;
        QVERIFY(!error.isEmpty());
        settle();
        // After the re-render the stored reason shows exactly once, and the submit button is still
        // there for another try.
        QCOMPARE(labelsWithText(workspace.contentView(), error).size(), 1);
        QVERIFY(buttonTitled(workspace.contentView(), QStringLiteral("提交 / 重试")));
    }

    // The empty page's button opens the input panel for a new task, typed rather than spoken.
    void emptyPageOpensThePanelForATask()
    {
        ShellFixture fixture;
        fixture.app->start();
        fixture.workspace().open(QStringLiteral("tasks"));
        ActionButton *handOver = buttonTitled(fixture.workspace().contentView(), QStringLiteral("交给 Tavi"));
        QVERIFY(handOver);
        handOver->invoke();
        QVERIFY(fixture.app->input().hasPanel());
        QVERIFY(fixture.app->panel().isVisible());
        // Agent mode with no speech running is the typed path, not dictation.
        QCOMPARE(fixture.app->panel().mode(), QuilMode::agent);
        QVERIFY(!fixture.app->input().speechRunning());
    }

    void subscriptionButtonOpensTheSubscriptionPage()
    {
        ShellFixture fixture(
            stateWith({withError(makeTask(QStringLiteral("unconfirmed")), SubscriptionAccess::subscriptionRequiredCode)}));
        fixture.app->start();
        fixture.workspace().open(QStringLiteral("tasks"));
        buttonTitled(fixture.workspace().contentView(), QStringLiteral("查看订阅"))->invoke();
        QCOMPARE(fixture.workspace().page(), QStringLiteral("subscription"));
    }

    // Buttons of a page built earlier may still be clicked after the controller is gone:
    // they do nothing, except that the copy still reaches the clipboard.
    void buttonsOutliveTheController()
    {
        ShellFixture fixture(stateWith({withResult(makeTask(QStringLiteral("running"), QStringLiteral("D-1")),
                                                   QStringLiteral("仍可复制"))}));
        // The actions are copied before the app is destroyed, so the buttons keep callbacks into a
        // controller that no longer exists.
        const TaskPageActions actions = fixture.app->taskPageActions();
        Page page(fixture.store->state().tasks, actions);
        fixture.app.reset();
        // Seeds the real system clipboard, so the later check proves the copy button wrote to it.
        QGuiApplication::clipboard()->setText(QStringLiteral("旧内容"));
        for (ActionButton *button : page.blocks.at(1)->findChildren<ActionButton *>())
            button->invoke();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("仍可复制"));
        // Every button was invoked, delete included, yet the store still holds the task.
        QCOMPARE(fixture.store->state().tasks.size(), 1);
    }

    // A confirmation opened from a card is modal: while it is open, a store change (the
    // 20-second poll applying a reply) must not rebuild the page and delete the button whose
    // click is still running under the alert. The page catches up once the alert is closed.
    void openConfirmationKeepsThePageUnderIt()
    {
        // A session valid for an hour, saved to the fake keychain, makes the account count as
        // connected.
        const NativeSession session{QStringLiteral("token"), QStringLiteral("device"), QStringLiteral("U1"),
                                    QStringLiteral("W1"), Timestamp::now().addingSeconds(3600)};
        auto keychain = std::make_shared<FakeSecretStore>();
        useKeychain(keychain);
        tokens().save(session);
        AgentTask task = withReminder(makeTask(QStringLiteral("awaiting_approval"), QStringLiteral("D-1")),
                                      QStringLiteral("proposed"));
        // The task is owned by the connected session's user and workspace.
        task.ownerUserID = session.userID;
        task.ownerWorkspaceID = session.workspaceID;
        ShellFixture fixture(stateWith({task}));
        fixture.app->start();
        WorkspaceController &workspace = fixture.workspace();
        workspace.open(QStringLiteral("tasks"));
        settle();

        QPointer<ActionButton> cancel = buttonTitled(workspace.contentView(), QStringLiteral("取消任务"));
        QPointer<QWidget> card = taskCards(workspace.contentView()).value(0);
        QVERIFY(cancel && card);
        int asked = 0;
        bool aliveWhileOpen = false;
        bool sameCardWhileOpen = false;
        // Simulates the modal alert. While it is "open" it applies a store change and flushes
        // deferred deletes, as a running loop would, then records whether the clicked button and
        // the card survived. Returning false declines.
        fixture.app->presentConfirmation = [&](const ShellServices::Confirmation &) {
            ++asked;
            fixture.store->updateTask(taskID, [](AgentTask &stored) { stored.text = QStringLiteral("服务端已更新"); });
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            aliveWhileOpen = bool(cancel);
            sameCardWhileOpen = taskCards(workspace.contentView()) == QList<QWidget *>{card.data()};
            return false;
        };
        QTest::mouseClick(cancel, Qt::LeftButton);
        QCOMPARE(asked, 1);
        QVERIFY(aliveWhileOpen);
        QVERIFY(sameCardWhileOpen);
        // Closed: the page is built again from the store.
        settle();
        QCOMPARE(labelsWithText(workspace.contentView(), QStringLiteral("服务端已更新")).size(), 1);
        // Once the alert returns and the loop runs, the old button and card are released in favour
        // of the rebuilt page.
        QTRY_VERIFY(!cancel);
        QTRY_VERIFY(!card);
    }
};

// Creates the application object and runs every private slot in order.
QTEST_MAIN(TasksPageTest)
#include "tst_taskspage.moc"
