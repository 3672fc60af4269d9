// The user's ways out of a message that was not answered normally: stop it (durably, by a
// marker file written before anything else), cancel it on the service, retry the same frozen
// message after the service said it never got it, or resend a refused text as a new message.
#include "DesktopChatController.h"

#include "chat/ChatControllerSupport.h"
#include "chat/ChatRules.h"
#include "store/WalletRules.h"

using namespace ChatControllerSupport;

void DesktopChatController::stopTurn()
{
    const std::optional<NativeSession> session = bind();
    if (!session)
        return;
    std::optional<QJsonObject> record = pending();
    const QJsonValue turnValue = record ? record->value(QStringLiteral("body")).toObject().value(QStringLiteral("turn_id"))
                                        : QJsonValue();
    if (!record || !record->value(QStringLiteral("body")).isObject() || !turnValue.isString())
        return;
    const QString turn = turnValue.toString();
    const QString thread = m_currentThread;
    QString key = turn;
    attempt([&] { key = ChatRules::uuid(turn); });
    m_stoppedInMemory.insert(key);
    record->insert(QStringLiteral("stopped"), true);
    m_api->cancel();
    m_busy = false;
    const auto error = attempt([&] {
        m_disk.stop(turn, *session);
        put(*record, thread);
    });
    if (error) {
        // The one write that skips the disk: the stop must hold in this process even when it
        // could not be saved.
        QJsonObject records = m_data.value(QStringLiteral("pending")).toObject();
        records.insert(thread, *record);
        m_data.insert(QStringLiteral("pending"), records);
        m_notice = QStringLiteral("本次已停止提交，但停止记录写盘失败；请先保留原话并核对云端状态。");
        paint();
        return;
    }
    m_notice = QStringLiteral("正在核对停止；原消息不会再次提交。");
    paint();
    recover(thread);
}

void DesktopChatController::sendCancel(const NativeSession &session, const QString &thread)
{
    std::optional<QJsonObject> record = item(thread);
    if (!record)
        return;
    const QJsonObject body = record->value(QStringLiteral("body")).toObject();
    const QJsonValue turnValue = body.value(QStringLiteral("turn_id"));
    if (!isTrue(*record, QStringLiteral("stopped")) || !turnValue.isString()
        || !record->value(QStringLiteral("turn")).isObject())
        return;
    const QString turn = turnValue.toString();
    QJsonObject command = record->value(QStringLiteral("cancel")).toObject();
    if (const auto error = attempt([&] {
            if (!record->value(QStringLiteral("cancel")).isObject())
                command = {{QStringLiteral("command_id"), newId()},
                           {QStringLiteral("expected_version"),
                            ChatRules::version(record->value(QStringLiteral("turn")).toObject())}};
            record->insert(QStringLiteral("cancel"), command);
            put(*record, thread);
        }))
        return fail(*error);
    ask(QStringLiteral("/turns/") + turn + QStringLiteral("/cancel"), QStringLiteral("POST"), command, session, {200},
        [session, thread, turn](DesktopChatController &self, const ChatReply &reply) {
            if (reply.error.is(DesktopChatError::Kind::Conflict)) {
                if (std::optional<QJsonObject> now = self.item(thread)) {
                    now->remove(QStringLiteral("cancel"));
                    attempt([&] { self.put(*now, thread); });
                }
                // The next poll reads the turn again and freezes a new cancel against its
                // current version; asking at once would let a service that keeps answering
                // 409 drive back-to-back posts.
                self.schedule();
                self.paint();
                return;
            }
            std::optional<ChatError> error = reply.ok() ? std::nullopt : std::optional(reply.error);
            if (reply.ok())
                error = attempt([&] { self.applyTurn(ChatRules::turn(*reply.object, session, turn, thread), thread); });
            if (error) {
                self.m_notice = QStringLiteral("停止结果未确认，原 UUID 不会重新提交。");
                self.schedule();
                self.paint();
                return;
            }
            self.m_notice = QStringLiteral("已核对停止结果。");
            if (thread == self.m_currentThread)
                self.loadSelected();
            self.paint();
        });
}

void DesktopChatController::retryOriginal(const QString &thread)
{
    // A second press during the existence check must not start a second creation.
    if (m_busy)
        return;
    const std::optional<NativeSession> session = bind();
    if (!session)
        return;
    const std::optional<QJsonObject> record = item(thread);
    if (!record || isTrue(*record, QStringLiteral("stopped")))
        return;
    if (!isTrue(*record, QStringLiteral("not_found")))
        return recover(thread);
    m_busy = true;
    if (record->contains(QStringLiteral("creation")))
        ensureThread(*session, thread, false);
    else
        postPending(*session, thread);
}

void DesktopChatController::resendAsNew(const QString &thread)
{
    if (m_busy)
        return;
    const std::optional<QJsonObject> record = item(thread);
    if (!record || !record->contains(QStringLiteral("rejected")) || !record->value(QStringLiteral("body")).isObject())
        return;
    const qint64 run = m_generation;
    const std::optional<NativeSession> asked = m_owner;
    const QJsonValue hash = record->value(QStringLiteral("body_hash"));
    if (!m_port.confirm
        || !m_port.confirm(QStringLiteral("按新的聊天发送？"),
                           QStringLiteral("原提交已被明确拒绝。发送会使用新编号并保留原记录。请重新核对文字。"),
                           QStringLiteral("使用新编号填写草稿"), QStringLiteral("取消")))
        return;
    // The question ran the event loop: replies, the poll or a new pairing may have changed
    // the account, the selection or the record meanwhile. Write only if nothing did.
    const std::optional<QJsonObject> still = item(thread);
    if (m_generation != run || m_busy || !asked || !m_owner || !WalletRules::same(*asked, *m_owner, m_port.clock())
        || !current(*m_owner) || !still || !still->contains(QStringLiteral("rejected"))
        || still->value(QStringLiteral("body_hash")) != hash)
        return;

    const QJsonObject body = still->value(QStringLiteral("body")).toObject();
    const QJsonValue turn = body.value(QStringLiteral("turn_id"));
    const QString key = turn.isString() ? turn.toString() : newId();
    if (const auto error = attempt([&] {
            mutate([&](QJsonObject &document) {
                QJsonObject records = document.value(QStringLiteral("pending")).toObject();
                records.remove(thread);
                document.insert(QStringLiteral("pending"), records);
                QJsonObject rejected = document.value(QStringLiteral("rejected_requests")).toObject();
                rejected.insert(key, *still);
                document.insert(QStringLiteral("rejected_requests"), rejected);
            });
        }))
        return fail(*error);
    if (still->contains(QStringLiteral("creation"))) {
        m_currentThread.clear();
        if (const auto error = attempt([&] {
                mutate([](QJsonObject &document) { document.insert(QStringLiteral("selected"), QString()); });
            }))
            return fail(*error);
    }
    const QJsonValue text = body.value(QStringLiteral("text"));
    m_draft = text.isString() ? text.toString() : QString();
    m_voiceProof.clear();
    m_publicResearch = false;
    ++m_generation;
    ++m_composeNonce;
    if (const auto error = attempt([&] { persistDraft(); }))
        return fail(*error);
    m_notice = QStringLiteral("原话已恢复。请重新核对并点击发送。");
    loadSelected();
}
