// The workspace window: sidebar navigation, pages rebuilt from the store on every render,
// pages of features that are not built yet, the read-error card, and the home page.
#include "ShellTesting.h"

#include "kit/ActionButton.h"
#include "shell/HomePage.h"
#include "kit/Photos.h"
#include "kit/StackView.h"
#include "kit/Surface.h"
#include "kit/ViewFactory.h"
#include "voice/QuilPanel.h"

#include <QApplication>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

using namespace ShellTesting;

class WorkspaceTest : public QObject {
    Q_OBJECT

    static int primaryIndex(WorkspaceController &workspace)
    {
        const QList<ActionButton *> buttons = workspace.navigationButtons();
        int found = -1;
        for (int i = 0; i < buttons.size(); ++i) {
            if (buttons.at(i)->isPrimary()) {
                if (found >= 0)
                    return -2; // more than one
                found = i;
            }
        }
        return found;
    }

    static ActionButton *buttonTitled(QWidget *root, const QString &title)
    {
        for (ActionButton *button : root->findChildren<ActionButton *>()) {
            if (button->title() == title && button->isVisible())
                return button;
        }
        return nullptr;
    }

private slots:
    void navigationRowsInOrder()
    {
        ShellFixture fixture;
        QStringList titles;
        QStringList symbols;
        for (ActionButton *button : fixture.workspace().navigationButtons()) {
            titles << button->title();
            symbols << button->symbol();
        }
        QCOMPARE(titles, (QStringList{QStringLiteral("随手交代"), QStringLiteral("与 Tavi 对话"),
                                      QStringLiteral("我的记忆"), QStringLiteral("进行中的事"),
                                      QStringLiteral("查看订阅"), QStringLiteral("偏好与权限")}));
        QCOMPARE(symbols, (QStringList{QStringLiteral("waveform"), QStringLiteral("bubble.left.and.bubble.right"),
                                       QStringLiteral("square.stack.3d.up"), QStringLiteral("tray.full"),
                                       QStringLiteral("creditcard"), QStringLiteral("slider.horizontal.3")}));
    }

