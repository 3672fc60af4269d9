/*
 * Binds the chat to the keychain's current session, reads that account's chat document from disk
 * into memory, and keeps memory and disk in step through a background writer. Every change goes
 * through mutate and commit, which check the document's scope, take the changed copy into memory
 * and queue a numbered write; deliverWrites settles those numbers in order, rolls memory back
 * after a failed last write and runs waiting callbacks only for the current binding. bind and
 * invalidate raise the generation, compose counter and write epoch, so replies, writes and
 * dictations of an earlier binding are dropped. Thread loading runs refresh, then loadThreads,
 * then loadSelected, then apply, each reply passing through ask's checks. The draft is saved by a
 * delayed timer, and pickThread saves it before switchThread moves on.
 */
#include "DesktopChatController.h"

#include "chat/ChatControllerSupport.h"
#include "chat/ChatRules.h"
#include "store/TextUnits.h"
#include "store/WalletRules.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QPointer>
#include <QTimeZone>

using namespace ChatControllerSupport;

namespace {

// The sentence mutate throws when no account is bound or the keychain no longer holds the bound
// one.
const QString reconnectText = QStringLiteral("请重新连接 Tavi。");

} // namespace

DesktopChatController::DesktopChatController(DesktopChatPort port, QObject *parent)
    : QObject(parent), m_port(std::move(port)), m_disk(m_port.dataDirectory)
{
    // A port without a time-zone source falls back to the system zone's id.
    if (!m_port.timeZone)
        m_port.timeZone = [] { return QString::fromUtf8(QTimeZone::systemTimeZoneId()); };
    m_api = std::make_unique<DesktopChatAPI>(m_port.session, m_port.clock, m_port.limits);
    // Single-shot: each start fires backgroundPoll once, after pollDelay.
    m_poll.setSingleShot(true);
    m_poll.setInterval(m_port.pollDelay);
    connect(&m_poll, &QTimer::timeout, this, &DesktopChatController::backgroundPoll);
    // editDraft restarts this timer, so the save runs draftDelay after the last change; a failed
    // save goes to the status line.
    m_draftSave.setSingleShot(true);
    m_draftSave.setInterval(m_port.draftDelay);
    connect(&m_draftSave, &QTimer::timeout, this, [this] {
        if (const auto error = attempt([&] { persistDraft(); }))
            fail(*error);
    });
    // Created after every other member it touches; finished writes come back through
    // deliverWrites.
    m_writer = std::make_unique<ChatDocumentWriter>(m_disk.withoutSweep(), this, [this] { deliverWrites(); });
    // The last keystrokes may still wait for their delayed save, and writes for the disk,
    // when the application quits.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &DesktopChatController::flushDraft);
}

DesktopChatController::~DesktopChatController()
{
    // Whatever was asked for reaches the disk before the controller goes. Requests in flight
    // and those who wait for writes go next, while the fields their closures touch still exist.
    m_writer.reset();
    m_api.reset();
    m_writeDones.clear();
}

// A shared token for one post: m_posting[thread] counts the live tokens, and the last one to go
// removes the entry. The QPointer keeps a token that outlives the controller from touching it.
struct DesktopChatController::PostWindow {
    QPointer<DesktopChatController> owner;
    QString thread;
    ~PostWindow()
    {
        if (owner && --owner->m_posting[thread] <= 0)
            owner->m_posting.remove(thread);
    }
};

// m_posting falls back as tokens end, while m_postSerial only rises. Example: two overlapping
// posts give a count of 2 and serials 1 and 2; ending both removes the count, and the serial stays
// 2.
std::shared_ptr<DesktopChatController::PostWindow> DesktopChatController::openPost(const QString &thread)
{
    ++m_posting[thread];
    ++m_postSerial[thread];
    auto window = std::make_shared<PostWindow>();
    window->owner = this;
    window->thread = thread;
    return window;
}

// A missing entry, or one that is not an object, reads as no pending record.
std::optional<QJsonObject> DesktopChatController::item(const QString &thread) const
{
    const QJsonValue value = m_data.value(QStringLiteral("pending")).toObject().value(thread);
    return value.isObject() ? std::optional(value.toObject()) : std::nullopt;
}

