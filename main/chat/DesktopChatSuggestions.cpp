// The chat controller's side of proactive suggestions: the client it owns, announcing a
// suggestion as a desktop notification, opening one that was clicked, and removing the
// notifications of an account that is no longer bound. Task notifications share the
// notification service and are never touched: theirs do not begin with "tavi-chat-".
#include "DesktopChatController.h"

#include "chat/ChatControllerSupport.h"
#include "chat/ChatRules.h"
#include "store/JsonText.h"
#include "store/WalletRules.h"

#include <QPointer>
#include <QUuid>

using namespace ChatControllerSupport;

namespace {

const QString prefix = QStringLiteral("tavi-chat-");
const QString otherAccountText = QStringLiteral("请在对应账号查看这条建议。");
const QString titleText = QStringLiteral("Tavi 有一条新建议");
const QString bodyText = QStringLiteral("打开对应账号的对话查看来源与详情。");

QString textOf(const QJsonObject &event, const char *key)
{
    const QJsonValue value = event.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

} // namespace

DesktopChatProactive &DesktopChatController::proactive()
{
    if (!m_proactive) {
        DesktopChatProactive::Setup setup;
        setup.dataDirectory = m_port.dataDirectory;
        // The client is owned here and goes first, so neither callback outlives the controller.
        setup.request = [this](const QString &path, const QString &method, const std::optional<QJsonObject> &body,
                               const NativeSession &owner, const QSet<int> &statuses,
                               DesktopChatProactive::Completion completion) {
            m_api->request(path, method, body, owner, statuses, std::move(completion));
        };
        setup.currentOwner = m_port.session;
        setup.notify = [this](const QJsonObject &event) { notifySuggestion(event); };
        setup.changed = [this] { paint(); };
        setup.clock = m_port.clock;
        setup.timeZone = m_port.timeZone;
        setup.refreshInterval = m_port.proactiveInterval;
        m_proactive = std::make_unique<DesktopChatProactive>(std::move(setup));
    }
    return *m_proactive;
}

std::optional<QString> DesktopChatController::scopeDigest() const
{
    if (!m_owner)
        return std::nullopt;
    return WalletRules::hash(ChatRules::scope(*m_owner));
}

void DesktopChatController::notifySuggestion(const QJsonObject &event)
{
    if (!m_owner || !current(*m_owner) || !m_port.notifications)
        return;
    if (!proactive().mayNotify(event))
        return;
    const NativeSession session = *m_owner;
    const QString digest = *scopeDigest();
    const std::optional<qint64> cursor = JsonText::exactInteger(event.value(QStringLiteral("cursor")));
    const QString position = cursor ? QString::number(*cursor)
                                    : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    NotificationRequest request;
    request.identifier = prefix + digest + QLatin1Char('-') + position;
    request.title = titleText;
    request.body = bodyText;
    request.userInfo = {{QStringLiteral("tavi_chat"), true},
                        {QStringLiteral("thread_id"), textOf(event, "thread_id")},
                        {QStringLiteral("message_id"), textOf(event, "message_id")},
                        {QStringLiteral("scope_hash"), digest}};
    const QString identifier = request.identifier;
    QPointer<DesktopChatController> self(this);
    Notifications *center = m_port.notifications;
    // The account may have gone, or the suggestion been read, while the service took it.
    center->add(request, [self, center, session, event, identifier](bool) {
        if (!self)
            return;
        if (!self->current(session) || !self->proactive().mayNotify(event))
            center->remove({identifier});
    });
}

void DesktopChatController::clearChatNotices(const std::optional<QString> &excluding)
{
    if (!m_port.notifications)
        return;
    const std::optional<QString> owner = scopeDigest();
    QStringList selected;
    for (const QString &identifier : m_port.notifications->delivered()) {
        if (!identifier.startsWith(prefix))
            continue;
        if (excluding) {
            if (!identifier.startsWith(prefix + *excluding + QLatin1Char('-')))
                selected.append(identifier);
        } else if (owner && identifier.startsWith(prefix + *owner + QLatin1Char('-'))) {
            selected.append(identifier);
        }
    }
    m_port.notifications->remove(selected);
}

void DesktopChatController::openNotification(const NotificationUserInfo &userInfo)
{
    const auto refuse = [this] {
        m_notice = otherAccountText;
        paint();
    };
    const auto text = [&](const char *key) -> std::optional<QString> {
        const auto it = userInfo.constFind(QLatin1String(key));
        if (it == userInfo.constEnd() || !std::holds_alternative<QString>(*it))
            return std::nullopt;
        return std::get<QString>(*it);
    };
    const std::optional<NativeSession> session = bind();
    if (!session)
        return refuse();
    if (text("scope_hash") != scopeDigest())
        return refuse();
    QString thread;
    if (attempt([&] { thread = ChatRules::uuid(text("thread_id").value_or(QString())); }))
        return refuse();
    if (m_busy)
        return;
    const auto open = [thread](DesktopChatController &self) {
        self.m_draftSave.stop();
        ++self.m_composeNonce;
        ++self.m_generation;
        self.m_voiceTarget.reset();
        self.m_currentThread = thread;
        self.restoreCompose();
        // The thread opens even when "selected" cannot be saved.
        attempt([&] {
            self.mutate([&](QJsonObject &document) { document.insert(QStringLiteral("selected"), thread); },
                        [](DesktopChatController &, const std::optional<ChatError> &) {});
        });
        if (self.m_port.openChat)
            self.m_port.openChat();
        self.loadSelected();
    };
    // The draft of the conversation being left is on disk before another one opens; when
    // that save fails, the text stays in the editor and nothing opens.
    if (!draftDocument())
        return open(*this);
    const qint64 run = m_generation;
    attempt([&] {
        persistDraft([open, run](DesktopChatController &self, const std::optional<ChatError> &error) {
            if (error)
                return self.fail(*error);
            if (self.m_generation != run || self.m_busy)
                return;
            // Typed while the draft was being written: saved too, on its way out.
            self.saveWaitingDraft();
            open(self);
        });
    });
}
