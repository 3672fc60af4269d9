#pragma once

#include "billing/WalletRecords.h"
#include "store/WalletRules.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <optional>

struct NativeSession;

// The wallet's reply rules: a reply is trusted only after every check has passed. Each
// reader throws QuilFailure with one sentence at the first failed check and never returns
// part of a record. They keep no state and read nothing but their arguments.
namespace WalletRules {

// A present, non-empty JSON text of at most `max` Unicode scalars;
// otherwise "钱包响应缺少有效的<key>。".
QString text(const QJsonObject &object, const QString &key, qsizetype max = 300);
// "payment_mode": unconfigured, test or live; otherwise "支付模式无法验证。" (after text's own check).
QString mode(const QJsonObject &object);
// 8-4-4-4-12 hexadecimal digits in either case, returned in lower case; otherwise "订单标识无法验证。".
QString uuid(const QString &text);

WalletSnapshot parseWallet(const QJsonObject &reply, const NativeSession &owner);
WalletCatalog parseCatalog(const QJsonObject &reply);
WalletOrder parseOrder(const QJsonObject &reply, const NativeSession &owner);

// The payment page of a channel, re-serialised from the checked parts, or nothing when the
// address is not an official https checkout page of that channel. Whoever opens a payment
// page opens this URL, never the text it came from.
std::optional<QUrl> checkedCheckout(const QString &url, const QString &channel, const QString &mode);
bool validCheckout(const QString &url, const QString &channel, const QString &mode);

// Strict base64 of a PNG of 1 to 1024 pixels a side: the bytes, unchanged.
// "支付二维码格式或大小无法验证。" or "支付二维码尺寸超出保护范围。" otherwise.
QByteArray png(const QString &base64);

// The wallet API requests the client may send: path relative to the wallet base, query
// included; the method as written ("POST", never "post").
bool allowedRoute(const QString &path, const QString &method);

// Tokens with zh_CN digit grouping: 1234567 → "1,234,567".
QString points(qint64 count);
// Minor units as zh_CN currency with two decimals: 123456 CNY → "¥1,234.56".
QString money(qint64 amount, const QString &currency);

QString quotaMessage();

}
