#pragma once

#include "store/NativeSession.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

class CloudGateway;
class LocalStore;
class ShellServices;

// Connecting this computer to a Tavi account through the browser and its pairing link, and
// disconnecting it. Dropping the connected account is one fixed sequence that the
// application supplies (the input session ends, then every subsystem bound to the account).
class AccountLink final : public QObject {
    Q_OBJECT
public:
    AccountLink(LocalStore &store, CloudGateway &cloud, ShellServices &shell, QObject *parent = nullptr);

    // Ends everything bound to the connected account; `reason` is what the cloud memory is told.
    std::function<void(const QString &reason)> dropAccount;
    // Opens the service's own connect page in the browser (its origin is a build setting, or
    // the loopback test origin).
    std::function<void(const QUrl &page)> openConnectPage;
    // A pairing has been exchanged and saved: the new account's tasks come in.
    std::function<void(const NativeSession &session)> paired;

    // Drops the current account and opens the pairing page in the browser.
    void connectCloud();
    // Disconnects this computer after a confirmation.
    void disconnectCloud();
    // Links handed to the application ("tavi-quil://pair?code=…"); only the first is read.
    void openURLs(const QStringList &urls);
    // The launch arguments that are links of our scheme, in any letter case: they go to
    // openURLs() rather than being read as an ordinary launch.
    static QStringList linkArguments(const QStringList &arguments);

    static inline const QString connectedText = QStringLiteral("这台电脑已连接 Tavi。");
    static inline const QString disconnectedText = QStringLiteral("这台电脑已断开 Tavi。");
    static inline const QString revocationUnconfirmedText =
        QStringLiteral("本机授权已清除；服务端撤销尚未确认，请稍后在账号中检查。");

private:
    void drop(const QString &reason);
    void pairingFinished(const NativeSession &session);

    LocalStore &m_store;
    CloudGateway &m_cloud;
    ShellServices &m_shell;
};
