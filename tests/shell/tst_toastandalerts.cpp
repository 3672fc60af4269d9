// Toasts (one at a time, four seconds, never taking focus) and modal alerts, both showing
// outside text literally.
#include "shell/Alerts.h"
#include "shell/Toast.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>

namespace {

// Time stepped by hand: each scheduled piece of work waits until the test runs it, and is
// skipped when its context object is gone, as a timer with a context would be.
struct ManualClock {
    // One scheduled request: the delay is only recorded, and the weak context pointer lets run
    // skip work whose owner has been destroyed.
    struct Pending {
        std::chrono::milliseconds delay;
        QPointer<QObject> context;
        std::function<void()> work;
    };
    QList<Pending> pending;

    // The returned scheduler captures this clock, so the clock must outlive every toaster built
    // from it.
    Toaster::Scheduler scheduler()
    {
        return [this](std::chrono::milliseconds delay, QObject *context, std::function<void()> work) {
            pending.append({delay, context, std::move(work)});
        };
    }

    void run(int index)
    {
        // The entry is copied and never removed, so work that schedules more cannot shift indices:
        // with two toasts, index 0 stays the first one's timer and index 1 the second's.
        Pending item = pending.at(index);
        // QPointer becomes null once the context object is deleted, which reproduces how a
        // context-bound QTimer drops its callback.
        if (item.context)
            item.work();
    }
};

// Holds tags, an entity, a link and an "&S" mnemonic, so any rich-text or shortcut interpretation
// would change what is displayed.
const QString markup = QStringLiteral("<b>粗体</b> &amp; <a href=\"https://x.example\">链接</a> &Save");

}

class ToastAndAlertsTest : public QObject {
    Q_OBJECT

private slots:
    void toastShowsTextLiterallyAndTakesNoFocus()
    {
        QWidget focused;
        focused.resize(200, 100);
        focused.show();
        focused.activateWindow();
        // Activation is asynchronous, so the test polls until the window is really active before
        // measuring focus theft.
        QTRY_COMPARE(QApplication::activeWindow(), &focused);

        ManualClock clock;
        Toaster toaster(clock.scheduler());
        toaster.show(markup);
        ToastPanel *toast = toaster.current();
        QVERIFY(toast);
        QVERIFY(toast->isVisible());
        QCOMPARE(toast->textLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(toast->text(), markup);
        QCOMPARE(toast->size(), QSize(440, 88));
        QVERIFY(toast->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(toast->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(toast->testAttribute(Qt::WA_ShowWithoutActivating));
        QCOMPARE(toast->pos(), Toaster::placement(QGuiApplication::primaryScreen()->availableGeometry()));
        // Pending window events are flushed first, so a late activation by the toast would show up
        // in the next check.
        QCoreApplication::processEvents();
        QCOMPARE(QApplication::activeWindow(), &focused);
        // Showing a toast schedules exactly one piece of work, its four-second removal.
        QCOMPARE(clock.pending.size(), 1);
        QCOMPARE(clock.pending.first().delay, std::chrono::milliseconds(4000));
    }

    void placement_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("origin");
        // The toast is centred and sits 28 px above the bottom: x = 0 + 1920/2 − 440/2 = 740, y =
        // 1080 − 28 − 88 = 964.
        QTest::newRow("full HD") << QRect(0, 0, 1920, 1080) << QPoint(740, 964);
        // The available rectangle's own left and top are added in, so a screen not at the origin
        // still gets x = 1964 + 928 − 220 = 2672 and y = 32 + 1048 − 28 − 88 = 964.
        QTest::newRow("panel on the left, offset screen")
            << QRect(1964, 32, 1856, 1048) << QPoint(1964 + 928 - 220, 32 + 1048 - 28 - 88);
    }

    void placement()
    {
        QFETCH(QRect, available);
        QFETCH(QPoint, origin);
        QCOMPARE(Toaster::placement(available), origin);
    }

    // A second toast within four seconds replaces the first at once; the first one's timer
    // then leaves the second alone, which lasts its own four seconds.
    void newerToastOutlivesTheOlderTimer()
    {
        ManualClock clock;
        Toaster toaster(clock.scheduler());
        toaster.show(QStringLiteral("第一条"));
        QPointer<ToastPanel> first = toaster.current();
        toaster.show(QStringLiteral("第二条"));
        QPointer<ToastPanel> second = toaster.current();
        QVERIFY(second && second != first);
        // The replaced panel may already be deleted or only hidden; either is accepted.
        QVERIFY(!first || !first->isVisible());
        QCOMPARE(second->text(), QStringLiteral("第二条"));

        // Firing the first toast's timer must leave the current, second toast in place.
        clock.run(0);
        QCOMPARE(toaster.current(), second.data());
        QVERIFY(second->isVisible());

        // The second toast's own timer is what finally clears the current toast.
        clock.run(1);
        QCOMPARE(toaster.current(), nullptr);
        // The polling lets destruction that happens through the event loop complete.
        QTRY_VERIFY(!second);
        QTRY_VERIFY(!first);
    }

    void toastGoesAwayByItself()
    {
        // The real timer, shortened only by waiting for it: the panel must end up gone.
        Toaster toaster([](std::chrono::milliseconds, QObject *context, std::function<void()> work) {
            // The requested delay is ignored for a zero-delay timer, but the context is kept so Qt
            // still cancels the work if the panel goes away.
            QTimer::singleShot(0, context, std::move(work));
        });
        toaster.show(QStringLiteral("很快消失"));
        QPointer<ToastPanel> toast = toaster.current();
        QVERIFY(toast);
        QTRY_VERIFY(!toast);
    }

    void errorAlertShowsTheSentenceLiterally()
    {
        std::unique_ptr<QMessageBox> alert(makeAlert(QStringLiteral("Tavi Quil"), markup, errorAlertButton));
        QCOMPARE(alert->windowTitle(), QStringLiteral("Tavi Quil"));
        // The title string is reused as the box's main text, and the outside sentence goes into
        // the informative text.
        QCOMPARE(alert->text(), QStringLiteral("Tavi Quil"));
        QCOMPARE(alert->informativeText(), markup);
        int shown = 0;
        // Every label must be plain text, and exactly one of them shows the markup.
        for (QLabel *label : alert->findChildren<QLabel *>()) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
            if (label->text() == markup)
                ++shown;
        }
        QCOMPARE(shown, 1);
        const QList<QAbstractButton *> buttons = alert->buttons();
        QCOMPARE(buttons.size(), 1);
        // The button text may have its ampersands doubled to suppress a mnemonic, so they are
        // undoubled before comparing.
        QCOMPARE(buttons.first()->text().replace(QStringLiteral("&&"), QStringLiteral("&")), QStringLiteral("知道了"));
    }

    void errorAlertReturnsOnceDismissed()
    {
        bool dismissed = false;
        // Queued before runErrorAlert blocks, this fires inside the alert's modal loop, checks its
        // text and clicks its only button to end the loop.
        QTimer::singleShot(0, [&dismissed] {
            auto *alert = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // If no modal box is active, dismissed stays false and the test fails.
            if (!alert)
                return;
            dismissed = alert->informativeText() == QStringLiteral("本次没有继续发送。");
            alert->buttons().first()->click();
        });
        runErrorAlert(QStringLiteral("本次没有继续发送。"));
        QVERIFY(dismissed);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }
};

QTEST_MAIN(ToastAndAlertsTest)
#include "tst_toastandalerts.moc"
