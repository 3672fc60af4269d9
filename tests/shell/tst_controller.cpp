// The application controller: one-time start-up, the status menu's actions, a later launch
// handing over, the store's change callback, a store that could not be read, and the
// snapshot options.
#include "ShellTesting.h"

#include "shell/HomePage.h"
#include "kit/StackView.h"
#include "shell/SnapshotRequest.h"
#include "store/ProcessArguments.h"
#include "voice/QuilPanel.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace ShellTesting;

// Drives the application controller through a ShellFixture, one fixture per test or data row, and
// checks what start-up, the status menu, a later launch, the store and the snapshot options leave
// behind in the workspace, the toaster, the tray and the fixture's quit count.
class ControllerTest : public QObject {
    Q_OBJECT

    static QAction *menuEntry(AppController &app, const QString &title)
    {
        // Matches on the exact visible text, so a menu title in the data table must include any
        // shortcut suffix and its two spaces; no match gives nullptr, which the caller's QVERIFY
        // turns into a failure instead of a crash.
        for (QAction *action : app.statusItem()->menu()->actions()) {
            if (action->text() == title)
                return action;
        }
        return nullptr;
    }

private slots:
    // Runs before every test function and every data row, so the snapshot arguments a row sets
    // never reach the next test; only the program name is left.
    void init() { ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")}); }

    void startRunsOnce()
    {
        ShellFixture fixture;
        QVERIFY(!fixture.app->hasWorkspace());
        // Nothing follows focus before start, so the count of one after start comes from start
        // itself.
        QCOMPARE(fixture.fakes.accessibility->focusFollowed, 0);
        fixture.app->start();
        QVERIFY(fixture.app->launched());
        // Focus is followed from launch on, not from the first dictation.
        QCOMPARE(fixture.fakes.accessibility->focusFollowed, 1);
        QVERIFY(fixture.app->workspace().window()->isVisible());
        QCOMPARE(fixture.app->workspace().page(), QStringLiteral("quil"));
        // The global keys are held elsewhere: the user is told where to find the panel instead.
        QVERIFY(!fixture.app->hotKeysRegistered());
        QPointer<ToastPanel> toast = fixture.app->toaster().current();
        QVERIFY(toast);
        QCOMPARE(toast->text(), QStringLiteral("快捷键被系统占用。仍可从系统托盘或工作台唤起。"));
        QPointer<QMenu> menu = fixture.app->statusItem()->menu();
        QCOMPARE(fixture.app->statusItem()->title(), QStringLiteral("T·"));

        // Moving to the tasks page first makes a repeated start visible: a second run would send
        // the workspace back to the quil home page.
        fixture.app->workspace().open(QStringLiteral("tasks"));
        // A second start must change nothing: the same toast, the same menu, the tasks page kept
        // and focus still followed once.
        fixture.app->start();
        QCOMPARE(fixture.app->toaster().current(), toast.data());
        QCOMPARE(fixture.app->statusItem()->menu(), menu.data());
        QCOMPARE(fixture.app->workspace().page(), QStringLiteral("tasks"));
        QCOMPARE(fixture.fakes.accessibility->focusFollowed, 1);
    }

    void hotKeysAtStart_data()
    {
        QTest::addColumn<bool>("free");
        QTest::addColumn<bool>("snapshot");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("toast");
        // Columns are free, snapshot, registered, toast; free keys without a snapshot are
        // registered and raise no toast.
        QTest::newRow("free keys are taken, no toast") << true << false << true << false;
        QTest::newRow("keys held elsewhere") << false << false << false << true;
        // A snapshot run leaves the desktop's keys alone, and so tells the user they are missing.
        QTest::newRow("snapshot run") << true << true << false << true;
    }

    void hotKeysAtStart()
    {
        QFETCH(bool, free);
        QFETCH(bool, snapshot);
        QFETCH(bool, registered);
        QFETCH(bool, toast);
        // Set before the fixture is built and started, so start runs with the snapshot option
        // present.
        if (snapshot)
            ProcessArguments::set({QStringLiteral("tavi-quil"), QStringLiteral("--qa-snapshot")});
        // The empty byte array is the store's content and the second argument is the row's free
        // flag.
        ShellFixture fixture(QByteArray(), free);
        fixture.app->start();
        QCOMPARE(fixture.app->hotKeysRegistered(), registered);
        // The keyboard is installed in every run but a snapshot one, even when the keys are held
        // elsewhere.
        QCOMPARE(fixture.keyboard->installed(), !snapshot);
        const ToastPanel *shown = fixture.app->toaster().current();
        QCOMPARE(shown && shown->text() == QStringLiteral("快捷键被系统占用。仍可从系统托盘或工作台唤起。"), toast);
    }

    // The desktop's key reaches the input session: a release alone opens nothing, a press
    // opens the panel in the key's mode.
    void hotKeyPressOpensThePanel()
    {
        ShellFixture fixture(QByteArray(), true);
        fixture.app->start();
        QVERIFY(fixture.keyboard->releaseKey(HotKeyController::inputKey));
        // Lets queued events run, so a panel wrongly opened by the release would already exist
        // when checked.
        QTest::qWait(0);
        QVERIFY(!fixture.app->input().hasPanel());
        QVERIFY(fixture.keyboard->press(HotKeyController::agentKey));
        QTRY_VERIFY(fixture.app->input().hasPanel() && fixture.app->panel().isVisible());
        QCOMPARE(fixture.app->panel().mode(), QuilMode::agent);
    }

    void menuEntriesReachTheirPages_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<int>("quits");
        // Every current row expects no toast, so the toast check in the test body is skipped for
        // all of them.
        const QString none;
        QTest::newRow("workspace") << QStringLiteral("打开工作台") << QStringLiteral("quil") << none << 0;
        QTest::newRow("memory") << QStringLiteral("我的记忆") << QStringLiteral("memory") << none << 0;
        QTest::newRow("chat") << QStringLiteral("与 Tavi 对话") << QStringLiteral("chat") << none << 0;
        QTest::newRow("subscription") << QStringLiteral("查看订阅") << QStringLiteral("subscription") << none << 0;
        QTest::newRow("settings") << QStringLiteral("偏好与权限") << QStringLiteral("settings") << none << 0;
        // The input panel comes up over the hidden workspace.
        QTest::newRow("input panel") << QStringLiteral("唤起输入  Ctrl+Alt+Space") << QStringLiteral("tasks") << none << 0;
        QTest::newRow("agent panel") << QStringLiteral("交给 Tavi  Ctrl+Alt+Return") << QStringLiteral("tasks") << none << 0;
        QTest::newRow("quit") << QStringLiteral("退出 Tavi Quil") << QStringLiteral("tasks") << none << 1;
    }

