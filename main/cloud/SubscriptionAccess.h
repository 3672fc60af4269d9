#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <optional>

// The rules of the paid monthly subscription, kept in one place for every feature that meets
// an access refusal: the plan's title, price and billing page, the two access error codes and
// the sentences shown for them, reading an error code out of an error reply, and the status
// line made of the service's subscription reply. Stateless.
namespace SubscriptionAccess {

inline const QString title = QStringLiteral("Tavi 月度订阅");
inline const QString price = QStringLiteral("¥35/月");

inline const QString subscriptionRequiredCode = QStringLiteral("subscription_required");
inline const QString walletInsufficientCode = QStringLiteral("wallet_insufficient_balance");

// Shown when the account needs the subscription.
inline const QString subscriptionSentence = QStringLiteral("此云端功能需要 Tavi 月度订阅（¥35/月）。本机内容已保留。");
// Shown for every other access refusal.
inline const QString accountSentence = QStringLiteral("当前账号暂不能使用此云端功能。请查看订阅状态。");
// A text that begins with this is an access message, whatever follows.
inline const QString quotaPrefix = QStringLiteral("云端额度不足");

// Error bodies longer than this are not read for a code.
inline constexpr qsizetype maxErrorBodyBytes = 16384;

// The billing tab of the product website's settings page. Made once, on first use, from the
// product website origin in force then. The text is what a caller checks before opening it:
// parsing into a URL normalises away what the check must see.
QString billingAddress();
QUrl billingURL();

// The code is one of the two access error codes.
bool isAccessCode(const QString &code);
// The text is an access code, or one of the two sentences (with anything after them), or
// begins with the quota prefix.
bool isAccessMessage(const QString &text);
// The subscription sentence for "subscription_required", the account sentence otherwise.
QString message(const QString &code);
// The sentence to show for a stored error text: access codes and quota texts become their
// sentences, anything else stays as it is.
QString displayError(const QString &text);

// The first JSON string among error.code, detail.error.code, detail.code and code (each
// path followed only through JSON objects), or the empty text.
QString errorCode(const QJsonObject &object);
// The error code of a reply body: empty when there is no body, it is over 16,384 bytes, it
// is not JSON or its top level is not an object.
QString errorCodeFromBody(const std::optional<QByteArray> &body);

// The status line for the service's subscription reply. Throws QuilFailure
// "订阅方案信息暂不可用。" when the plan is not the one this build sells, and
// "订阅状态暂不可用。" when the status is unknown.
QString status(const QJsonObject &object);

}
