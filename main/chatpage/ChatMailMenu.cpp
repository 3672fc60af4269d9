/*
 * Pops up a menu of mail items near the bottom of the window and hands the picked item to a
 * callback once the menu has closed; titles are flattened to one line first.
 */
#include "ChatMailMenu.h"

#include <QAction>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace ChatMailMenu {

QString entryText(const QString &title)
{
    QString text = title;
    for (QChar &c : text)
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028)
            || c == QChar(0x2029))
            c = QLatin1Char(' ');
    // Ampersands are doubled so a title such as "A&B" shows as typed instead of marking a shortcut
    // letter.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QMenu *popup(QWidget *root, const QList<ChatMailItem> &items, std::function<void(const ChatMailItem &)> pick)
{
    // A missing or hidden window gets no menu, and the caller gets null.
    if (!root || !root->window() || !root->window()->isVisible())
        return nullptr;
    auto *menu = new QMenu(root);
    // The menu deletes itself once closed, so the returned pointer must not be kept past that.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setAccessibleName(QStringLiteral("chat-mail-menu"));
    for (const ChatMailItem &item : items) {
        QAction *action = menu->addAction(entryText(item.title));
        // The preview that follows is modal: it runs once the menu has finished closing.
        QObject::connect(action, &QAction::triggered, root, [root = QPointer<QWidget>(root), pick, item] {
            QTimer::singleShot(0, root, [pick, item] {
                if (const auto run = pick)
                    run(item);
            });
        });
    }
    QWidget *window = root->window();
    menu->popup(window->mapToGlobal(QPoint(340, window->height() - 120)));
    return menu;
}

}
