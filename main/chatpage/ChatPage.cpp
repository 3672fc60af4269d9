/*
 * Builds the chat page's widgets once and redraws them from the state of DesktopChatController on
 * each paint. The redraw sets the status line, the buttons and the editor, then turns the current
 * thread's messages into ChatMessageList entries whose build functions make the cards only when
 * the list needs them. Every button and callback holds a QPointer to the page and does nothing
 * once the page is gone. Redraws requested while the page is hidden only mark it stale, and the
 * next Show paints it. Menus for history, the save dialog and the workspace fit are side paths
 * that act on the window holding the root.
 */
#include "ChatPage.h"

#include "chat/ChatControllerSupport.h"
#include "chat/ChatPresentation.h"
#include "chat/ChatRules.h"
#include "chat/DesktopChatController.h"
#include "chatpage/ChatInputView.h"
#include "chatpage/ChatLabel.h"
#include "chatpage/ChatRichMessageView.h"
#include "kit/ActionButton.h"
#include "kit/StackView.h"
#include "kit/ViewFactory.h"
#include "shell/ShellServices.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"
#include "store/WalletRules.h"

#include <QEvent>
#include <QFileDialog>
#include <QLayout>
#include <QMenu>
#include <QScrollArea>
#include <QSet>
#include <QTextCursor>