    void menuEntriesReachTheirPages()
    {
        QFETCH(QString, entry);
        QFETCH(QString, page);
        QFETCH(QString, toast);
        QFETCH(int, quits);
        ShellFixture fixture;
        fixture.app->start();
        // Starting from the tasks page with the window hidden makes tasks the marker for no page
        // change: the window must be visible exactly when the expected page differs from tasks.
        fixture.app->workspace().open(QStringLiteral("tasks"));
        fixture.app->workspace().window()->hide();
        QAction *action = menuEntry(*fixture.app, entry);
        QVERIFY(action);
        action->trigger();
        QCOMPARE(fixture.app->workspace().page(), page);
        QCOMPARE(fixture.app->workspace().window()->isVisible(), page != QLatin1String("tasks"));
        if (!toast.isEmpty()) {
            QVERIFY(fixture.app->toaster().current());
            QCOMPARE(fixture.app->toaster().current()->text(), toast);
        }
        QCOMPARE(fixture.quits, quits);
    }

    // A second launch reaches the running one: the hidden workspace comes back on its home page.
    void handOverReopensTheWorkspace()
    {
        ShellFixture fixture;
        // With a tray present, closing only hides the window, so the application is still running
        // to receive the hand-over.
        fixture.tray = true;
        fixture.app->start();
        fixture.app->workspace().open(QStringLiteral("tasks"));
        fixture.app->workspace().window()->close();
        QVERIFY(!fixture.app->workspace().window()->isVisible());
        // An empty hand-over is enough to bring the window back and reset it to the quil page, not
        // the tasks page it was closed on.
        fixture.app->receiveHandOver({});
        QVERIFY(fixture.app->workspace().window()->isVisible());
        QCOMPARE(fixture.app->workspace().page(), QStringLiteral("quil"));
    }

