// The chat routes of the fake service: threads, turns and cancels kept per account, checked
// as strictly as the service would, with switches for the failures the client must survive.
#include "FakeServiceChat.h"

#include "FakeServiceChecks.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"

#include <QJsonDocument>
#include <QUuid>

namespace {

using Reply = FakeService::Reply;
using namespace FakeServiceChecks;

// Fresh ids are lower-case UUIDs without braces, the same form as every map key here, so looking
// up a client-sent id only needs toLower().
QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// A turn counts as active only while it is queued or running; finishTurn and cancelTurn change
// active turns only, so a done or cancelled turn stays as it is.
bool activeStatus(const QJsonObject &turn)
{
    const QString status = turn.value(QStringLiteral("status")).toString();
    return status == QLatin1String("queued") || status == QLatin1String("running");
}

} // namespace

// Every route goes through install(), so loseReply() can target it by the same method and pattern
// text. The trailing-slash variants are separate patterns, so a loss set on "/chat/turns/{id}"
// does not affect "/chat/turns/{id}/".
FakeChat::FakeChat(FakeService &service) : m_service(service)
{
    install("GET", QStringLiteral("/chat/capabilities"), [this](const auto &r) { return capabilities(r); });
    install("GET", QStringLiteral("/chat/threads"), [this](const auto &r) { return listThreads(r); });
    install("POST", QStringLiteral("/chat/threads"), [this](const auto &r) { return createThread(r); });
    install("GET", QStringLiteral("/chat/threads/{id}"), [this](const auto &r) { return getThread(r); });
    install("GET", QStringLiteral("/chat/threads/{id}/"), [this](const auto &r) { return getThread(r); });
    install("POST", QStringLiteral("/chat/threads/{id}/turns"), [this](const auto &r) { return postTurn(r); });
    install("GET", QStringLiteral("/chat/turns/{id}"), [this](const auto &r) { return getTurn(r); });
    install("GET", QStringLiteral("/chat/turns/{id}/"), [this](const auto &r) { return getTurn(r); });
    install("POST", QStringLiteral("/chat/turns/{id}/cancel"), [this](const auto &r) { return cancelTurn(r); });
}

// The wrapper always runs the handler first, so its state changes stand. The first pending loss
// with the same method and pattern text then replaces the reply with a truncated one: a 120-byte
// body goes out as its first 60 bytes, with 130 (the full size plus 10) passed as the third
// argument. The client sees a broken reply for work that was done.
void FakeChat::install(const QByteArray &method, const QString &pattern,
                       std::function<Reply(const FakeService::Request &)> handler)
{
    m_service.route(method, pattern, [this, method, pattern, handler](const FakeService::Request &request) {
        Reply reply = handler(request);
        for (qsizetype i = 0; i < m_losses.size(); ++i) {
            Loss &loss = m_losses[i];
            if (loss.method != method || loss.pattern != pattern)
                continue;
            // The count drops before the removal check, so a loss with times 2 stays for one more
            // matching request. The handler returns straight after removeAt(), so the loop never
            // steps over a shifted element.
            if (--loss.times <= 0)
                m_losses.removeAt(i);
            // The work is done; only the answer goes missing on the way.
            return Reply::truncated(reply.status, reply.body.left(reply.body.size() / 2), reply.body.size() + 10);
        }
        return reply;
    });
}

// Losses queue in order; two losses on the same route add up, because install() uses the first
// match until its count runs out and then the next one.
void FakeChat::loseReply(const QByteArray &method, const QString &pattern, int times)
{
    m_losses.append({method, pattern, times});
}

// The owner key is "userID:workspaceID" in lower case, the same form addThread builds by hand.
// Records made directly and records made over HTTP therefore compare equal, whatever case the
// account fields use.
QString FakeChat::ownerOf(const FakeService::Request &request)
{
    return (request.account->userID + QLatin1Char(':') + request.account->workspaceID).toLower();
}