std::optional<QJsonObject> DesktopChatController::snapshot() const
{
    const QJsonValue value = m_data.value(QStringLiteral("snapshots")).toObject().value(m_currentThread);
    return value.isObject() ? std::optional(value.toObject()) : std::nullopt;
}

// The first call always signals, because m_painted starts empty.
void DesktopChatController::paint()
{
    // A poll that learns nothing new must not make the page rebuild anything.
    Painted now{m_dataRevision, m_notice,        m_busy,           m_generation, m_currentThread,
                m_draft,        m_owner.has_value(), m_publicResearch, m_voiceProof};
    if (m_painted && *m_painted == now)
        return;
    m_painted = std::move(now);
    if (m_port.changed)
        m_port.changed();
}

// The revision rises on every call, even when the new document equals the old one, so the next
// paint signals.
void DesktopChatController::setData(const QJsonObject &document)
{
    m_data = document;
    ++m_dataRevision;
}

// Clearing busy here lets refresh and pickThread run again after any failure.
void DesktopChatController::fail(const ChatError &error)
{
    m_notice = error.text;
    m_busy = false;
    paint();
}

void DesktopChatController::failWith(const std::exception &error)
{
    fail(errorFrom(error));
}

bool DesktopChatController::current(const NativeSession &session) const
{
    const std::optional<NativeSession> stored = m_port.session();
    const Timestamp now = m_port.clock();
    // A session whose expiry equals the clock's now counts as expired.
    return stored && WalletRules::same(session, *stored, now) && stored->expiresAt > now;
}

// Reads the current thread's entries of three maps. A draft that is not a string reads as empty,
// and only a literal true turns public research on.
void DesktopChatController::restoreCompose()
{
    const auto entry = [this](const char *key) {
        return m_data.value(QLatin1String(key)).toObject().value(m_currentThread);
    };
    m_draft = entry("drafts").isString() ? entry("drafts").toString() : QString();
    m_voiceProof.clear();
    const QJsonValue proofValue = entry("voice_proofs");
    const QJsonObject proof = proofValue.toObject();
    // The voice proof is taken whole or not at all: a single non-string value drops every entry,
    // while an empty object yields an empty proof.
    bool textMap = proofValue.isObject();
    for (const QJsonValue &value : proof)
        textMap = textMap && value.isString();
    if (textMap)
        for (auto it = proof.constBegin(); it != proof.constEnd(); ++it)
            m_voiceProof.insert(it.key(), it.value().toString());
    m_publicResearch = entry("research_drafts") == QJsonValue(true);
}

std::optional<NativeSession> DesktopChatController::bind()
{
    const std::optional<NativeSession> session = m_port.session();
    const Timestamp now = m_port.clock();
    // A missing or expired session unbinds the bound account and returns nothing; with no account
    // bound, nothing changes.
    if (!session || !(session->expiresAt > now)) {
        if (m_owner)
            invalidate();
        return std::nullopt;
    }
    if (m_owner && WalletRules::same(*m_owner, *session, now))
        return session;

    // A refreshed session of the same account writes the same document: the draft still
    // waiting for its delayed save goes there first. Another account's never does.
    if (m_owner && m_draftSave.isActive() && ChatRules::scope(*m_owner) == ChatRules::scope(*session)) {
        m_draftSave.stop();
        // Built from the old binding's document; commit accepts it because both sessions share the
        // scope. Its failure is ignored and nobody waits for it.
        if (const std::optional<QJsonObject> copy = draftDocument())
            attempt([&] { commit(*copy, *session, [](DesktopChatController &, const std::optional<ChatError> &) {}); });
    }
    // Drains the writer, so the draft queued just above reaches the disk before the epoch moves on
    // and every earlier ticket is forgotten.
    forgetWrites();
    // Replies whose handlers captured the old generation, and dictations started under the old
    // compose counter, no longer apply.
    ++m_generation;
    ++m_composeNonce;
    m_api->cancel();
    m_poll.stop();
    m_draftSave.stop();
    // Keeps the new account's delivered notifications and removes every other account's.
    clearChatNotices(WalletRules::hash(ChatRules::scope(*session)));
    m_recovering.clear();
    m_voiceTarget.reset();
    m_owner = session;
    // Emptied before the read, so an unreadable file leaves a document with no scope, which commit
    // then refuses.
    setData({});
    m_saved = {};
    m_currentThread.clear();
    m_draft.clear();
    m_notice.clear();
    m_voiceProof.clear();
    // Nothing of the previous account's compose state survives, even when the new document
    // cannot be read.
    m_publicResearch = false;
    m_busy = false;
    try {
        setData(m_disk.read(*session));
        m_saved = m_data;
    } catch (const std::exception &error) {
        m_notice = errorFrom(error).text;
        proactive().start(*session);
        return session;
    }
    const QJsonValue selected = m_data.value(QStringLiteral("selected"));
    // Stored ids are keys in lower case; a selection that is not an id opens a new conversation.
    if (selected.isString() && !selected.toString().isEmpty())
        attempt([&] { m_currentThread = ChatRules::uuid(selected); });
    // Runs only after a successful read. An unparsable selection leaves the current thread empty,
    // and the compose state is read for that empty key.
    restoreCompose();
    proactive().start(*session);
    return session;
}