    // Closing the window keeps the application only while the tray can bring it back; without
    // one the application would be left running with nothing on screen, so it quits.
    void closingTheWindowQuitsWithoutATray_data()
    {
        QTest::addColumn<bool>("trayAtStart");
        QTest::addColumn<bool>("trayAtClose");
        QTest::addColumn<int>("quits");
        QTest::newRow("a tray all along") << true << true << 0;
        QTest::newRow("never a tray") << false << false << 1;
        // A tray that appears only by the time the window is closed still keeps the application
        // running.
        QTest::newRow("a tray started after the application") << false << true << 0;
        QTest::newRow("the tray went away") << true << false << 1;
    }

    void closingTheWindowQuitsWithoutATray()
    {
        QFETCH(bool, trayAtStart);
        QFETCH(bool, trayAtClose);
        QFETCH(int, quits);
        ShellFixture fixture;
        fixture.tray = trayAtStart;
        fixture.app->start();
        // The status item has an icon only when a tray was there at start.
        QCOMPARE(fixture.app->statusItem()->icon() != nullptr, trayAtStart);
        fixture.tray = trayAtClose;
        QWidget *window = fixture.app->workspace().window();
        QVERIFY(window->isVisible());
        // close returns false in every row: the close is refused while the window still ends up
        // hidden.
        QVERIFY(!window->close());
        QVERIFY(!window->isVisible());
        QCOMPARE(fixture.quits, quits);
        // A tray that came late holds the icon, and with it the menu, from then on.
        QCOMPARE(fixture.app->statusItem()->icon() != nullptr, trayAtStart || trayAtClose);
        if (QSystemTrayIcon *icon = fixture.app->statusItem()->icon(); icon && trayAtClose) {
            QVERIFY(icon->isVisible());
            QCOMPARE(icon->contextMenu(), fixture.app->statusItem()->menu());
        }
    }

    // A tray that appears while the application runs gets the icon as soon as the window
    // comes forward, without the window being closed first.
    void aLateTrayGetsTheIconWhenTheWindowIsShown()
    {
        ShellFixture fixture;
        fixture.app->start();
        // No tray at start, so no icon yet; the tray is switched on while the window is hidden.
        QVERIFY(!fixture.app->statusItem()->icon());
        fixture.app->workspace().window()->hide();
        fixture.tray = true;
        // Opening a page brings the window forward, and that alone creates the icon with its tool
        // tip and the status menu.
        fixture.app->workspace().open(QStringLiteral("tasks"));
        QSystemTrayIcon *icon = fixture.app->statusItem()->icon();
        QVERIFY(icon);
        QVERIFY(icon->isVisible());
        QCOMPARE(icon->toolTip(), QStringLiteral("Tavi Quil"));
        QCOMPARE(icon->contextMenu(), fixture.app->statusItem()->menu());
        QCOMPARE(fixture.quits, 0);
    }

    // Every save shows on the next turn of the event loop: the home page counts the new memory.
    void storeChangesReachTheWorkspace()
    {
        ShellFixture fixture;
        fixture.app->start();
        QWidget *root = fixture.app->workspace().contentView();
        // Exactly one label shows the zero count on a fresh store.
        QCOMPARE(labelsWithText(root, memoryCountText(0)).size(), 1);
        fixture.store->remember(QStringLiteral("新的记忆"), QStringLiteral("测试"));
        // A retrying compare, because the save reaches the workspace only on a later turn of the
        // event loop.
        QTRY_COMPARE(labelsWithText(root, memoryCountText(1)).size(), 1);
        // The callback outlives no controller.
        fixture.app.reset();
        // With the controller gone this save must reach no callback; the test passes as long as it
        // returns.
        fixture.store->remember(QStringLiteral("再一条"), QStringLiteral("测试"));
    }

