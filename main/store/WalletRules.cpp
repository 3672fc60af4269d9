/*
 * Shared checks for wallet features: building an account scope, comparing sessions, hashing text
 * and reading strictly typed numbers and booleans from service JSON. Any missing or badly typed
 * value throws QuilFailure naming the key.
 */
#include "WalletRules.h"

#include "JsonText.h"
#include "QuilFailure.h"
#include "Timestamp.h"
#include "store/NativeSession.h"

#include <QCryptographicHash>

namespace WalletRules {

QString scope(const NativeSession &session)
{
    return session.userID + QLatin1Char(':') + session.workspaceID + QLatin1Char(':') + session.deviceID;
}

bool same(const NativeSession &a, const NativeSession &b, Timestamp now)
{
    // Only b's expiry is compared with now.
    return scope(a) == scope(b) && a.accessToken == b.accessToken && b.expiresAt > now;
}

QString hash(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

qint64 number(const QJsonObject &object, const QString &key, qint64 min, qint64 max)
{
    const auto failure = [&] { return QuilFailure(QStringLiteral("钱包数值无法验证：%1。").arg(key)); };
    const auto it = object.constFind(key);
    if (object.isEmpty() || it == object.constEnd())
        throw failure();
    // Any value that is not an exact integer comes back empty and fails, as does one outside [min,
    // max].
    const auto value = JsonText::exactInteger(*it);
    if (!value || *value < min || *value > max)
        throw failure();
    return *value;
}

bool boolean(const QJsonObject &object, const QString &key)
{
    const auto it = object.constFind(key);
    if (object.isEmpty() || it == object.constEnd() || !it->isBool())
        throw QuilFailure(QStringLiteral("钱包状态无法验证：%1。").arg(key));
    return it->toBool();
}

}
