#include "account/AccountLink.h"

#include "account/PairingLink.h"
#include "cloud/CloudGateway.h"
#include "shell/ShellServices.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"

#include <QPointer>

namespace {

// What the cloud memory is told when the account it works for goes away.
const QString connectReason = QStringLiteral("设备连接将发生变化");
const QString disconnectReason = QStringLiteral("用户断开设备");
const QString pairingReason = QStringLiteral("设备授权将发生变化");

}

AccountLink::AccountLink(LocalStore &store, CloudGateway &cloud, ShellServices &shell, QObject *parent)
    : QObject(parent), m_store(store), m_cloud(cloud), m_shell(shell)
{
}

QStringList AccountLink::linkArguments(const QStringList &arguments)
{
    QStringList links;
    for (const QString &argument : arguments) {
        if (PairingLink::hasLinkScheme(argument))
            links.append(argument);
    }
    return links;
}

void AccountLink::drop(const QString &reason)
{
    if (const auto dropping = dropAccount)
        dropping(reason);
}

void AccountLink::connectCloud()
{
    // The old account goes even when the page cannot be opened: the user asked to leave it.
    drop(connectReason);
    QUrl page;
    try {
        // Saved first, so the installation id the page receives is the one kept on disk (a
        // store never saved draws a new one at every start).
        m_store.save();
        const QString installationID = m_store.state().settings.installationID;
        page = CloudGateway::authorizationURL(m_cloud.tokens(), installationID, m_cloud.clock());
    } catch (const Failure &failure) {
        m_shell.showError(failure.description());
        return;
    }
    if (const auto open = openConnectPage)
        open(page);
}

void AccountLink::disconnectCloud()
{
    if (!m_shell.confirm(ShellServices::Confirmation{QStringLiteral("断开这台电脑与 Tavi？"),
                              QStringLiteral("本机记忆和任务记录会保留。之后不再同步云端结果。"),
                              QStringLiteral("断开"), QStringLiteral("保留连接")}))
        return;
    drop(disconnectReason);
    QPointer<AccountLink> weak(this);
    // The gateway forgets the session and any pending pairing whatever the service answers.
    m_cloud.disconnect([weak](Result<Done> result) {
        if (!weak)
            return;
        weak->m_shell.notice(result.ok() ? disconnectedText : revocationUnconfirmedText);
        weak->m_shell.openPage(QStringLiteral("settings"));
    });
}

void AccountLink::openURLs(const QStringList &urls)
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
    if (m_cloud.exchangeWillSend(*code))
        drop(pairingReason);

    QPointer<AccountLink> weak(this);
    m_cloud.exchange(*code, [weak](Result<NativeSession> result) {
        if (!weak)
            return;
        if (!result.ok()) {
            weak->m_shell.showError(result.error());
            return;
        }
        weak->pairingFinished(result.value());
    });
}

void AccountLink::pairingFinished(const NativeSession &session)
{
    const NativeSession owner = session;
    QPointer<AccountLink> weak(this);
    if (const auto done = paired)
        done(owner);
    if (!weak)
        return;
    m_shell.openPage(QStringLiteral("tasks"));
    m_shell.notice(connectedText);
}
