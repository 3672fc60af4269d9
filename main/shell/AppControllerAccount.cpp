// Account connection through the browser, and notifications.
#include "AppController.h"

#include "WorkspaceController.h"
#include "cloud/HttpsLink.h"
#include "cloud/PairingLink.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"

#include <QDesktopServices>
#include <QPointer>

#include <variant>

namespace {

// What the cloud memory is told when the account it works for goes away.
const QString connectReason = QStringLiteral("设备连接将发生变化");
const QString disconnectReason = QStringLiteral("用户断开设备");
const QString pairingReason = QStringLiteral("设备授权将发生变化");

// The subscription card, the chat and the cloud memory are not part of this build. Each
// keeps its place in dropping the account, so it is put behind these calls when it arrives.
void invalidateSubscription() {}
void invalidateChat() {}
void stopMemoryCloud(const QString &reason) { Q_UNUSED(reason) }

// A text value of a notification's user info; anything else (missing, a number, a boolean)
// reads as "".
QString textValue(const NotificationUserInfo &userInfo, const QString &key)
{
    const auto it = userInfo.constFind(key);
    if (it == userInfo.constEnd() || !std::holds_alternative<QString>(*it))
        return QString();
    return std::get<QString>(*it);
}

// True only for a real boolean true: the text "true" or the number 1 is not a chat suggestion.
bool boolValue(const NotificationUserInfo &userInfo, const QString &key)
{
    const auto it = userInfo.constFind(key);
    return it != userInfo.constEnd() && std::holds_alternative<bool>(*it) && std::get<bool>(*it);
}

}

void AppController::openInDefaultBrowser(const QUrl &url) { QDesktopServices::openUrl(url); }

QStringList AppController::linkArguments(const QStringList &arguments)
{
    QStringList links;
    for (const QString &argument : arguments) {
        if (PairingLink::hasLinkScheme(argument))
            links.append(argument);
    }
    return links;
}

void AppController::dropAccount(const QString &reason)
{
    cancelQuil();
    invalidateSubscription();
    invalidateChat();
    stopMemoryCloud(reason);
    emit accountDropped(reason);
}

void AppController::connectCloud()
{
    // The old account goes even when the page cannot be opened: the user asked to leave it.
    dropAccount(connectReason);
    QUrl page;
    try {
        // Saved first, so the installation id the page receives is the one kept on disk (a
        // store never saved draws a new one at every start).
        m_store.save();
        const QString installationID = m_store.state().settings.installationID;
        page = CloudGateway::authorizationURL(installationID, cloud().clock());
    } catch (const Failure &failure) {
        showError(failure.description());
        return;
    }
    if (const auto open = openInBrowser)
        open(page);
}

void AppController::disconnectCloud()
{
    if (!confirm(Confirmation{QStringLiteral("断开这台 Mac 与 Tavi？"),
                              QStringLiteral("本机记忆和任务记录会保留。之后不再同步云端结果。"),
                              QStringLiteral("断开"), QStringLiteral("保留连接")}))
        return;
    dropAccount(disconnectReason);
    QPointer<AppController> weak(this);
    // The gateway forgets the session and any pending pairing whatever the service answers.
    cloud().disconnect([weak](Result<Done> result) {
        if (!weak)
            return;
        weak->notice(result.ok() ? disconnectedText : revocationUnconfirmedText);
        weak->workspace().open(QStringLiteral("settings"));
    });
}

void AppController::openURLs(const QStringList &urls)
{
    if (urls.isEmpty())
        return;
    // Read from the raw text: the scheme and host must match exactly, and exactly one
    // "code" item must carry a value. Anything else is not ours to act on, silently.
    const std::optional<QString> code = PairingLink::code(urls.first());
    if (!code)
        return;

    // Any web page can open a pairing link. The account is dropped only when the code will
    // really be exchanged; a link the exchange refuses at once (no pairing started here, one
    // older than its 900 s, an unusable code) leaves everything as it was and only says the
    // request has expired.
    if (cloud().exchangeWillSend(*code))
        dropAccount(pairingReason);

    QPointer<AppController> weak(this);
    cloud().exchange(*code, [weak](Result<NativeSession> result) {
        if (!weak)
            return;
        if (!result.ok()) {
            weak->showError(result.error());
            return;
        }
        weak->pairingFinished(result.value());
    });
}

void AppController::pairingFinished(const NativeSession &session)
{
    // The new account's event feed starts from its beginning.
    try {
        m_store.updateSettings([](DesktopSettings &settings) { settings.eventCursor = 0; });
    } catch (const Failure &) {
        // Kept in memory; the next successful save writes it.
    }

    QPointer<AppController> weak(this);
    const NativeSession owner = session;
    cloud().list([weak, owner](Result<QList<RemoteTaskState>> listed) {
        if (!weak)
            return;
        // A failed list is not shown: the poll brings the tasks in later.
        if (listed.ok())
            weak->importListedTasks(listed.value(), owner);
        if (weak)
            weak->pollTasks();
    });

    workspace().open(QStringLiteral("tasks"));
    notice(connectedText);
}

void AppController::importListedTasks(const QList<RemoteTaskState> &states, const NativeSession &owner)
{
    const QList<RemoteTaskState> copy = states;
    for (const RemoteTaskState &state : copy) {
        QString id;
        try {
            id = m_store.importTask(state, owner).id;
        } catch (const Failure &) {
            continue;
        }
        try {
            apply(state, id);
        } catch (const Failure &) {
            // The task is stored; the next poll brings its state.
        }
    }
}

void AppController::allowNotifications()
{
    QPointer<AppController> weak(this);
    notifications().requestAuthorization([weak](bool granted) {
        if (!weak)
            return;
        try {
            weak->m_store.updateSettings([granted](DesktopSettings &settings) { settings.notifications = granted; });
        } catch (const Failure &) {
            // The answer still counts for this run.
        }
        if (weak)
            weak->notice(granted ? notificationsAllowedText : notificationsOffText);
    });
}

void AppController::notificationClicked(const NotificationUserInfo &userInfo)
{
    if (boolValue(userInfo, QStringLiteral("tavi_chat"))) {
        // The chat checks the account and opens the thread; it is not part of this build, so
        // the workspace opens on the chat page, which says so.
        const QString threadID = textValue(userInfo, QStringLiteral("thread_id"));
        const QString scopeHash = textValue(userInfo, QStringLiteral("scope_hash"));
        Q_UNUSED(threadID)
        Q_UNUSED(scopeHash)
        workspace().openAndRefresh(QStringLiteral("chat"));
        return;
    }
    workspace().open(QStringLiteral("tasks"));
}

void AppController::openWeb()
{
    // Anything but an https address, as written, opens nothing.
    const std::optional<QUrl> url = httpsLink(m_store.state().settings.webURL);
    if (!url)
        return;
    if (const auto open = openInBrowser)
        open(*url);
}
