#pragma once

#include <QJsonObject>
#include <QString>

#include "Timestamp.h"

struct NativeSession;

// Checks shared by the features that talk to the service for one account.
namespace WalletRules {

// userID + ":" + workspaceID + ":" + deviceID
QString scope(const NativeSession &session);
// Same account scope and token, and `b` has not expired. `a` is the session a piece of work
// started with, `b` the keychain's current one; a's own expiry is not looked at. `now` is
// the caller's clock reading.
bool same(const NativeSession &a, const NativeSession &b, Timestamp now = Timestamp::now());
// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes, as they are (no normalisation).
QString hash(const QString &text);

inline constexpr qint64 defaultMax = 9000000000000000LL;
// A JSON integer (never a boolean, a string or a fraction) within [min, max];
// otherwise QuilFailure "钱包数值无法验证：<key>。".
qint64 number(const QJsonObject &object, const QString &key, qint64 min, qint64 max = defaultMax);
// A JSON boolean; otherwise QuilFailure "钱包状态无法验证：<key>。".
bool boolean(const QJsonObject &object, const QString &key);

}
