// The proactive client's event feed, the notification gate and the read receipts.
#include "DesktopChatProactive.h"

#include "chat/ChatProactiveRules.h"
#include "chat/ChatRules.h"
#include "chat/ProactiveSupport.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/WalletRules.h"

#include <QJsonArray>
#include <QPointer>
#include <algorithm>

using namespace ProactiveSupport;

namespace {

// A missing or non-object value gives an empty object, so callers can read and insert without
// further checks.
QJsonObject objectAt(const QJsonObject &state, const char *key)
{
    return state.value(QLatin1String(key)).toObject();
}

// Moments at which suggestions were shown, newest last; enough for the highest daily limit.
constexpr qsizetype keptShownMoments = 3;

// Non-numeric entries are skipped, and order is kept as stored, oldest first as pageAnswered
// writes them.
QList<Timestamp> shownMoments(const QJsonObject &state)
{
    QList<Timestamp> moments;
    for (const QJsonValue &value : state.value(QStringLiteral("shown_at")).toArray())
        if (value.isDouble())
            moments.append(Timestamp::fromUnixSeconds(value.toDouble()));
    return moments;
}

} // namespace

// Only events whose unread is exactly true count; a missing or other value counts as read.
int DesktopChatProactive::unreadCount() const
{
    int count = 0;
    for (const QJsonValue &event : objectAt(m_state, "events"))
        if (event.toObject().value(QStringLiteral("unread")) == QJsonValue(true))
            ++count;
    return count;
}

// The id is lowercased before lookup. nullopt means the event is unknown, which callers treat
// apart from read.
std::optional<bool> DesktopChatProactive::unread(const QString &messageID) const
{
    const QJsonValue event = objectAt(m_state, "events").value(messageID.toLower());
    if (!event.isObject())
        return std::nullopt;
    return event.toObject().value(QStringLiteral("unread")) == QJsonValue(true);
}

// Every gate must pass. The owner must be fresh and not locally muted, and the candidate must
// carry this owner's scope and the current epoch. The policy must be active and outside quiet
// hours, the message must still be unread, and the event must be explicitly not quiet.
bool DesktopChatProactive::mayNotify(const QJsonObject &candidate) const
{
    if (!m_owner || !fresh(*m_owner) || isLocallyMuted())
        return false;
    if (candidate.value(QStringLiteral("_scope")) != QJsonValue(ChatRules::scope(*m_owner)))
        return false;
    // A candidate stamped before setEnabled bumped the epoch fails here.
    if (JsonText::exactInteger(candidate.value(QStringLiteral("_epoch"))) != m_epoch)
        return false;
    const QJsonObject policy = policySnapshot();
    const Timestamp moment = now();
    if (!ChatProactiveRules::active(policy, moment) || ChatProactiveRules::quiet(policy, moment))
        return false;
    const QJsonValue message = candidate.value(QStringLiteral("message_id"));
    if (!message.isString() || unread(message.toString()) != true)
        return false;
    // Only quiet exactly false passes; a missing field blocks the notification.
    return candidate.value(QStringLiteral("quiet")) == QJsonValue(false);
}

void DesktopChatProactive::pollEvents(const NativeSession &owner, qint64 run, bool history, int page)
{
    if (!fresh(owner, run))
        return;
    // History mode reads from m_historyCursor, and the live feed from the saved cursor, which is 0
    // when absent.
    const qint64 requested =
        history ? m_historyCursor : JsonText::exactInteger(m_state.value(QStringLiteral("cursor"))).value_or(0);
    QPointer<DesktopChatProactive> self(this);
    m_setup.request(QStringLiteral("/events?after=%1&limit=50").arg(requested), QStringLiteral("GET"), std::nullopt,
                    owner, {200}, [self, owner, run, history, page, requested](ChatReply reply) {
        if (self)
            self->pageAnswered(owner, run, history, page, requested, reply);
    });
}

