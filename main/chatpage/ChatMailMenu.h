#pragma once

#include "chat/ChatMail.h"

#include <QList>
#include <QMenu>
#include <functional>

class QWidget;

// The menu of synced mail, popped up over the chat page. Each entry carries its item; choosing
// one hands it to `pick` (the chat's pickMail). Subjects are the service's text: they are shown
// literally, never as a keyboard shortcut or a tab-separated shortcut column.
namespace ChatMailMenu {

// The entry's text as the menu shows it.
QString entryText(const QString &title);
// Builds the menu and pops it up at 340 across and 120 above the bottom of the window that holds
// `root`; nothing (null) when the page is not in a visible window.
QMenu *popup(QWidget *root, const QList<ChatMailItem> &items, std::function<void(const ChatMailItem &)> pick);

}
