/*
 * Turns an action card sent by the agent, together with the receipts stored under its key, into
 * what the chat draws and what it asks before approval. key() normalises the card's action_id,
 * shown() chooses between the card and its receipt by version, face() builds texts and buttons
 * from the winner, and review() builds the approval alert from reviewText(). Missing or mistyped
 * members fall back to fixed defaults instead of throwing, and a version ChatRules cannot read
 * becomes -1.
 */
#include "ChatActions.h"

#include "chat/ChatRules.h"
#include "store/Identifiers.h"

#include <QHash>

namespace ChatActions {

namespace {

QString textOr(const QJsonObject &object, const char *key, const QString &fallback)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : fallback;
}

qint64 versionOr(const QJsonObject &card, qint64 fallback)
{
    // Any std::exception from ChatRules::version becomes the fallback, so an unreadable version
    // never stops a card from being drawn.
    try {
        return ChatRules::version(card);
    } catch (const std::exception &) {
        return fallback;
    }
}

} // namespace

QString statusOf(const QJsonObject &card)
{
    return textOr(card, "status", QStringLiteral("proposed"));
}

QString typeOf(const QJsonObject &card)
{
    return textOr(card, "type", QStringLiteral("delegation"));
}

QString statusLabel(const QString &status)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("proposed"), QStringLiteral("等待你确认")},
        {QStringLiteral("not_connected"), QStringLiteral("邮箱尚未连接")},
        {QStringLiteral("accepted"), QStringLiteral("已接下，等待执行")},
        {QStringLiteral("running"), QStringLiteral("正在处理")},
        {QStringLiteral("done"), QStringLiteral("已有实际执行回执")},
        {QStringLiteral("failed"), QStringLiteral("尚未完成")},
        {QStringLiteral("cancelled"), QStringLiteral("已取消")},
        {QStringLiteral("delivery_unknown"), QStringLiteral("发送结果未确认，请勿重复发送")},
    };
    return labels.value(status, status);
}

QString key(const QJsonValue &actionId)
{
    if (!actionId.isString())
        return {};
    const QString id = actionId.toString();
    // Only ids of UUID shape are lowered; other text keeps its case, so "Abc" and "abc" stay
    // different keys.
    return Identifiers::isUuid(id) ? id.toLower() : id;
}

QJsonObject shown(const QJsonObject &card, const QJsonObject &receipts)
{
    const QString id = key(card.value(QStringLiteral("action_id")));
    if (id.isEmpty())
        return card;
    // One non-object entry anywhere in the receipts makes the card win, not only a bad entry for
    // this id.
    for (const QJsonValue &receipt : receipts)
        if (!receipt.isObject())
            return card;
    const QJsonValue stored = receipts.value(id);
    if (!stored.isObject())
        return card;
    const qint64 receiptVersion = versionOr(stored.toObject(), -1);
    const qint64 cardVersion = versionOr(card, -1);
    // With card version 3, a receipt of 3 or more wins and 2 loses; with the card's version
    // unreadable, any receipt with a readable version wins; with both unreadable the card stays.
    const bool newer = cardVersion >= 0 ? receiptVersion >= cardVersion : receiptVersion >= 0;
    return newer ? stored.toObject() : card;
}

Face face(const QJsonObject &card, bool allowProposal)
{
    Face result;
    result.card = card;
    const QString status = statusOf(card);
    const bool proposal = status == QLatin1String("proposed") || status == QLatin1String("not_connected");
    // This path returns before status, approve, connectMail and task are set, so an earlier
    // proposal shows no buttons.
    if (!allowProposal && proposal) {
        result.compact = true;
        result.title = textOr(card, "title", QStringLiteral("先前建议"));
        result.body = QStringLiteral("先前建议 · 以当前对话为准，可继续说出需要调整的内容。");
        return result;
    }
    result.title = textOr(card, "title", QStringLiteral("下一步"));
    const QJsonValue draft = card.value(QStringLiteral("draft"));
    result.body = draft.isObject() ? draftText(draft.toObject()) : textOr(card, "instruction", QString());
    result.status = statusLabel(status);
    // Only proposed gets an approve button; not_connected gets the connect-mail action instead.
    if (status == QLatin1String("proposed"))
        result.approve = typeOf(card) == QLatin1String("email_draft") ? QStringLiteral("核对并发送")
                                                                      : QStringLiteral("交给 Tavi");
    result.connectMail = status == QLatin1String("not_connected");
    result.task = !textOr(card, "task_id", QString()).isEmpty();
    return result;
}

QString draftText(const QJsonObject &draft)
{
    QString sender = textOr(draft, "sender", QString());
    if (sender.isEmpty())
        sender = QStringLiteral("尚未核实");
    return QStringLiteral("发件人：") + sender + QStringLiteral("\n收件人：") + textOr(draft, "to", QString())
        + QStringLiteral("\n主题：") + textOr(draft, "subject", QString()) + QStringLiteral("\n\n")
        + textOr(draft, "body", QString());
}

QString reviewText(const QJsonObject &card)
{
    const QJsonValue draftValue = card.value(QStringLiteral("draft"));
    if (!draftValue.isObject())
        return textOr(card, "instruction", QString());
    const QJsonObject draft = draftValue.toObject();
    // Unlike draftText, an unnamed sender stays empty here, so the text the user approves never
    // shows the placeholder as a sender.
    return QStringLiteral("发件人：") + textOr(draft, "sender", QString()) + QStringLiteral("\n收件人：")
        + textOr(draft, "to", QString()) + QStringLiteral("\n主题：") + textOr(draft, "subject", QString())
        + QStringLiteral("\n\n") + textOr(draft, "body", QString());
}

ChatAlert review(const QJsonObject &card)
{
    ChatAlert alert;
    alert.detail = reviewText(card);
    alert.cancel = QStringLiteral("取消");
    // Every type other than email_draft gets the hand-over wording.
    if (typeOf(card) == QLatin1String("email_draft")) {
        alert.message = QStringLiteral("核对完整草稿并发送？");
        alert.informative = QStringLiteral("核对实际授权发件账号和全文；服务商接受不代表对方已收件。");
        alert.accept = QStringLiteral("确认发送");
    } else {
        alert.message = QStringLiteral("将这件事交给 Tavi？");
        alert.informative = QStringLiteral("批准将创建新的真实任务，按任务规则计费/消耗体验。");
        alert.accept = QStringLiteral("确认交给 Tavi");
    }
    return alert;
}

}
