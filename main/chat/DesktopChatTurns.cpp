// The send pipeline: a message is frozen and saved before anything is sent, the thread is
// created under the client's own id, the frozen body is posted, and the turn is followed by
// asking the service until it ends. A post whose answer was lost is never repeated here; only
// the service's word that it does not know the turn opens the way to a retry.
#include "DesktopChatController.h"

#include "chat/ChatControllerSupport.h"
#include "chat/ChatRules.h"
#include "store/TextUnits.h"

#include <QPointer>

using namespace ChatControllerSupport;

namespace {

// Shown when the service says it does not know a stopped turn: the turn stays stopped and is not
// sent again.
const QString stoppedNotFoundText = QStringLiteral("云端尚无原消息回执；已停止，不会重新提交。");

// Yields the frozen body's turn_id only when the body is an object and the id is a string; callers
// read an empty result as "nothing to post or ask about".
QString turnIdOf(const QJsonObject &record)
{
    const QJsonValue turn = record.value(QStringLiteral("body")).toObject().value(QStringLiteral("turn_id"));
    return record.value(QStringLiteral("body")).isObject() && turn.isString() ? turn.toString() : QString();
}

} // namespace

// Freezes the editor's text into a pending record, writes it, and only in that write's callback
// goes on to create the thread or post the turn. m_busy is set at the end and blocks a second
// submit until the pipeline clears it.
void DesktopChatController::submit()
{
    // With no bound account the connect prompt is offered instead, and the draft stays in the
    // editor.
    const std::optional<NativeSession> session = bind();
    if (!session) {
        if (m_port.connect)
            m_port.connect();
        return;
    }
    if (m_busy)
        return;
    const QString text = TextUnits::trimmed(m_draft);
    // Whitespace-only text and text over ChatOutbox::maxTextScalars scalars are refused with a
    // notice; the editor keeps what was typed.
    if (text.isEmpty() || TextUnits::scalarCount(text) > ChatOutbox::maxTextScalars) {
        m_notice = QStringLiteral("请输入一句话，单次最多12000字。");
        paint();
        return;
    }
    // A thread whose earlier message is still pending gets no second one: recover asks the service
    // about the earlier turn, so the user can check it or, once refused, send anew.
    if (!m_currentThread.isEmpty() && pending()) {
        m_notice = QStringLiteral("请先核对原消息；拒收的消息可明确按新的聊天发送。");
        paint();
        recover(m_currentThread);
        return;
    }
    // No selected thread means a new chat: a fresh id is made here, and the thread is created on
    // the service under that same id before the turn is posted.
    const bool creating = m_currentThread.isEmpty();
    const QString thread = creating ? newId() : m_currentThread;
    QJsonObject record;
    std::shared_ptr<PostWindow> window;
    // What the editor held, given back if the frozen message cannot be saved.
    const QString previousThread = m_currentThread;
    const QString previousDraft = m_draft;
    const ChatOutbox::Proof previousProof = m_voiceProof;
    const bool previousResearch = m_publicResearch;
    // Anything thrown inside, from the active-turn check to freeze or the mutate call, comes back
    // as an error and goes to fail(); the editor is then untouched.
    const auto error = attempt([&] {
        const std::optional<QJsonObject> stored = snapshot();
        // Without a snapshot of the thread the frozen message carries version 1.
        const qint64 version = stored ? ChatRules::version(*stored) : 1;
        const QJsonValue active = stored ? stored->value(QStringLiteral("active_turn_id")) : QJsonValue();
        // A snapshot whose active_turn_id is present and not null means the service still runs a
        // turn here, so no new one is frozen.
        if (!active.isUndefined() && !active.isNull())
            throw QuilFailure(QStringLiteral("上一条仍在处理，请先核对或停止。"));
        record = ChatOutbox::freeze(thread, version, text, m_voiceProof, *session, m_port.timeZone(), m_port.clock(),
                                    creating, m_publicResearch);
        window = openPost(thread);
        mutate(
            [&](QJsonObject &document) {
                // Each editor section is cleared both under the thread and under the empty key, so
                // neither brings the sent text, voice proof or research flag back after a reload.
                const auto reset = [&](const char *key, const QJsonValue &value) {
                    QJsonObject entries = document.value(QLatin1String(key)).toObject();
                    entries.insert(thread, value);
                    entries.insert(QString(), value);
                    document.insert(QLatin1String(key), entries);
                };
                // The frozen record goes under the thread's id in "pending"; it stays there until
                // applyTurn sees the turn end and moves it to "receipts".
                QJsonObject records = document.value(QStringLiteral("pending")).toObject();
                records.insert(thread, record);
                document.insert(QStringLiteral("pending"), records);
                document.insert(QStringLiteral("selected"), thread);
                reset("drafts", QString());
                reset("voice_proofs", QJsonObject());
                reset("research_drafts", false);
            },
            // Nothing is sent before the frozen message is on disk.
            [session = *session, thread, creating, window, previousThread, previousDraft, previousProof,
             previousResearch](DesktopChatController &self, const std::optional<ChatError> &error) {
                if (error) {
                    // The document in memory is back to what the disk holds; so is the editor.
                    if (self.m_currentThread == thread) {
                        self.m_currentThread = previousThread;
                        self.m_draft = previousDraft;
                        self.m_voiceProof = previousProof;
                        self.m_publicResearch = previousResearch;
                        ++self.m_composeNonce;
                    }
                    return self.fail(*error);
                }
                // A new chat goes to ensureThread with confirmedMissing false; an existing thread
                // posts straight away.
                if (creating)
                    self.ensureThread(session, thread, false);
                else
                    self.postPending(session, thread);
            });
    });
    // These fields change only when the attempt did not throw; a failed disk write later restores
    // them from the captured previous values.
    if (error)
        return fail(*error);
    // The editor empties at once; the send goes on once the message is on disk.
    m_currentThread = thread;
    m_draft.clear();
    m_draftSave.stop();
    m_voiceProof.clear();
    m_publicResearch = false;
    ++m_composeNonce;
    m_busy = true;
    paint();
}