namespace {

// Fixed sentences for the status line: the first one is shown before any paint, and the others
// follow a refused thread switch, an empty history, a copied reply and a saved document.
const QString firstHeadline = QStringLiteral("连接后即可开始，所有回复以真实服务端结果为准。");
const QString busySwitchText = QStringLiteral("正在保存原消息，请稍候再切换会话。");
const QString noThreadsText = QStringLiteral("还没有服务端保存的会话。");
const QString copiedText = QStringLiteral("全文已复制，可回到原应用使用。");
const QString savedText = QStringLiteral("文档已保存，包含完整回复。");

// Outside text in one line of the status line, a menu item or a source line is cut before
// layout; the full reply stays in its own view.
constexpr qsizetype headlineLimit = 300;
constexpr qsizetype menuTitleLimit = 80;
constexpr qsizetype sourceLimit = 200;

// Appends the ellipsis only when the cut is shorter than the input. With a limit of 300, a
// 350-grapheme text gives its first 300 plus "…", and a 250-grapheme text comes back unchanged.
QString bounded(const QString &text, qsizetype limit)
{
    const QString cut = TextUnits::firstGraphemes(text, limit);
    return cut.size() < text.size() ? cut + QStringLiteral("…") : cut;
}

// Makes a one-line menu label. It cuts to menuTitleLimit, turns every line or paragraph break into
// a space so the action text stays on one line, and doubles each "&".
QString menuTitle(const QString &text)
{
    QString line = bounded(text, menuTitleLimit);
    for (QChar &c : line) {
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    }
    // A single "&" would become a keyboard mnemonic.
    return line.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Gives a value only when the key holds a JSON string. A number, null or missing key gives
// nullopt, which is different from an empty string.
std::optional<QString> textOf(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

// An array whose entries are all objects; anything else counts as absent.
std::optional<QJsonArray> objects(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &entry : array) {
        if (!entry.isObject())
            return std::nullopt;
    }
    return array;
}

// The default for hooks.chooseSaveFile, with the same signature. Returns nullopt when the user
// cancels or nothing is selected. It is modal to the window when there is a parent and to the
// whole application when there is not.
std::optional<QString> systemSaveDialog(QWidget *parent, const QString &suggestedName, bool markdown)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(markdown ? QStringLiteral("Markdown (*.md)") : QStringLiteral("文本 (*.txt)"));
    dialog.setDefaultSuffix(markdown ? QStringLiteral("md") : QStringLiteral("txt"));
    dialog.selectFile(suggestedName);
    dialog.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace

// Builds nothing here. The widget tree is made on the first call to view().
ChatPage::ChatPage(DesktopChatController &chat, ShellServices &shell, ChatPageHooks hooks)
    : m_chat(chat), m_shell(shell), m_hooks(std::move(hooks))
{
}

ChatPage::~ChatPage()
{
    // The workspace only borrows the root; it goes with the page, taken out of the
    // workspace's column first so the column forgets it.
    if (m_root) {
        // A parent that is not a StackView gives null here, and the root is then only deleted.
        if (auto *column = qobject_cast<StackView *>(m_root->parentWidget()))
            column->takeView(m_root);
        delete m_root.data();
    }
}

// Only resend is filled in here. check and retry keep whatever a default PendingOffers holds.
ChatPage::PendingOffers ChatPage::pendingOffers() const
{
    PendingOffers offers;
    // The chat decides which records can only go again under a new id: a refused one, and
    // one that no other button can clear any more.
    offers.resend = m_chat.offers(m_chat.currentThread()).resend;
    return offers;
}

// The page callback may return null. keptView then gives no widget, and opened does nothing.
PageContribution ChatPage::contribution(std::function<ChatPage *()> page)
{
    PageContribution contribution;
    contribution.key = QStringLiteral("chat");
    contribution.title = QStringLiteral("与 Tavi 对话");
    contribution.symbol = QStringLiteral("bubble.left.and.bubble.right");
    contribution.order = 10;
    contribution.keptView = [page]() -> QWidget * {
        ChatPage *chat = page ? page() : nullptr;
        return chat ? chat->view() : nullptr;
    };
    contribution.opened = [page] {
        if (ChatPage *chat = page ? page() : nullptr)
            chat->refresh();
    };
    // The page holds what the user is typing: a change of the local records never rebuilds it.
    contribution.followsStore = false;
    return contribution;
}

// Binds the controller on every call, builds the tree only on the first, and paints every time, so
// the returned root always shows the current state.
QWidget *ChatPage::view()
{
    m_chat.bind();
    if (!m_root)
        build();
    paint();
    return m_root;
}

void ChatPage::refresh() { m_chat.refresh(); }

// The three factories turn a member pointer into a button action that checks the page is still
// alive before it runs. act calls a page step, hook calls one of the page's hooks, and chat calls
// a controller step.
void ChatPage::build()
{
    QPointer<ChatPage> self(this);
    const auto act = [self](void (ChatPage::*step)()) {
        return [self, step] {
            if (self)
                (self.data()->*step)();
        };
    };
    const auto hook = [self](std::function<void()> ChatPageHooks::*member) {
        return [self, member] {
            if (!self)
                return;
            // A copy: the hook may rebuild the page.
            if (const auto run = self->m_hooks.*member)
                run();
        };
    };
    const auto chat = [self](void (DesktopChatController::*step)()) {
        return [self, step] {
            if (self)
                (self->m_chat.*step)();
        };
    };

    // The page filters its own root for Show, where a stale redraw and the workspace fit happen.
    m_root = new QWidget;
    m_root->setAccessibleName(QStringLiteral("chat-page"));
    m_root->installEventFilter(this);

    QWidget *header = stack({label(QStringLiteral("YOUR PERSONAL AGENT"), 10, Palette::olive()),
                             label(QStringLiteral("聊聊，然后交给 Tavi。"), 32, Palette::forest(), true),
                             label(QStringLiteral("聊天、整理想法，或把下一步变成持续推进的事。"), 13, Palette::muted())},
                            true, 9);

    m_history = new ActionButton(QStringLiteral("历史对话"), false, QStringLiteral("clock"), act(&ChatPage::showHistory));
    auto *fresh = new ActionButton(QStringLiteral("新对话"), false, QStringLiteral("plus"), act(&ChatPage::newThread));
    auto *mailbox = new ActionButton(QStringLiteral("邮箱与工具"), false, QStringLiteral("envelope"),
                                     hook(&ChatPageHooks::mailbox));
    auto *suggestions = new ActionButton(QStringLiteral("主动建议"), false, QStringLiteral("sparkles"),
                                         hook(&ChatPageHooks::suggestions));
    QWidget *tools = stack({m_history, fresh, mailbox, suggestions}, false, 12);

    m_headline = label(firstHeadline, 12, Palette::muted());
    m_headline->setAccessibleName(QStringLiteral("chat-headline"));

    m_list = new ChatMessageList;
    m_list->scroller()->setAccessibleName(QStringLiteral("chat-messages"));

    m_researchToggle = new ActionButton(QStringLiteral("公开检索：关闭"), false, QStringLiteral("globe"));
    // Goes by the controller's flag rather than the button's own state, so a toggle that fell out
    // of step still asks for the real change; researchChanged may then set the button back.
    m_researchToggle->setAction([self] {
        if (!self)
            return;
        // The toggle turns to the opposite of the flag, then asks for it.
        self->m_researchToggle->setState(!self->m_chat.publicResearch());
        self->researchChanged(self->m_researchToggle->state());
    });

    m_editor = new ChatInputView;
    m_editor->setFixedHeight(64);
    m_editor->setMinimumWidth(0);
    m_editor->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_editor->setAccessibleName(QStringLiteral("chat-editor"));
    // Enter in the editor and the send button both end in the same submit.
    m_editor->onSend = chat(&DesktopChatController::submit);
    connect(m_editor, &QPlainTextEdit::textChanged, this, [self] {
        // Changes made by the redraw itself are not the user's.
        if (self && !self->m_painting)
            self->m_chat.editDraft(self->m_editor->toPlainText());
    });

    m_voice = new ActionButton(QStringLiteral("说一句"), false, QStringLiteral("mic"), hook(&ChatPageHooks::beginVoice));
    m_stop = new ActionButton(QStringLiteral("停止"), false, QStringLiteral("stop"), chat(&DesktopChatController::stopTurn));
    auto *subscription = new ActionButton(QStringLiteral("查看订阅"), false, QStringLiteral("creditcard"),
                                          hook(&ChatPageHooks::openSubscription));
    m_send = new ActionButton(QStringLiteral("发送"), true, QStringLiteral("arrow.up"), chat(&DesktopChatController::submit));
    QWidget *controls = stack({m_voice, m_stop, subscription, flexibleSpace(), m_send}, false, 12);

    QWidget *composer = card(stack({m_researchToggle, m_editor, controls,
                                    label(QStringLiteral("Enter 发送 · Shift + Enter 换行"), 11, Palette::muted())},
                                   true, 10),
                             14, Palette::warmWhite());
    composer->setAccessibleName(QStringLiteral("chat-composer"));

    // Order from the top: header, tools, status line, message list, composer.
    StackView *column = stack({header, tools, m_headline, m_list->scroller(), composer}, true, 12);
    // The list takes whatever height the page has beyond its other parts.
    column->boxLayout()->setStretchFactor(m_list->scroller(), 1);
    pin(column, m_root, 0);
}

// Joins any number of requests into one queued paint. If paint() runs directly first it clears
// m_paintScheduled, and the queued call then returns without painting twice. A page that is hidden
// when the call runs is only marked stale.
void ChatPage::schedulePaint()
{
    if (!m_root || m_paintScheduled)
        return;
    m_paintScheduled = true;
    QPointer<ChatPage> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self || !self->m_paintScheduled)
                return;
            self->m_paintScheduled = false;
            if (self->m_root && self->m_root->isVisible())
                self->paint();
            else
                self->m_stale = true;
        },
        Qt::QueuedConnection);
}

