// A stand-in for the desktop's notification server, for tests on a private session bus.
// It owns org.freedesktop.Notifications, records every Notify and CloseNotification call,
// and on request acts as if the user clicked or dismissed a notification.
//
// usage: fake_notification_server [--capabilities CAP,CAP,...] [--hang] [--close-first]
// With --hang it records Notify calls but never answers them, as a server that hangs; with
// --close-first a click reports the closing before the action, as some servers do.
// The test reads the recorded calls and drives clicks through the object at /control.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

class Server final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList capabilities;
    bool hang = false;
    bool closeFirst = false;
    QJsonArray calls;
    QSet<uint> open;
    uint lastId = 0;

public slots:
    QStringList GetCapabilities() { return capabilities; }

    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake notification server");
    }

    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
        const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout)
    {
        const uint id = hang ? 0 : replacesId != 0 && open.contains(replacesId) ? replacesId : ++lastId;
        if (hang)
            setDelayedReply(true);
        else
            open.insert(id);
        calls.append(QJsonObject{
            {"method", "Notify"},
            {"app_name", appName},
            {"replaces_id", qint64(replacesId)},
            {"app_icon", appIcon},
            {"summary", summary},
            {"body", body},
            {"actions", QJsonArray::fromStringList(actions)},
            {"hints", QJsonArray::fromStringList(hints.keys())},
            {"expire_timeout", expireTimeout},
            {"id", qint64(id)},
        });
        return id;
    }

    void CloseNotification(uint id)
    {
        calls.append(QJsonObject{{"method", "CloseNotification"}, {"id", qint64(id)}});
        if (open.remove(id))
            emit NotificationClosed(id, 3);
    }

signals:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString &actionKey);
};

class Control final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tavi.FakeNotificationServer")
public:
    explicit Control(Server *server)
        : server(server)
    {
    }

public slots:
    // Every call so far, as a JSON array of objects.
    QString Calls() { return QString::fromUtf8(QJsonDocument(server->calls).toJson(QJsonDocument::Compact)); }

    // The user clicks the notification: the action, then its closing as a server does.
    void Click(uint id, const QString &actionKey)
    {
        if (!server->closeFirst)
            emit server->ActionInvoked(id, actionKey);
        if (server->open.remove(id))
            emit server->NotificationClosed(id, 2);
        if (server->closeFirst)
            emit server->ActionInvoked(id, actionKey);
    }

    // The user dismisses the notification.
    void Dismiss(uint id)
    {
        if (server->open.remove(id))
            emit server->NotificationClosed(id, 2);
    }

private:
    Server *server;
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Server server;
    const QStringList arguments = app.arguments();
    const qsizetype at = arguments.indexOf(QStringLiteral("--capabilities"));
    if (at >= 0 && at + 1 < arguments.size())
        server.capabilities = arguments.at(at + 1).split(u',', Qt::SkipEmptyParts);
    server.hang = arguments.contains(QStringLiteral("--hang"));
    server.closeFirst = arguments.contains(QStringLiteral("--close-first"));
    Control control(&server);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()
        || !bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
        || !bus.registerObject(QStringLiteral("/control"), &control, QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "fake notification server: cannot take the name on the session bus\n");
        return 1;
    }
    return app.exec();
}

#include "fake_notification_server.moc"