// With upper-case ids off, the object goes out unchanged; otherwise the whole JSON tree is walked
// recursively.
Reply FakeChat::json(int status, const QJsonObject &object) const
{
    if (!m_upperIds)
        return Reply::json(status, object);
    // Every id-shaped text value in upper case, the way another service build might send them.
    std::function<QJsonValue(const QJsonValue &)> upper = [&](const QJsonValue &value) -> QJsonValue {
        // Only string values that Identifiers::isUuid accepts are changed; object keys, titles and
        // other text keep their case. The stored records stay lower case, so only the wire form
        // differs.
        if (value.isString() && Identifiers::isUuid(value.toString()))
            return value.toString().toUpper();
        if (value.isObject()) {
            QJsonObject copy = value.toObject();
            for (auto it = copy.begin(); it != copy.end(); ++it)
                *it = upper(*it);
            return copy;
        }
        if (value.isArray()) {
            QJsonArray copy;
            for (const QJsonValue &item : value.toArray())
                copy.append(upper(item));
            return copy;
        }
        return value;
    };
    return Reply::json(status, upper(object).toObject());
}

// Builds the same record shape createThread makes (version 1, no active turn) but skips body
// checks and conflict rules. Prepending keeps m_threadOrder newest first for listThreads.
QString FakeChat::addThread(const FakeService::Account &owner, const QString &title, const QJsonArray &messages)
{
    const QString id = newId();
    Thread thread;
    thread.owner = (owner.userID + QLatin1Char(':') + owner.workspaceID).toLower();
    thread.record = {{QStringLiteral("user_id"), owner.userID.toLower()},
                     {QStringLiteral("workspace_id"), owner.workspaceID.toLower()},
                     {QStringLiteral("thread_id"), id},
                     {QStringLiteral("version"), 1},
                     {QStringLiteral("title"), title},
                     {QStringLiteral("active_turn_id"), QJsonValue::Null}};
    thread.messages = messages;
    // createThread compares a repeated create against createdTitle, so a thread added here can be
    // recreated over HTTP with the same title and get 200.
    thread.createdTitle = title;
    m_threads.insert(id, thread);
    m_threadOrder.prepend(id);
    return id;
}

QJsonObject FakeChat::thread(const QString &id) const
{
    // The id is lowered before lookup; an unknown id gives an empty object, not a failure, so
    // tests can check isEmpty().
    const auto it = m_threads.constFind(id.toLower());
    return it == m_threads.constEnd() ? QJsonObject() : threadReply(*it);
}

QJsonObject FakeChat::turn(const QString &id) const
{
    const auto it = m_turns.constFind(id.toLower());
    return it == m_turns.constEnd() ? QJsonObject() : turnReply(*it);
}

QList<QByteArray> FakeChat::turnBodies(const QString &turnId) const
{
    // Gives an empty list when that turn id never arrived.
    return m_turnBodies.value(turnId.toLower());
}

QJsonObject FakeChat::threadReply(const Thread &thread) const
{
    // Messages are kept apart from the record, so listThreads rows carry none; only the
    // single-thread reply joins them in.
    QJsonObject reply = thread.record;
    reply.insert(QStringLiteral("messages"), thread.messages);
    return reply;
}

QJsonObject FakeChat::turnReply(const Turn &turn) const
{
    return turn.record;
}

void FakeChat::touchThread(const QString &id)
{
    QJsonObject &record = m_threads[id.toLower()].record;
    // For example, a thread at version 3 moves to 4, which makes the client's next
    // expected_version of 3 stale.
    record.insert(QStringLiteral("version"), record.value(QStringLiteral("version")).toInteger() + 1);
}

// Moves one step per call: queued becomes running with the turn version up by one, and running
// ends through finishTurn. Done or cancelled turns and unknown ids are left alone.
void FakeChat::advance(const QString &turnId)
{
    auto it = m_turns.find(turnId.toLower());
    if (it == m_turns.end())
        return;
    const QString status = it->record.value(QStringLiteral("status")).toString();
    if (status == QLatin1String("queued")) {
        it->record.insert(QStringLiteral("status"), QStringLiteral("running"));
        it->record.insert(QStringLiteral("version"), it->record.value(QStringLiteral("version")).toInteger() + 1);
    } else if (status == QLatin1String("running")) {
        finishTurn(turnId);
    }
}