// The controller's notice wins, cut to headlineLimit. Next comes the unread count, shown only when
// the hook exists and gives at least 1. Otherwise defaultHeadline is used.
QString ChatPage::headlineText() const
{
    if (!m_chat.notice().isEmpty())
        return bounded(m_chat.notice(), headlineLimit);
    const qint64 unread = m_hooks.unreadCount ? m_hooks.unreadCount() : 0;
    if (unread >= 1)
        return QStringLiteral("有 ") + QString::number(unread) + QStringLiteral(" 条未读建议 · 执行动作保留独立回执");
    return defaultHeadline;
}

// m_painting stays set while the editor and the list are updated, so the textChanged handler does
// not send the redraw's own edits back as a draft.
void ChatPage::paint()
{
    if (!m_root)
        return;
    m_paintScheduled = false;
    m_stale = false;
    ++m_paints;
    m_painting = true;
    m_headline->setText(headlineText());
    const bool pending = m_chat.pending().has_value();
    // Send and voice stay off while the controller is busy or a record waits for its check. Stop
    // is on only while such a record exists.
    m_send->setEnabled(!m_chat.busy() && !pending);
    m_stop->setEnabled(pending);
    m_voice->setEnabled(!m_chat.busy() && !pending);
    syncCompose();
    // Without an owner the thread counts as empty, so signing in or out also moves the list to the
    // bottom.
    const QString thread = m_chat.owner() ? m_chat.currentThread() : QString();
    if (m_shownThread != thread) {
        m_shownThread = thread;
        m_list->stickToBottom();
    }
    m_list->show(entries());
    m_painting = false;
    // The painted hook runs only for a visible root. It gets the shown messages, or an empty array
    // when nobody is signed in or the snapshot has no valid messages array.
    if (m_hooks.painted && m_root->isVisible()) {
        const std::optional<QJsonObject> shown = m_chat.snapshot();
        const auto painted = m_hooks.painted;
        painted(m_chat.owner() && shown ? objects(shown->value(QStringLiteral("messages"))).value_or(QJsonArray())
                                        : QJsonArray());
    }
}

