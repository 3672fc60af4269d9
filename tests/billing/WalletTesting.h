/*
 * Builds the fixtures the wallet's tests start from. It makes an owner session that stays valid
 * for an hour after the moment of the call. It makes complete JSON replies for a wallet, a
 * package, a payment channel, a catalog and an order. `with` then sets or removes keys in one of
 * those replies, so each case differs from a well-formed reply only by the keys it changes.
 * `pngHeader` and `base64Of` produce PNG header bytes with chosen dimensions and the base64 text a
 * reply would carry them in.
 */
#pragma once

// Shared pieces of the wallet's tests: an owner session, complete replies to break one key
// at a time and PNG headers built by hand.

#include "store/NativeSession.h"
#include "store/QuilFailure.h"
#include "../store/StoreTesting.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace WalletTesting {

// Defaults fill every field, so a test names only the owner it needs to differ. The access token
// is always "token-1".
inline NativeSession owner(const QString &user = QStringLiteral("user-1"),
                           const QString &workspace = QStringLiteral("workspace-1"),
                           const QString &device = QStringLiteral("device-1"))
{
    NativeSession s;
    s.accessToken = QStringLiteral("token-1");
    s.userID = user;
    s.workspaceID = workspace;
    s.deviceID = device;
    // Uses the real current time, not a fixed clock, so the session is still unexpired for an hour
    // after the test builds it.
    s.expiresAt = Timestamp::now().addingSeconds(3600);
    return s;
}

// The failure texts, file bytes and modes the store's tests use.
using StoreTesting::modeOf;
using StoreTesting::readBytes;
using StoreTesting::thrownBy;
using StoreTesting::writeBytes;

// `object` with `key` set to `value`, or removed when `value` is undefined.
inline QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    // Only QJsonValue(QJsonValue::Undefined) removes the key. A default QJsonValue() is Null, so
    // passing it stores a JSON null under the key.
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    return object;
}

// `object` with each change applied in turn.
inline QJsonObject with(QJsonObject object, std::initializer_list<std::pair<const char *, QJsonValue>> changes)
{
    // Changes run in list order through the single-key overload. A later change to the same key
    // wins, and an undefined value removes the key at that point.
    for (const auto &[key, value] : changes)
        object = with(object, QLatin1String(key), value);
    return object;
}

// Every key is present with consistent values: token_balance 1500 equals available_tokens 1000
// plus reserved_tokens 500, and trial_remaining 5 is within trial_limit 20.
inline QJsonObject fullWallet()
{
    return QJsonObject{{QStringLiteral("user_id"), QStringLiteral("user-1")},
                       {QStringLiteral("workspace_id"), QStringLiteral("workspace-1")},
                       {QStringLiteral("unit"), QStringLiteral("tavi_token")},
                       {QStringLiteral("token_balance"), 1500},
                       {QStringLiteral("available_tokens"), 1000},
                       {QStringLiteral("trial_limit"), 20},
                       {QStringLiteral("trial_remaining"), 5},
                       {QStringLiteral("reserved_tokens"), 500},
                       {QStringLiteral("payment_mode"), QStringLiteral("live")},
                       {QStringLiteral("revision"), 7},
                       {QStringLiteral("can_use"), true},
                       {QStringLiteral("low_balance"), false},
                       {QStringLiteral("low_balance_warning_id"), QStringLiteral("warn-1")},
                       {QStringLiteral("catalog_version"), QStringLiteral("2024-06")},
                       {QStringLiteral("pricing"), QJsonObject{{QStringLiteral("per_task"), 10}}}};
}

// The id parameter lets a catalog hold two packages that differ only in package_id. amount_minor
// 3500 is in minor units of CNY.
inline QJsonObject fullPackage(const QString &id = QStringLiteral("pkg-small"))
{
    return QJsonObject{{QStringLiteral("currency"), QStringLiteral("CNY")},
                       {QStringLiteral("package_id"), id},
                       {QStringLiteral("label"), QStringLiteral("小额套餐")},
                       {QStringLiteral("amount_minor"), 3500},
                       {QStringLiteral("tokens"), 100000},
                       {QStringLiteral("enabled"), true}};
}

