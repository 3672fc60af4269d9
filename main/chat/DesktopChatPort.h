#pragma once

#include "chat/ChatActions.h"
#include "chat/ChatMail.h"
#include "chat/DesktopChatAPI.h"
#include "platform/Notifications.h"
#include "store/NativeSession.h"
#include "store/Timestamp.h"

#include <QString>
#include <chrono>
#include <functional>
#include <optional>

// What the chat controller needs of the application, handed to it once. The application
// fills it from its own services; tests fill it with fakes.
struct DesktopChatPort {
    // The device session the keychain holds now, expired or not (TokenStore::session).
    std::function<std::optional<NativeSession>()> session;
    Clock clock = systemClock();
    // The application's data folder; the chat keeps its files in its "Chat" folder.
    QString dataDirectory;
    // A modal question; true only for the first (accepting) button. It runs the event loop.
    std::function<bool(const QString &message, const QString &informative, const QString &accept,
                       const QString &cancel)>
        confirm;
    // Start connecting an account (a send without one).
    std::function<void()> connect;
    // Start a dictation into the draft through the input panel; its text comes back through
    // receiveVoice().
    std::function<void()> startVoice;
    // The chat's state changed: the page repaints from the controller's fields.
    std::function<void()> changed;
    // The identifier of the system's current time zone, frozen into every message.
    std::function<QString()> timeZone;
    // The one-shot turn poll and the delayed draft save.
    std::chrono::milliseconds pollDelay{1500};
    // The desktop's notification service for suggestions; none: suggestions are not announced.
    Notifications *notifications = nullptr;
    // Opens the workspace on the chat page (a clicked suggestion).
    std::function<void()> openChat;
    // The proactive client's own settings refresh.
    std::chrono::milliseconds proactiveInterval{20000};
    std::chrono::milliseconds draftDelay{300};
    NativeHTTPPolicy::Limits limits = DesktopChatAPI::defaultLimits();

    // ---- Action cards and synced mail ----
    // A modal alert with a text to read under the question (the action under review, a
    // mail's preview); true only for its accepting button. It runs the event loop. Unset: every
    // alert counts as declined.
    std::function<bool(const ChatAlert &alert)> alert;
    // Opens a checked web link in the browser (the mailbox's connect page).
    std::function<void(const QUrl &link)> openLink;
    // Pops up the menu of synced mail under the chat page; choosing an item hands it back to
    // the controller's pickMail(). Unset, or without a page on screen: nothing is shown.
    std::function<void(const QList<ChatMailItem> &items)> showMail;
};