void ChatPage::syncCompose()
{
    // The editor follows the draft the chat holds: a switch of thread or account, a dictation
    // or a resend puts another text there. While the user types, both are the same.
    if (m_editor->toPlainText() != m_chat.draft()) {
        m_editor->setPlainText(m_chat.draft());
        m_editor->moveCursor(QTextCursor::End);
    }
    const bool research = m_chat.publicResearch();
    m_researchToggle->setTitle(research ? QStringLiteral("公开检索：开启") : QStringLiteral("公开检索：关闭"));
    m_researchToggle->setState(research);
    m_researchToggle->update();
}

// A message without a string message_id is never unread. Otherwise an answer from the unread hook
// wins, and without one the message's own "unread" must be exactly true.
bool ChatPage::isUnread(const QJsonObject &message) const
{
    const std::optional<QString> id = textOf(message, QStringLiteral("message_id"));
    if (!id)
        return false;
    if (m_hooks.unread) {
        if (const std::optional<bool> answer = m_hooks.unread(*id))
            return *answer;
    }
    return message.value(QStringLiteral("unread")) == QJsonValue(true);
}

// Without an owner the list shows only the connect card. Otherwise it gets one entry per message,
// then the empty-thread card, the pending card and the resend button, each only when its case
// applies.
QList<ChatMessageList::Entry> ChatPage::entries()
{
    QPointer<ChatPage> self(this);
    QList<ChatMessageList::Entry> result;
    if (!m_chat.owner()) {
        result << ChatMessageList::Entry{QStringLiteral("connect"), {}, {}, [self]() -> QWidget * {
                                             auto *connect = new ActionButton(QStringLiteral("连接 Tavi"), true, QString(), [self] {
                                                 if (self && self->m_hooks.connect) {
                                                     const auto run = self->m_hooks.connect;
                                                     run();
                                                 }
                                             });
                                             return card(stack({new ChatLabel(QStringLiteral("让 Tavi 接住你的下一句话。"), 24,
                                                                      Palette::forest(), true),
                                                                new ChatLabel(QStringLiteral("连接现有账号后开始真实对话，历史记录按账号和工作台隔离。"),
                                                                      13, Palette::muted()),
                                                                connect},
                                                               true, 14),
                                                         24, Palette::warmWhite());
                                         }};
        return result;
    }

    const std::optional<QJsonObject> record = m_chat.pending();
    const std::optional<QJsonObject> shown = m_chat.snapshot();
    const QJsonArray messages =
        shown ? objects(shown->value(QStringLiteral("messages"))).value_or(QJsonArray()) : QJsonArray();
    const qsizetype count = messages.size();
    for (qsizetype i = 0; i < count; ++i) {
        const QJsonObject message = messages.at(i).toObject();
        const std::optional<QString> role = textOf(message, QStringLiteral("role"));
        const bool allowProposal = ChatPresentation::currentProposal(i, count, role, record.has_value());
        const bool unread = isUnread(message);
        const std::optional<QString> id = textOf(message, QStringLiteral("message_id"));
        ChatMessageList::Entry entry;
        // A message without an id is keyed by its index; for example the fourth one is "i:3". If a
        // message is inserted before it, its key changes and its card is built again.
        entry.key = id ? QStringLiteral("m:") + *id : QStringLiteral("i:") + QString::number(i);
        // Whether proposals may be offered only changes a card with action cards: a message
        // that stops being the last one is not built again for nothing.
        const bool hasActions = !objects(message.value(QStringLiteral("actions"))).value_or(QJsonArray()).isEmpty();
        // Everything the card shows goes into content, so a change of the message, the proposal
        // flag or the unread mark builds a new card, and nothing else does.
        entry.content = {{QStringLiteral("message"), message},
                         {QStringLiteral("proposal"), hasActions && allowProposal},
                         {QStringLiteral("unread"), unread}};
        // A card turns into its receipt without its message changing.
        if (hasActions) {
            QJsonArray shownCards;
            for (const QJsonValue &action : objects(message.value(QStringLiteral("actions"))).value_or(QJsonArray()))
                shownCards.append(m_chat.shownAction(action.toObject()));
            entry.content.insert(QStringLiteral("actions"), shownCards);
        }
        if (role == QStringLiteral("assistant")) {
            const QString text = textOf(message, QStringLiteral("text")).value_or(QString());
            // The digest of the text is part of the key, so a reply whose text changed under the
            // same id does not start at the height remembered for its old text.
            entry.heightKey = entry.key + QLatin1Char(':') + QString::number(qHash(text), 16);
        }
        entry.build = [self, message, allowProposal, unread]() -> QWidget * {
            return self ? self->messageCard(message, allowProposal, unread) : nullptr;
        };
        result << entry;
    }
    // The empty-thread card appears only when there are no messages and no pending record, so a
    // first message that is still being checked replaces it.
    if (count == 0 && !record) {
        result << ChatMessageList::Entry{
            QStringLiteral("empty"), {}, {}, [] {
                return card(stack({new ChatLabel(QStringLiteral("从一个想法开始。"), 25, Palette::forest(), true),
                                   new ChatLabel(QStringLiteral("聊聊今天的安排，整理一封回复，或请 Tavi 研究一件事。连接工具后，建议会带着真实来源。"),
                                         14, Palette::muted())},
                                  true, 12),
                            24, Palette::warmWhite());
            }};
    }
    const PendingOffers offers = record ? pendingOffers() : PendingOffers{};
    // A record whose body is not an object gets no pending card. The resend entry below can still
    // appear for it.
    if (record && record->value(QStringLiteral("body")).isObject()) {
        // rejected counts as true whenever the key is present, whatever its value, and pendingCard
        // reads it as that boolean.
        const QJsonObject card{
            {QStringLiteral("text"), record->value(QStringLiteral("body")).toObject().value(QStringLiteral("text"))},
            {QStringLiteral("stopped"), record->value(QStringLiteral("stopped")) == QJsonValue(true)},
            {QStringLiteral("rejected"), record->contains(QStringLiteral("rejected"))},
            {QStringLiteral("check"), offers.check},
            {QStringLiteral("retry"), offers.retry}};
        // The card object is both the content and what the widget is built from, so a change of
        // the text, the stop, the rejection or an offer rebuilds the card.
        result << ChatMessageList::Entry{QStringLiteral("pending"), card, {}, [self, card]() -> QWidget * {
                                             return self ? self->pendingCard(card) : nullptr;
                                         }};
    }
    if (record && offers.resend) {
        result << ChatMessageList::Entry{QStringLiteral("resend"), {}, {}, [self]() -> QWidget * {
                                             auto *button = new ActionButton(QStringLiteral("按新的聊天发送…"), false, QString(), [self] {
                                                 if (self)
                                                     self->m_chat.resendAsNew(self->m_chat.currentThread());
                                             });
                                             // As wide as the cards.
                                             button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
                                             return button;
                                         }};
    }
    return result;
}