void DesktopChatController::invalidate()
{
    // Saved while the account is still the keychain's. Once the keychain holds another (or
    // none), the draft is not written anywhere: it must never land in another account's
    // document, and the refusal is no news for the user who just changed the account.
    if (m_owner && current(*m_owner))
        saveWaitingDraft();
    forgetWrites();
    // Unlike bind, m_notice is left as it is, so the reason for the drop stays visible.
    proactive().invalidate();
    clearChatNotices(std::nullopt);
    ++m_generation;
    ++m_composeNonce;
    m_api->cancel();
    m_poll.stop();
    m_draftSave.stop();
    m_recovering.clear();
    m_voiceTarget.reset();
    m_owner.reset();
    setData({});
    m_saved = {};
    m_currentThread.clear();
    m_draft.clear();
    m_voiceProof.clear();
    m_publicResearch = false;
    m_busy = false;
    paint();
}

// The change runs on a copy before the owner check, so a throwing change, or a failed check,
// leaves m_data as it was.
void DesktopChatController::mutate(const std::function<void(QJsonObject &)> &change, WriteDone done)
{
    QJsonObject copy = m_data;
    change(copy);
    if (!m_owner || !current(*m_owner))
        throw QuilFailure(reconnectText);
    commit(copy, *m_owner, std::move(done));
}

void DesktopChatController::commit(const QJsonObject &copy, const NativeSession &owner, WriteDone done)
{
    // Checked here, at once, as the store would: a document of another account (or the
    // empty one left by an unreadable file) is never taken, let alone written.
    const QJsonValue scope = copy.value(QStringLiteral("scope"));
    // An empty document has no "scope" string, so it fails this check too.
    if (!scope.isString() || scope.toString() != ChatRules::scope(owner))
        throw QuilFailure(QStringLiteral("对话所属账号不一致，未写入。"));
    // Memory moves ahead of the disk at once; deliverWrites rolls it back if this write turns out
    // to be the last one and fails.
    setData(copy);
    QSet<QString> keep{m_currentThread};
    m_lastTicket = m_writer->enqueue({copy, owner, keep, m_epoch});
    // Appended even when done is empty. Because tickets rise, the list stays in ticket order, and
    // an empty entry marks a write nobody waits for.
    m_writeDones.append({m_lastTicket, std::move(done)});
}

// An empty callback is dropped. With every ticket settled (also when both counters are 0), it runs
// at once; otherwise it waits for the last ticket. Example: last 5, settled 3 runs it once ticket
// 5 is delivered.
void DesktopChatController::afterWrites(WriteDone done)
{
    if (!done)
        return;
    if (m_settledTicket >= m_lastTicket) {
        done(*this, std::nullopt);
        return;
    }
    // A marker without a write of its own: it settles with the last write asked for.
    m_writeDones.append({m_lastTicket, [done = std::move(done)](DesktopChatController &self,
                                                                const std::optional<ChatError> &error) {
                             done(self, error);
                         }});
}