    void filledButtonFollowsThePage_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<int>("filled");
        QTest::addColumn<bool>("home");
        QTest::newRow("quil") << QStringLiteral("quil") << 0 << true;
        QTest::newRow("chat") << QStringLiteral("chat") << 1 << false;
        QTest::newRow("memory") << QStringLiteral("memory") << 2 << false;
        QTest::newRow("tasks") << QStringLiteral("tasks") << 3 << false;
        QTest::newRow("subscription") << QStringLiteral("subscription") << 4 << false;
        QTest::newRow("settings") << QStringLiteral("settings") << 5 << false;
        QTest::newRow("unknown key shows home, nothing filled") << QStringLiteral("xyz") << -1 << true;
        QTest::newRow("letter case matters") << QStringLiteral("Tasks") << -1 << true;
        QTest::newRow("empty key") << QString() << -1 << true;
    }

    void filledButtonFollowsThePage()
    {
        QFETCH(QString, page);
        QFETCH(int, filled);
        QFETCH(bool, home);
        ShellFixture fixture;
        fixture.workspace().open(page);
        QCOMPARE(fixture.workspace().page(), page);
        QCOMPARE(primaryIndex(fixture.workspace()), filled);
        QCOMPARE(childNamed<QWidget>(fixture.workspace().contentView(), QStringLiteral("home-banner")) != nullptr, home);
        QVERIFY(fixture.workspace().window()->isVisible());
    }

    // The click that changes the page runs inside the button that the render replaces: the
    // old button must survive the click and go afterwards.
    void navigatingFromInsideTheClick()
    {
        ShellFixture fixture;
        WorkspaceController &workspace = fixture.workspace();
        workspace.open();
        settle();
        QPointer<ActionButton> tasks = workspace.navigationButtons().at(3);
        QTest::mouseClick(tasks, Qt::LeftButton);
        QCOMPARE(workspace.page(), QStringLiteral("tasks"));
        QCOMPARE(primaryIndex(workspace), 3);
        QVERIFY(!workspace.navigationButtons().contains(tasks.data()));
        QTRY_VERIFY(!tasks);

        // The same from a page block: the memory card's button switches the page in place.
        workspace.open();
        settle();
        QPointer<ActionButton> memoryButton = buttonTitled(workspace.contentView(), QStringLiteral("开启一段现场记忆"));
        QVERIFY(memoryButton);
        workspace.window()->hide();
        QTest::mouseClick(memoryButton, Qt::LeftButton);
        QCOMPARE(workspace.page(), QStringLiteral("memory"));
        // Unlike open(), it does not bring the window forward.
        QVERIFY(!workspace.window()->isVisible());
        QTRY_VERIFY(!memoryButton);
    }

    void pagesThatSubsystemsAddJoinTheNavigation()
    {
        ShellFixture fixture;
        WorkspaceController &workspace = fixture.workspace();
        int chatRefreshes = 0;
        int subscriptionRefreshes = 0;
        auto *chatRoot = new QWidget;
        std::unique_ptr<QWidget> owner(chatRoot);
        replacePage(*fixture.app, QStringLiteral("chat"), {}, [chatRoot] { return chatRoot; }, [&] { ++chatRefreshes; });
        replacePage(*fixture.app, QStringLiteral("subscription"),
                    [] { return QList<QWidget *>{label(QStringLiteral("订阅卡片"))}; }, {},
                    [&] { ++subscriptionRefreshes; });
        workspace.open();
        settle();

        QTest::mouseClick(workspace.navigationButtons().at(4), Qt::LeftButton);
        QCOMPARE(subscriptionRefreshes, 1);
        QCOMPARE(labelsWithText(workspace.contentView(), QStringLiteral("订阅卡片")).size(), 1);
        QTest::mouseClick(workspace.navigationButtons().at(1), Qt::LeftButton);
        QCOMPARE(chatRefreshes, 1);
        QCOMPARE(workspace.content()->arrangedViews(), QList<QWidget *>{chatRoot});
        // A click on the page already shown renders it again and refreshes again.
        QTest::mouseClick(workspace.navigationButtons().at(1), Qt::LeftButton);
        QCOMPARE(chatRefreshes, 2);
        // The status menu's path: open, then the page's own refresh.
        fixture.app->runMenuAction(TrayAction::subscription);
        QCOMPARE(subscriptionRefreshes, 2);
        QCOMPARE(workspace.page(), QStringLiteral("subscription"));
    }

    // The chat keeps its one view (thread, draft, scroll) across every render; the workspace
    // takes it out and puts it back, and never deletes it.
    void keptViewSurvivesRenders()
    {
        ShellFixture fixture;
        WorkspaceController &workspace = fixture.workspace();
        auto *chatRoot = new QWidget;
        QPointer<QWidget> alive(chatRoot);
        std::unique_ptr<QWidget> owner(chatRoot);
        replacePage(*fixture.app, QStringLiteral("chat"), {}, [chatRoot] { return chatRoot; });
        workspace.open(QStringLiteral("chat"));
        for (int i = 0; i < 3; ++i)
            workspace.render();
        workspace.open(QStringLiteral("tasks"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(alive);
        QVERIFY(!workspace.content()->arrangedViews().contains(chatRoot));
        workspace.open(QStringLiteral("chat"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(alive);
        QCOMPARE(workspace.content()->arrangedViews(), QList<QWidget *>{chatRoot});
        QVERIFY(chatRoot->isVisible());
        // The window going away leaves the view to its owner.
        fixture.app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(alive);
    }

    void refreshSparesPagesBeingEdited_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("refreshRenders");
        QTest::newRow("home") << QStringLiteral("quil") << true;
        QTest::newRow("tasks") << QStringLiteral("tasks") << true;
        QTest::newRow("memory") << QStringLiteral("memory") << true;
        QTest::newRow("settings") << QStringLiteral("settings") << false;
        QTest::newRow("subscription") << QStringLiteral("subscription") << true;
    }

    void refreshSparesPagesBeingEdited()
    {
        QFETCH(QString, page);
        QFETCH(bool, refreshRenders);
        ShellFixture fixture;
        WorkspaceController &workspace = fixture.workspace();
        workspace.open(page);
        // Counted rather than compared by blocks: a page that keeps its view (the tasks
        // page) renders into the same view.
        const int before = workspace.renderCount();
        workspace.refresh();
        settle();
        QCOMPARE(workspace.renderCount() > before, refreshRenders);
    }

    // Any number of store changes in one turn of the event loop render the page once, after
    // it; a hidden window renders nothing until it is shown again.
    void storeChangesRenderOnceAndOnlyWhenShown()
    {
        ShellFixture fixture;
        fixture.app->start();
        WorkspaceController &workspace = fixture.workspace();
        workspace.open(QStringLiteral("tasks"));
        const int opened = workspace.renderCount();
        for (int i = 0; i < 5; ++i)
            fixture.store->addTask(QStringLiteral("任务 %1").arg(i), {}, QStringLiteral("测试"));
        QCOMPARE(workspace.renderCount(), opened);
        QTRY_COMPARE(workspace.renderCount(), opened + 1);
        QCOMPARE(labelsWithText(workspace.contentView(), QStringLiteral("任务 4")).size(), 1);

        workspace.window()->hide();
        fixture.store->addTask(QStringLiteral("藏起来时加的"), {}, QStringLiteral("测试"));
        QCoreApplication::processEvents();
        QCOMPARE(workspace.renderCount(), opened + 1);
        workspace.window()->show();
        QTRY_COMPARE(workspace.renderCount(), opened + 2);
        QCOMPARE(labelsWithText(workspace.contentView(), QStringLiteral("藏起来时加的")).size(), 1);
    }

    // Every page of the sidebar is built: the chat shows its own page, not the card of a
    // feature this build lacks.
    void chatPageIsTheRealOne()
    {
        ShellFixture fixture;
        fixture.workspace().open(QStringLiteral("chat"));
        const QList<QWidget *> blocks = fixture.workspace().content()->arrangedViews();
        QCOMPARE(blocks.size(), 1);
        QCOMPARE(blocks.first()->accessibleName(), QStringLiteral("chat-page"));
        QVERIFY(labelsWithText(blocks.first(), QStringLiteral("此功能尚未在本版本提供。")).isEmpty());
        QCOMPARE(labelsWithText(blocks.first(), QStringLiteral("聊聊，然后交给 Tavi。")).size(), 1);
    }

    // A state.json that cannot be read: every page starts with the warning, and nothing the
    // workspace does writes the file.
    void readErrorCardStandsAboveEveryPage()
    {
        const QByteArray garbage("{\"memories\": [ not json");
        ShellFixture fixture(garbage);
        QVERIFY(fixture.store->readError());
        auto *chatRoot = new QWidget;
        std::unique_ptr<QWidget> owner(chatRoot);
        replacePage(*fixture.app, QStringLiteral("chat"), {}, [chatRoot] { return chatRoot; });
        for (const PageContribution &row : fixture.app->registry().pages()) {
            fixture.workspace().open(row.key);
            const QList<QWidget *> blocks = fixture.workspace().content()->arrangedViews();
            QVERIFY2(blocks.size() >= 2, qPrintable(row.key));
            QCOMPARE(blocks.first()->accessibleName(), QStringLiteral("read-error"));
            const QList<QLabel *> text = labelsWithText(blocks.first(), LocalStore::unreadableMessage);
            QCOMPARE(text.size(), 1);
            QCOMPARE(text.first()->font().pixelSize(), 14);
            fixture.workspace().refresh();
        }
        QFile file(fixture.store->file());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), garbage);
    }

    void closingOnlyHides()
    {
        ShellFixture fixture;
        WorkspaceController &workspace = fixture.workspace();
        workspace.open();
        QPointer<QWidget> window = workspace.window();
        QVERIFY(window->close() == false);
        QVERIFY(window);
        QVERIFY(!window->isVisible());
        workspace.open(QStringLiteral("tasks"));
        QCOMPARE(workspace.window(), window.data());
        QVERIFY(window->isVisible());
        QCOMPARE(primaryIndex(workspace), 3);
    }

    void windowSizes()
    {
        ShellFixture fixture;
        fixture.workspace().open();
        QWidget *window = fixture.workspace().window();
        QCOMPARE(window->size(), QSize(1100, 780));
        QCOMPARE(window->minimumSize(), QSize(960, 680));
        QCOMPARE(window->windowTitle(), QStringLiteral("Tavi Quil"));
        window->resize(500, 400);
        QCOMPARE(window->size(), QSize(960, 680));
    }

    // Every page block is as wide as the column less its insets; the sidebar is 210 wide,
    // and its buttons take its width less the insets.
    void columnAndSidebarGeometry()
    {
        ShellFixture fixture;
        WorkspaceController &workspace = fixture.workspace();
        workspace.open();
        settle();
        const auto *scroller = workspace.contentView()->findChild<QScrollArea *>();
        QVERIFY(scroller);
        const int column = scroller->viewport()->width();
        for (QWidget *block : workspace.content()->arrangedViews())
            QCOMPARE(block->width(), column - WorkspaceController::columnInsets);
        const QList<ActionButton *> buttons = workspace.navigationButtons();
        for (int i = 0; i < buttons.size(); ++i) {
            const QRect frame(buttons.at(i)->mapTo(workspace.contentView(), QPoint(0, 0)), buttons.at(i)->size());
            QCOMPARE(frame, QRect(20, 164 + 52 * i, 170, 44));
        }
    }

    // A save re-renders the page under the reader (a live recording saves every minute):
    // the place in the column stays. A change of page starts at the top.
    void refreshKeepsTheReadersPlace()
    {
        ShellFixture fixture;
        fixture.app->start();
        WorkspaceController &workspace = fixture.workspace();
        workspace.window()->resize(WorkspaceController::minimumSize);
        settle();
        auto *scroller = workspace.contentView()->findChild<QScrollArea *>();
        QScrollBar *bar = scroller->verticalScrollBar();
        QVERIFY(bar->maximum() > 100);
        bar->setValue(100);
        fixture.store->remember(QStringLiteral("新的记忆"), QStringLiteral("测试"));
        settle();
        QCOMPARE(labelsWithText(workspace.contentView(), memoryCountText(1)).size(), 1);
        QCOMPARE(bar->value(), 100);
        QTest::mouseClick(workspace.navigationButtons().at(3), Qt::LeftButton);
        settle();
        QCOMPARE(bar->value(), 0);
    }

    void homeCountsTheMemories_data()
    {
        QTest::addColumn<int>("memories");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << QStringLiteral("主动记录现场声音，每段留下原音与来源。0 条片段，保存在这台电脑。");
        QTest::newRow("three") << 3 << QStringLiteral("主动记录现场声音，每段留下原音与来源。3 条片段，保存在这台电脑。");
    }

    void homeCountsTheMemories()
    {
        QFETCH(int, memories);
        QFETCH(QString, text);
        ShellFixture fixture;
        for (int i = 0; i < memories; ++i)
            fixture.store->remember(QStringLiteral("记忆 %1").arg(i), QStringLiteral("测试"));
        fixture.workspace().open();
        QCOMPARE(labelsWithText(fixture.workspace().contentView(), text).size(), 1);
    }

    void memoryButtonFollowsTheRecorder_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("title");
        QTest::newRow("idle") << QStringLiteral("idle") << QStringLiteral("开启一段现场记忆");
        QTest::newRow("recording") << QStringLiteral("recording") << QStringLiteral("查看录音与停止");
        QTest::newRow("paused") << QStringLiteral("paused") << QStringLiteral("查看录音与停止");
    }

    void memoryButtonFollowsTheRecorder()
    {
        QFETCH(QString, state);
        QFETCH(QString, title);
        bool opened = false;
        const QList<QWidget *> blocks = homeBlocks(0, state, {{}, {}, [&opened] { opened = true; }});
        QCOMPARE(blocks.size(), 3);
        std::unique_ptr<QWidget> memoryCard(blocks.at(2));
        qDeleteAll(blocks.mid(0, 2));
        const QList<ActionButton *> buttons = memoryCard->findChildren<ActionButton *>();
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons.first()->title(), title);
        QVERIFY(!buttons.first()->isPrimary());
        buttons.first()->invoke();
        QVERIFY(opened);
    }

    // The two how-to cards share the row equally whatever their texts and the window width.
    void howToCardsHaveEqualWidths_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::newRow("narrowest window") << 960;
        QTest::newRow("initial window") << 1100;
        QTest::newRow("wide window") << 1600;
    }

    void howToCardsHaveEqualWidths()
    {
        QFETCH(int, windowWidth);
        ShellFixture fixture;
        fixture.workspace().open();
        fixture.workspace().window()->resize(windowWidth, 780);
        settle();
        auto *row = childNamed<StackView>(fixture.workspace().contentView(), QStringLiteral("home-how-to"));
        QVERIFY(row);
        const QList<QWidget *> cards = row->arrangedViews();
        QCOMPARE(cards.size(), 2);
        QVERIFY(qAbs(cards.at(0)->width() - cards.at(1)->width()) <= 1);
        QCOMPARE(cards.at(0)->width() + cards.at(1)->width() + 18, row->width());
        QCOMPARE(cards.at(0)->y(), cards.at(1)->y());
        auto *banner = childNamed<QWidget>(fixture.workspace().contentView(), QStringLiteral("home-banner"));
        QCOMPARE(banner->height(), 350);
    }

    // The home page's buttons open the input panel for typing, in their own mode.
    void homeButtonsOpenTheInputPanel_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("agent");
        QTest::newRow("banner") << QStringLiteral("唤起 Quil  Ctrl+Alt+Space") << false;
        QTest::newRow("dictation card") << QStringLiteral("试试语音输入") << false;
        QTest::newRow("agent card") << QStringLiteral("交代一件事  ↗") << true;
    }

    void homeButtonsOpenTheInputPanel()
    {
        QFETCH(QString, title);
        QFETCH(bool, agent);
        ShellFixture fixture;
        fixture.workspace().open();
        settle();
        ActionButton *button = buttonTitled(fixture.workspace().contentView(), title);
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(fixture.app->input().hasPanel());
        QVERIFY(fixture.app->panel().isVisible());
        QCOMPARE(fixture.app->panel().mode(), agent ? QuilMode::agent : QuilMode::input);
        QVERIFY(!fixture.app->panel().listening());
    }

    // Without the pictures (a broken install), the window still opens with every text; the
    // banner keeps its height over the shade alone.
    void missingPicturesLeaveTheWindowReadable()
    {
        Q_CLEANUP_RESOURCE(tavi_images);
        QVERIFY(loadImageResource(QStringLiteral("sky"), QStringLiteral("jpg")).isNull());
        {
            ShellFixture fixture;
            fixture.workspace().open();
            settle();
            QWidget *root = fixture.workspace().contentView();
            auto *banner = childNamed<QWidget>(root, QStringLiteral("home-banner"));
            QCOMPARE(banner->height(), 350);
            QCOMPARE(labelsWithText(root, QStringLiteral("你继续，")).size(), 1);
            QCOMPARE(labelsWithText(root, QStringLiteral("Tavi Quil")).size(), 1);
            auto *mark = childNamed<FittedImageView>(root, QStringLiteral("Tavi 品牌折带标志"));
            QVERIFY(mark && mark->image().isNull());
            QCOMPARE(mark->size(), QSize(52, 52));
        }
        Q_INIT_RESOURCE(tavi_images);
        QVERIFY(!loadImageResource(QStringLiteral("sky"), QStringLiteral("jpg")).isNull());
    }
};

QTEST_MAIN(WorkspaceTest)
#include "tst_workspace.moc"