void DesktopChatController::ensureThread(const NativeSession &session, const QString &thread, bool confirmedMissing)
{
    // A record that is gone, has no "creation" part (the thread already exists) or was stopped
    // ends the pipeline here with m_busy cleared.
    std::optional<QJsonObject> record = item(thread);
    if (!record || !record->value(QStringLiteral("creation")).isObject() || isTrue(*record, QStringLiteral("stopped"))) {
        m_busy = false;
        paint();
        return;
    }
    if (const auto error = attempt([&] { ChatOutbox::validate(*record, session); }))
        return fail(*error);

    // recordRefusal is true only for the answer to a creation POST, whose errors may mark the
    // record refused. After a GET, NotFound proves the thread is absent and leads back here with
    // confirmedMissing true, so the creation is posted again.
    const auto accepted = [session, thread](DesktopChatController &self, const ChatReply &reply, bool recordRefusal) {
        std::optional<ChatError> error = reply.ok() ? std::nullopt : std::optional(reply.error);
        if (reply.ok())
            error = attempt([&] { self.creationAccepted(ChatRules::thread(*reply.object, session, thread), thread, session); });
        if (error && recordRefusal)
            self.recordFailure(*error, thread);
        else if (error && error->is(DesktopChatError::Kind::NotFound))
            self.ensureThread(session, thread, true);
        else if (error)
            self.fail(*error);
    };

    // The counter survives restarts. First send: tries is 0, it becomes 1 on disk and the POST
    // leaves. If the answer is lost, the next call sees 1 and asks with GET; a 404 posts again
    // with the count at 2.
    const qint64 tries = JsonText::exactInteger(record->value(QStringLiteral("creation_attempts"))).value_or(0);
    if (tries > 0 && !confirmedMissing) {
        // A creation was posted before and its answer may have been lost: ask first.
        ask(QStringLiteral("/threads/") + thread, QStringLiteral("GET"), std::nullopt, session, {200},
            [accepted](DesktopChatController &self, const ChatReply &reply) { accepted(self, reply, false); });
        return;
    }
    // The raised count is written by put before the POST leaves, so a crash after posting still
    // shows that a creation was sent.
    record->insert(QStringLiteral("creation_attempts"), incremented(record->value(QStringLiteral("creation_attempts"))));
    const QJsonObject creation = record->value(QStringLiteral("creation")).toObject();
    // The window is captured by both callbacks, so it lives until the service answers the creation
    // POST.
    const std::shared_ptr<PostWindow> window = openPost(thread);
    if (const auto error = attempt([&] {
            put(*record, thread,
                [session, creation, accepted, window](DesktopChatController &self, const std::optional<ChatError> &error) {
                    if (error)
                        return self.fail(*error);
                    self.ask(QStringLiteral("/threads"), QStringLiteral("POST"), creation, session, {200, 201},
                             [accepted, window](DesktopChatController &self, const ChatReply &reply) {
                                 accepted(self, reply, true);
                             });
                });
        }))
        return fail(*error);
}