// One page is validated and merged into a copy of the state and saved, and only then adopted. New
// events are offered as notifications, pending reads are retried, and the next page may be
// requested.
void DesktopChatProactive::pageAnswered(const NativeSession &owner, qint64 run, bool history, int page,
                                        qint64 requested, const ChatReply &reply)
{
    if (!fresh(owner, run))
        return;
    // This is cleared before any failure return, so a failed history page does not leave the
    // history scan marked busy.
    if (history)
        m_historyBusy = false;
    if (!reply.ok()) {
        record(reply.error);
        return;
    }
    const QJsonObject &object = *reply.object;
    QList<QJsonObject> candidates;
    QJsonObject next = m_state;
    qint64 nextCursor = 0;
    bool more = false;
    try {
        const QJsonValue eventsValue = object.value(QStringLiteral("events"));
        const QJsonArray page = eventsValue.toArray();
        // A page holds at most 50 events, the limit asked for, and each must be an object;
        // anything else rejects the whole page.
        if (!eventsValue.isArray() || page.size() > 50)
            throw QuilFailure(pagingText);
        for (const QJsonValue &value : page)
            if (!value.isObject())
                throw QuilFailure(pagingText);
        // next_cursor is bounded below by the requested cursor and above by maxCursor.
        nextCursor = WalletRules::number(object, QStringLiteral("next_cursor"), requested, ChatProactiveRules::maxCursor);
        more = WalletRules::boolean(object, QStringLiteral("has_more"));

        QJsonObject events = objectAt(m_state, "events");
        const QJsonObject reads = objectAt(m_state, "reads");
        QStringList notified;
        for (const QJsonValue &value : m_state.value(QStringLiteral("notified")).toArray())
            if (value.isString())
                notified.append(value.toString());
        qint64 last = requested;
        for (const QJsonValue &value : page) {
            QJsonObject event = ChatProactiveRules::event(value.toObject());
            // Each event's cursor is bounded below by the previous one plus one. After 10, the
            // first event needs at least 11; if it has 14, the next needs at least 15.
            last = WalletRules::number(event, QStringLiteral("cursor"), last + 1, ChatProactiveRules::maxCursor);
            const QString id = ChatRules::uuid(event.value(QStringLiteral("message_id")));
            // Read here stays read, whatever the service says.
            if (reads.contains(id) || events.value(id).toObject().value(QStringLiteral("unread")) == QJsonValue(false))
                event.insert(QStringLiteral("unread"), false);
            events.insert(id, event);
            // Only live pages offer notifications, and only for ids never offered before. The
            // notified list is saved with the page, so an id is offered once.
            if (!history && !notified.contains(id)) {
                notified.append(id);
                QJsonObject candidate = event;
                // The owner's scope and this run's epoch are stamped on the candidate so that
                // mayNotify can refuse it if either changed.
                candidate.insert(QStringLiteral("_scope"), ChatRules::scope(owner));
                candidate.insert(QStringLiteral("_epoch"), run);
                candidates.append(candidate);
            }
        }
        // next_cursor must equal the last event's cursor. An empty page leaves last at requested,
        // and it may not also claim more.
        if (nextCursor != last || (page.isEmpty() && more))
            throw QuilFailure(cursorText);
        if (events.size() > maxEvents)
            throw QuilFailure(historyFullText);
        // Sorting keeps the saved list in a stable order.
        std::sort(notified.begin(), notified.end());
        next.insert(QStringLiteral("events"), events);
        next.insert(QStringLiteral("notified"), QJsonArray::fromStringList(notified));
        if (!history) {
            const qint64 cursor = JsonText::exactInteger(m_state.value(QStringLiteral("cursor"))).value_or(0);
            // The live cursor never moves backwards. A history page leaves it alone, and only
            // m_historyCursor advances, after the save.
            next.insert(QStringLiteral("cursor"), std::max(cursor, nextCursor));
        }
        // Taken into memory only once it is on disk: after a failed save the position and
        // the offered events stay as they were, and the page comes again.
        persist(next);
    } catch (const std::exception &error) {
        record(error);
        return;
    }
    m_state = next;
    if (history)
        m_historyCursor = nextCursor;

    // Freshness is rechecked on each pass because the notify callback runs outside this class.
    for (const QJsonObject &candidate : std::as_const(candidates)) {
        if (!fresh(owner, run))
            return;
        if (!mayNotify(candidate))
            continue;
        QList<Timestamp> shown = shownMoments(m_state);
        const Timestamp moment = now();
        // The daily limit is judged against the moments already shown, including ones saved in
        // earlier runs.
        if (!ChatProactiveRules::underDailyLimit(policySnapshot(), shown, moment))
            continue;
        shown.append(moment);
        QJsonArray kept;
        // Only the newest keptShownMoments are kept: with four moments, indices 1 to 3 remain.
        for (qsizetype i = std::max<qsizetype>(0, shown.size() - keptShownMoments); i < shown.size(); ++i)
            kept.append(shown[i].unixSeconds());
        // Counted in memory even if the save fails: a miscount can only show fewer.
        m_state.insert(QStringLiteral("shown_at"), kept);
        try {
            persist(m_state);
        } catch (const std::exception &) {
        }
        if (m_setup.notify)
            m_setup.notify(candidate);
    }
    if (!fresh(owner, run))
        return;
    // Reads wanted for events that were unknown before can now be prepared, since this page may
    // have brought those events.
    if (!m_readWanted.isEmpty()) {
        prepareReads(owner, run);
        flushReads(owner, run);
    }
    changed();
    if (!more || !fresh(owner, run))
        return;
    // A feed that keeps promising more (repeated ids under rising cursors never reach the
    // event cap) must not hold the client in a loop of pages and 2 MiB writes.
    if (page >= m_setup.maxPagesPerPoll) {
        record(QuilFailure(pagingText));
        return;
    }
    // The flag was cleared on entry and is set again while the next history page is in flight.
    if (history)
        m_historyBusy = true;
    pollEvents(owner, run, history, page + 1);
}

