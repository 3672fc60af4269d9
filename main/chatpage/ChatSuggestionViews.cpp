/*
 * Holds the chat page's rules and wiring for proactive suggestions: the status line text, the
 * unread rule, which shown suggestions get read receipts, and the consent menu with its effect on
 * the proactive client. connectPage binds every hook to the controller through a QPointer, so each
 * hook does nothing once the controller is gone. The painted hook shares one set of requested ids
 * across calls. It sends its receipt on a later event-loop turn, and only after checking
 * generation, account scope and page visibility again.
 */
#include "ChatSuggestionViews.h"

#include "chat/ChatRules.h"
#include "chat/DesktopChatController.h"
#include "chatpage/ChatPage.h"
#include "kit/ViewFactory.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <memory>

namespace ChatSuggestionViews {

namespace {

// suggestions() picks its action by comparing the chosen label with these strings, and
// messageBox() gives cancelText the reject role, so the labels must stay distinct.
const QString pauseText = QStringLiteral("暂停（不延长期限）");
const QString resumeText = QStringLiteral("恢复（不延长期限）");
const QString stopText = QStringLiteral("关闭授权");
const QString dayText = QStringLiteral("同意开启24小时");
const QString weekText = QStringLiteral("同意开启7天");
const QString cancelText = QStringLiteral("取消");

} // namespace

QString headline(const QString &notice, int unreadCount)
{
    if (!notice.isEmpty())
        return notice;
    // Zero or a negative count falls through to the default line.
    if (unreadCount >= 1)
        return QStringLiteral("有 %1 条未读建议 · 执行动作保留独立回执").arg(unreadCount);
    return QStringLiteral("高质量对话 · 执行动作会保留独立回执");
}

bool countsAsUnread(const QJsonObject &message, const std::function<std::optional<bool>(const QString &)> &unread)
{
    const QJsonValue id = message.value(QStringLiteral("message_id"));
    if (!id.isString())
        return false;
    // An id the client knows decides, even when its answer is false. Only an unknown id falls back
    // to the message's field.
    if (const std::optional<bool> known = unread(id.toString()))
        return *known;
    // Only a JSON true counts: a string "true" or the number 1 does not.
    return message.value(QStringLiteral("unread")) == QJsonValue(true);
}

QStringList readRequests(const QJsonArray &messages, const std::function<std::optional<bool>(const QString &)> &unread,
                         const QSet<QString> &alreadyRequested)
{
    QStringList ids;
    for (const QJsonValue &value : messages) {
        const QJsonObject message = value.toObject();
        if (message.value(QStringLiteral("origin")) != QJsonValue(QStringLiteral("proactive")))
            continue;
        if (!countsAsUnread(message, unread))
            continue;
        const QString id = message.value(QStringLiteral("message_id")).toString();
        // Duplicates are dropped both against earlier requests and within this list, so an id
        // shown twice is asked for once.
        if (!alreadyRequested.contains(id) && !ids.contains(id))
            ids.append(id);
    }
    return ids;
}

QLabel *unreadBadge()
{
    return label(QStringLiteral("未读建议"), 11, Palette::olive());
}

QStringList menuButtons(const QJsonObject &policy)
{
    // Only a JSON true counts as enabled. An empty policy offers the day and week choices.
    if (policy.value(QStringLiteral("enabled")) == QJsonValue(true)) {
        // A missing "paused" reads as running: the offer is to pause.
        const bool paused = policy.value(QStringLiteral("paused")) == QJsonValue(true);
        return {paused ? resumeText : pauseText, stopText, cancelText};
    }
    return {dayText, weekText, cancelText};
}

Ask messageBox(QWidget *parent)
{
    QPointer<QWidget> owner(parent);
    // The QPointer means a parent deleted before the box opens gives a box with no parent.
    return [owner](const QString &message, const QString &informative, const QStringList &buttons) -> std::optional<int> {
        QMessageBox box(owner);
        box.setTextFormat(Qt::PlainText);
        box.setText(message);
        box.setInformativeText(informative);
        QList<QAbstractButton *> made;
        for (const QString &text : buttons)
            made.append(box.addButton(text, text == cancelText ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
        box.exec();
        // A close that clicks none of the added buttons gives index -1, so the result is nothing.
        const qsizetype index = made.indexOf(box.clickedButton());
        return index < 0 ? std::nullopt : std::optional<int>(int(index));
    };
}

void suggestions(DesktopChatController &chat, const Ask &ask, const std::function<void()> &connectCloud)
{
    const std::optional<NativeSession> session = chat.bind();
    if (!session) {
        if (connectCloud)
            connectCloud();
        return;
    }
    DesktopChatProactive &client = chat.proactive();
    client.refresh(*session);
    // The menu shows the consent known now; the refresh does not hold it up.
    const QJsonObject policy = client.policySnapshot();
    const QStringList buttons = menuButtons(policy);
    // ask() may run a modal loop during which the controller is destroyed. For that reason weak is
    // checked afterwards and proactive() is fetched again through it.
    QPointer<DesktopChatController> weak(&chat);
    const std::optional<int> chosen = ask(menuMessage, menuInformative, buttons);
    // The range check guards against an Ask that returns an index outside the list.
    if (!weak || !chosen || *chosen < 0 || *chosen >= buttons.size())
        return;
    const auto reported = [weak](ChatReply reply) {
        if (weak && !reply.ok())
            weak->fail(reply.error);
    };
    const QString button = buttons.at(*chosen);
    DesktopChatProactive &current = weak->proactive();
    // Pause passes paused true. Resume and the day choice make the same call. The third argument
    // is 24 for these, and 168 (seven times 24) for the week choice. Cancel matches no branch and
    // changes nothing.
    if (button == pauseText)
        current.setEnabled(true, true, 24, *session, reported);
    else if (button == resumeText)
        current.setEnabled(true, false, 24, *session, reported);
    else if (button == stopText)
        current.stop(*session, reported);
    else if (button == dayText)
        current.setEnabled(true, false, 24, *session, reported);
    else if (button == weekText)
        current.setEnabled(true, false, 168, *session, reported);
}

void connectPage(ChatPageHooks &hooks, DesktopChatController &chat, std::function<QWidget *()> page,
                 std::function<void()> connectCloud)
{
    QPointer<DesktopChatController> weak(&chat);
    hooks.unread = [weak](const QString &messageID) -> std::optional<bool> {
        if (!weak)
            return std::nullopt;
        return weak->proactive().unread(messageID);
    };
    hooks.unreadCount = [weak]() -> qint64 { return weak ? weak->proactive().unreadCount() : 0; };
    hooks.suggestions = [weak, page, connectCloud] {
        if (weak)
            suggestions(*weak, messageBox(page ? page() : nullptr), connectCloud);
    };
    // The set is shared by every copy of the hook. Ids go in before the deferred receipt runs, so
    // a repaint in between does not ask again, and an id stays there even when its receipt is
    // later dropped.
    auto requested = std::make_shared<QSet<QString>>();
    hooks.painted = [weak, page, requested](const QJsonArray &messages) {
        if (!weak)
            return;
        const std::optional<NativeSession> owner = weak->owner();
        QWidget *view = page ? page() : nullptr;
        if (!owner || !view || !view->isVisible())
            return;
        const QStringList ids = readRequests(
            messages, [weak](const QString &id) { return weak ? weak->proactive().unread(id) : std::nullopt; },
            *requested);
        if (ids.isEmpty())
            return;
        for (const QString &id : ids)
            requested->insert(id);
        const qint64 generation = weak->generation();
        // The scope is captured so the deferred check can tell whether the account has changed.
        const QString scope = ChatRules::scope(*owner);
        // The receipt says the user saw the suggestion: only when the page was still shown for
        // the same account once the list had been drawn.
        QTimer::singleShot(0, weak.data(), [weak, page, ids, generation, scope, owner = *owner] {
            // Any change of generation, owner or scope since painting drops the receipt.
            if (!weak || weak->generation() != generation || !weak->owner()
                || ChatRules::scope(*weak->owner()) != scope)
                return;
            QWidget *shown = page ? page() : nullptr;
            // The page must still be visible on the later turn, not just when it was painted.
            if (!shown || !shown->isVisible())
                return;
            weak->proactive().markRead(ids, owner);
        });
    };
}

}
