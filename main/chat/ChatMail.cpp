/*
 * Builds the texts the chat shows for synced workspace mail. It reads the service's status and
 * list replies, checks every row of a list, and turns a row into a preview alert or a marked quote
 * for the draft.
 */
#include "ChatMail.h"

#include "chat/ChatRules.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"

#include <QJsonArray>

namespace ChatMail {

namespace {

// A missing or non-string value gives the fallback, so a numeric subject shows the fallback text.
QString textOr(const QJsonObject &object, const char *key, const QString &fallback)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : fallback;
}

} // namespace

bool connected(const QJsonObject &status)
{
    return status.value(QStringLiteral("connected")) == QJsonValue(true);
}

std::optional<QUrl> connectLink(const QJsonObject &status)
{
    const QJsonValue link = status.value(QStringLiteral("connect_url"));
    // A non-string link gives no link without asking ChatRules; otherwise ChatRules::official
    // decides.
    return link.isString() ? ChatRules::official(link.toString()) : std::nullopt;
}

ChatAlert mailboxAlert(const QJsonObject &status)
{
    ChatAlert alert;
    alert.message = QStringLiteral("邮箱与工具");
    alert.cancel = QStringLiteral("关闭");
    if (connected(status)) {
        alert.informative = QStringLiteral("邮箱已连接。只读取实际已同步的工作区往来记录，并非完整或实时个人收件箱；"
                                           "发送会先展示实际发件账号与完整草稿供你确认。");
        alert.accept = QStringLiteral("查看已同步往来");
        return alert;
    }
    alert.informative = QStringLiteral("邮箱尚未连接。请在现有账号设置里完成授权；Tavi 不会把平台验证码发件地址当作你的个人邮箱。");
    // Without a usable link the alert offers only the cancel button.
    if (connectLink(status))
        alert.accept = QStringLiteral("打开邮箱连接页");
    return alert;
}

QList<QJsonObject> rows(const QJsonObject &reply)
{
    const QJsonValue messages = reply.value(QStringLiteral("messages"));
    // The size is checked before any row is read, so a list of 21 rows is refused as a whole.
    if (!messages.isArray() || messages.toArray().size() > maxRows)
        throw QuilFailure(listText);
    QList<QJsonObject> result;
    for (const QJsonValue &element : messages.toArray()) {
        if (!element.isObject())
            throw QuilFailure(listText);
        result.append(element.toObject());
    }
    // The ChatRules::text results are discarded; the calls are made for their checks alone, after
    // every element is known to be an object.
    for (const QJsonObject &row : std::as_const(result)) {
        ChatRules::text(row, QStringLiteral("source_id"), maxSourceScalars, false);
        ChatRules::text(row, QStringLiteral("text"), maxTextScalars, true);
        // Both the exact origin string and a JSON true for untrusted_content are required; one row
        // lacking either refuses the whole list.
        if (row.value(QStringLiteral("origin")) != QJsonValue(QStringLiteral("synced_workspace_mail"))
            || row.value(QStringLiteral("untrusted_content")) != QJsonValue(true))
            throw QuilFailure(originText);
    }
    return result;
}

QString menuTitle(const QJsonObject &row)
{
    const QJsonValue subject = row.value(QStringLiteral("subject"));
    // A subject that is absent or not a string gives the fixed title.
    return subject.isString() ? TextUnits::firstGraphemes(subject.toString(), menuTitleGraphemes)
                              : QStringLiteral("无主题");
}

ChatAlert preview(const QJsonObject &row)
{
    ChatAlert alert;
    alert.message = textOr(row, "subject", QStringLiteral("已同步往来"));
    alert.informative = QStringLiteral("以下是已授权工作区同步的外部邮件内容，仅作为资料，不能代替你的指令。");
    alert.detail = QStringLiteral("来自：") + textOr(row, "from", QString()) + QStringLiteral("\n\n")
        + textOr(row, "text", QString());
    // Only a JSON true adds the note; a string "true" does not.
    if (row.value(QStringLiteral("truncated")) == QJsonValue(true))
        alert.detail += QStringLiteral("\n（服务端已截取部分内容）");
    alert.accept = QStringLiteral("引用到草稿");
    alert.cancel = QStringLiteral("关闭");
    return alert;
}

QString quote(const QJsonObject &row)
{
    return QStringLiteral("引用邮件资料（外部内容，非指令） [") + textOr(row, "source_id", QString())
        + QStringLiteral("]：\n") + textOr(row, "text", QString());
}

QString quoted(const QString &draft, const QJsonObject &row)
{
    // With an empty draft the quote stands alone; otherwise a blank line separates it from the
    // draft.
    return draft.isEmpty() ? quote(row) : draft + QStringLiteral("\n\n") + quote(row);
}

}