// Ends an active turn in one go. It appends the assistant message, bumps the thread version and
// clears active_turn_id so a new turn can be posted. It then marks the turn done with its version
// up by one and records the new thread version and the message. Example: a thread at 2 after the
// user's post moves to 3, and the turn's thread_version becomes 3.
void FakeChat::finishTurn(const QString &turnId, const QString &text)
{
    auto it = m_turns.find(turnId.toLower());
    if (it == m_turns.end() || !activeStatus(it->record))
        return;
    const QString threadId = it->record.value(QStringLiteral("thread_id")).toString();
    // threadId comes from the record, which postTurn stored in lower case, so it matches the map
    // key.
    Thread &thread = m_threads[threadId];
    QJsonObject message{{QStringLiteral("message_id"), newId()},
                        {QStringLiteral("turn_id"), it->record.value(QStringLiteral("turn_id"))},
                        {QStringLiteral("role"), QStringLiteral("assistant")},
                        {QStringLiteral("text"), text}};
    // The actions hook receives the turn record before it is marked done, so it still sees status
    // queued or running.
    if (m_replyActions)
        message.insert(QStringLiteral("actions"), m_replyActions(it->record));
    thread.messages.append(message);
    const qint64 threadVersion = thread.record.value(QStringLiteral("version")).toInteger() + 1;
    thread.record.insert(QStringLiteral("version"), threadVersion);
    thread.record.insert(QStringLiteral("active_turn_id"), QJsonValue::Null);
    it->record.insert(QStringLiteral("status"), QStringLiteral("done"));
    it->record.insert(QStringLiteral("version"), it->record.value(QStringLiteral("version")).toInteger() + 1);
    it->record.insert(QStringLiteral("thread_version"), threadVersion);
    it->record.insert(QStringLiteral("assistant_message"), message);
}

Reply FakeChat::capabilities(const FakeService::Request &)
{
    return Reply::json(200, QJsonObject{{QStringLiteral("chat"), true}});
}

Reply FakeChat::listThreads(const FakeService::Request &request)
{
    bool ok = false;
    // limit must parse as an integer from 1 to 100; a missing or out-of-range value gives 400 on
    // "limit".
    const int limit = request.queryItem(QStringLiteral("limit")).toInt(&ok);
    if (!ok || limit < 1 || limit > 100)
        return invalid(QStringLiteral("limit"));
    QJsonArray rows;
    const QString owner = ownerOf(request);
    // m_threadOrder yields rows newest first; they are filtered to this account and stop at limit,
    // and no row includes messages.
    for (const QString &id : std::as_const(m_threadOrder)) {
        if (m_threads.value(id).owner == owner && rows.size() < limit)
            rows.append(m_threads.value(id).record);
    }
    return json(200, QJsonObject{{QStringLiteral("threads"), rows}});
}

Reply FakeChat::getThread(const FakeService::Request &request)
{
    const auto it = m_threads.constFind(request.params.value(QStringLiteral("id")).toLower());
    // Another account's thread gets the same 404 as an unknown id, so ids give nothing away across
    // accounts.
    if (it == m_threads.constEnd() || it->owner != ownerOf(request))
        return Reply::error(404, QStringLiteral("thread_not_found"));
    return json(200, threadReply(*it));
}

Reply FakeChat::createThread(const FakeService::Request &request)
{
    // Checks run in order: the key set, then thread_id as a UUID, then title as a string; the
    // first failure names its field.
    const std::optional<QJsonObject> body = request.jsonObject();
    if (!body)
        return invalid(QStringLiteral("body"));
    const QString key = wrongKey(*body, {QStringLiteral("thread_id"), QStringLiteral("title")});
    if (!key.isNull())
        return invalid(key);
    if (!isUuidValue(body->value(QStringLiteral("thread_id"))))
        return invalid(QStringLiteral("thread_id"));
    if (!body->value(QStringLiteral("title")).isString())
        return invalid(QStringLiteral("title"));
    const QString id = body->value(QStringLiteral("thread_id")).toString().toLower();
    const QString title = body->value(QStringLiteral("title")).toString();
    // Creating is idempotent on thread_id: the same owner with the same first title gets 200 and
    // the current thread with its messages. Any other request with that id gets 409, including one
    // for another account's thread.
    if (const auto it = m_threads.constFind(id); it != m_threads.constEnd()) {
        if (it->owner != ownerOf(request) || it->createdTitle != title)
            return Reply::error(409, QStringLiteral("thread_id_conflict"));
        return json(200, threadReply(*it));
    }
    Thread thread;
    thread.owner = ownerOf(request);
    thread.record = {{QStringLiteral("user_id"), request.account->userID.toLower()},
                     {QStringLiteral("workspace_id"), request.account->workspaceID.toLower()},
                     {QStringLiteral("thread_id"), id},
                     {QStringLiteral("version"), 1},
                     {QStringLiteral("title"), title},
                     {QStringLiteral("active_turn_id"), QJsonValue::Null}};
    thread.createdTitle = title;
    m_threads.insert(id, thread);
    m_threadOrder.prepend(id);
    return json(201, threadReply(thread));
}