    void unreadableStoreStillStarts()
    {
        // The bytes are not a readable document, so the store starts in its read-error state.
        const QByteArray garbage("\xff\xfe not a document");
        ShellFixture fixture(garbage);
        fixture.app->start();
        const QList<QWidget *> blocks = fixture.app->workspace().content()->arrangedViews();
        QVERIFY(!blocks.isEmpty());
        // The first block of the workspace content is the read-error block.
        QCOMPARE(blocks.first()->accessibleName(), QStringLiteral("read-error"));
        fixture.app->receiveHandOver({});
        // The hand-over, the memory menu action and a refresh all run against the unreadable store
        // without stopping the application.
        fixture.app->runMenuAction(TrayAction::memory);
        fixture.app->workspace().refresh();
        QFile file(fixture.store->file());
        // The file still holds the original bytes: none of the steps above wrote over it.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), garbage);
    }

    void snapshotOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("requested");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("page");
        const QString snapshot = QStringLiteral("--qa-snapshot");
        const QString page = QStringLiteral("--qa-page");
        const QString png = QStringLiteral("/tmp/out.png");
        // Marks an absent path, since the request's optional path is compared through value_or
        // with this text.
        const QString none = QStringLiteral("<none>");
        QTest::newRow("no snapshot") << QStringList{} << false << none << QStringLiteral("quil");
        QTest::newRow("path alone shows home") << QStringList{snapshot, png} << true << png << QStringLiteral("quil");
        QTest::newRow("page after") << QStringList{snapshot, png, page, QStringLiteral("panel")} << true << png
                                    << QStringLiteral("panel");
        QTest::newRow("page before") << QStringList{page, QStringLiteral("tasks"), snapshot, png} << true << png
                                     << QStringLiteral("tasks");
        QTest::newRow("no path: platform line only") << QStringList{page, QStringLiteral("tasks"), snapshot} << true
                                                     << none << QStringLiteral("tasks");
        // The word after the snapshot option is taken as the path even when it is the page option,
        // and the page option is still read as tasks.
        QTest::newRow("page option taken as the path")
            << QStringList{snapshot, page, QStringLiteral("tasks")} << true << page << QStringLiteral("tasks");
        // A page option with no value after it leaves the page at quil.
        QTest::newRow("page option last") << QStringList{snapshot, png, page} << true << png << QStringLiteral("quil");
        // Repeated options count only once each, from their first occurrence: the path
        // /tmp/out.png and the page memory.
        QTest::newRow("first occurrences count")
            << QStringList{snapshot, png, page, QStringLiteral("memory"), snapshot, QStringLiteral("/tmp/b.png"), page,
                           QStringLiteral("settings")}
            << true << png << QStringLiteral("memory");
    }

    void snapshotOptions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, requested);
        QFETCH(QString, path);
        QFETCH(QString, page);
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")} + arguments);
        const SnapshotRequest request = SnapshotRequest::fromProcessArguments();
        QCOMPARE(request.requested, requested);
        QCOMPARE(request.path.value_or(QStringLiteral("<none>")), path);
        QCOMPARE(request.page, page);
    }

    void platformLine()
    {
        // The four flags go out in this order as key=value pairs: false, true, false, true give
        // global-shortcuts=false, input-assistance=true, microphone=false,
        // speech-recognition=true.
        QCOMPARE(snapshotPlatformLine(false, true, false, true),
                 QStringLiteral("QA platform: global-shortcuts=false, input-assistance=true, microphone=false, "
                                "speech-recognition=true"));
    }
};

QTEST_MAIN(ControllerTest)
#include "tst_controller.moc"
