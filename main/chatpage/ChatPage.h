#pragma once

#include "chatpage/ChatMessageList.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class ActionButton;
class ChatInputView;
class DesktopChatController;
class QLabel;
#include <QMenu>
class ShellServices;
struct PageContribution;

// What the chat page asks of the rest of the application beyond the shell's services. A
// member left empty does nothing (or, for the save dialog, uses the desktop's own).
struct ChatPageHooks {
    // "说一句": starts a dictation into the draft.
    std::function<void()> beginVoice;
    // "查看订阅" and "连接 Tavi".
    std::function<void()> openSubscription;
    std::function<void()> connect;
    // Puts text on the clipboard.
    std::function<void(const QString &text)> copy;
    // "邮箱与工具" and "主动建议".
    std::function<void()> mailbox;
    std::function<void()> suggestions;
    // The view of one action card of a message; null for none.
    std::function<QWidget *(const QJsonObject &action, bool allowProposal)> actionView;
    // Whether a suggestion is still unread (nothing: the message's own flag decides), and how
    // many are.
    std::function<std::optional<bool>(const QString &messageID)> unread;
    std::function<qint64()> unreadCount;
    // After every redraw of a shown list, with the messages it shows.
    std::function<void(const QJsonArray &messages)> painted;
    // Asks, modally, where a reply is saved, offering `suggestedName`; nothing when the user
    // cancels. Empty: the desktop's own save dialog.
    std::function<std::optional<QString>(QWidget *parent, const QString &suggestedName, bool markdown)> chooseSaveFile;
    // The folder that holds "ChatRich"; empty for the application's own.
    QString resources;
};

// The chat page of the workspace: a header, the tool row, the status line, the message list
// and the composer. It shows what the chat controller holds and forwards what the user does;
// the chat itself (sending, stopping, drafts on disk) stays in the controller.
//
// The page keeps one root view for the life of the application, so the thread, the draft and
// the reading position survive page switches. It redraws at most once per turn of the event
// loop and only while shown; a hidden page redraws when it is shown again.
class ChatPage final : public QObject {
    Q_OBJECT
public:
    ChatPage(DesktopChatController &chat, ShellServices &shell, ChatPageHooks hooks = {});
    ~ChatPage() override;

    // The workspace's page "chat": the kept root, and a refresh of the chat when the sidebar
    // or the status menu opens it.
    static PageContribution contribution(std::function<ChatPage *()> page);

    // Binds the chat to the connected account, builds the page on first use, redraws.
    QWidget *view();
    // Redraws now (when built).
    void paint();
    // Asks for a redraw after this turn of the event loop; the chat's "changed".
    void schedulePaint();
    // The page was opened from the sidebar or the status menu.
    void refresh();

    // A click on one of the chat's notifications: opens the thread it names, when it belongs
    // to the bound account. The page comes forward either way.
    void openNotification(const QString &threadID, const QString &scopeHash);
    // Asks where to save the reply and writes it there.
    void saveReplyDocument(const QString &text);
    // Copies the reply.
    void copyReply(const QString &text);
    // The history menu's entries (title, thread id), in menu order.
    QList<std::pair<QString, QString>> historyItems() const;
    // Pops the history menu up (or says there is nothing to list).
    void showHistory();
    void newThread();
    // The research toggle asks to turn public research on or off.
    void researchChanged(bool on);

    // The views a test looks at.
    QWidget *root() const { return m_root; }
    QLabel *headline() const { return m_headline; }
    ChatInputView *editor() const { return m_editor; }
    ChatMessageList *messages() const { return m_list; }
    ActionButton *sendButton() const { return m_send; }
    ActionButton *stopButton() const { return m_stop; }
    ActionButton *voiceButton() const { return m_voice; }
    ActionButton *historyButton() const { return m_history; }
    ActionButton *researchToggle() const { return m_researchToggle; }
    QMenu *historyMenu() const { return m_menu; }
    // How many redraws ran (for tests of the coalescing).
    int paints() const { return m_paints; }

    // Which buttons a message waiting for its check offers: "核对原消息" and "重试同一条消息"
    // in its card, and "按新的聊天发送…" below it (for a message no other button can clear).
    struct PendingOffers {
        bool check = true;
        bool retry = true;
        bool resend = false;
    };
    PendingOffers pendingOffers() const;

    static inline const QString defaultHeadline = QStringLiteral("高质量对话 · 执行动作会保留独立回执");

private:
    void build();
    void syncCompose();
    QList<ChatMessageList::Entry> entries();
    QWidget *messageCard(const QJsonObject &message, bool allowProposal, bool unread);
    QWidget *pendingCard(const QJsonObject &record);
    QString headlineText() const;
    bool isUnread(const QJsonObject &message) const;
    void fitToWorkspace();
    void say(const QString &text);
    bool eventFilter(QObject *watched, QEvent *event) override;

    DesktopChatController &m_chat;
    ShellServices &m_shell;
    ChatPageHooks m_hooks;
    QPointer<QWidget> m_root;
    QPointer<ChatMessageList> m_list;
    QLabel *m_headline = nullptr;
    ChatInputView *m_editor = nullptr;
    ActionButton *m_send = nullptr;
    ActionButton *m_stop = nullptr;
    ActionButton *m_voice = nullptr;
    ActionButton *m_history = nullptr;
    ActionButton *m_researchToggle = nullptr;
    QPointer<QMenu> m_menu;
    QPointer<QWidget> m_workspaceViewport;
    bool m_painting = false;
    bool m_paintScheduled = false;
    bool m_stale = false;
    int m_paints = 0;
    // The thread the list showed last: another one starts at its bottom.
    std::optional<QString> m_shownThread;
};