// Two channels built from this template differ only in their channel id; label, mode and both
// flags stay the same.
inline QJsonObject fullChannel(const QString &id = QStringLiteral("stripe"))
{
    return QJsonObject{{QStringLiteral("channel"), id},
                       {QStringLiteral("label"), QStringLiteral("银行卡")},
                       {QStringLiteral("payment_mode"), QStringLiteral("test")},
                       {QStringLiteral("configured"), true},
                       {QStringLiteral("checkout_enabled"), true}};
}

// Holds two packages ("pkg-small", "pkg-large") and two channels ("stripe", "alipay_wap"). Its
// catalog_version equals fullWallet's, so wallet and catalog agree by default.
inline QJsonObject fullCatalog()
{
    return QJsonObject{{QStringLiteral("unit"), QStringLiteral("tavi_token")},
                       {QStringLiteral("packages"), QJsonArray{fullPackage(), fullPackage(QStringLiteral("pkg-large"))}},
                       {QStringLiteral("channels"), QJsonArray{fullChannel(), fullChannel(QStringLiteral("alipay_wap"))}},
                       {QStringLiteral("catalog_version"), QStringLiteral("2024-06")},
                       {QStringLiteral("payment_mode"), QStringLiteral("live")},
                       {QStringLiteral("checkout_enabled"), true}};
}

// A lower-case UUID, used as the id of fullOrder.
inline const QString orderID = QStringLiteral("5f0c9a2e-8b7d-4e61-9a3c-2d1e0f4b6a7c");

// A fresh order ready for checkout: nothing credited or refunded yet. amount_minor and tokens
// match the default package's 3500 and 100000.
inline QJsonObject fullOrder()
{
    return QJsonObject{{QStringLiteral("user_id"), QStringLiteral("user-1")},
                       {QStringLiteral("workspace_id"), QStringLiteral("workspace-1")},
                       {QStringLiteral("id"), orderID},
                       {QStringLiteral("status"), QStringLiteral("checkout_ready")},
                       {QStringLiteral("currency"), QStringLiteral("CNY")},
                       {QStringLiteral("channel"), QStringLiteral("stripe")},
                       {QStringLiteral("payment_mode"), QStringLiteral("live")},
                       {QStringLiteral("amount_minor"), 3500},
                       {QStringLiteral("tokens"), 100000},
                       {QStringLiteral("credit_confirmed"), false},
                       {QStringLiteral("credited_tokens"), 0},
                       {QStringLiteral("version"), 1},
                       {QStringLiteral("refunded_amount_minor"), 0},
                       {QStringLiteral("refunded_tokens"), 0}};
}

// The first 24 bytes of a PNG (signature, IHDR length, "IHDR", width, height), followed by
// `extra` bytes of padding.
inline QByteArray pngHeader(quint32 width, quint32 height, qsizetype extra = 8)
{
    // Eight signature bytes, then the four-byte big-endian IHDR length 13 and the chunk type
    // "IHDR", giving 16 bytes. The length is built with an explicit size because its leading NUL
    // bytes would end a C string.
    QByteArray bytes = QByteArrayLiteral("\x89PNG\r\n\x1a\n") + QByteArray("\x00\x00\x00\x0d", 4) + "IHDR";
    // Writes width then height as big-endian 32-bit values. Shifts 24, 16, 8, 0 emit the most
    // significant byte first, so 1024 (0x400) becomes 00 00 04 00. This brings the header to 24
    // bytes.
    for (quint32 v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.append(char((v >> shift) & 0xff));
    }
    // The result is 24 + extra bytes; extra 0 gives the bare 24-byte header.
    return bytes + QByteArray(extra, '\x00');
}

inline QString base64Of(const QByteArray &bytes)
{
    // toBase64 uses the standard alphabet with "=" padding. Its output is ASCII, so the Latin-1
    // conversion loses nothing.
    return QString::fromLatin1(bytes.toBase64());
}

}
