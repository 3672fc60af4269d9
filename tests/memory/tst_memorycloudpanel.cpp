// The cloud memory panel built offscreen: when a consent counts as in force, the description
// and buttons for each case, the label tables, the twelve newest task cards with their
// result cut at 700 characters, and the panel's place at the head of the memory page.
#include "kit/ActionButton.h"
#include "kit/DateText.h"
#include "memory/MemoryCloudPanel.h"
#include "memory/MemoryPage.h"

#include <QLabel>
#include <QtTest>
#include <memory>

namespace {

// A fixed instant, so expiry texts and card times do not depend on the clock.
const Timestamp now = Timestamp::fromUnixSeconds(1750000000);

// A view in force: an active consent that expires 3600 seconds after now and names the same U1, W1
// and D1 as the session.
MemoryCloudPanelView liveView()
{
    MemoryCloudPanelView view;
    view.consent = MemoryCloudPanelView::Consent{QStringLiteral("both"), now.addingSeconds(3600), QStringLiteral("U1"),
                                                 QStringLiteral("W1"), QStringLiteral("D1"), true,
                                                 QStringLiteral("Asia/Shanghai")};
    view.session = MemoryCloudPanelView::Session{QStringLiteral("U1"), QStringLiteral("W1"), QStringLiteral("D1")};
    view.statusText = QStringLiteral("云端记忆已开启 · 仅授权后新增范围 · 文字每 15 分钟整理");
    view.now = now;
    return view;
}

// Reparents every block under one root, so the whole build is freed with the Built value while
// blocks keeps the order the panel gave.
struct Built {
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    QList<QWidget *> blocks;
    explicit Built(QList<QWidget *> made) : blocks(std::move(made))
    {
        for (QWidget *block : std::as_const(blocks))
            block->setParent(root.get());
    }
};

// Collects every QLabel below the block, at any depth; the tests compare whole lists, so they
// depend on the order findChildren returns.
QStringList labels(QWidget *block)
{
    QStringList texts;
    for (QLabel *label : block->findChildren<QLabel *>())
        texts << label->text();
    return texts;
}

// "*" marks a primary button, "-" a disabled one.
QStringList buttons(QWidget *block)
{
    // Example: an enabled primary button gives "*问记忆", and a disabled ordinary one gives "-现在整理".
    QStringList titles;
    for (ActionButton *button : block->findChildren<ActionButton *>())
        titles << (button->isPrimary() ? QStringLiteral("*") : QString())
                + (button->isEnabled() ? QString() : QStringLiteral("-")) + button->title();
    return titles;
}

// Returns the first button with that exact title, or nullptr; callers call invoke() on the result
// directly, so a missing title ends the test with a crash.
ActionButton *buttonTitled(QWidget *block, const QString &title)
{
    for (ActionButton *button : block->findChildren<ActionButton *>()) {
        if (button->title() == title)
            return button;
    }
    return nullptr;
}

}

