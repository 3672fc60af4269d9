#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class DesktopChatController;
struct ChatPageHooks;
class QLabel;
class QWidget;

// The chat page's pieces for proactive suggestions: the status line with the unread count,
// the "未读建议" badge and its rule, which visible suggestions get read receipts, and the
// "主动建议" menu. The rules are plain functions so that the page and its tests share them.
namespace ChatSuggestionViews {

// The status line: the notice when there is one, else the unread count, else the default.
QString headline(const QString &notice, int unreadCount);

// Whether a message shows the badge: it has a text "message_id" and counts as unread. The
// client's answer decides; when it knows nothing of the id, the message's own "unread" does.
bool countsAsUnread(const QJsonObject &message, const std::function<std::optional<bool>(const QString &)> &unread);

// The ids to mark read among the shown messages: suggestions ("origin" "proactive") that
// count as unread, whose ids were not asked for before.
QStringList readRequests(const QJsonArray &messages, const std::function<std::optional<bool>(const QString &)> &unread,
                         const QSet<QString> &alreadyRequested);

// "未读建议", size 11, olive, plain text.
QLabel *unreadBadge();

// The buttons of the "主动建议" menu for the consent as last known, in order; the last is
// always "取消".
QStringList menuButtons(const QJsonObject &policy);
inline const QString menuMessage = QStringLiteral("主动建议");
inline const QString menuInformative = QStringLiteral(
    "单独授权，只用你已交给 Tavi 的私有任务/记忆结果；默认不读邮箱。有新信息才生成，每天最多3条，22:00–08:00安静。"
    "暂停/恢复不延长期限；到期需先关闭再明确重新授权。");

// A modal choice among buttons: the index of the one pressed, or nothing when closed.
using Ask = std::function<std::optional<int>(const QString &message, const QString &informative, const QStringList &buttons)>;
// A QMessageBox over `parent` (text shown as plain text).
Ask messageBox(QWidget *parent);

// The action of the page's "主动建议" button: without an account the pairing starts;
// otherwise a refresh starts, the menu shows the consent known now, and the chosen change
// goes to the proactive client; its failure reaches the status line.
void suggestions(DesktopChatController &chat, const Ask &ask, const std::function<void()> &connectCloud);

// Fills the chat page's hooks for suggestions: the badge's answers, the status line's unread
// count, the "主动建议" button, and read receipts for the unread suggestions a shown page
// displays. Each id is asked for once; the request goes out on the next turn of the event
// loop, and only while the account, the chat's generation and the page's visibility are
// those of the moment it was shown. `page` gives the page's view as it is (for the menu and
// the visibility), or nothing; it must not build or draw the page, since the page calls the
// receipts' hook from its own drawing.
void connectPage(ChatPageHooks &hooks, DesktopChatController &chat, std::function<QWidget *()> page,
                 std::function<void()> connectCloud);

}
