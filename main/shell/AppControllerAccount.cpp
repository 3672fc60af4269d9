// Account connection through the browser, and notifications.
#include "AppController.h"

void AppController::connectCloud() { notice(unavailableText); }
void AppController::disconnectCloud() {}
void AppController::openURLs(const QStringList &urls) { Q_UNUSED(urls) }
void AppController::allowNotifications() {}
void AppController::notificationClicked(const NotificationUserInfo &userInfo) { Q_UNUSED(userInfo) }
void AppController::openWeb() {}
