/*
 * ServerProcess starts the notification server executable with a comma-separated capability list
 * and extra options, then polls the session bus until the notifications name is registered, so a
 * test can use the server as soon as start returns true. Reading and driving both go over the
 * session bus to the object at /control: calls fetches the recorded JSON array, its overload keeps
 * the entries whose method matches, and control invokes a named method such as Click or Dismiss.
 * stop kills the process and waits until the name is gone, so the next test can take it again.
 */
#pragma once

// The fake notification server (fake_notification_server) in its own process on the test's
// session bus, what it recorded, and its control object for clicks and dismissals.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

inline const QString notificationServerName = QStringLiteral("org.freedesktop.Notifications");

// The fake server's own process, and what it recorded.
class ServerProcess {
public:
    // Stopping from the destructor lets a test drop the server with reset and still leave the bus
    // free for the next one.
    ~ServerProcess() { stop(); }

    bool start(const QString &capabilities, const QStringList &more = {})
    {
        process.start(QStringLiteral(FAKE_NOTIFICATION_SERVER), QStringList{QStringLiteral("--capabilities"), capabilities} + more);
        if (!process.waitForStarted())
            return false;
        QDBusConnectionInterface *names = QDBusConnection::sessionBus().interface();
        // Polls with qWaitFor's default timeout; false means the process started but never took
        // the name.
        return QTest::qWaitFor([&] { return names->isServiceRegistered(notificationServerName).value(); });
    }

    void stop()
    {
        // Makes stop idempotent, which the destructor relies on after an explicit stop.
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished();
        QDBusConnectionInterface *names = QDBusConnection::sessionBus().interface();
        (void)QTest::qWaitFor([&] { return !names->isServiceRegistered(notificationServerName).value(); });
    }

    QJsonArray calls() const
    {
        const QDBusMessage call = QDBusMessage::createMethodCall(
            notificationServerName, QStringLiteral("/control"), QStringLiteral("org.tavi.FakeNotificationServer"), QStringLiteral("Calls"));
        const QDBusReply<QString> reply = QDBusConnection::sessionBus().call(call);
        // If the call fails, the reply's value is an empty string, which parses to no document and
        // so to an empty array.
        return QJsonDocument::fromJson(reply.value().toUtf8()).array();
    }

    QJsonArray calls(const QString &method) const
    {
        QJsonArray matching;
        for (const QJsonValue &entry : calls())
            if (entry[QStringLiteral("method")] == method)
                matching.append(entry);
        return matching;
    }

    void control(const QString &method, const QVariantList &arguments) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            notificationServerName, QStringLiteral("/control"), QStringLiteral("org.tavi.FakeNotificationServer"), method);
        call.setArguments(arguments);
        // The reply is ignored; callers check the effect through the recorded calls or the
        // backend's state.
        QDBusConnection::sessionBus().call(call);
    }

private:
    QProcess process;
};

