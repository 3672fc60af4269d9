// The status menu: its entries for each state of the live recorder, and a menu rebuilt
// without deleting the one whose entry is being handled.
#include "shell/StatusTray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QtTest>

// Registers TrayAction with Qt's meta-type system so it can be held in a QVariant.
Q_DECLARE_METATYPE(TrayAction)

class StatusMenuTest : public QObject {
    Q_OBJECT

    static QStringList titles(const QList<TrayEntry> &entries)
    {
        // Turns entries into their titles, with each separator written as "—", so the expected
        // lists in the data rows can mark separators with the same dash.
        QStringList result;
        for (const TrayEntry &entry : entries)
            result << (entry.isSeparator() ? QStringLiteral("—") : entry.title);
        return result;
    }

private slots:
    // Each row gives a recorder state, the tray title it should produce and the entry titles top
    // to bottom. Every state shares the same head and tail; only the two live-recording entries
    // between them differ.
    void entriesFollowTheRecorder_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("entries");
        const QStringList head{QStringLiteral("唤起输入  Ctrl+Alt+Space"), QStringLiteral("交给 Tavi  Ctrl+Alt+Return"),
                               QStringLiteral("—"), QStringLiteral("打开工作台"), QStringLiteral("我的记忆"),
                               QStringLiteral("与 Tavi 对话"), QStringLiteral("查看订阅")};
        const QStringList tail{QStringLiteral("—"), QStringLiteral("偏好与权限"), QStringLiteral("退出 Tavi Quil")};
        // Idle adds nothing between head and tail, so its menu is the seven head entries followed
        // by the three tail entries.
        QTest::newRow("idle") << QStringLiteral("idle") << QStringLiteral("T·") << head + tail;
        QTest::newRow("recording") << QStringLiteral("recording") << QStringLiteral("● Tavi")
                                   << head + QStringList{QStringLiteral("暂停现场录音"), QStringLiteral("停止录音并保存")}
                                          + tail;
        // Paused keeps the idle title "T·", and only the first of its two middle entries differs
        // from recording.
        QTest::newRow("paused") << QStringLiteral("paused") << QStringLiteral("T·")
                                << head + QStringList{QStringLiteral("继续现场录音"), QStringLiteral("停止录音并保存")}
                                       + tail;
    }

    void entriesFollowTheRecorder()
    {
        QFETCH(QString, state);
        QFETCH(QString, title);
        QFETCH(QStringList, entries);
        QCOMPARE(trayTitle(state), title);
        QCOMPARE(titles(trayEntries(state)), entries);
    }

    // Triggers every real entry of the recording menu in order. The callback log must match the
    // entries' own actions in that same order, so each QAction has to run its own entry's action
    // exactly once.
    void everyEntryRunsItsOwnAction()
    {
        StatusTray tray;
        QList<TrayAction> ran;
        const QList<TrayEntry> entries = trayEntries(QStringLiteral("recording"));
        tray.update(trayTitle(QStringLiteral("recording")), trayTooltip(QStringLiteral("recording")), entries,
                    [&ran](TrayAction action) { ran << action; });
        QVERIFY(tray.menu());
        const QList<QAction *> actions = tray.menu()->actions();
        // Separators also become QActions, so the menu has exactly one action per entry and the
        // indexes line up.
        QCOMPARE(actions.size(), entries.size());
        QList<TrayAction> expected;
        for (int i = 0; i < entries.size(); ++i) {
            QCOMPARE(actions.at(i)->isSeparator(), entries.at(i).isSeparator());
            if (entries.at(i).isSeparator())
                continue;
            QCOMPARE(actions.at(i)->text(), entries.at(i).title);
            actions.at(i)->trigger();
            // Non-separator entries are dereferenced here, so each of them is expected to carry an
            // action.
            expected << *entries.at(i).action;
        }
        QCOMPARE(ran, expected);
    }

    // The recorder's state changes while its own menu entry is being handled: the new menu
    // replaces the old one, which survives until control has left it.
    void rebuildingFromAnEntryKeepsThatMenuAlive()
    {
        StatusTray tray;
        QPointer<QMenu> first;
        int rebuilt = 0;
        // The callback captures itself by reference, so the rebuilt menu gets the same callback;
        // each trigger counts once and replaces the menu with the recording one.
        std::function<void(TrayAction)> run = [&](TrayAction) {
            ++rebuilt;
            tray.update(trayTitle(QStringLiteral("recording")), QString(), trayEntries(QStringLiteral("recording")), run);
        };
        tray.update(trayTitle(QStringLiteral("idle")), QString(), trayEntries(QStringLiteral("idle")), run);
        first = tray.menu();
        // The rebuild happens while this QAction's trigger is still running inside the old menu.
        first->actions().constFirst()->trigger();
        QCOMPARE(rebuilt, 1);
        // Right after the trigger returns, the old menu must still exist: deleting it
        // synchronously would destroy the object whose signal is being emitted.
        QVERIFY(first);
        QVERIFY(tray.menu() != first);
        QCOMPARE(tray.title(), QStringLiteral("● Tavi"));
        // QTRY_VERIFY spins the event loop until the old menu is gone, so the release is deferred
        // rather than skipped.
        QTRY_VERIFY(!first);
    }

    // Without a desktop tray there is no icon, and the menu still works. A tray that starts
    // later gets the icon, with the latest title, tooltip and menu, the next time someone
    // asks; once the icon was taken down for quitting, it stays down.
    void noTrayStillBuildsTheMenu()
    {
        bool available = false;
        // The lambda is the tray's only view of whether a desktop tray exists, so flipping
        // "available" simulates a tray appearing or leaving.
        StatusTray tray([&available] { return available; });
        tray.update(QStringLiteral("T·"), QStringLiteral("Tavi Quil"), trayEntries(QStringLiteral("idle")), {});
        QVERIFY(!tray.icon());
        // Asking while no tray exists must not create an icon as a side effect, as the next check
        // shows.
        QVERIFY(!tray.reachable());
        QVERIFY(!tray.icon());
        QVERIFY(tray.menu());
        QCOMPARE(tray.menu()->actions().size(), trayEntries(QStringLiteral("idle")).size());

        // This update happens while there is still no icon. The later checks prove that its title,
        // tooltip and menu are kept and applied once the icon is created.
        tray.update(QStringLiteral("● Tavi"), QStringLiteral("Tavi Quil · 现场录音中"),
                    trayEntries(QStringLiteral("recording")), {});
        available = true;
        QVERIFY(tray.reachable());
        QVERIFY(tray.icon());
        QVERIFY(tray.icon()->isVisible());
        QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Tavi Quil · 现场录音中"));
        QCOMPARE(tray.icon()->contextMenu(), tray.menu());

        // The tray going away again only makes reachable() false; the icon object stays, and
        // hide() takes it down.
        available = false;
        QVERIFY(!tray.reachable());
        tray.hide();
        QVERIFY(!tray.icon()->isVisible());
    }

    // Declared among the slots so the test runner finds it; its body follows the class.
    void recordingHasAnIconOfItsOwn();

    void aTrayAppearingAfterQuitShowsNoIcon()
    {
        bool available = false;
        StatusTray tray([&available] { return available; });
        tray.update(QStringLiteral("T·"), QStringLiteral("Tavi Quil"), trayEntries(QStringLiteral("idle")), {});
        tray.hide();
        available = true;
        tray.reachable();
        // Passes whether no icon was ever created or an icon exists but stays hidden.
        QVERIFY(!tray.icon() || !tray.icon()->isVisible());
    }

    // The idle title stands in the icon, whole.
    void titleIsDrawnInsideTheIcon()
    {
        for (const QString &title : {QStringLiteral("T·")}) {
            const QImage image = StatusTray::titleImage(title, 64);
            QCOMPARE(image.size(), QSize(64, 64));
            int light = 0;
            int lightAtEdges = 0;
            for (int y = 0; y < 64; ++y) {
                for (int x = 0; x < 64; ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    // A light pixel is near-opaque with a strong red channel. Over 40 of them
                    // shows the title was drawn at all; none in the two outer columns on each side
                    // (x 0–1 and 62–63) shows it was not clipped left or right.
                    if (pixel.alpha() > 200 && pixel.red() > 180) {
                        ++light;
                        if (x < 2 || x > 61)
                            ++lightAtEdges;
                    }
                }
            }
            QVERIFY2(light > 40, qPrintable(title));
            QCOMPARE(lightAtEdges, 0);
        }
    }
};

