#pragma once

#include "store/Result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// How one reply of the service reads to the caller: either the JSON object it carried or the
// one sentence the user sees. Pure, so every status the service can send is tested without a
// socket.
namespace ReplyRules {

// Largest reply body that is read as JSON. Error bodies are searched for an access code only up
// to SubscriptionAccess::maxErrorBodyBytes.
inline constexpr qint64 maxBodyBytes = 2'000'000;

// What arrived. `status` is 0 when no HTTP reply came back. `transportFailed` is a failure of
// the exchange itself (connection, timeout, truncated body) whatever the status; an HTTP error
// status on its own is not one. `oversize` means the body passed the cap for its status and was
// not kept; `body` is then absent.
struct Reply {
    int status = 0;
    bool transportFailed = false;
    bool oversize = false;
    std::optional<QByteArray> body;
};

Result<QJsonObject> classify(const Reply &reply, std::optional<int> expectedStatus, const QString &path);

// The sentences (access refusals read as SubscriptionAccess::message says).
inline const QString networkMessage = QStringLiteral("网络暂时不可用。任务与运行标识已保留，可稍后重试。");
inline const QString subscriptionClosedMessage = QStringLiteral("订阅状态暂未开放。");
inline const QString unauthorizedMessage = QStringLiteral("设备授权已失效，请重新连接 Tavi。");
inline const QString conflictMessage = QStringLiteral("账号范围或任务版本已变化，请刷新后明确重试。");
inline const QString tooManyMessage = QStringLiteral("进行中的任务已达上限，请稍后重试。");
inline const QString unconfiguredMessage = QStringLiteral("此云端能力尚未配置，任务未被接受，草稿已保留。");
inline const QString unreadableMessage = QStringLiteral("云端响应无法读取，任务状态未被改为完成。");
QString unexpectedSuccessMessage(int status);
QString refusedMessage(int status);

}
