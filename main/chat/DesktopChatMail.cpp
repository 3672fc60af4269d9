// Synced mail: the service's copy of the user's connected workspace mailbox, read on request and
// only ever placed in the draft as marked outside material. Nothing of it is stored here; the
// draft is the one place it can land, and only for the account and conversation it was read for.
#include "DesktopChatController.h"

#include "chat/ChatControllerSupport.h"
#include "chat/ChatMail.h"
#include "chat/ChatRules.h"

using namespace ChatControllerSupport;

void DesktopChatController::mailbox()
{
    const std::optional<NativeSession> session = bind();
    if (!session) {
        if (m_port.connect)
            m_port.connect();
        return;
    }
    ask(QStringLiteral("/mail/status"), QStringLiteral("GET"), std::nullopt, *session, {200},
        [session = *session](DesktopChatController &self, const ChatReply &reply) {
            if (!reply.ok())
                return self.fail(reply.error);
            const QJsonObject status = *reply.object;
            const ChatAlert alert = ChatMail::mailboxAlert(status);
            const qint64 run = self.m_generation;
            const bool accepted = self.m_port.alert && self.m_port.alert(alert);
            if (!accepted || alert.accept.isEmpty())
                return;
            if (!ChatMail::connected(status)) {
                // Only the official connect page is ever offered, and only that link opens.
                if (const std::optional<QUrl> link = ChatMail::connectLink(status); link && self.m_port.openLink)
                    self.m_port.openLink(*link);
                return;
            }
            if (self.m_generation == run && self.current(session))
                self.readMail(session);
        });
}

void DesktopChatController::readMail(const NativeSession &session)
{
    const qint64 run = m_generation;
    ask(QStringLiteral("/mail/messages?limit=20"), QStringLiteral("GET"), std::nullopt, session, {200},
        [session, run](DesktopChatController &self, const ChatReply &reply) {
            if (!reply.ok())
                return self.fail(reply.error);
            QList<QJsonObject> rows;
            if (const auto error = attempt([&] { rows = ChatMail::rows(*reply.object); }))
                return self.fail(*error);
            if (rows.isEmpty()) {
                self.m_notice = ChatMail::emptyText;
                return self.paint();
            }
            QList<ChatMailItem> items;
            const QString scope = ChatRules::scope(session);
            for (const QJsonObject &row : std::as_const(rows))
                items.append(ChatMailItem{ChatMail::menuTitle(row), row, scope, run});
            if (self.m_port.showMail)
                self.m_port.showMail(items);
        });
}

void DesktopChatController::pickMail(const ChatMailItem &item)
{
    if (m_busy)
        return;
    const std::optional<NativeSession> session = bind();
    if (!session || item.scope != ChatRules::scope(*session) || item.generation != m_generation)
        return;
    const qint64 run = m_generation;
    const bool accepted = m_port.alert && m_port.alert(ChatMail::preview(item.row));
    // The preview ran the event loop. The quote goes only into the draft of the account and the
    // conversation it was read for: a switch of either meanwhile drops it.
    if (!accepted || !current(*session) || m_generation != run)
        return;

    m_draft = ChatMail::quoted(m_draft, item.row);
    // The draft is no longer only what was dictated, and outside material must not go to a
    // public web search without a fresh decision.
    m_voiceProof.clear();
    m_publicResearch = false;
    // A dictation still running must not land in this draft any more.
    ++m_composeNonce;
    m_voiceTarget.reset();
    // The sentence waits for the saved draft; a failed save says so instead.
    if (const auto error = attempt([&] {
            persistDraft([](DesktopChatController &self, const std::optional<ChatError> &error) {
                if (error)
                    return self.fail(*error);
                self.m_notice = ChatMail::quotedText;
                self.paint();
            });
        }))
        return fail(*error);
    paint();
}
