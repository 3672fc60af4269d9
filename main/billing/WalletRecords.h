#pragma once

#include "store/Timestamp.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

// The validated records of the wallet: what the account's balance, the top-up catalog and
// one top-up order look like once every check has passed, and the top-up request kept on
// this computer. They are made only by the reply rules (WalletReplyRules.h) and the pending
// top-up store (WalletIntentStore.h); nothing else builds them from outside data.

namespace WalletValues {
// Every value below travels on the wire as written and is compared case-sensitively.
const QStringList &channels();   // manual_qr, wechat_native, wechat_h5, alipay_precreate, alipay_wap, stripe
const QStringList &modes();      // unconfigured, test, live
const QStringList &currencies(); // CNY, USD
const QStringList &orderStatuses();
inline constexpr char tokenUnit[] = "tavi_token";
}

// A top-up package. Money in the currency's minor unit, points in service tokens.
struct WalletOffer {
    QString id;
    QString label;
    QString currency;
    qint64 amount = 0;
    qint64 points = 0;
    bool enabled = false;

    friend bool operator==(const WalletOffer &, const WalletOffer &) = default;
};

struct WalletChannel {
    QString id;
    QString label;
    QString mode;
    // Configured and its checkout enabled.
    bool enabled = false;

    friend bool operator==(const WalletChannel &, const WalletChannel &) = default;
};

struct WalletSnapshot {
    qint64 revision = 0;
    qint64 balance = 0; // may be negative
    qint64 reserved = 0;
    qint64 available = 0; // max(0, balance - reserved)
    qint64 trialLimit = 0;
    qint64 trialRemaining = 0;
    bool canUse = false;
    bool low = false;
    QString warning; // empty when the reply names none
    QString catalogVersion;
    std::optional<QJsonObject> pricing; // kept as received, read by nobody

    friend bool operator==(const WalletSnapshot &, const WalletSnapshot &) = default;
};

struct WalletCatalog {
    QString version;
    QString mode;
    bool enabled = false;
    QList<WalletOffer> offers;     // at most 50, distinct ids, reply order
    QList<WalletChannel> channels; // at most 10, reply order

    friend bool operator==(const WalletCatalog &, const WalletCatalog &) = default;
};

struct WalletOrder {
    QString id; // lower-case canonical UUID
    QString user;
    QString workspace;
    QString status;
    QString currency;
    QString channel;
    QString mode;
    QString instructions;
    QString payee;
    QString note;
    qint64 version = 1;
    qint64 amount = 0;
    qint64 points = 0;
    qint64 refunded = 0;
    qint64 refundedPoints = 0;
    bool confirmed = false;
    // Only the checked, re-serialised payment page; the reply's own text is never kept.
    std::optional<QUrl> checkout;
    // PNG bytes that passed the payment-code check.
    std::optional<QByteArray> qr;
    std::optional<Timestamp> expires;

    // Nothing more will happen to the order. "paid" counts only once the credit is confirmed.
    bool terminal() const;
    // Waiting for payment, and its deadline (if any) not yet reached.
    bool payable(Timestamp now = Timestamp::now()) const;
    QString label() const;
};

// A top-up request pending on this computer. The order id is made here and kept, so that
// sending the same request again names the same order.
struct WalletIntent {
    QString owner; // the account scope that made it
    QString orderID;
    QString catalogVersion;
    QString channel;
    WalletOffer offer;

    // The order-creating request: order, package, catalog version and channel, nothing else.
    QJsonObject body() const;

    // The stored form: the field names as keys, the offer nested.
    QJsonObject toJson() const;
    // Every key required with its JSON type; other keys ignored. Nothing when it does not decode.
    static std::optional<WalletIntent> fromJson(const QJsonObject &object);

    friend bool operator==(const WalletIntent &, const WalletIntent &) = default;
};

namespace WalletRules {
// The user-facing label of an order status.
QString orderLabel(const QString &status, bool confirmed);
}
