// Approving an action the agent proposed. One click must never make two real actions: the
// user approves the state the service reports now, the approval carries our own command id and
// the version it was made for, it is saved before it is sent, and a retry resends the saved
// approval unchanged. A saved approval is never replaced by a different one; only the
// service's conflict answer removes it.
#include "DesktopChatController.h"

#include "chat/ChatActions.h"
#include "chat/ChatControllerSupport.h"
#include "chat/ChatRules.h"
#include "store/Identifiers.h"
#include "store/WalletRules.h"

#include <QPointer>

using namespace ChatControllerSupport;

namespace {

// The id as text, or nothing when the card does not carry it as text.
std::optional<QString> idText(const QJsonObject &card, const char *key)
{
    const QJsonValue value = card.value(QLatin1String(key));
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

QString lowerId(const QString &id)
{
    return Identifiers::isUuid(id) ? id.toLower() : id;
}

// An approval this client made on this device and that is still whole: its body is exactly
// our command id and the version of the card it stores, and its review hash is that card's.
// A record from another device, or one edited on disk, is never sent.
bool ours(const QJsonValue &stored, const QString &key, const QString &device)
{
    if (!stored.isObject())
        return false;
    const QJsonObject record = stored.toObject();
    const QJsonValue body = record.value(QStringLiteral("body"));
    const QJsonValue action = record.value(QStringLiteral("action"));
    if (record.value(QStringLiteral("device_id")) != QJsonValue(device) || !body.isObject() || !action.isObject())
        return false;
    const QJsonObject fields = body.toObject();
    const QJsonObject card = action.toObject();
    const QJsonValue command = fields.value(QStringLiteral("command_id"));
    const std::optional<qint64> expected = JsonText::exactInteger(fields.value(QStringLiteral("expected_version")));
    return fields.size() == 2 && command.isString() && Identifiers::isUuid(command.toString()) && expected
        && expected == JsonText::exactInteger(card.value(QStringLiteral("version")))
        && ChatActions::key(card.value(QStringLiteral("action_id"))) == key
        && record.value(QStringLiteral("review_hash")) == QJsonValue(ChatRules::fingerprint(card));
}

} // namespace

QJsonObject DesktopChatController::shownAction(const QJsonObject &card) const
{
    return ChatActions::shown(card, m_data.value(ChatActions::documentReceipts).toObject());
}

void DesktopChatController::approve(const QJsonObject &card)
{
    const std::optional<NativeSession> session = bind();
    if (!session || m_busy)
        return;
    const std::optional<QString> action = idText(card, "action_id");
    const std::optional<QString> thread = idText(card, "thread_id");
    const std::optional<QString> turn = idText(card, "turn_id");
    if (!action || !thread || !turn || lowerId(*thread) != m_currentThread || m_currentThread.isEmpty())
        return;
    const QString path = QStringLiteral("/actions/") + lowerId(*action);
    const QString open = m_currentThread;
    m_busy = true;
    paint();
    ask(path, QStringLiteral("GET"), std::nullopt, *session, {200},
        [session = *session, thread = *thread, turn = *turn, action = *action](DesktopChatController &self,
                                                                               const ChatReply &reply) {
            self.m_busy = false;
            if (!reply.ok())
                return self.fail(reply.error);
            self.approvalFetched(*reply.object, session, thread, turn, action);
        },
        [self = QPointer<DesktopChatController>(this), open] { return self && self->m_currentThread == open; });
}

void DesktopChatController::approvalFetched(const QJsonObject &reply, const NativeSession &session,
                                            const QString &thread, const QString &turn, const QString &action)
{
    const QJsonObject card = ChatRules::action(reply, session, thread, turn, action);
    const QString key = ChatActions::key(QJsonValue(action));
    const QString status = ChatActions::statusOf(card);
    const qint64 version = ChatRules::version(card);

    const QJsonValue stored = m_data.value(ChatActions::documentReceipts).toObject().value(key);
    if (stored.isObject()) {
        const QJsonObject receipt = stored.toObject();
        const QJsonValue receiptStatus = receipt.value(QStringLiteral("status"));
        const QString left = receiptStatus.isString() ? receiptStatus.toString() : QString();
        if (version < ChatRules::version(receipt)
            || (left != QLatin1String("proposed") && left != QLatin1String("not_connected")
                && status == QLatin1String("proposed")))
            return fail(ChatError::message(ChatActions::newerReceiptText));
    }
    if (status != QLatin1String("proposed")) {
        recordAction(card, session, thread, turn, action);
        m_notice = ChatActions::loadedStateText;
        return paint();
    }
    const QJsonValue draft = card.value(QStringLiteral("draft"));
    if (draft.isObject()) {
        const QJsonValue sender = draft.toObject().value(QStringLiteral("sender"));
        if (!sender.isString() || sender.toString().isEmpty())
            return fail(ChatError::message(ChatActions::unverifiedSenderText));
    }

    // The review runs the event loop: replies, the poll, a thread switch or a new pairing may
    // change the account or the selection meanwhile. The approval belongs to the account, the
    // thread and the moment the user reviewed; anything else and nothing is frozen or sent.
    const qint64 run = m_generation;
    const std::optional<NativeSession> reviewedFor = m_owner;
    const QString open = m_currentThread;
    const bool accepted = m_port.alert && m_port.alert(ChatActions::review(card));
    if (!accepted || m_generation != run || m_busy || !m_owner || !reviewedFor
        || !WalletRules::same(*reviewedFor, *m_owner, m_port.clock()) || !current(session)
        || m_currentThread != open || m_currentThread != lowerId(thread))
        return paint();

    const QString reviewHash = ChatRules::fingerprint(card);
    const QJsonValue approvalsValue = m_data.value(ChatActions::documentApprovals);
    const QJsonObject approvals = approvalsValue.isObject() ? approvalsValue.toObject() : QJsonObject();
    // The approval leaves only once the document holding it is on disk: a crash or a failed
    // write before then leaves nothing sent that this device forgot it made.
    const auto post = [session, thread, turn, action, key](DesktopChatController &self, const QJsonObject &body,
                                                           const std::optional<ChatError> &error) {
        if (error)
            return self.fail(*error);
        if (!self.current(session)) {
            self.m_busy = false;
            return self.paint();
        }
        self.ask(QStringLiteral("/actions/") + key + QStringLiteral("/approve"), QStringLiteral("POST"), body, session,
                 {202}, [session, thread, turn, action](DesktopChatController &self, const ChatReply &reply) {
                     self.m_busy = false;
                     self.approvalAnswered(reply, session, thread, turn, action);
                 });
    };
    if (approvals.contains(key)) {
        const QJsonValue frozen = approvals.value(key);
        if (!ours(frozen, key, session.deviceID))
            return fail(ChatError::message(ChatActions::otherApprovalText));
        const QJsonObject body = frozen.toObject().value(QStringLiteral("body")).toObject();
        if (frozen.toObject().value(QStringLiteral("review_hash")) != QJsonValue(reviewHash)) {
            // The card changed since the user approved it here, and the service never told us
            // what became of that approval. The new one is refused; the earlier one is sent
            // again exactly as frozen, so the service's answer settles it: a conflict removes
            // it (and the changed card can then be approved), an acceptance is its receipt.
            m_notice = ChatActions::otherApprovalText;
        }
        m_busy = true;
        paint();
        // Resent unchanged; when its own write may still be on the way, once that is done.
        if (m_saved.value(ChatActions::documentApprovals).toObject().value(key) == frozen)
            return post(*this, body, std::nullopt);
        return afterWrites([post, body](DesktopChatController &self, const std::optional<ChatError> &error) {
            post(self, body, error);
        });
    }
    const QJsonObject body{{QStringLiteral("command_id"), newId()}, {QStringLiteral("expected_version"), version}};
    const QJsonObject record{{QStringLiteral("body"), body},
                             {QStringLiteral("review_hash"), reviewHash},
                             {QStringLiteral("device_id"), session.deviceID},
                             {QStringLiteral("action"), card}};
    mutate(
        [&](QJsonObject &document) {
            QJsonObject all = document.value(ChatActions::documentApprovals).toObject();
            if (!document.value(ChatActions::documentApprovals).isObject())
                all = {};
            all.insert(key, record);
            document.insert(ChatActions::documentApprovals, all);
        },
        [post, body](DesktopChatController &self, const std::optional<ChatError> &error) { post(self, body, error); });
    // Busy until the answer: a second click while the approval is being written sends nothing.
    m_busy = true;
    paint();
}

void DesktopChatController::approvalAnswered(const ChatReply &reply, const NativeSession &session,
                                             const QString &thread, const QString &turn, const QString &action)
{
    std::optional<ChatError> error = reply.ok() ? std::nullopt : std::optional(reply.error);
    if (reply.ok()) {
        error = attempt([&] {
            const QJsonObject card = ChatRules::action(*reply.object, session, thread, turn, action);
            recordAction(card, session, thread, turn, action);
            m_notice = card.value(QStringLiteral("status")) == QJsonValue(QStringLiteral("proposed"))
                ? ChatActions::unconfirmedText
                : ChatActions::receivedText;
        });
        if (!error) {
            if (m_currentThread == lowerId(thread))
                loadSelected();
            return paint();
        }
    }
    if (error->is(DesktopChatError::Kind::Conflict)) {
        // The service refused this version or command for good: the frozen approval can never
        // be accepted, so it goes, and the card is read again to be reviewed anew.
        // A failed save is left alone: the card is read again all the same.
        const QString key = ChatActions::key(QJsonValue(action));
        attempt([&] {
            mutate(
                [&](QJsonObject &document) {
                    QJsonObject approvals = document.value(ChatActions::documentApprovals).toObject();
                    approvals.remove(key);
                    document.insert(ChatActions::documentApprovals, approvals);
                },
                [](DesktopChatController &, const std::optional<ChatError> &) {});
        });
        m_notice = ChatActions::conflictText;
    } else {
        m_notice = error->text + ChatActions::notSentSuffix;
    }
    queryAction(action, thread, turn);
    paint();
}

void DesktopChatController::queryAction(const QString &action, const QString &thread, const QString &turn)
{
    const std::optional<NativeSession> session = bind();
    if (!session)
        return;
    ask(QStringLiteral("/actions/") + lowerId(action), QStringLiteral("GET"), std::nullopt, *session, {200},
        [session = *session, action, thread, turn](DesktopChatController &self, const ChatReply &reply) {
            std::optional<ChatError> error = reply.ok() ? std::nullopt : std::optional(reply.error);
            if (reply.ok())
                error = attempt([&] { self.recordAction(*reply.object, session, thread, turn, action); });
            if (error) {
                self.m_notice = ChatActions::stillOpenText;
                return self.paint();
            }
            if (self.m_currentThread == lowerId(thread))
                return self.loadSelected();
            self.paint();
        });
}

void DesktopChatController::recordAction(const QJsonObject &card, const NativeSession &owner, const QString &thread,
                                         const QString &turn, const QString &action)
{
    const QJsonObject checked = ChatRules::action(card, owner, thread, turn, action);
    const QString key = ChatActions::key(QJsonValue(action));
    const QJsonValue receiptsValue = m_data.value(ChatActions::documentReceipts);
    const QJsonValue stored = receiptsValue.toObject().value(key);
    if (receiptsValue.isObject() && stored.isObject()) {
        if (ChatRules::version(checked) < ChatRules::version(stored.toObject()))
            return;
        if (stored.toObject() == checked)
            return;
    }
    mutate([&](QJsonObject &document) {
        const QJsonValue value = document.value(ChatActions::documentReceipts);
        QJsonObject receipts = value.isObject() ? value.toObject() : QJsonObject();
        receipts.insert(key, checked);
        document.insert(ChatActions::documentReceipts, receipts);
    });
}
