/*
 * Turns a service answer into the sentence the chat shows: a conflict or an unknown record gets a
 * fixed text, while a rejection is worded by its code and status.
 */
#include "DesktopChatError.h"

#include "cloud/SubscriptionAccess.h"

QString DesktopChatError::description() const
{
    switch (m_kind) {
    case Kind::Conflict:
        return QStringLiteral("云端明确未接受这次提交（%1），文字已保留；可明确按新的聊天发送。").arg(m_code);
    case Kind::NotFound:
        return QStringLiteral("原消息尚未被云端确认。");
    case Kind::Rejected:
        break;
    }
    if (m_code == QLatin1String("chat_billing_not_configured"))
        return QStringLiteral("聊天计费服务暂未启用，请稍后再试。");
    // A payment refusal reads like every other access refusal of the program.
    if (m_status == 402)
        return SubscriptionAccess::message(m_code);
    // Any other rejection, e.g. status 422 with its code, shows both values.
    return QStringLiteral("请求未被接受（%1 / %2）；文字已保留。").arg(m_status).arg(m_code);
}