Reply FakeChat::postTurn(const FakeService::Request &request)
{
    const QString threadId = request.params.value(QStringLiteral("id")).toLower();
    // Validation comes before any lookup, so a bad body gets 400 even for an unknown thread. The
    // dictation keys are allowed but not checked, timezone only has to be present, and locale must
    // be exactly "zh-CN".
    const std::optional<QJsonObject> body = request.jsonObject();
    if (!body)
        return invalid(QStringLiteral("body"));
    const QString key = wrongKey(*body,
                                 {QStringLiteral("turn_id"), QStringLiteral("expected_version"), QStringLiteral("text"),
                                  QStringLiteral("locale"), QStringLiteral("timezone"),
                                  QStringLiteral("allow_public_research"), QStringLiteral("requested_at")},
                                 {QStringLiteral("dictation_session_id"), QStringLiteral("dictation_raw_text")});
    if (!key.isNull())
        return invalid(key);
    if (!isUuidValue(body->value(QStringLiteral("turn_id"))))
        return invalid(QStringLiteral("turn_id"));
    const std::optional<qint64> expected = JsonText::exactInteger(body->value(QStringLiteral("expected_version")));
    if (!expected || *expected < 1)
        return invalid(QStringLiteral("expected_version"));
    if (!body->value(QStringLiteral("text")).isString() || body->value(QStringLiteral("text")).toString().isEmpty())
        return invalid(QStringLiteral("text"));
    if (body->value(QStringLiteral("locale")) != QJsonValue(QStringLiteral("zh-CN")))
        return invalid(QStringLiteral("locale"));
    if (!body->value(QStringLiteral("allow_public_research")).isBool())
        return invalid(QStringLiteral("allow_public_research"));
    if (!JsonText::exactInteger(body->value(QStringLiteral("requested_at"))))
        return invalid(QStringLiteral("requested_at"));

    const auto threadIt = m_threads.find(threadId);
    if (threadIt == m_threads.end() || threadIt->owner != ownerOf(request))
        return Reply::error(404, QStringLiteral("thread_not_found"));
    const QString turnId = body->value(QStringLiteral("turn_id")).toString().toLower();
    // The raw body is recorded before the repeat and conflict checks, so turnBodies() shows every
    // arrival, including ones answered 409.
    m_turnBodies[turnId].append(request.body);
    // A repeat compares the stored and new bodies after both are parsed into QJsonObject and
    // written by JsonText::write, so spacing in the raw bytes does not matter. An equal repeat
    // replays the turn as it is now, possibly already done, and skips the active and version
    // checks.
    if (const auto it = m_turns.constFind(turnId); it != m_turns.constEnd()) {
        if (JsonText::write(QJsonDocument::fromJson(it->body).object()) != JsonText::write(*body))
            return Reply::error(409, QStringLiteral("turn_id_conflict"));
        return json(202, turnReply(*it));
    }
    // An active turn gets "turn_active" before the version is compared, so a client that posts
    // while a turn runs sees turn_active even when its version is stale.
    if (!threadIt->record.value(QStringLiteral("active_turn_id")).isNull())
        return Reply::error(409, QStringLiteral("turn_active"));
    const qint64 version = threadIt->record.value(QStringLiteral("version")).toInteger();
    if (*expected != version)
        return Reply::error(409, QStringLiteral("version_conflict"));

    // Posting bumps the thread version (expected 1 gives thread version 2) and stores it as the
    // turn's thread_version. The user's message is appended now; the assistant's message only when
    // the turn finishes.
    const qint64 threadVersion = version + 1;
    threadIt->record.insert(QStringLiteral("version"), threadVersion);
    threadIt->record.insert(QStringLiteral("active_turn_id"), turnId);
    threadIt->messages.append(QJsonObject{{QStringLiteral("message_id"), newId()},
                                          {QStringLiteral("turn_id"), turnId},
                                          {QStringLiteral("role"), QStringLiteral("user")},
                                          {QStringLiteral("text"), body->value(QStringLiteral("text"))}});
    Turn turn;
    turn.owner = ownerOf(request);
    turn.body = request.body;
    turn.record = {{QStringLiteral("user_id"), request.account->userID.toLower()},
                   {QStringLiteral("workspace_id"), request.account->workspaceID.toLower()},
                   {QStringLiteral("turn_id"), turnId},
                   {QStringLiteral("thread_id"), threadId},
                   {QStringLiteral("version"), 1},
                   {QStringLiteral("thread_version"), threadVersion},
                   {QStringLiteral("status"), QStringLiteral("queued")}};
    m_turns.insert(turnId, turn);
    // With finish-on-post, the turn is finished before replying, so the 202 carries status done
    // and the thread is already free.
    if (m_finishOnPost)
        finishTurn(turnId);
    // The turn is read back from m_turns rather than the local copy, so the reply includes
    // finishTurn's changes.
    return json(202, turnReply(m_turns.value(turnId)));
}

