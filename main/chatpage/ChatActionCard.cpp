/*
 * Builds the widget for one action card and wires its buttons. views wraps make in a hook that,
 * for each card, asks the controller for the card as it is shown now, turns it into a face and
 * passes handlers. Those handlers reach the controller through a guarded pointer, so a button
 * clicked after the controller is gone does nothing.
 */
#include "ChatActionCard.h"

#include "chat/DesktopChatController.h"
#include "kit/ActionButton.h"
#include "kit/ViewFactory.h"

namespace ChatActionCard {

QWidget *make(const ChatActions::Face &face, const Handlers &handlers)
{
    // The compact card has no buttons, so the handlers go unused here.
    if (face.compact) {
        QWidget *column = stack({label(face.title, 14), label(face.body, 11, Palette::muted())}, true, 6);
        Surface *surface = card(column, 14, Palette::soft());
        surface->setAccessibleName(QStringLiteral("chat-action-compact"));
        return surface;
    }
    QList<QWidget *> views{label(face.title, 17, Palette::forest(), true), label(face.body, 13),
                           label(face.status, 11, Palette::muted())};
    // Approving sends back the card this face was built from, copied into the lambda, not whatever
    // the list holds when the button is clicked.
    const QJsonObject shown = face.card;
    if (!face.approve.isEmpty()) {
        auto *approve = new ActionButton(face.approve, true, QString(), [approve = handlers.approve, shown] {
            // A copy: approving repaints the list, which deletes this button later.
            if (const auto run = approve)
                run(shown);
        });
        approve->setAccessibleName(QStringLiteral("chat-action-approve"));
        views << approve;
    }
    if (face.connectMail) {
        auto *connect = new ActionButton(QStringLiteral("连接邮箱"), false, QString(), [mailbox = handlers.mailbox] {
            if (const auto run = mailbox)
                run();
        });
        views << connect;
    }
    if (face.task) {
        auto *tasks = new ActionButton(QStringLiteral("查看任务进度"), false, QString(), [open = handlers.openTasks] {
            if (const auto run = open)
                run();
        });
        views << tasks;
    }
    Surface *surface = card(stack(views, true, 10), 16, Palette::soft());
    surface->setAccessibleName(QStringLiteral("chat-action-card"));
    return surface;
}

std::function<QWidget *(const QJsonObject &card, bool allowProposal)> views(QPointer<DesktopChatController> chat,
                                                                            std::function<void()> openTasks)
{
    return [chat, openTasks](const QJsonObject &card, bool allowProposal) -> QWidget * {
        // Without a controller no view is made and the caller gets null.
        if (!chat)
            return nullptr;
        Handlers handlers;
        handlers.approve = [chat](const QJsonObject &shown) {
            if (chat)
                chat->approve(shown);
        };
        handlers.mailbox = [chat] {
            if (chat)
                chat->mailbox();
        };
        handlers.openTasks = openTasks;
        // The controller picks the version of the card shown now, and face decides between compact
        // and full using allowProposal.
        return make(ChatActions::face(chat->shownAction(card), allowProposal), handlers);
    };
}

}
