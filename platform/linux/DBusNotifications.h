#pragma once

#include "platform/Notifications.h"

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <optional>
#include <utility>

class QDBusPendingCallWatcher;

// Notifications through the desktop's notification server (org.freedesktop.Notifications
// on the session bus). The server knows only the title and the body; the user info stays
// here, keyed by the server's id, so a click can hand it back.
//
// Every call is asynchronous with a short time limit, so a server that hangs delays a
// notification but never the interface. Additions are sent one after another: the server's
// id for an identifier must be known before a second addition can replace it.
class DBusNotifications final : public QObject, public Notifications {
    Q_OBJECT
public:
    // Time limit of every call to the server, in milliseconds.
    static constexpr int defaultTimeout = 3000;

    // On the session bus.
    explicit DBusNotifications(QObject *parent = nullptr);
    DBusNotifications(const QDBusConnection &bus, int timeout, QObject *parent = nullptr);
    ~DBusNotifications() override;

    void requestAuthorization(std::function<void(bool granted)> answer) override;
    bool add(const NotificationRequest &request, std::function<void(bool shown)> done) override;
    QStringList delivered() const override;
    void remove(const QStringList &identifiers) override;

    // The body as the server should receive it: servers that read markup get the text's
    // markup characters escaped, so a body is always shown as written.
    static QString bodyForServer(const QString &body, bool serverReadsMarkup);

private slots:
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    struct Pending {
        NotificationRequest request;
        std::function<void(bool shown)> done;
    };
    struct Shown {
        QString identifier;
        NotificationUserInfo userInfo;
    };

    void queryCapabilities();
    void sendNext();
    void finishAdd(QDBusPendingCallWatcher *watcher, const Pending &pending);
    void forget(uint id);

    QDBusConnection bus;
    int timeout;
    std::optional<QStringList> capabilities;
    QList<Pending> queue;
    bool sending = false;
    QHash<uint, Shown> shown;      // server id → what we showed
    QHash<QString, uint> ids;      // our identifier → server id
    QList<QString> order;          // identifiers on screen, oldest first
    QList<std::pair<uint, Shown>> closed; // the last few closed, newest last
};