void DesktopChatController::deliverWrites()
{
    const QList<ChatDocumentWriter::Result> results = m_writer->take();
    for (const ChatDocumentWriter::Result &result : results) {
        // Results of a binding that forgetWrites ended are skipped.
        if (result.epoch != m_epoch)
            continue;
        m_settledTicket = std::max(m_settledTicket, result.ticket);
        std::optional<ChatError> error;
        // Example: tickets 4 and 5 are queued. If 4 fails, memory stays, because 5 carries the
        // same changes; if 5 fails, memory returns to m_saved.
        if (result.error) {
            error = ChatError::message(*result.error);
            // Memory never stays ahead of the file: unless a newer write may still carry
            // these changes to disk, memory falls back to what the disk holds.
            if (result.ticket == m_lastTicket)
                setData(m_saved);
        } else {
            m_saved = result.written;
            // What the size cap dropped on disk goes from memory too, unless it became part
            // of what the user is on meanwhile.
            if (!result.pruned.isEmpty()) {
                QJsonObject document = m_data;
                bool changed = false;
                // Entries of the thread on screen, or of a thread with a pending record, stay in
                // memory; "rejected_requests" entries go in every case.
                for (const DesktopChatStore::Entry &entry : result.pruned) {
                    if (entry.section != QLatin1String("rejected_requests")
                        && (entry.key == m_currentThread || item(entry.key)))
                        continue;
                    QJsonObject entries = document.value(entry.section).toObject();
                    if (!entries.contains(entry.key))
                        continue;
                    entries.remove(entry.key);
                    document.insert(entry.section, entries);
                    changed = true;
                }
                if (changed)
                    setData(document);
            }
        }
        QList<WriteDone> dones;
        bool unattended = false;
        // Takes every waiter up to this ticket. A failure that no callback will hear reaches the
        // status line once, through fail.
        while (!m_writeDones.isEmpty() && m_writeDones.constFirst().first <= result.ticket) {
            WriteDone done = m_writeDones.takeFirst().second;
            if (done)
                dones.append(std::move(done));
            else
                unattended = true;
        }
        if (error && unattended)
            fail(*error);
        // A callback that rebinds moves the epoch, and the waiters after it belong to the ended
        // binding and are skipped.
        const quint64 epoch = m_epoch;
        for (const WriteDone &done : std::as_const(dones)) {
            if (m_epoch != epoch)
                break;
            // A throwing callback only sets the notice; the callbacks after it still run.
            try {
                done(*this, error);
            } catch (const std::exception &failure) {
                failWith(failure);
            }
        }
    }
    // One paint for the whole batch.
    paint();
}

void DesktopChatController::forgetWrites()
{
    // What was asked for reaches the disk; who waited for it belongs to the binding that
    // ends here and hears nothing.
    m_writer->drain();
    m_writer->take();
    m_writeDones.clear();
    ++m_epoch;
    m_lastTicket = 0;
    m_settledTicket = 0;
}

void DesktopChatController::flushWrites()
{
    // Synchronous: when this returns, every queued write is done and its callbacks have run.
    m_writer->drain();
    deliverWrites();
}

void DesktopChatController::put(const QJsonObject &record, const QString &thread, WriteDone done)
{
    // A record equal to the stored one queues no write.
    if (item(thread) == record) {
        afterWrites(std::move(done));
        return;
    }
    mutate(
        [&](QJsonObject &document) {
            QJsonObject records = document.value(QStringLiteral("pending")).toObject();
            records.insert(thread, record);
            document.insert(QStringLiteral("pending"), records);
        },
        std::move(done));
}

void DesktopChatController::ask(const QString &path, const QString &method, const std::optional<QJsonObject> &body,
                                const NativeSession &session, const QSet<int> &statuses, Handler handler,
                                std::function<bool()> stillWanted)
{
    const QPointer<DesktopChatController> self(this);
    // The generation is captured at send time: a bind, invalidate or thread switch in between
    // silences the reply.
    const qint64 run = m_generation;
    m_api->request(path, method, body, session, statuses,
                   [self, run, session, handler = std::move(handler), stillWanted = std::move(stillWanted)](
                       const ChatReply &reply) {
                       // Dropped when the controller is gone, the generation moved, the session is
                       // no longer the keychain's or is expired, or the caller's stillWanted says
                       // no.
                       if (!self || self->m_generation != run || !self->current(session)
                           || (stillWanted && !stillWanted()))
                           return;
                       try {
                           handler(*self, reply);
                       } catch (const std::exception &error) {
                           if (self)
                               self->failWith(error);
                       }
                   });
}

