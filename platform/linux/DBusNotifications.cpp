#include "DBusNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");
const QString applicationName = QStringLiteral("Tavi Quil");
// The desktop entry and icon the program installs; servers show its icon and group our
// notifications under it.
const QString desktopEntry = QStringLiteral("tavi-quil");
// How many closed notifications keep their user info for a click reported after the close.
constexpr qsizetype closedKept = 16;
// The action a server reports when the notification itself is clicked.
const QString defaultAction = QStringLiteral("default");

QDBusMessage call(const QString &method)
{
    return QDBusMessage::createMethodCall(service, path, interfaceName, method);
}

} // namespace

DBusNotifications::DBusNotifications(QObject *parent)
    : DBusNotifications(QDBusConnection::sessionBus(), defaultTimeout, parent)
{
}

DBusNotifications::DBusNotifications(const QDBusConnection &connection, int callTimeout, QObject *parent)
    : QObject(parent)
    , bus(connection)
    , timeout(callTimeout)
{
    if (!bus.isConnected())
        return;
    // Signals are taken only from whoever owns the server's name, so another program on the
    // bus cannot fake a click on one of our notifications.
    bus.connect(service, path, interfaceName, QStringLiteral("ActionInvoked"), this,
        SLOT(onActionInvoked(uint, QString)));
    bus.connect(service, path, interfaceName, QStringLiteral("NotificationClosed"), this,
        SLOT(onNotificationClosed(uint, uint)));
    queryCapabilities();
}

DBusNotifications::~DBusNotifications() = default;

void DBusNotifications::queryCapabilities()
{
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call(QStringLiteral("GetCapabilities")), timeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        QDBusPendingReply<QStringList> reply = *watcher;
        if (!reply.isError())
            capabilities = reply.value();
        watcher->deleteLater();
    });
}

void DBusNotifications::requestAuthorization(std::function<void(bool granted)> answer)
{
    if (!bus.isConnected()) {
        QMetaObject::invokeMethod(this, [answer = std::move(answer)] {
            if (answer)
                answer(false);
        }, Qt::QueuedConnection);
        return;
    }
    // Any answer to the server's information means a server is there and will show ours.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call(QStringLiteral("GetServerInformation")), timeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, answer = std::move(answer)] {
        const bool granted = !watcher->isError();
        watcher->deleteLater();
        if (granted && !capabilities)
            queryCapabilities();
        if (answer) {
            const auto copy = answer;
            copy(granted);
        }
    });
}

bool DBusNotifications::add(const NotificationRequest &request, std::function<void(bool shown)> done)
{
    if (!bus.isConnected())
        return false;
    queue.append({request, std::move(done)});
    sendNext();
    return true;
}

void DBusNotifications::sendNext()
{
    if (sending || queue.isEmpty())
        return;
    sending = true;
    const Pending pending = queue.takeFirst();
    const NotificationRequest &request = pending.request;

    // Markup is assumed until the server has said otherwise: the common servers all read it.
    const bool markup = !capabilities || capabilities->contains(QStringLiteral("body-markup"));
    QVariantMap hints;
    hints.insert(QStringLiteral("suppress-sound"), true);
    hints.insert(QStringLiteral("desktop-entry"), desktopEntry);
    QDBusMessage message = call(QStringLiteral("Notify"));
    message << applicationName << ids.value(request.identifier, 0u) << desktopEntry << request.title
            << bodyForServer(request.body, markup) << QStringList{defaultAction, QStringLiteral("打开")}
            << hints << qint32(-1);

    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, pending] {
        finishAdd(watcher, pending);
    });
}

void DBusNotifications::finishAdd(QDBusPendingCallWatcher *watcher, const Pending &pending)
{
    QDBusPendingReply<uint> reply = *watcher;
    watcher->deleteLater();
    const bool ok = !reply.isError() && reply.value() != 0;
    if (ok) {
        const uint id = reply.value();
        const QString &identifier = pending.request.identifier;
        // A server may answer a replacement with a new id; the old one is then gone.
        const uint previous = ids.value(identifier, 0u);
        if (previous != 0 && previous != id)
            forget(previous);
        if (!ids.contains(identifier))
            order.append(identifier);
        ids.insert(identifier, id);
        shown.insert(id, {identifier, pending.request.userInfo});
    }
    sending = false;

    QPointer<DBusNotifications> self(this);
    if (pending.done) {
        const auto done = pending.done;
        done(ok);
    }
    if (self)
        sendNext();
}

QStringList DBusNotifications::delivered() const
{
    return order;
}

void DBusNotifications::remove(const QStringList &identifiers)
{
    for (const QString &identifier : identifiers) {
        const uint id = ids.value(identifier, 0u);
        if (id == 0)
            continue;
        forget(id);
        QDBusMessage message = call(QStringLiteral("CloseNotification"));
        message << id;
        // Nothing waits for the answer; messages reach the server in the order sent, so a
        // later addition with the same identifier still comes after the close.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeout), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
    }
}

void DBusNotifications::forget(uint id)
{
    const auto found = shown.constFind(id);
    if (found == shown.constEnd())
        return;
    const QString identifier = found->identifier;
    // Some servers report the close before the click that caused it; the click still
    // needs the user info.
    closed.append({id, *found});
    if (closed.size() > closedKept)
        closed.removeFirst();
    shown.erase(found);
    if (ids.value(identifier, 0u) == id) {
        ids.remove(identifier);
        order.removeOne(identifier);
    }
}

void DBusNotifications::onActionInvoked(uint id, const QString &actionKey)
{
    if (actionKey != defaultAction)
        return;
    std::optional<Shown> clicked;
    if (const auto found = shown.constFind(id); found != shown.constEnd())
        clicked = *found;
    for (const auto &[closedId, entry] : closed)
        if (!clicked && closedId == id)
            clicked = entry;
    if (!clicked || !onActivated)
        return;
    const auto activated = onActivated;
    activated(clicked->identifier, clicked->userInfo);
}

void DBusNotifications::onNotificationClosed(uint id, uint)
{
    forget(id);
}

QString DBusNotifications::bodyForServer(const QString &body, bool serverReadsMarkup)
{
    return serverReadsMarkup ? body.toHtmlEscaped() : body;
}
