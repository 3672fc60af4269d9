#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <variant>

// One value a notification carries back to us when it is clicked. Kept typed so that a
// reader can tell a real boolean from the text "true".
using NotificationValue = std::variant<QString, bool, qint64>;
using NotificationUserInfo = QMap<QString, NotificationValue>;

// What a notification shows and what it brings back. The identifier is ours: adding a
// second notification with an identifier still on screen replaces the first. The user
// info never leaves this process; only the title and the body are shown.
struct NotificationRequest {
    QString identifier;
    QString title;
    QString body;
    NotificationUserInfo userInfo;
};

// The desktop's notification service. Every answer and every click reaches the caller on
// the main thread, never from inside the call that asked.
class Notifications {
public:
    virtual ~Notifications();

    // Asks whether notifications can be shown. The desktop has no per-application
    // permission, so the answer is whether a notification service responds; false when
    // there is none (the caller then shows its messages some other way).
    virtual void requestAuthorization(std::function<void(bool granted)> answer) = 0;

    // Shows the notification, or replaces the one shown with the same identifier. Returns
    // false at once when no notification service can be reached; otherwise `done` (may be
    // empty) later says whether the service took it.
    virtual bool add(const NotificationRequest &request, std::function<void(bool shown)> done) = 0;

    // Identifiers of the notifications this process showed and that are still on screen,
    // oldest first.
    virtual QStringList delivered() const = 0;

    // Takes the notifications with these identifiers off the screen. Identifiers that are
    // unknown or already gone are ignored.
    virtual void remove(const QStringList &identifiers) = 0;

    // Called when the user clicks one of our notifications, with its identifier and the
    // user info it was added with.
    std::function<void(const QString &identifier, const NotificationUserInfo &userInfo)> onActivated;
};