void DesktopChatController::refresh()
{
    const std::optional<NativeSession> session = bind();
    // busy keeps a second refresh out until the first one has finished or failed.
    if (!session || m_busy) {
        paint();
        return;
    }
    m_busy = true;
    const qint64 run = m_generation;
    m_notice = QStringLiteral("正在核对对话…");
    paint();
    // The capabilities are not used; whatever the answer, the thread list follows.
    ask(QStringLiteral("/capabilities"), QStringLiteral("GET"), std::nullopt, *session, {200},
        [session = *session, run](DesktopChatController &self, const ChatReply &) { self.loadThreads(session, run); });
}

void DesktopChatController::loadThreads(const NativeSession &session, qint64 run)
{
    if (run != m_generation)
        return;
    ask(QStringLiteral("/threads?limit=30"), QStringLiteral("GET"), std::nullopt, session, {200},
        [session](DesktopChatController &self, const ChatReply &reply) {
            if (!reply.ok())
                return self.fail(reply.error);
            const auto error = attempt([&] {
                const QJsonValue rows = reply.object->value(QStringLiteral("threads"));
                // At most 100 rows are accepted, although 30 are asked for; an absent or non-array
                // value fails.
                bool objects = rows.isArray() && rows.toArray().size() <= 100;
                for (const QJsonValue &row : rows.toArray())
                    objects = objects && row.isObject();
                if (!objects)
                    throw QuilFailure(QStringLiteral("历史会话无法验证。"));
                for (const QJsonValue &row : rows.toArray())
                    ChatRules::thread(row.toObject(), session);
                // An unchanged list writes nothing.
                if (self.m_data.value(QStringLiteral("threads")) != rows)
                    self.mutate([&](QJsonObject &document) { document.insert(QStringLiteral("threads"), rows); });
            });
            if (error)
                return self.fail(*error);
            self.m_busy = false;
            // The checking notice stays until loadSelected's reply clears or replaces it.
            if (!self.m_currentThread.isEmpty())
                return self.loadSelected();
            self.m_notice.clear();
            self.paint();
        });
}

void DesktopChatController::loadSelected()
{
    const std::optional<NativeSession> session = bind();
    if (!session || m_currentThread.isEmpty()) {
        paint();
        return;
    }
    const QString thread = m_currentThread;
    ask(QStringLiteral("/threads/") + thread, QStringLiteral("GET"), std::nullopt, *session, {200},
        [session = *session, thread](DesktopChatController &self, const ChatReply &reply) {
            // A reply that arrives after the user moved to another thread is dropped by the
            // predicate passed as the last argument.
            std::optional<ChatError> error = reply.ok() ? std::nullopt : std::optional(reply.error);
            if (reply.ok())
                error = attempt([&] { self.apply(ChatRules::thread(*reply.object, session, thread)); });
            // A thread the service does not know goes straight to recovery, without a notice.
            if (error && error->is(DesktopChatError::Kind::NotFound))
                return self.recover(thread);
            if (error)
                return self.fail(*error);
            self.m_notice.clear();
            self.paint();
            self.recover(thread);
        },
        [self = QPointer<DesktopChatController>(this), thread] { return self && self->m_currentThread == thread; });
}

// Keeps the newer snapshot. Example: stored 3, incoming 2 is ignored; incoming 3 and identical is
// ignored; incoming 3 and different replaces it.
void DesktopChatController::apply(const QJsonObject &thread)
{
    const QString id = ChatRules::uuid(thread.value(QStringLiteral("thread_id")));
    const qint64 version = ChatRules::version(thread);
    const QJsonValue stored = m_data.value(QStringLiteral("snapshots")).toObject().value(id);
    if (stored.isObject()) {
        // A stored snapshot whose version cannot be read is simply replaced.
        qint64 storedVersion = -1;
        // An unreadable stored version stays at -1, so any readable incoming version replaces it.
        attempt([&] { storedVersion = ChatRules::version(stored.toObject()); });
        if (version < storedVersion || (version == storedVersion && stored.toObject() == thread))
            return;
    }
    mutate([&](QJsonObject &document) {
        QJsonObject snapshots = document.value(QStringLiteral("snapshots")).toObject();
        snapshots.insert(id, thread);
        document.insert(QStringLiteral("snapshots"), snapshots);
    });
}