// The record may have left "pending" while the creation was in flight; then nothing more is done.
void DesktopChatController::creationAccepted(const QJsonObject &threadRecord, const QString &thread,
                                             const NativeSession &session)
{
    if (!item(thread))
        return;
    apply(threadRecord);
    QJsonObject record = *item(thread);
    // Removing "creation" and writing the record keeps ensureThread from ever creating this thread
    // again.
    record.remove(QStringLiteral("creation"));
    put(record, thread);
    // A stop that came while the thread was being created ends the pipeline before any turn is
    // posted.
    if (isTrue(record, QStringLiteral("stopped"))) {
        m_busy = false;
        m_notice = QStringLiteral("已停止，未提交新的聊天消息。");
        paint();
        return;
    }
    postPending(session, thread);
}

// A malformed turn id keeps its raw text for the in-memory set, and the disk check counts such an
// id as stopped.
bool DesktopChatController::turnStopped(const QString &turn, const NativeSession &session) const
{
    QString id = turn;
    attempt([&] { id = ChatRules::uuid(turn); });
    return m_stoppedInMemory.contains(id) || m_disk.stopped(turn, session);
}

void DesktopChatController::postPending(const NativeSession &session, const QString &thread)
{
    std::optional<QJsonObject> record = item(thread);
    if (!record) {
        m_busy = false;
        paint();
        return;
    }
    const QString turn = turnIdOf(*record);
    // Posting needs a turn id, no stop marker in memory or on disk, and ChatOutbox::canPost's
    // consent; otherwise the user is asked to check the earlier message first.
    bool postable = false;
    if (const auto error = attempt([&] {
            postable = !turn.isEmpty() && !turnStopped(turn, session) && ChatOutbox::canPost(*record, session);
        }))
        return fail(*error);
    if (!postable) {
        m_busy = false;
        m_notice = QStringLiteral("先核对原消息；只有确认未接收后才可重试原编号。");
        paint();
        return;
    }
    QJsonObject body;
    if (const auto error = attempt([&] {
            body = ChatOutbox::validate(*record, session);
            // Each post raises "attempts" and clears "not_found", because an earlier "not found"
            // says nothing about this new post.
            record->insert(QStringLiteral("attempts"), incremented(record->value(QStringLiteral("attempts"))));
            record->insert(QStringLiteral("not_found"), false);
            const std::shared_ptr<PostWindow> window = openPost(thread);
            // The raised count is on disk before the post leaves.
            put(*record, thread,
                [session, thread, turn, body, window](DesktopChatController &self, const std::optional<ChatError> &error) {
                    if (error)
                        return self.fail(*error);
                    // Only 202 counts as accepted; the window stays captured until this answer
                    // arrives.
                    self.ask(QStringLiteral("/threads/") + thread + QStringLiteral("/turns"), QStringLiteral("POST"),
                             body, session, {202},
                             [session, thread, turn, window](DesktopChatController &self, const ChatReply &reply) {
                                 self.turnPosted(reply, session, thread, turn);
                             });
                });
        }))
        return fail(*error);
}

// The reply is checked against the session, turn and thread before applyTurn stores it; a bad
// reply or service error goes to recordFailure.
void DesktopChatController::turnPosted(const ChatReply &reply, const NativeSession &session, const QString &thread,
                                       const QString &turn)
{
    std::optional<ChatError> error = reply.ok() ? std::nullopt : std::optional(reply.error);
    if (reply.ok())
        error = attempt([&] { applyTurn(ChatRules::turn(*reply.object, session, turn, thread), thread); });
    if (error)
        return recordFailure(*error, thread);
    m_busy = false;
    m_notice.clear();
    paint();
    const std::optional<QJsonObject> now = item(thread);
    // A stop that arrived while posting is handled by recover, which sends the cancel when the
    // turn is still active; otherwise the poll timer follows the turn.
    if (now && isTrue(*now, QStringLiteral("stopped")))
        recover(thread);
    else
        schedule();
}