// The header follows a fixed order: a proactive_trigger origin comes first, then the user role;
// everything else, including a missing role, gets the assistant's name.
QWidget *ChatPage::messageCard(const QJsonObject &message, bool allowProposal, bool unread)
{
    QPointer<ChatPage> self(this);
    const std::optional<QString> role = textOf(message, QStringLiteral("role"));
    const QString text = textOf(message, QStringLiteral("text")).value_or(QString());
    const bool assistant = role == QStringLiteral("assistant");
    QString header = QStringLiteral("Tavi");
    if (message.value(QStringLiteral("origin")) == QJsonValue(QStringLiteral("proactive_trigger")))
        header = QStringLiteral("系统触发");
    else if (role == QStringLiteral("user"))
        header = QStringLiteral("你");

    QList<QWidget *> views{new ChatLabel(header, 11, Palette::olive())};
    if (unread)
        views << new ChatLabel(QStringLiteral("未读建议"), 11, Palette::olive());
    // Assistant text goes to a rich view whose links open through the shell. Any other text
    // becomes a label the user can select with the mouse.
    if (assistant) {
        views << new ChatRichMessageView(text, m_hooks.resources, [self](const QUrl &url) {
            if (self)
                self->m_shell.openLink(url);
        });
    } else {
        QLabel *body = new ChatLabel(text, 15, Palette::forest());
        body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        views << body;
    }
    // Copy and save appear only for an assistant reply with text.
    if (assistant && !text.isEmpty()) {
        auto *copy = new ActionButton(QStringLiteral("复制全文"), false, QStringLiteral("doc.on.doc"), [self, text] {
            if (self)
                self->copyReply(text);
        });
        auto *save = new ActionButton(QStringLiteral("保存文档"), false, QStringLiteral("square.and.arrow.down"), [self, text] {
            if (self)
                self->saveReplyDocument(text);
        });
        views << stack({copy, save}, false, 14);
    }
    if (const std::optional<QJsonArray> sources = objects(message.value(QStringLiteral("sources")))) {
        for (const QJsonValue &value : *sources) {
            const QJsonObject source = value.toObject();
            // Each source is named by its label, then by its source_id, then by a fixed fallback,
            // and is cut to sourceLimit.
            const QString name = textOf(source, QStringLiteral("label"))
                                     .value_or(textOf(source, QStringLiteral("source_id")).value_or(QStringLiteral("原始来源")));
            views << new ChatLabel(QStringLiteral("↗ ") + bounded(name, sourceLimit), 11, Palette::muted());
        }
    }
    // Action cards need both a valid actions array and the actionView hook. The hook may return
    // null for an action, which then shows nothing.
    if (const std::optional<QJsonArray> actions = objects(message.value(QStringLiteral("actions")));
        actions && m_hooks.actionView) {
        for (const QJsonValue &action : *actions) {
            if (QWidget *view = m_hooks.actionView(action.toObject(), allowProposal))
                views << view;
        }
    }
    // User messages get the soft background; all others get warm white.
    return card(stack(views, true, 10), 24, role == QStringLiteral("user") ? Palette::soft() : Palette::warmWhite());
}