std::optional<QJsonObject> DesktopChatController::draftDocument() const
{
    QJsonObject proof;
    for (auto it = m_voiceProof.constBegin(); it != m_voiceProof.constEnd(); ++it)
        proof.insert(it.key(), it.value());
    QJsonObject document = m_data;
    bool changed = false;
    // An absent entry reads as the empty draft, so an untouched conversation writes nothing.
    const auto set = [&](const char *key, const QJsonValue &value, const QJsonValue &empty) {
        QJsonObject entries = document.value(QLatin1String(key)).toObject();
        const QJsonValue stored = entries.value(m_currentThread);
        // Example: with no drafts entry and an empty draft, nothing is written; a stored "hi" with
        // an empty draft writes "" instead of removing the entry.
        if (stored == value || (stored.isUndefined() && value == empty))
            return;
        entries.insert(m_currentThread, value);
        document.insert(QLatin1String(key), entries);
        changed = true;
    };
    set("drafts", m_draft, QString());
    set("voice_proofs", proof, QJsonObject());
    set("research_drafts", m_publicResearch, false);
    // Returns nothing when none of the three entries differs, which lets callers skip the write.
    return changed ? std::optional(document) : std::nullopt;
}

bool DesktopChatController::persistDraft(WriteDone done)
{
    // Stopped first, so the timer cannot later save the same draft a second time.
    m_draftSave.stop();
    const std::optional<QJsonObject> copy = draftDocument();
    if (!copy) {
        // With nothing to save, done still runs after the writes already queued.
        afterWrites(std::move(done));
        return false;
    }
    mutate([&](QJsonObject &document) { document = *copy; }, std::move(done));
    return true;
}

void DesktopChatController::saveWaitingDraft()
{
    // An inactive timer means no unsaved change, so there is nothing to write.
    if (!m_draftSave.isActive())
        return;
    m_draftSave.stop();
    if (const auto error = attempt([&] { persistDraft(); }))
        fail(*error);
}

void DesktopChatController::flushDraft()
{
    saveWaitingDraft();
    flushWrites();
}

void DesktopChatController::editDraft(const QString &text)
{
    m_draft = text;
    // A new counter value means a running dictation's target no longer matches, so it is not
    // filled in.
    ++m_composeNonce;
    // Clearing the text down to whitespace also drops the voice proof.
    if (TextUnits::trimmed(text).isEmpty())
        m_voiceProof.clear();
    m_draftSave.start();
}

void DesktopChatController::setPublicResearch(bool on)
{
    m_publicResearch = on;
    m_draftSave.start();
    paint();
}

void DesktopChatController::pickThread(const QString &thread)
{
    QString id;
    // Ignored while busy, or when a non-empty id fails to parse. An empty argument keeps id empty,
    // which opens a new conversation.
    if (m_busy || (!thread.isEmpty() && attempt([&] { id = ChatRules::uuid(thread); })))
        return;
    if (!bind())
        return;
    // The draft of the thread being left is saved first; when that fails the switch is
    // abandoned and the text stays in the editor. Nothing to save: switch at once.
    const qint64 run = m_generation;
    // Nothing differs: the waiting save is cancelled and the switch happens at once.
    if (!draftDocument()) {
        m_draftSave.stop();
        return switchThread(id);
    }
    if (const auto error = attempt([&] {
            persistDraft([id, run](DesktopChatController &self, const std::optional<ChatError> &error) {
                if (error)
                    return self.fail(*error);
                // The callback skips the switch when a rebind or another switch moved the
                // generation, or when a load is running.
                if (self.m_generation != run || self.m_busy)
                    return;
                // Typed while the draft was being written: saved too, on its way out.
                self.saveWaitingDraft();
                self.switchThread(id);
            });
        }))
        return fail(*error);
}

void DesktopChatController::switchThread(const QString &id)
{
    // Replies still out for the previous thread carry the old generation and are dropped.
    ++m_generation;
    ++m_composeNonce;
    m_voiceTarget.reset();
    m_currentThread = id;
    restoreCompose();
    // The selection is written only when it changes. If that write fails, the switch stays, but
    // the thread is not loaded.
    if (m_data.value(QStringLiteral("selected")) != QJsonValue(id)) {
        if (const auto error = attempt([&] {
                mutate([&](QJsonObject &document) { document.insert(QStringLiteral("selected"), id); });
            }))
            return fail(*error);
    }
    paint();
    loadSelected();
}

void DesktopChatController::newThread()
{
    // The empty id goes through the same draft save as any other switch.
    pickThread(QString());
}