// Marks the pending record refused so it is not offered for retry, then shows the error.
void DesktopChatController::recordFailure(const ChatError &error, const QString &thread)
{
    std::optional<QJsonObject> record = item(thread);
    // A record holding a turn the service accepted was not refused, whatever a later post of
    // it was answered: marking it would offer to send the same words twice.
    if (record && !record->value(QStringLiteral("turn")).isObject()) {
        const QJsonObject before = *record;
        // Conflict stores the service's code. Any other Rejected stores its code, or the status
        // when the code is empty: a 422 with no code becomes "422". A 503 is not marked and stays
        // retriable.
        if (error.service && error.service->kind() == DesktopChatError::Kind::Conflict)
            record->insert(QStringLiteral("rejected"), error.service->code());
        else if (error.service && error.service->kind() == DesktopChatError::Kind::Rejected
                 && error.service->status() != 503)
            record->insert(QStringLiteral("rejected"), error.service->code().isEmpty()
                                                           ? QString::number(error.service->status())
                                                           : error.service->code());
        // The record is written only when a mark was added, and a failed write is ignored because
        // fail() reports the original error anyway.
        if (*record != before)
            attempt([&] { put(*record, thread, [](DesktopChatController &, const std::optional<ChatError> &) {}); });
    }
    fail(error);
}

// Stores a checked turn on its pending record. A turn still running stays in "pending"; an ended
// one moves to "receipts", so the poll stops asking about it.
void DesktopChatController::applyTurn(const QJsonObject &turn, const QString &thread)
{
    std::optional<QJsonObject> record = item(thread);
    const QString mismatch = QStringLiteral("原消息回执不匹配。");
    if (!record || !record->value(QStringLiteral("body")).isObject())
        throw QuilFailure(mismatch);
    // Both sides normalised: the service may send ids in either case.
    const QString bodyTurn = record->value(QStringLiteral("body")).toObject().value(QStringLiteral("turn_id")).toString();
    // A turn or thread id that does not match the frozen body throws, and the record is left
    // unchanged.
    if (ChatRules::uuid(turn.value(QStringLiteral("turn_id"))) != ChatRules::uuid(bodyTurn)
        || ChatRules::uuid(turn.value(QStringLiteral("thread_id"))) != ChatRules::uuid(thread))
        throw QuilFailure(mismatch);
    const QJsonValue known = record->value(QStringLiteral("turn"));
    if (known.isObject()) {
        // When the stored turn's version cannot be read it counts as -1, so any incoming version
        // replaces it; an incoming version below the stored one is ignored.
        qint64 knownVersion = -1;
        attempt([&] { knownVersion = ChatRules::version(known.toObject()); });
        if (ChatRules::version(turn) < knownVersion)
            return;
    }
    const bool active = ChatRules::active(turn);
    // The same turn again while it runs: nothing to write.
    if (active && known == QJsonValue(turn) && !record->contains(QStringLiteral("rejected")))
        return;
    record->insert(QStringLiteral("turn"), turn);
    // The service took this message: whatever refused a later post of it, it is not refused.
    record->remove(QStringLiteral("rejected"));
    mutate([&](QJsonObject &document) {
        QJsonObject records = document.value(QStringLiteral("pending")).toObject();
        if (active) {
            records.insert(thread, *record);
        } else {
            records.remove(thread);
            QJsonObject receipts = document.value(QStringLiteral("receipts")).toObject();
            receipts.insert(thread, *record);
            document.insert(QStringLiteral("receipts"), receipts);
        }
        document.insert(QStringLiteral("pending"), records);
    });
}