// The status says stopped before it says rejected, and otherwise gives the default sentence. A
// text that is not a string shows as an empty line.
QWidget *ChatPage::pendingCard(const QJsonObject &record)
{
    QPointer<ChatPage> self(this);
    const QJsonValue text = record.value(QStringLiteral("text"));
    QString status = QStringLiteral("提交结果核对中，以真实云端回执为准。");
    if (record.value(QStringLiteral("stopped")) == QJsonValue(true))
        status = QStringLiteral("停止结果核对中；不会自动重新发送。");
    else if (record.value(QStringLiteral("rejected")) == QJsonValue(true))
        status = QStringLiteral("这次提交被明确拒绝，原话与语音关联仍保留。");
    QList<QWidget *> views{new ChatLabel(QStringLiteral("你 · 待核对"), 11, Palette::olive()),
                           new ChatLabel(text.isString() ? text.toString() : QString(), 15, Palette::forest()),
                           new ChatLabel(status, 12, Palette::muted())};
    // Both act on the thread open at the moment of the click.
    if (record.value(QStringLiteral("check")) == QJsonValue(true)) {
        views << new ActionButton(QStringLiteral("核对原消息"), false, QString(), [self] {
            if (self)
                self->m_chat.recover(self->m_chat.currentThread());
        });
    }
    if (record.value(QStringLiteral("retry")) == QJsonValue(true)) {
        views << new ActionButton(QStringLiteral("重试同一条消息"), false, QString(), [self] {
            if (self)
                self->m_chat.retryOriginal(self->m_chat.currentThread());
        });
    }
    QWidget *card = ::card(stack(views, true, 10), 24, Palette::soft());
    card->setAccessibleName(QStringLiteral("chat-pending"));
    return card;
}

