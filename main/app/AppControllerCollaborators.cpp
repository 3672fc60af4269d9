// The collaborators the controller builds on first use, the subscription card and the chat
// below its page, with the page, the tick work and the account-drop work they bring.
#include "app/AppController.h"

#include "billing/DesktopSubscriptionController.h"
#include "chat/DesktopChatController.h"
#include "chatpage/ChatActionCard.h"
#include "chatpage/ChatMailMenu.h"
#include "chatpage/ChatPage.h"
#include "chatpage/ChatReviewDialog.h"
#include "chatpage/ChatSuggestionViews.h"
#include "cloud/CloudGateway.h"
#include "cloud/SubscriptionAccess.h"
#include "cloud/TokenStore.h"
#include "voice/AccessibilityBridge.h"
#include "voice/InputSession.h"
#include "shell/SnapshotRequest.h"
#include "shell/WorkspaceController.h"
#include "store/LocalStore.h"

#include <QPointer>

void AppController::registerChatAndSubscriptionWork()
{
    QPointer<AppController> weak(this);
    // The chat's background poll follows the tasks' on every tick; the chat is built by the
    // first one. When the account is dropped, the subscription card forgets its status and
    // the chat its account (saving a draft still waiting while the account is the keychain's).
    // Neither is built just to be told: one not built yet holds no account.
    m_registry.addTick([weak] {
        if (weak)
            weak->chat().backgroundPoll();
    });
    m_registry.addAccountDropped([weak](const QString &) {
        if (weak && weak->m_subscription)
            weak->m_subscription->invalidate();
    });
    m_registry.addAccountDropped([weak](const QString &) {
        if (weak && weak->m_chat)
            weak->m_chat->invalidate();
    });
}

PageContribution AppController::subscriptionPage()
{
    QPointer<AppController> weak(this);
    // The subscription card, rebuilt on every render; opening the page or coming back to its
    // window asks the service again.
    PageContribution page;
    page.key = QStringLiteral("subscription");
    page.title = QStringLiteral("查看订阅");
    page.symbol = QStringLiteral("creditcard");
    page.order = 40;
    page.blocks = [weak]() -> QList<QWidget *> {
        if (!weak)
            return {};
        return {weak->subscription().view()};
    };
    page.opened = [weak] {
        if (weak)
            weak->subscription().refresh();
    };
    page.activated = page.opened;
    return page;
}

DesktopSubscriptionController &AppController::subscription()
{
    if (m_subscription)
        return *m_subscription;
    // A snapshot run reads no keychain and sends nothing: the card shows the state the run
    // asked for.
    const SnapshotRequest snapshot = SnapshotRequest::fromProcessArguments();
    QPointer<AppController> weak(this);
    DesktopSubscriptionPort port;
    if (snapshot.requested) {
        port = snapshotSubscriptionPort(snapshot.subscriptionStatus);
    } else {
        port.session = [tokens = m_tokens] { return tokens->session(); };
        port.clock = m_cloud->clock();
        port.request = [weak](std::function<void(Result<QString>)> completion) {
            if (weak)
                weak->m_cloud->subscription(std::move(completion));
        };
    }
    port.changed = [weak] {
        if (weak && weak->m_workspace && weak->m_workspace->page() == QLatin1String("subscription"))
            weak->m_workspace->refresh();
    };
    port.connect = [weak] {
        if (weak)
            weak->connectCloud();
    };
    port.openLink = [weak](const QUrl &url) {
        if (weak)
            weak->openLink(url);
    };
    port.billingAddress = SubscriptionAccess::billingAddress();
    m_subscription = std::make_unique<DesktopSubscriptionController>(std::move(port));
    return *m_subscription;
}

void AppController::openSubscription() { openPage(QStringLiteral("subscription")); }

DesktopChatController &AppController::chat()
{
    if (m_chat)
        return *m_chat;
    QPointer<AppController> weak(this);
    DesktopChatPort port;
    port.session = [tokens = m_tokens] { return tokens->session(); };
    port.clock = m_cloud->clock();
    port.dataDirectory = m_store.directory();
    port.confirm = [weak](const QString &message, const QString &informative, const QString &accept,
                          const QString &cancel) {
        return weak && weak->confirm(Confirmation{message, informative, accept, cancel});
    };
    port.connect = [weak] {
        if (weak)
            weak->connectCloud();
    };
    port.startVoice = [weak] {
        if (weak)
            weak->startChatVoice();
    };
    // Action cards and synced mail: the review alerts over the chat's window, the mailbox's
    // connect page through the one checked opener, and the mail menu over the page.
    port.alert = [weak](const ChatAlert &alert) {
        QWidget *root = weak && weak->m_chatPage ? weak->m_chatPage->root() : nullptr;
        return ChatReviewDialog::run(alert, root ? root->window() : nullptr);
    };
    port.openLink = [weak](const QUrl &link) {
        if (weak)
            weak->openLink(link);
    };
    port.showMail = [weak](const QList<ChatMailItem> &items) {
        if (!weak || !weak->m_chatPage)
            return;
        ChatMailMenu::popup(weak->m_chatPage->root(), items, [weak](const ChatMailItem &item) {
            if (weak && weak->m_chat)
                weak->m_chat->pickMail(item);
        });
    };
    // A snapshot run reads no keychain: the page shows a desktop without an account.
    if (SnapshotRequest::fromProcessArguments().requested)
        port.session = [] { return std::optional<NativeSession>(); };
    // The page redraws from the chat's state, once per turn of the event loop.
    port.changed = [weak] {
        if (weak && weak->m_chatPage)
            weak->m_chatPage->schedulePaint();
    };
    // Suggestions share the notification service with the tasks; a click comes back
    // through notificationClicked.
    port.notifications = m_desktop.notifications.get();
    port.openChat = [weak] {
        if (weak)
            weak->workspace().open(QStringLiteral("chat"));
    };
    m_chat = std::make_unique<DesktopChatController>(std::move(port));
    return *m_chat;
}

ChatPage &AppController::chatPage()
{
    if (m_chatPage)
        return *m_chatPage;
    QPointer<AppController> weak(this);
    ChatPageHooks hooks;
    hooks.beginVoice = [weak] {
        if (weak)
            weak->chat().beginVoice();
    };
    hooks.openSubscription = [weak] {
        if (weak)
            weak->openSubscription();
    };
    hooks.mailbox = [weak] {
        if (weak)
            weak->chat().mailbox();
    };
    hooks.actionView = ChatActionCard::views(&chat(), [weak] {
        if (weak)
            weak->openPage(QStringLiteral("tasks"));
    });
    hooks.connect = [weak] {
        if (weak)
            weak->connectCloud();
    };
    hooks.copy = [weak](const QString &text) {
        if (weak)
            weak->m_input->bridge().copy(text);
    };
    ChatSuggestionViews::connectPage(
        hooks, chat(),
        [weak]() -> QWidget * { return weak && weak->m_chatPage ? weak->m_chatPage->root() : nullptr; },
        [weak] {
            if (weak)
                weak->connectCloud();
        });
    m_chatPage = std::make_unique<ChatPage>(chat(), *this, std::move(hooks));
    return *m_chatPage;
}
