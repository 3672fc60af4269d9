#pragma once

#include "chat/ChatActions.h"

#include <QJsonObject>
#include <QPointer>
#include <QWidget>
#include <functional>

class DesktopChatController;

// The view of one action card in the message list: in full (title, the draft or instruction,
// the status label and its buttons) or, for a proposal that may no longer be acted on, the
// compact earlier proposal without buttons. What it shows is decided by ChatActions::face.
namespace ChatActionCard {

struct Handlers {
    // The primary button: approve this card (the receipt when that is what is shown).
    std::function<void(const QJsonObject &card)> approve;
    // "连接邮箱".
    std::function<void()> mailbox;
    // "查看任务进度": the workspace's tasks page.
    std::function<void()> openTasks;
};

QWidget *make(const ChatActions::Face &face, const Handlers &handlers);

// The chat page's hook for action views: each card as the chat shows it now (its receipt when
// that is as new), with buttons that reach the chat only while it exists.
std::function<QWidget *(const QJsonObject &card, bool allowProposal)> views(QPointer<DesktopChatController> chat,
                                                                            std::function<void()> openTasks);

}