void StatusMenuTest::recordingHasAnIconOfItsOwn()
{
    bool available = true;
    StatusTray tray([&available] { return available; });
    // Renders the current icon at the given square size and samples its middle pixel.
    const auto centre = [&tray](int side) {
        const QImage image = tray.icon()->icon().pixmap(QSize(side, side)).toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    };
    // Red here means opaque, strong red and weak green and blue, so a light title glyph, whose
    // green and blue are also high, does not count.
    const auto red = [](const QColor &pixel) {
        return pixel.alpha() > 200 && pixel.red() > 180 && pixel.green() < 100 && pixel.blue() < 100;
    };
    tray.update(trayTitle(QStringLiteral("idle")), trayTooltip(QStringLiteral("idle")),
                trayEntries(QStringLiteral("idle")), {});
    QVERIFY(tray.icon());
    QVERIFY(!red(centre(16)));

    tray.update(trayTitle(QStringLiteral("recording")), trayTooltip(QStringLiteral("recording")),
                trayEntries(QStringLiteral("recording")), {});
    // A red dot fills the middle of the badge at the smallest size a tray uses, with no text
    // squeezed into it; the words are in the tooltip and the menu.
    for (const int side : {16, 22, 32}) {
        QVERIFY2(red(centre(side)), qPrintable(QString::number(side)));
        const QImage image = tray.icon()->icon().pixmap(QSize(side, side)).toImage();
        int redPixels = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                redPixels += red(image.pixelColor(x, y)) ? 1 : 0;
        }
        // The image's own size is used because a pixmap may come back smaller than asked. At 16 px
        // that means more than 256 / 6 = 42 red pixels; at 32 px, more than 170.
        QVERIFY2(redPixels > image.width() * image.height() / 6, qPrintable(QString::number(redPixels)));
    }
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Tavi Quil · 现场录音中"));
    // The seven shared head entries take indexes 0–6, so index 7 is the first recording entry.
    QCOMPARE(tray.menu()->actions().at(7)->text(), QStringLiteral("暂停现场录音"));

    // Paused shows the idle badge again.
    tray.update(trayTitle(QStringLiteral("paused")), trayTooltip(QStringLiteral("paused")),
                trayEntries(QStringLiteral("paused")), {});
    QVERIFY(!red(centre(16)));
}

// Creates the application object the tray and menus need, then runs every private slot in order.
QTEST_MAIN(StatusMenuTest)
#include "tst_statusmenu.moc"
