#pragma once

#include "store/NativeSession.h"
#include "store/Result.h"
#include "store/Timestamp.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QWidget;

// What the subscription card needs of the application, handed to it once. The application
// fills it from the keychain, the gateway and the shell; a snapshot run and tests fill it
// with stand-ins.
struct DesktopSubscriptionPort {
    // The device session the keychain holds now, expired or not.
    std::function<std::optional<NativeSession>()> session;
    Clock clock = systemClock();
    // Asks the service for the status line (required); the completion runs exactly once, on
    // the main thread, possibly before this returns.
    std::function<void(std::function<void(Result<QString>)>)> request;
    // The card's state changed: the subscription page renders again if it is shown.
    std::function<void()> changed;
    // Starts connecting an account.
    std::function<void()> connect;
    // Opens an address in the browser.
    std::function<void(const QUrl &)> openLink;
    // The billing page, as written; opened only when the text itself is an https address.
    QString billingAddress;
};

// The card of the workspace's subscription page: the monthly plan's title and price, and a
// status line that stays true to the account connected now. A reply is applied only when it
// answers the latest request and the keychain still holds the very session it was asked for;
// any other reply is dropped, and one for an account that is gone clears the card. The card
// is built anew from the fields on every render; nothing here keeps a view. Main thread only,
// nothing throws.
class DesktopSubscriptionController final : public QObject {
    Q_OBJECT
public:
    explicit DesktopSubscriptionController(DesktopSubscriptionPort port, QObject *parent = nullptr);

    // Starts a status request for the valid session, or clears the card when there is none.
    // While a request for this very session runs, it does nothing.
    void refresh();
    // Forgets the account and drops every reply in flight.
    void invalidate();
    // A new card showing the current state.
    QWidget *view();

    const std::optional<NativeSession> &owner() const { return m_owner; }
    qint64 generation() const { return m_generation; }
    bool loading() const { return m_loading; }
    const QString &status() const { return m_status; }
    // The keychain holds a session that has not expired.
    bool connected() const { return validSession().has_value(); }

    static inline const QString loadingText = QStringLiteral("正在查询订阅状态…");
    static inline const QString noteText = QStringLiteral("同一账号适用于网站、PWA、Tavi Quil 和侧栏。");
    static inline const QString notConnectedText = QStringLiteral("连接 Tavi 账号后查看订阅状态。");
    static inline const QString billingTitle = QStringLiteral("前往官网管理订阅 ↗");
    static inline const QString refreshTitle = QStringLiteral("刷新订阅状态");
    static inline const QString connectTitle = QStringLiteral("连接 Tavi 账号");

private:
    std::optional<NativeSession> validSession() const;
    void answered(qint64 generation, const NativeSession &asked, const Result<QString> &reply);
    void changed();
    void openBilling() const;

    DesktopSubscriptionPort m_port;
    std::optional<NativeSession> m_owner;
    qint64 m_generation = 0;
    bool m_loading = false;
    QString m_status;
};

// The card's source for a snapshot run, which reads no keychain and sends nothing. With a
// status, the card is connected and answered with the line the service's reply of that
// "status" makes (a value the rules do not know gives their error); without one, no account
// is connected. `changed`, `connect`, `openLink` and `billingAddress` are left to the caller.
DesktopSubscriptionPort snapshotSubscriptionPort(const std::optional<QString> &serviceStatus);