// Ids already wanted, repeated in this call, or known as read are skipped. Unknown ids stay
// wanted. If some remain unknown after preparing, a history scan from cursor 0 is started, unless
// one is already running.
void DesktopChatProactive::markRead(const QStringList &messageIDs, const NativeSession &owner)
{
    try {
        bind(owner);
    } catch (const std::exception &error) {
        record(error);
        return;
    }
    QStringList wanted;
    for (const QString &raw : messageIDs) {
        const QString id = raw.toLower();
        if (m_readWanted.contains(id) || wanted.contains(id) || unread(id) == false)
            continue;
        wanted.append(id);
    }
    if (wanted.isEmpty())
        return;
    for (const QString &id : std::as_const(wanted))
        m_readWanted.insert(id);
    const qint64 run = m_epoch;
    prepareReads(owner, run);
    flushReads(owner, run);
    if (!m_readWanted.isEmpty() && !m_historyBusy && fresh(owner, run)) {
        m_historyBusy = true;
        m_historyCursor = 0;
        pollEvents(owner, run, true);
    }
}

// Each wanted id that is now present in events is marked read and leaves m_readWanted. If it was
// unread, it gets a receipt with a new command id and the event's cursor, unless one already
// exists. Ids not yet in events stay wanted.
void DesktopChatProactive::prepareReads(const NativeSession &owner, qint64 run)
{
    if (!fresh(owner, run))
        return;
    QJsonObject reads = objectAt(m_state, "reads");
    QJsonObject events = objectAt(m_state, "events");
    bool touched = false;
    for (const QString &id : m_readWanted.values()) {
        const QJsonValue value = events.value(id);
        if (!value.isObject())
            continue;
        QJsonObject event = value.toObject();
        const bool wasUnread = event.value(QStringLiteral("unread")) == QJsonValue(true);
        if (wasUnread && !reads.contains(id))
            reads.insert(id, QJsonObject{{QStringLiteral("command_id"), newId()},
                                         {QStringLiteral("cursor"), event.value(QStringLiteral("cursor"))}});
        event.insert(QStringLiteral("unread"), false);
        events.insert(id, event);
        m_readWanted.remove(id);
        touched = touched || wasUnread;
    }
    // When no wanted event was unread, nothing is saved.
    if (!touched)
        return;
    // Read here is a fact, saved or not: the receipt goes out from memory even when the save
    // fails, and the failure is shown.
    m_state.insert(QStringLiteral("reads"), reads);
    m_state.insert(QStringLiteral("events"), events);
    try {
        persist(m_state);
    } catch (const std::exception &error) {
        record(error);
    }
    changed();
}

// Each stored receipt not already in flight is posted. A receipt without a positive integer cursor
// or a UUID command id is skipped and stays stored.
void DesktopChatProactive::flushReads(const NativeSession &owner, qint64 run)
{
    if (!fresh(owner, run))
        return;
    const QJsonObject reads = objectAt(m_state, "reads");
    for (auto it = reads.constBegin(); it != reads.constEnd(); ++it) {
        const QString id = it.key();
        if (m_readBusy.contains(id))
            continue;
        const QJsonObject receipt = it.value().toObject();
        const std::optional<qint64> cursor = JsonText::exactInteger(receipt.value(QStringLiteral("cursor")));
        const QJsonValue command = receipt.value(QStringLiteral("command_id"));
        if (!cursor || *cursor < 1 || !command.isString() || !Identifiers::isUuid(command.toString()))
            continue;
        // m_readBusy stops a second post for the same id until the answer arrives; setEnabled also
        // clears it.
        m_readBusy.insert(id);
        const QString sent = command.toString();
        QPointer<DesktopChatProactive> self(this);
        m_setup.request(QStringLiteral("/events/%1/read").arg(*cursor), QStringLiteral("POST"),
                        QJsonObject{{QStringLiteral("command_id"), sent}}, owner, {200},
                        [self, owner, run, id, sent, cursor = *cursor](ChatReply reply) {
            if (!self || !self->fresh(owner, run))
                return;
            self->m_readBusy.remove(id);
            if (!reply.ok()) {
                self->record(reply.error);
                return;
            }
            try {
                const qint64 confirmed =
                    WalletRules::number(*reply.object, QStringLiteral("cursor"), 1, ChatProactiveRules::maxCursor);
                const bool stillUnread = WalletRules::boolean(*reply.object, QStringLiteral("unread"));
                // The answer must confirm the same cursor and report the event as no longer
                // unread.
                if (confirmed != cursor || stillUnread)
                    throw QuilFailure(receiptText);
                QJsonObject current = objectAt(self->m_state, "reads");
                // If the receipt was replaced meanwhile under another command id, this answer is
                // for the older one, and the new receipt stays.
                if (current.value(id).toObject().value(QStringLiteral("command_id")) != QJsonValue(sent))
                    return;
                current.remove(id);
                QJsonObject next = self->m_state;
                next.insert(QStringLiteral("reads"), current);
                self->persist(next);
                self->m_state = next;
            } catch (const std::exception &error) {
                self->record(error);
                return;
            }
            self->changed();
        });
    }
}
