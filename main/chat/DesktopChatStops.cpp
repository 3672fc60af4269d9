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
    // Every question in flight was just cancelled: the recovery below asks afresh.
    m_recovering.clear();
    m_busy = false;
    // The one write that skips the disk: the stop must hold in this process even when it
    // could not be saved.
    const auto keepInMemory = [thread](DesktopChatController &self) {
        if (std::optional<QJsonObject> now = self.item(thread)) {
            now->insert(QStringLiteral("stopped"), true);
            QJsonObject document = self.m_data;
            QJsonObject records = document.value(QStringLiteral("pending")).toObject();
            records.insert(thread, *now);
            document.insert(QStringLiteral("pending"), records);
            self.setData(document);
        }
        self.m_notice = QStringLiteral("本次已停止提交，但停止记录写盘失败；请先保留原话并核对云端状态。");
        self.paint();
    };
    const auto error = attempt([&] {
        m_disk.stop(turn, *session);
        put(*record, thread, [thread, keepInMemory](DesktopChatController &self, const std::optional<ChatError> &error) {
            if (error)
                return keepInMemory(self);
            self.recover(thread);
        });
    });
    if (error) {
        QJsonObject records = m_data.value(QStringLiteral("pending")).toObject();
        records.insert(thread, *record);
        QJsonObject document = m_data;
        document.insert(QStringLiteral("pending"), records);
        setData(document);
        keepInMemory(*this);
        return;
    }
    m_notice = QStringLiteral("正在核对停止；原消息不会再次提交。");
    paint();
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
            // The frozen cancel is on disk before it is sent.
            put(*record, thread, [session, thread, turn, command](DesktopChatController &self,
                                                                   const std::optional<ChatError> &error) {
                if (error)
                    return self.fail(*error);
                self.cancelSent(session, thread, turn, command);
            });
        }))
        return fail(*error);
}

void DesktopChatController::cancelSent(const NativeSession &session, const QString &thread, const QString &turn,
                                       const QJsonObject &command)
{
    ask(QStringLiteral("/turns/") + turn + QStringLiteral("/cancel"), QStringLiteral("POST"), command, session, {200},
        [session, thread, turn](DesktopChatController &self, const ChatReply &reply) {
            if (reply.error.is(DesktopChatError::Kind::Conflict)) {
                if (std::optional<QJsonObject> now = self.item(thread)) {
                    now->remove(QStringLiteral("cancel"));
                    attempt([&] { self.put(*now, thread, [](DesktopChatController &, const std::optional<ChatError> &) {}); });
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
    if (!record || !offers(thread).resend)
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
        || !current(*m_owner) || !still || !offers(thread).resend || still->value(QStringLiteral("body_hash")) != hash)
        return;

    const QJsonObject body = still->value(QStringLiteral("body")).toObject();
    const QJsonValue turn = body.value(QStringLiteral("turn_id"));
    const QString key = turn.isString() ? turn.toString() : newId();
    const QJsonValue textValue = body.value(QStringLiteral("text"));
    const QString text = textValue.isString() ? textValue.toString() : QString();
    // A thread that was never created is left for a new conversation.
    const QString target = still->contains(QStringLiteral("creation")) ? QString() : m_currentThread;
    // One write for the whole move, so that no crash can leave the selection on a thread
    // that was never created with the words nowhere but among the refused requests.
    if (const auto error = attempt([&] {
            mutate(
                [&](QJsonObject &document) {
                    QJsonObject records = document.value(QStringLiteral("pending")).toObject();
                    records.remove(thread);
                    document.insert(QStringLiteral("pending"), records);
                    QJsonObject rejected = document.value(QStringLiteral("rejected_requests")).toObject();
                    rejected.insert(key, *still);
                    document.insert(QStringLiteral("rejected_requests"), rejected);
                    if (target.isEmpty())
                        document.insert(QStringLiteral("selected"), QString());
                    const auto set = [&](const char *name, const QJsonValue &value) {
                        QJsonObject entries = document.value(QLatin1String(name)).toObject();
                        entries.insert(target, value);
                        document.insert(QLatin1String(name), entries);
                    };
                    set("drafts", text);
                    set("voice_proofs", QJsonObject());
                    set("research_drafts", false);
                },
                [run, target, text](DesktopChatController &self, const std::optional<ChatError> &error) {
                    if (error)
                        return self.fail(*error);
                    if (self.m_generation != run)
                        return;
                    self.m_currentThread = target;
                    self.m_draft = text;
                    self.m_draftSave.stop();
                    self.m_voiceProof.clear();
                    self.m_publicResearch = false;
                    ++self.m_generation;
                    ++self.m_composeNonce;
                    self.m_notice = QStringLiteral("原话已恢复。请重新核对并点击发送。");
                    self.paint();
                    self.loadSelected();
                });
        }))
        return fail(*error);
}

DesktopChatController::Offers DesktopChatController::offers(const QString &thread) const
{
    Offers offer;
    const std::optional<QJsonObject> record = item(thread);
    if (!record || !m_owner)
        return offer;
    const QJsonValue body = record->value(QStringLiteral("body"));
    offer.stop = body.isObject() && body.toObject().value(QStringLiteral("turn_id")).isString();
    const bool valid = !attempt([&] { ChatOutbox::validate(*record, *m_owner); });
    offer.check = valid && offer.stop;
    offer.retry = valid && offersRetry(*record);
    // Only a message the service never took can go again under a new id: one it refused,
    // one stopped before it arrived, one that used its three posts, and one that can never be
    // posted again from here (changed on disk, or frozen by another device).
    const bool accepted = record->value(QStringLiteral("turn")).isObject();
    const bool notFound = isTrue(*record, QStringLiteral("not_found"));
    const bool exhausted = !record->contains(QStringLiteral("creation"))
        && JsonText::exactInteger(record->value(QStringLiteral("attempts"))).value_or(0) > 2;
    offer.resend = !accepted && body.isObject()
        && (record->contains(QStringLiteral("rejected")) || !valid
            || (notFound && (isTrue(*record, QStringLiteral("stopped")) || exhausted)));
    return offer;
}

bool DesktopChatController::offersRetry(const QJsonObject &record) const
{
    if (isTrue(record, QStringLiteral("stopped")) || record.contains(QStringLiteral("rejected"))
        || record.value(QStringLiteral("turn")).isObject() || !isTrue(record, QStringLiteral("not_found")))
        return false;
    const QString turn = record.value(QStringLiteral("body")).toObject().value(QStringLiteral("turn_id")).toString();
    QString key = turn;
    attempt([&] { key = ChatRules::uuid(turn); });
    if (m_stoppedInMemory.contains(key))
        return false;
    // A thread still to be created is asked about first, however often; a turn posts at
    // most three times.
    return record.contains(QStringLiteral("creation"))
        || JsonText::exactInteger(record.value(QStringLiteral("attempts"))).value_or(0) <= 2;
}