class MemoryCloudPanelTest final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Pins the process time zone before any test formats a local time, so the expiry shown in
        // the description stays the same on every machine.
        qputenv("TZ", "CST-8");
        tzset();
    }

    void inForce_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("expected");
        QTest::newRow("matching") << "" << true;
        QTest::newRow("no consent") << "no consent" << false;
        QTest::newRow("stopped") << "inactive" << false;
        // An expiry equal to now already counts as ended: a consent is in force only while its
        // expiry lies after now.
        QTest::newRow("expires now") << "expires now" << false;
        QTest::newRow("no session") << "no session" << false;
        // A change of device ID alone is enough to take the consent out of force, just as a change
        // of workspace or user is.
        QTest::newRow("paired again as another device") << "device" << false;
        QTest::newRow("another workspace") << "workspace" << false;
        QTest::newRow("another user") << "user" << false;
    }
    void inForce()
    {
        QFETCH(QString, change);
        QFETCH(bool, expected);
        MemoryCloudPanelView view = liveView();
        if (change == QLatin1String("no consent"))
            view.consent.reset();
        else if (change == QLatin1String("inactive"))
            view.consent->active = false;
        else if (change == QLatin1String("expires now"))
            view.consent->expiresAt = now;
        else if (change == QLatin1String("no session"))
            view.session.reset();
        else if (change == QLatin1String("device"))
            view.session->deviceID = QStringLiteral("D2");
        else if (change == QLatin1String("workspace"))
            view.session->workspaceID = QStringLiteral("W2");
        else if (change == QLatin1String("user"))
            view.session->userID = QStringLiteral("U2");
        QCOMPARE(MemoryCloudPanel::inForce(view), expected);

        // Built with no actions; the panel itself is always the first block.
        Built built(MemoryCloudPanel::blocks(view, {}));
        QWidget *panel = built.blocks.first();
        // In force, the three working buttons are enabled and the ask button is primary; otherwise
        // only the enable button is usable and it is the primary one.
        const QStringList expectedButtons = expected
            ? QStringList{QStringLiteral("停止云记忆"), QStringLiteral("现在整理"), QStringLiteral("今日回顾"),
                          QStringLiteral("*问记忆")}
            : QStringList{QStringLiteral("*开启云记忆"), QStringLiteral("-现在整理"), QStringLiteral("-今日回顾"),
                          QStringLiteral("-问记忆")};
        QCOMPARE(buttons(panel), expectedButtons);
        const QString description = expected
            ? QStringLiteral("范围：现场转写与手动记忆 · 到期 6月16日 00:06\n按 Asia/Shanghai 整理；授权前的资料不会因此上传，原音仍在本机。")
            : QStringLiteral("默认关闭。单独授权后，Tavi 会整理本次授权之后的新记忆，留下摘要、回顾与可追溯的来源。");
        // Four labels in this order: heading, the view's status text as given, the case's
        // description, and the fixed footer.
        QCOMPARE(labels(panel),
                 (QStringList{QStringLiteral("让经历，慢慢有回音。"), view.statusText, description,
                              QStringLiteral("录音与云端整理是独立开关；此处不会开启麦克风。每 15 分钟整理一次，问答只使用授权范围内的相关资料。")}));
    }

    void lastErrorIsShownLast()
    {
        MemoryCloudPanelView view = liveView();
        view.lastError = QStringLiteral("授权未能保存，自动上传没有开启。");
        Built built(MemoryCloudPanel::blocks(view, {}));
        // An error in the view is added after the footer, as the last label.
        QCOMPARE(labels(built.blocks.first()).last(), QStringLiteral("授权未能保存，自动上传没有开启。"));
    }

    void buttonsCallTheirCommands()
    {
        QStringList calls;
        MemoryCloudPanelActions actions;
        actions.enable = [&] { calls << QStringLiteral("enable"); };
        actions.stop = [&] { calls << QStringLiteral("stop"); };
        actions.summarize = [&] { calls << QStringLiteral("summarize"); };
        actions.review = [&] { calls << QStringLiteral("review"); };
        actions.ask = [&] { calls << QStringLiteral("ask"); };
        Built live(MemoryCloudPanel::blocks(liveView(), actions));
        // Invokes every button of the live panel in findChildren order; the expected call list
        // shows that order is stop, summarize, review, ask.
        for (ActionButton *button : live.blocks.first()->findChildren<ActionButton *>())
            button->invoke();
        // A default view has no consent, so this panel offers the enable button.
        Built off(MemoryCloudPanel::blocks(MemoryCloudPanelView{}, actions));
        buttonTitled(off.blocks.first(), QStringLiteral("开启云记忆"))->invoke();
        QCOMPARE(calls, (QStringList{QStringLiteral("stop"), QStringLiteral("summarize"), QStringLiteral("review"),
                                     QStringLiteral("ask"), QStringLiteral("enable")}));
    }

    void labelTables_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("label");
        QTest::newRow("scope microphone") << "scope" << "microphone" << "现场录音转写";
        QTest::newRow("scope manual") << "scope" << "manual" << "手动保存的记忆";
        // A value missing from a table is shown as the raw value itself.
        QTest::newRow("scope unknown") << "scope" << "radio" << "radio";
        QTest::newRow("kind batch") << "kind" << "batch" << "15 分钟整理";
        QTest::newRow("kind daily") << "kind" << "daily" << "每日回顾";
        QTest::newRow("kind question") << "kind" << "question" << "记忆问答";
        QTest::newRow("kind unknown") << "kind" << "weekly" << "weekly";
        QTest::newRow("draft") << "state" << "draft" << "待发送";
        QTest::newRow("running") << "state" << "running" << "整理中";
        QTest::newRow("failed") << "state" << "failed" << "需要查看";
        QTest::newRow("unconfirmed") << "state" << "cloud_memory_unconfirmed" << "可能已接受 · 已停止后续上传";
        QTest::newRow("stopped") << "state" << "cloud_memory_stopped" << "已停止 · 未发送";
        // awaiting_approval has no entry of its own, so it falls through as the raw value.
        QTest::newRow("no approval row") << "state" << "awaiting_approval" << "awaiting_approval";
    }
    void labelTables()
    {
        QFETCH(QString, table);
        QFETCH(QString, value);
        QFETCH(QString, label);
        const QString shown = table == QLatin1String("scope")
            ? MemoryCloudPanel::scopeLabel(value)
            : (table == QLatin1String("kind") ? MemoryCloudPanel::kindLabel(value) : MemoryCloudPanel::stateLabel(value));
        QCOMPARE(shown, label);
    }

    // Twenty records: only the twelve newest get cards, newest first, and one whose task
    // was deleted is skipped without a placeholder.
    void twelveNewestCards()
    {
        MemoryCloudPanelView view = liveView();
        QStringList opened;
        for (int i = 0; i < 20; ++i) {
            MemoryCloudPanelView::Card card;
            card.kind = QStringLiteral("batch");
            // createdAt grows with i, so i = 19 is the newest card and i = 0 the oldest.
            card.createdAt = now.addingSeconds(i * 60);
            card.title = QStringLiteral("整理 %1").arg(i);
            // Card 15 gets no task, so it has no card; the twelve newest records are 19 to 8, and
            // dropping 15 leaves eleven cards, with 7 not brought in to take its place.
            if (i != 15) {
                AgentTask task;
                task.state = QStringLiteral("done");
                card.task = task;
            }
            // i is captured by value, so each card's source button reports its own index.
            card.showSources = [&opened, i] { opened << QString::number(i); };
            view.cards << card;
        }
        int tasksOpened = 0;
        MemoryCloudPanelActions actions;
        actions.openTasks = [&] { ++tasksOpened; };
        Built built(MemoryCloudPanel::blocks(view, actions));
        QStringList titles;
        // mid(1) skips the panel; label 1 of each card is its title.
        for (QWidget *block : built.blocks.mid(1))
            titles << labels(block).value(1);
        QCOMPARE(titles, (QStringList{"整理 19", "整理 18", "整理 17", "整理 16", "整理 14", "整理 13", "整理 12",
                                      "整理 11", "整理 10", "整理 9", "整理 8"}));
        QWidget *newest = built.blocks.at(1);
        // The first label joins the kind label, the state label and the workspace date of the
        // card's createdAt, here for card 19.
        QCOMPARE(labels(newest).first(), QStringLiteral("15 分钟整理 · 已完成 · ") + workspaceDateText(now.addingSeconds(19 * 60)));
        QCOMPARE(buttons(newest), (QStringList{QStringLiteral("查看提交来源"), QStringLiteral("查看完整任务")}));
        buttonTitled(newest, QStringLiteral("查看提交来源"))->invoke();
        buttonTitled(newest, QStringLiteral("查看完整任务"))->invoke();
        QCOMPARE(opened, QStringList{QStringLiteral("19")});
        QCOMPARE(tasksOpened, 1);
    }

    void resultCutAndErrorShown()
    {
        MemoryCloudPanelView view = liveView();
        AgentTask task;
        task.state = QStringLiteral("blocked");
        // Each 👍🏽 is two code points and four UTF-16 units, so 1000 of them make 4000 units; the
        // expected cut keeps 700 whole emoji, 2800 units, without splitting any of them.
        task.result = QString(1000, QLatin1Char('x')).replace(QLatin1Char('x'), QStringLiteral("👍🏽"));
        task.error = QStringLiteral("本机来源已变化，未上传。");
        view.cards << MemoryCloudPanelView::Card{QStringLiteral("question"), now, QStringLiteral("问答"), task, {}};
        Built built(MemoryCloudPanel::blocks(view, {}));
        const QStringList texts = labels(built.blocks.at(1));
        // Four labels for this card: header, title, cut result, and the task's error.
        QCOMPARE(texts.size(), 4);
        // "blocked" has a label of its own in the header, one that labelTables does not list.
        QCOMPARE(texts.at(0), QStringLiteral("记忆问答 · 已停止后续上传 · ") + workspaceDateText(now));
        QString expected;
        for (int i = 0; i < 700; ++i)
            expected += QStringLiteral("👍🏽");
        QCOMPARE(texts.at(2), expected);
        QCOMPARE(texts.at(3), QStringLiteral("本机来源已变化，未上传。"));
    }

    // The panel and its cards come right after the page heading, before the recording card.
    void headsTheMemoryPage()
    {
        // Cloud state with no actions, plus a single daily card.
        MemoryPageCloud cloud{liveView(), {}};
        AgentTask task;
        cloud.view.cards << MemoryCloudPanelView::Card{QStringLiteral("daily"), now, QStringLiteral("回顾"), task, {}};
        // names.mid(1) skips the page heading; the order of the names is what is checked.
        Built built(MemoryPage::blocks({}, QStringLiteral("idle"), {}, QDate::currentDate(), cloud));
        QStringList names;
        for (QWidget *block : built.blocks)
            names << block->objectName();
        QCOMPARE(names.mid(1), (QStringList{QStringLiteral("memory-cloud-panel"), QStringLiteral("memory-cloud-task"),
                                            QStringLiteral("memory-recording"), QStringLiteral("memory-empty")}));
    }
};

QTEST_MAIN(MemoryCloudPanelTest)
#include "tst_memorycloudpanel.moc"
