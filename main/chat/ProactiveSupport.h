#pragma once

// Sentences and small helpers shared by the proactive client's source files.

#include "store/NativeSession.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace ProactiveSupport {

inline const QString changedSessionText = QStringLiteral("设备连接已变化，旧建议没有发送到新账号。");
inline const QString unreadableText = QStringLiteral("建议缓存无法读取，原文件保留且不会重发旧授权。");
inline const QString stateInvalidText = QStringLiteral("建议缓存无法验证，原文件保留且不会重发旧授权。");
inline const QString eventsInvalidText = QStringLiteral("建议事件缓存无法验证，未重置游标。");
inline const QString eventKeyText = QStringLiteral("建议事件与消息编号不一致。");
inline const QString stopInvalidText = QStringLiteral("停止记录无法验证，已保持静默且原文件保留。");
inline const QString persistRefusedText = QStringLiteral("建议缓存或账号无法验证，原文件保留且没有重发授权。");
inline const QString stateFullText = QStringLiteral("建议事件缓存已达上限，停止自动更新以保留原记录。");
inline const QString fenceRefusedText = QStringLiteral("账号已变化，未保存停止设置。");
inline const QString fenceFullText = QStringLiteral("停止设置超出保护上限。");
inline const QString notConnectedText = QStringLiteral("设备未连接，未保存设置。");
inline const QString fallbackText = QStringLiteral("主动建议核对未完成，保持静默。");
inline const QString durationText = QStringLiteral("主动建议只支持明确授权24小时或7天。");
inline const QString generationFullText = QStringLiteral("建议设置次数已达保护上限，保持静默。");
inline const QString mismatchText = QStringLiteral("建议授权回执不匹配，未开启提醒。");
inline const QString unsettledText = QStringLiteral("设置尚待核对；本机保持静默。");
inline const QString pagingText = QStringLiteral("建议事件分页无法验证。");
inline const QString cursorText = QStringLiteral("建议事件游标无法验证。");
inline const QString historyFullText = QStringLiteral("建议历史已达本机保护上限，未丢弃旧未读记录。");
inline const QString receiptText = QStringLiteral("建议已读回执无法验证。");
inline const QString staleReceiptCode = QStringLiteral("chat_proactive_stale_receipt");

// The bytes of the document at `path`. Anything that is not a regular file, or is larger
// than `cap`, is refused with `refusal` before a byte is read; a read error throws the
// platform's failure.
QByteArray readDocument(const QString &path, qint64 cap, const QString &refusal);

// A change that stops or pauses: an intent whose "enabled" is false or whose "paused" is true.
bool isStop(const QJsonValue &intent);

QString newId();

}