// Keeps the notice in the controller as well, so the next paint shows the same sentence.
void ChatPage::say(const QString &text)
{
    // Into the status line at once, without a redraw of the list.
    m_chat.setNotice(text);
    if (m_headline)
        m_headline->setText(text);
}

void ChatPage::copyReply(const QString &text)
{
    // The notice is set even when there is no copy hook.
    if (const auto copy = m_hooks.copy)
        copy(text);
    say(copiedText);
}

void ChatPage::saveReplyDocument(const QString &text)
{
    QPointer<ChatPage> self(this);
    // The parent is the page's window only while that window is visible; otherwise the dialog has
    // none.
    const auto choose = m_hooks.chooseSaveFile ? m_hooks.chooseSaveFile : systemSaveDialog;
    QWidget *parent = m_root && m_root->window() && m_root->window()->isVisible() ? m_root->window() : nullptr;
    const std::optional<QString> path =
        choose(parent, ChatPresentation::filename(text), ChatPresentation::usesMarkdown(text));
    // A cancelled dialog or an empty path ends here without any message.
    if (!path || path->isEmpty())
        return;
    // The reply is written even when the page went away during the dialog.
    std::optional<QString> error;
    try {
        ChatPresentation::writeDocument(text, QUrl::fromLocalFile(*path));
    } catch (const Failure &failure) {
        error = failure.description();
    } catch (const std::exception &) {
        error = QStringLiteral("请选择本机文档保存位置。");
    }
    // If the page went away during the dialog, the outcome is not reported.
    if (!self)
        return;
    if (error)
        m_chat.fail(ChatError::message(*error));
    else
        say(savedText);
}

// Gives pairs of label and thread id. Rows of threads count only when they are objects with a
// string thread_id. Pending records then get their own entries unless their key names a listed
// thread; the match ignores case, so a pending "ab12" is skipped when thread "AB12" is listed.
QList<std::pair<QString, QString>> ChatPage::historyItems() const
{
    QList<std::pair<QString, QString>> items;
    QSet<QString> listed;
    const QJsonValue threads = m_chat.data().value(QStringLiteral("threads"));
    for (const QJsonValue &value : threads.toArray()) {
        const QJsonObject row = value.toObject();
        const std::optional<QString> id = textOf(row, QStringLiteral("thread_id"));
        if (!value.isObject() || row.isEmpty() || !id)
            continue;
        items.append({menuTitle(textOf(row, QStringLiteral("title")).value_or(QStringLiteral("对话"))), *id});
        listed.insert(id->toLower());
    }
    const QJsonObject pending = m_chat.data().value(QStringLiteral("pending")).toObject();
    for (auto it = pending.constBegin(); it != pending.constEnd(); ++it) {
        if (listed.contains(it.key().toLower()))
            continue;
        const QJsonValue text = it.value().toObject().value(QStringLiteral("body")).toObject().value(QStringLiteral("text"));
        const QString line = text.isString() ? text.toString() : QStringLiteral("原消息");
        // The body text is cut to 30 before the whole label goes through menuTitle.
        items.append({menuTitle(QStringLiteral("本机待核对 · ") + TextUnits::firstGraphemes(line, 30)), it.key()});
    }
    return items;
}

// Needs a visible window to pop up over. An empty history only shows a notice.
void ChatPage::showHistory()
{
    if (!m_root || !m_root->window() || !m_root->window()->isVisible())
        return;
    const QList<std::pair<QString, QString>> items = historyItems();
    if (items.isEmpty()) {
        m_chat.setNotice(noThreadsText);
        paint();
        return;
    }
    // The previous menu is deleted later, not at once, because it may still be handling the event
    // that started this call.
    if (m_menu)
        m_menu->deleteLater();
    m_menu = new QMenu(m_root);
    QPointer<ChatPage> self(this);
    for (const auto &[title, id] : items) {
        const QString thread = id;
        connect(m_menu->addAction(title), &QAction::triggered, this, [self, thread] {
            if (self)
                self->m_chat.pickThread(thread);
        });
    }
    QWidget *window = m_root->window();
    // Placed 240 across and 120 above the bottom of the window, then mapped to screen coordinates.
    m_menu->popup(window->mapToGlobal(QPoint(240, window->height() - 120)));
}