// Asks the service about a pending turn and stores the answer, retrying, cancelling or polling as
// it requires.
void DesktopChatController::recover(const QString &thread)
{
    const std::optional<NativeSession> session = bind();
    if (!session)
        return;
    std::optional<QJsonObject> record = item(thread);
    // Records that fail validation for this account, or hold no turn id, are never asked about.
    if (!record || attempt([&] { ChatOutbox::validate(*record, *session); }))
        return;
    const QString turn = turnIdOf(*record);
    if (turn.isEmpty())
        return;
    // One question per thread at a time: the page, the poll and the tick all ask.
    const auto running = m_recovering.constFind(thread);
    // A question is still running while its callback holds the alive token and was started in the
    // current generation; after the generation changes a new one may start.
    if (running != m_recovering.constEnd() && running->generation == m_generation && !running->alive.expired())
        return;
    // A stop marker on disk without the record's "stopped" flag gets the flag written, so later
    // steps see the stop without reading the disk.
    if (turnStopped(turn, *session) && !isTrue(*record, QStringLiteral("stopped"))) {
        record->insert(QStringLiteral("stopped"), true);
        attempt([&] { put(*record, thread, [](DesktopChatController &, const std::optional<ChatError> &) {}); });
    }
    const bool wasStopped = isTrue(*record, QStringLiteral("stopped"));
    // "Not found" proves the service never got the turn only when the question left after
    // the last post of it was answered.
    const bool posting = m_posting.value(thread) > 0;
    // The post serial is captured now; a different value when the answer comes means a post left
    // after this question.
    const quint64 serial = m_postSerial.value(thread);
    const auto alive = std::make_shared<int>(0);
    m_recovering.insert(thread, {alive, m_generation});
    ask(QStringLiteral("/turns/") + turn, QStringLiteral("GET"), std::nullopt, *session, {200},
        [session = *session, thread, turn, wasStopped, posting, serial, alive](DesktopChatController &self,
                                                                               const ChatReply &reply) {
            // NotFound marks "not_found" and ends the wait; offersRetry then decides whether the
            // user is invited to retry the same id.
            if (reply.error.is(DesktopChatError::Kind::NotFound)) {
                if (posting || self.m_postSerial.value(thread) != serial) {
                    // A post may have reached the service after this answer was made: ask again.
                    self.schedule();
                    return;
                }
                std::optional<QJsonObject> now = self.item(thread);
                if (now && !isTrue(*now, QStringLiteral("not_found"))) {
                    now->insert(QStringLiteral("not_found"), true);
                    attempt([&] { self.put(*now, thread, [](DesktopChatController &, const std::optional<ChatError> &) {}); });
                }
                self.m_busy = false;
                if (wasStopped)
                    self.m_notice = stoppedNotFoundText;
                else if (now && self.offersRetry(*now))
                    self.m_notice = QStringLiteral("已确认云端尚未接收原消息，可明确重试同一编号。");
                // A refused message, or one that used its three posts, cannot be retried: its
                // notice stays rather than invite a retry that would be refused.
                self.paint();
                return;
            }
            // Any other error is reported without touching the record.
            if (!reply.ok())
                return self.fail(reply.error);
            QJsonObject checked;
            if (const auto error = attempt([&] {
                    checked = ChatRules::turn(*reply.object, session, turn, thread);
                    self.applyTurn(checked, thread);
                }))
                return self.fail(*error);
            self.m_busy = false;
            const bool active = ChatRules::active(checked);
            const std::optional<QJsonObject> now = self.item(thread);
            // A turn the service still runs but the user stopped is cancelled rather than polled.
            if (active && now && isTrue(*now, QStringLiteral("stopped"))) {
                self.sendCancel(session, thread);
                self.paint();
                return;
            }
            // An active turn keeps the poll going; an ended turn on the open thread reloads that
            // thread so its result appears.
            if (active)
                self.schedule();
            else if (thread == self.m_currentThread)
                self.loadSelected();
            self.paint();
        });
}

void DesktopChatController::schedule()
{
    m_poll.start();
}

// Each tick refreshes proactive suggestions for the bound account, then asks about every pending
// thread; recover skips threads that already have a question in flight.
void DesktopChatController::backgroundPoll()
{
    const std::optional<NativeSession> session = bind();
    if (!session)
        return;
    proactive().refresh(*session);
    // Keys copied first: a refused request completes at once and may change the document.
    const QStringList threads = m_data.value(QStringLiteral("pending")).toObject().keys();
    for (const QString &thread : threads)
        recover(thread);
}