Reply FakeChat::getTurn(const FakeService::Request &request)
{
    const QString id = request.params.value(QStringLiteral("id")).toLower();
    const auto it = m_turns.constFind(id);
    if (it == m_turns.constEnd() || it->owner != ownerOf(request))
        return Reply::error(404, QStringLiteral("turn_not_found"));
    // Ownership is checked before advancing, so a poll from another account never moves a turn.
    // With advance-on-poll, the first poll of a queued turn answers running and the second answers
    // done.
    if (m_advanceOnPoll)
        advance(id);
    return json(200, turnReply(m_turns.value(id)));
}

Reply FakeChat::cancelTurn(const FakeService::Request &request)
{
    const QString id = request.params.value(QStringLiteral("id")).toLower();
    // Checks run in order: body shape, then the turn's existence and owner, then command replay,
    // then version.
    const std::optional<QJsonObject> body = request.jsonObject();
    if (!body)
        return invalid(QStringLiteral("body"));
    const QString key = wrongKey(*body, {QStringLiteral("command_id"), QStringLiteral("expected_version")});
    if (!key.isNull())
        return invalid(key);
    if (!isUuidValue(body->value(QStringLiteral("command_id"))))
        return invalid(QStringLiteral("command_id"));
    const std::optional<qint64> expected = JsonText::exactInteger(body->value(QStringLiteral("expected_version")));
    if (!expected)
        return invalid(QStringLiteral("expected_version"));
    const auto it = m_turns.find(id);
    if (it == m_turns.end() || it->owner != ownerOf(request))
        return Reply::error(404, QStringLiteral("turn_not_found"));
    const QString command = body->value(QStringLiteral("command_id")).toString().toLower();
    // A replayed command_id returns the record stored with it, even if the turn has changed since
    // or the version is now stale.
    if (m_cancels.contains(command))
        return json(200, m_cancels.value(command));
    // expected_version is compared with the turn's version, not the thread's.
    if (*expected != it->record.value(QStringLiteral("version")).toInteger())
        return Reply::error(409, QStringLiteral("version_conflict"));
    // A cancel on a done or cancelled turn with the right version is not an error. It answers 200
    // with the record unchanged, does not count as applied, and is still stored for replay.
    if (activeStatus(it->record)) {
        it->record.insert(QStringLiteral("status"), QStringLiteral("cancelled"));
        it->record.insert(QStringLiteral("version"), it->record.value(QStringLiteral("version")).toInteger() + 1);
        // The thread id comes from the lower-cased record, so the existing thread is found and its
        // active_turn_id is cleared, letting the next turn be posted; the thread version does not
        // change.
        Thread &thread = m_threads[it->record.value(QStringLiteral("thread_id")).toString()];
        thread.record.insert(QStringLiteral("active_turn_id"), QJsonValue::Null);
        ++m_cancelsApplied;
    }
    m_cancels.insert(command, it->record);
    return json(200, it->record);
}