// While the controller is busy the switch is refused, and the page explains why.
void ChatPage::newThread()
{
    if (m_chat.busy()) {
        m_chat.setNotice(busySwitchText);
        paint();
        return;
    }
    const qint64 generation = m_chat.generation();
    m_chat.newThread();
    // A new conversation starts with an empty status line; a failed save of the draft keeps
    // its sentence there and the old conversation open.
    if (m_chat.generation() != generation)
        m_chat.setNotice(QString());
    schedulePaint();
}

// Only turning research on asks for consent; turning it off is saved straight away.
void ChatPage::researchChanged(bool on)
{
    if (on) {
        const qint64 generation = m_chat.generation();
        const QString thread = m_chat.currentThread();
        const bool allowed = m_shell.confirm(
            {QStringLiteral("允许公开网页检索？"),
             QStringLiteral("开启后，服务会把与这条聊天有关的关键词用于公开网页搜索。发送前请检查内容。"),
             QStringLiteral("允许这条聊天"), QStringLiteral("取消")});
        if (!allowed) {
            // A refusal puts the toggle back to off and saves nothing.
            if (m_researchToggle)
                m_researchToggle->setState(false);
            return;
        }
        // The question ran the event loop: a new account or another conversation may be open
        // now, and the consent was given for the one on screen when it was asked.
        if (m_chat.generation() != generation || m_chat.currentThread() != thread) {
            // The consent no longer applies, so the toggle shows the controller's flag again and
            // nothing is changed.
            if (m_researchToggle)
                m_researchToggle->setState(m_chat.publicResearch());
            schedulePaint();
            return;
        }
    }
    m_chat.setPublicResearch(on);
    // Saved at once, not after the typing delay, on the chat's writer thread: the window
    // never waits for the disk, and a failed write reaches the status line.
    if (const auto error = ChatControllerSupport::attempt([&] { m_chat.persistDraft(); }))
        m_chat.fail(*error);
    schedulePaint();
}

void ChatPage::openNotification(const QString &threadID, const QString &scopeHash)
{
    // The controller checks the account and the thread, and says so when they do not match.
    m_chat.openNotification({{QStringLiteral("thread_id"), threadID}, {QStringLiteral("scope_hash"), scopeHash}});
    // The page comes forward in every case, so that what happened can be read there.
    m_shell.openPage(QStringLiteral("chat"));
}

// Looks for the nearest QScrollArea above the root and needs that area's content to hold the root.
// Its viewport is filtered for resizes, moving the filter when the viewport changes. For example,
// a 900-pixel viewport, a root 40 pixels down the content and a 16-pixel bottom margin give a
// minimum height of 844.
void ChatPage::fitToWorkspace()
{
    if (!m_root)
        return;
    QScrollArea *outer = nullptr;
    for (QWidget *parent = m_root->parentWidget(); parent && !outer; parent = parent->parentWidget())
        outer = qobject_cast<QScrollArea *>(parent);
    if (!outer || !outer->widget() || !outer->widget()->isAncestorOf(m_root))
        return;
    if (m_workspaceViewport != outer->viewport()) {
        if (m_workspaceViewport)
            m_workspaceViewport->removeEventFilter(this);
        m_workspaceViewport = outer->viewport();
        m_workspaceViewport->installEventFilter(this);
    }
    // The page fills the visible height of the workspace's column, so the message list takes
    // what the header and the composer leave.
    QWidget *content = outer->widget();
    const int top = m_root->mapTo(content, QPoint(0, 0)).y();
    const int bottom = content->layout() ? content->layout()->contentsMargins().bottom() : 0;
    m_root->setMinimumHeight(qMax(0, outer->viewport()->height() - top - bottom));
}

bool ChatPage::eventFilter(QObject *watched, QEvent *event)
{
    // A stale page is painted when it appears. The fit waits for a queued call, after layout has
    // placed the root in the workspace.
    if (watched == m_root && event->type() == QEvent::Show) {
        if (m_stale)
            paint();
        QPointer<ChatPage> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self)
                    self->fitToWorkspace();
            },
            Qt::QueuedConnection);
    } else if (watched == m_workspaceViewport && event->type() == QEvent::Resize) {
        // A resized workspace viewport refits the page at once.
        fitToWorkspace();
    }
    return QObject::eventFilter(watched, event);
}
