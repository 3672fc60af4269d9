// A click on one of our notifications, shown by a notification server on a private session
// bus (see private-notification-session.sh), reaches the controller through the real
// notification backend and opens the workspace where it belongs.
#include "ShellTesting.h"
#include "chat/DesktopChatController.h"

#include "platform/linux/DBusNotifications.h"
#include "store/ProcessArguments.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <optional>

namespace {

// Well-known bus name of the desktop notification service. The fake server started in init takes
// this name on the private session bus, so the real notification backend talks to the fake.
const QString serverName = QStringLiteral("org.freedesktop.Notifications");

// Sends a method call to the fake server's /control object, which sits outside the notification
// interface, and blocks until the reply or an error message comes back.
QDBusMessage control(const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(serverName, QStringLiteral("/control"),
                                                       QStringLiteral("org.tavi.FakeNotificationServer"), method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

// The server's id of the last notification it was asked to show.
std::optional<uint> lastShownId()
{
    // Calls returns, as text, a JSON array of the calls the server has received. If the server is
    // gone, the reply is an error and the QDBusReply is invalid, so the result is empty.
    const QDBusReply<QString> reply = control(QStringLiteral("Calls"));
    if (!reply.isValid())
        return std::nullopt;
    // Every recorded call is scanned and each Notify overwrites the id. With several notifications
    // the newest wins; with none, the optional stays empty.
    std::optional<uint> id;
    for (const QJsonValue &call : QJsonDocument::fromJson(reply.value().toUtf8()).array()) {
        if (call[QStringLiteral("method")] == QStringLiteral("Notify"))
            id = uint(call[QStringLiteral("id")].toInteger());
    }
    return id;
}

} // namespace

// Each test row starts its own fake server in init and kills it in cleanup, so shown notifications
// and recorded calls never carry over from one row to the next.
class NotificationClickTest final : public QObject {
    Q_OBJECT

    QProcess m_server;

private slots:
    void init()
    {
        // On an ordinary session bus the well-known name may already belong to the desktop's own
        // notification server, so the test runs only inside the script's private bus.
        if (qEnvironmentVariable("TAVI_TEST_NOTIFICATION_BUS") != QLatin1String("private"))
            QSKIP("needs the private session bus of private-notification-session.sh");
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")});
        // The server advertises the actions capability, which the click below relies on through
        // the default action.
        m_server.start(QStringLiteral(FAKE_NOTIFICATION_SERVER),
                       {QStringLiteral("--capabilities"), QStringLiteral("actions,body-markup")});
        QVERIFY(m_server.waitForStarted());
        QDBusConnectionInterface *names = QDBusConnection::sessionBus().interface();
        // Waiting until the name is registered keeps the fixture's backend from looking for a
        // server that has not yet appeared.
        QTRY_VERIFY(names->isServiceRegistered(serverName).value());
    }

    void cleanup()
    {
        // When init skipped, the server was never started and there is nothing to stop.
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_server.kill();
        m_server.waitForFinished();
        QDBusConnectionInterface *names = QDBusConnection::sessionBus().interface();
        // Waiting until the name is gone keeps the next row's init from passing its own wait on
        // the old server's registration.
        QTRY_VERIFY(!names->isServiceRegistered(serverName).value());
    }

    void clickOpensTheWorkspace_data()
    {
        QTest::addColumn<NotificationUserInfo>("userInfo");
        QTest::addColumn<QString>("page");
        // Each row gives the user info of the notification and the page expected after the click;
        // an empty page means nothing should open.
        QTest::newRow("task notification") << NotificationUserInfo{} << QStringLiteral("tasks");
        // The flag given as the text "true" rather than a boolean does not mark a chat, so the
        // click opens tasks, as for a plain task notification.
        QTest::newRow("chat flag as the text true")
            << NotificationUserInfo{{QStringLiteral("tavi_chat"), QStringLiteral("true")}} << QStringLiteral("tasks");
        // The chat checks the account first: with none signed in, nothing opens.
        QTest::newRow("chat suggestion")
            << NotificationUserInfo{{QStringLiteral("tavi_chat"), true}, {QStringLiteral("thread_id"), QStringLiteral("T1")}}
            << QString();
    }

    void clickOpensTheWorkspace()
    {
        QFETCH(NotificationUserInfo, userInfo);
        QFETCH(QString, page);
        // The fixture gets the real DBusNotifications backend, so both the notification and the
        // click travel over the bus.
        ShellFixture fixture(QByteArray(), false, std::make_unique<DBusNotifications>());
        fixture.app->start();

        // The server answers, so notifications count as allowed.
        fixture.app->allowNotifications();
        // The answer to allowNotifications arrives asynchronously; poll until the stored setting
        // is switched on.
        QTRY_VERIFY(fixture.store->state().settings.notifications);

        // Hiding the window first lets the last check show that the click brought it back.
        fixture.workspace().window()->hide();
        std::optional<bool> shown;
        QVERIFY(fixture.app->notifications().add(
            {QStringLiteral("task-1"), QStringLiteral("Tavi 完成了一件事"), QStringLiteral("打开查看结果。"), userInfo},
            [&](bool answer) { shown = answer; }));
        // add reports through its callback whether the server accepted the notification; the
        // callback can run after add returns, hence the polling.
        QTRY_VERIFY(shown.has_value());
        QVERIFY(*shown);
        // The id the server assigned is read back from its call log, because the click must name
        // it.
        const std::optional<uint> id = lastShownId();
        QVERIFY(id);
        QCOMPARE(fixture.workspace().page(), QStringLiteral("quil"));

        // Invokes the default action, as a click on the notification body would; the fake server
        // then reports the action on the bus.
        control(QStringLiteral("Click"), {*id, QStringLiteral("default")});
        if (page.isEmpty()) {
            // For the chat row no account is signed in, so the controller's chat posts a notice
            // and the page stays where it was.
            QTRY_COMPARE(fixture.app->chat().notice(), QStringLiteral("请在对应账号查看这条建议。"));
            QCOMPARE(fixture.workspace().page(), QStringLiteral("quil"));
            return;
        }
        // Polled, because the action reaches the backend as a bus message handled in the event
        // loop.
        QTRY_COMPARE(fixture.workspace().page(), page);
        QVERIFY(fixture.workspace().window()->isVisible());
    }
};

QTEST_MAIN(NotificationClickTest)
#include "tst_notificationclick_e2e.moc"
