// The service's own routes: pairing exchange, delegations and their commands, the event
// feed, dictation wording, session end and subscription. Each checks its request as
// strictly as the real service would, so that a client that sends a wrong key, type or
// header fails here rather than in production.
#include "FakeService.h"

#include "FakeServiceChecks.h"
#include "FakeServiceMemoryCloud.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/TextUnits.h"
#include "store/WalletRules.h"

#include <QRegularExpression>
#include <limits>

namespace {

using Reply = FakeService::Reply;
using namespace FakeServiceChecks;

// A missing key reads as undefined and a JSON null as null, so both fail here just as a number or
// object would.
bool isString(const QJsonObject &object, const QString &key)
{
    return object.value(key).isString();
}

// Digits only, no sign, within [min, max].
std::optional<qint64> queryNumber(const QString &text, qint64 min, qint64 max)
{
    // Up to eighteen digits always fits in a qint64, so toLongLong cannot overflow. An empty text,
    // as from an absent query item, fails the match and so counts as invalid. Leading zeros pass:
    // "007" gives 7.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    const qint64 value = text.toLongLong();
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

const QStringList &supportedLocales()
{
    // The comparison in format is exact and case-sensitive, so "en-us" or a bare "en" is refused;
    // only these eight tags pass.
    static const QStringList locales{QStringLiteral("zh-CN"), QStringLiteral("en-US"), QStringLiteral("en-GB"),
                                     QStringLiteral("ja-JP"), QStringLiteral("ko-KR"), QStringLiteral("es-ES"),
                                     QStringLiteral("fr-FR"), QStringLiteral("de-DE")};
    return locales;
}

bool isVerifierText(const QString &verifier)
{
    // The verifier must be 43 to 128 characters, each a letter, digit, dot, underscore, tilde or
    // hyphen; any other character or length fails.
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9._~-]{43,128}$"));
    return form.match(verifier).hasMatch();
}

// The submission body: exactly eight keys of the right JSON types, and at most one context
// object of exactly seven keys with its three nulls.
QString submissionFault(const QJsonObject &body)
{
    // The shared envelope check runs first, and its fault wins. Only then is the context array
    // looked at, and this function's own rules apply only to bodies that
    // FakeMemoryCloud::isSubmission does not claim.
    const QString fault = FakeServiceChecks::submissionEnvelopeFault(body);
    if (!fault.isNull())
        return fault;
    const QJsonValue context = body.value(QStringLiteral("context"));
    // An empty context array is accepted; two or more items are refused as a whole under the name
    // "context".
    if (!context.isArray() || context.toArray().size() > 1)
        return QStringLiteral("context");
    for (const QJsonValue &item : context.toArray()) {
        if (!item.isObject())
            return QStringLiteral("context");
        const QJsonObject object = item.toObject();
        const QString contextKey =
            wrongKey(object, {QStringLiteral("source_id"), QStringLiteral("type"), QStringLiteral("text"),
                              QStringLiteral("label"), QStringLiteral("url"), QStringLiteral("started_at"),
                              QStringLiteral("ended_at")});
        if (!contextKey.isNull())
            return QStringLiteral("context.") + contextKey;
        // The four text fields must be strings, which may be empty, while the three below must be
        // JSON null, not merely absent.
        for (const char *name : {"source_id", "type", "text", "label"})
            if (!isString(object, QLatin1String(name)))
                return QStringLiteral("context.") + QLatin1String(name);
        for (const char *name : {"url", "started_at", "ended_at"})
            if (!object.value(QLatin1String(name)).isNull())
                return QStringLiteral("context.") + QLatin1String(name);
    }
    return {};
}

QString applyCustomWords(QString text, const QJsonArray &words)
{
    // Pairs apply in array order, so a later pair sees earlier replacements: "teh cat" with
    // teh→the then the→a gives "a cat". Each replace is case-sensitive and hits every occurrence.
    for (const QJsonValue &word : words) {
        const QJsonObject pair = word.toObject();
        const QString from = pair.value(QStringLiteral("from")).toString();
        // An empty "from" is skipped; replacing an empty string would insert the "to" text between
        // every character.
        if (!from.isEmpty())
            text.replace(from, pair.value(QStringLiteral("to")).toString());
    }
    return text;
}

} // namespace

void FakeService::installNativeRoutes()
{
    // Only the exchange route is registered as Access::Open; the others use the route default, and
    // their handlers dereference request.account.
    route("POST", QStringLiteral("/pairings/exchange"), [this](const Request &r) { return exchange(r); }, Access::Open);
    route("POST", QStringLiteral("/delegations"), [this](const Request &r) { return submit(r); });
    route("GET", QStringLiteral("/delegations"), [this](const Request &r) { return listDelegations(r); });
    route("GET", QStringLiteral("/delegations/{id}"), [this](const Request &r) { return fetchDelegation(r); });
    route("POST", QStringLiteral("/delegations/{id}/approval"), [this](const Request &r) { return command(r, "approval"); });
    route("POST", QStringLiteral("/delegations/{id}/cancel"), [this](const Request &r) { return command(r, "cancel"); });
    route("GET", QStringLiteral("/events"), [this](const Request &r) { return events(r); });
    route("POST", QStringLiteral("/dictations/format"), [this](const Request &r) { return format(r); });
    route("DELETE", QStringLiteral("/session"), [this](const Request &r) { return endSession(r); });
    route("GET", QStringLiteral("/subscription"), [this](const Request &r) { return subscription(r); });
}

// ---- Pairing exchange ---------------------------------------------------------------------

FakeService::Reply FakeService::exchange(const Request &request)
{
    const std::optional<QJsonObject> body = request.jsonObject();
    if (!body)
        return invalid(QStringLiteral("body"));
    // A null result from wrongKey means the body's key set is acceptable; otherwise the offending
    // key is reported in the invalid reply.
    const QString key = wrongKey(*body, {QStringLiteral("code"), QStringLiteral("code_verifier")});
    if (!key.isNull())
        return invalid(key);
    if (!isString(*body, QStringLiteral("code")) || body->value(QStringLiteral("code")).toString().isEmpty())
        return invalid(QStringLiteral("code"));
    const QJsonValue verifierValue = body->value(QStringLiteral("code_verifier"));
    if (!verifierValue.isString() || !isVerifierText(verifierValue.toString()))
        return invalid(QStringLiteral("code_verifier"));

    // A wrong verifier leaves the code usable: only its rightful holder can spend it.
    const auto it = m_pairings.find(body->value(QStringLiteral("code")).toString());
    // Every failure here gives the same 401, whether the code is unknown, already spent or the
    // verifier's challenge does not match. Only a success reaches the line below that marks the
    // code used, so a second exchange of the same code also fails.
    if (it == m_pairings.end() || it->used || challengeFor(verifierValue.toString()) != it->challenge)
        return Reply::error(401, QStringLiteral("invalid_grant"));
    it->used = true;
    // From here the pairing's access token is accepted as a session, until endSession revokes it.
    m_accounts.insert(it->account.accessToken, {it->account, true});

    // A test can override the device id with m_exchangeDeviceId; while it is null, the pairing's
    // own device id is returned.
    QJsonObject reply{{QStringLiteral("access_token"), it->account.accessToken},
                      {QStringLiteral("device_id"),
                       m_exchangeDeviceId.isNull() ? it->account.deviceID : m_exchangeDeviceId},
                      {QStringLiteral("user_id"), it->account.userID},
                      {QStringLiteral("workspace_id"), it->account.workspaceID}};
    // expires_in appears only when a test has set a value, so by default the reply carries exactly
    // four keys.
    if (!m_expiresIn.isUndefined())
        reply.insert(QStringLiteral("expires_in"), m_expiresIn);
    return Reply::json(200, reply);
}

// ---- Delegations --------------------------------------------------------------------------

QJsonObject FakeService::wrapped(const QString &delegationId) const
{
    return QJsonObject{{QStringLiteral("delegation"), delegation(delegationId)}};
}

FakeService::Reply FakeService::submit(const Request &request)
{
    const std::optional<QJsonObject> body = request.jsonObject();
    if (!body)
        return invalid(QStringLiteral("body"));
    // A memory cloud submission is judged only by its own rule and never by the ordinary one, so
    // its keys and rows need not meet the ordinary context limits.
    const QString fault =
        FakeMemoryCloud::isSubmission(*body) ? FakeMemoryCloud::submissionFault(*body) : submissionFault(*body);
    if (!fault.isNull())
        return invalid(fault);

    const QString owner = ownerKey(*request.account);
    const QString runId = body->value(QStringLiteral("run_id")).toString();
    const auto known = m_runs.constFind(runId);
    // The run id table is the replay check, and it is consulted before any new delegation is made.
    if (known != m_runs.constEnd()) {
        // A resend of the same submission is the same delegation; a different body under the
        // same run_id is a client fault worth refusing loudly.
        const Delegation &existing = m_delegations[*known];
        // A resend must match the stored body exactly and come from the same owner. It then
        // receives 202 with the delegation as it stands now, which may have moved on since the
        // first reply, and nothing new is created.
        if (existing.owner != owner || existing.submission != *body)
            return Reply::error(409, QStringLiteral("run_id_conflict"));
        return Reply::json(202, wrapped(*known));
    }

    // The service names a submitted delegation after its run id, which is the client's task
    // id; it answers in lower case, which the client must accept.
    const QString id = runId.toLower();
    Delegation delegation;
    delegation.owner = owner;
    delegation.runId = runId;
    delegation.submission = *body;
    delegation.object = QJsonObject{{QStringLiteral("delegation_id"), id},
                                    {QStringLiteral("run_id"), runId},
                                    {QStringLiteral("status"), QStringLiteral("queued")},
                                    {QStringLiteral("stage"), QStringLiteral("queued")},
                                    {QStringLiteral("version"), 1},
                                    {QStringLiteral("instruction"), body->value(QStringLiteral("instruction"))}};
    if (m_submissionScript) {
        // Scripted fields overwrite the defaults, so a script can answer {"status": "done",
        // "version": 2} and the delegation begins in that state.
        const QJsonObject scripted = m_submissionScript(*body);
        for (auto it = scripted.begin(); it != scripted.end(); ++it)
            delegation.object.insert(it.key(), it.value());
    }
    m_delegations.insert(id, delegation);
    // The append order is the only record of submission order; listDelegations walks it backwards.
    m_delegationOrder.append(id);
    m_runs.insert(runId, id);
    return Reply::json(202, wrapped(id));
}

FakeService::Reply FakeService::fetchDelegation(const Request &request)
{
    const QString id = request.params.value(QStringLiteral("id"));
    const auto it = m_delegations.constFind(id);
    if (it == m_delegations.constEnd() || it->owner != ownerKey(*request.account))
        return Reply::error(404, QStringLiteral("not_found"));
    return Reply::json(200, wrapped(id));
}

FakeService::Reply FakeService::listDelegations(const Request &request)
{
    // Without a limit the page holds up to 50; a given limit must be digits within 1–100, so "0"
    // or "101" is refused.
    qint64 limit = 50;
    if (!request.queryItem(QStringLiteral("limit")).isNull()) {
        const std::optional<qint64> given = queryNumber(request.queryItem(QStringLiteral("limit")), 1, 100);
        if (!given)
            return invalid(QStringLiteral("limit"));
        limit = *given;
    }
    const QString owner = ownerKey(*request.account);
    QJsonArray list;
    // Newest first, as the service pages them.
    for (auto it = m_delegationOrder.crbegin(); it != m_delegationOrder.crend() && list.size() < limit; ++it) {
        const Delegation &delegation = m_delegations[*it];
        if (delegation.owner == owner)
            list.append(delegation.object);
    }
    return Reply::json(200, QJsonObject{{QStringLiteral("delegations"), list}});
}

FakeService::Reply FakeService::command(const Request &request, const QByteArray &kind)
{
    const QString id = request.params.value(QStringLiteral("id"));
    const auto it = m_delegations.find(id);
    // Existence and ownership are checked before the body, so another owner's delegation gives 404
    // even for a malformed command.
    if (it == m_delegations.end() || it->owner != ownerKey(*request.account))
        return Reply::error(404, QStringLiteral("not_found"));

    const std::optional<QJsonObject> body = request.jsonObject();
    if (!body)
        return invalid(QStringLiteral("body"));
    const bool approval = kind == "approval";
    // Only an approval may carry "decision"; for a cancel, wrongKey rejects that key.
    QStringList keys{QStringLiteral("command_id"), QStringLiteral("expected_version")};
    if (approval)
        keys.append(QStringLiteral("decision"));
    const QString key = wrongKey(*body, keys);
    if (!key.isNull())
        return invalid(key);
    if (!isUuidValue(body->value(QStringLiteral("command_id"))))
        return invalid(QStringLiteral("command_id"));
    const QJsonValue expected = body->value(QStringLiteral("expected_version"));
    // The value must be a JSON number holding an exact integer, so 2.5 or "2" is refused.
    if (!expected.isDouble() || !JsonText::exactInteger(expected))
        return invalid(QStringLiteral("expected_version"));
    const QString decision = body->value(QStringLiteral("decision")).toString();
    if (approval && (!isString(*body, QStringLiteral("decision"))
                     || (decision != QLatin1String("approve") && decision != QLatin1String("reject"))))
        return invalid(QStringLiteral("decision"));

    const QString commandId = body->value(QStringLiteral("command_id")).toString();
    // Replays are looked up before the version check, so resending a command after it advanced the
    // version still returns its first reply instead of a version conflict.
    const auto done = m_commands.constFind(commandId);
    if (done != m_commands.constEnd()) {
        // A repeated command answers as the first time and changes nothing.
        if (done->delegationId != id || done->kind != kind || done->body != *body)
            return Reply::error(409, QStringLiteral("command_id_conflict"));
        return Reply::json(200, done->reply);
    }

    QJsonObject &object = it->object;
    // A delegation with no integer version is treated as version 1.
    const qint64 version = JsonText::exactInteger(object.value(QStringLiteral("version"))).value_or(1);
    // With version 3, only an expected_version of 3 is applied, and it leaves the delegation at
    // version 4.
    if (*JsonText::exactInteger(expected) != version)
        return Reply::error(409, QStringLiteral("version_conflict"));
    const QString status = object.value(QStringLiteral("status")).toString();
    QString next;
    if (approval) {
        // Approval is allowed only from awaiting_approval: "approve" moves the delegation to
        // running and "reject" to cancelled.
        if (status != QLatin1String("awaiting_approval"))
            return Reply::error(409, QStringLiteral("invalid_state"));
        next = decision == QLatin1String("approve") ? QStringLiteral("running") : QStringLiteral("cancelled");
    } else {
        // Cancel is allowed from any status except the three terminal ones, including
        // awaiting_approval and unknown statuses.
        if (status == QLatin1String("done") || status == QLatin1String("failed") || status == QLatin1String("cancelled"))
            return Reply::error(409, QStringLiteral("invalid_state"));
        next = QStringLiteral("cancelled");
    }
    object.insert(QStringLiteral("status"), next);
    // Stage is set to the same word as status.
    object.insert(QStringLiteral("stage"), next);
    object.insert(QStringLiteral("version"), version + 1);
    // The counter rises only for commands that change state, never for replays or refused
    // commands.
    ++m_commandsApplied;

    // The stored reply is a snapshot, so a later replay returns the state as it was right after
    // this command.
    const QJsonObject reply = wrapped(id);
    m_commands.insert(commandId, {id, kind, *body, reply});
    return Reply::json(200, reply);
}

QString FakeService::addDelegation(const Account &owner, const QJsonObject &fields)
{
    // A test-made delegation has no run id and no submission, so delegationForRun never finds it
    // and submission(id) returns an empty object.
    const QString id = Identifiers::newUuid().toLower();
    Delegation delegation;
    delegation.owner = ownerKey(owner);
    delegation.object = QJsonObject{{QStringLiteral("delegation_id"), id},
                                    {QStringLiteral("status"), QStringLiteral("queued")},
                                    {QStringLiteral("stage"), QStringLiteral("queued")},
                                    {QStringLiteral("version"), 1},
                                    {QStringLiteral("instruction"), QString()}};
    // The given fields overwrite the defaults, for example to start the delegation in
    // awaiting_approval.
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        delegation.object.insert(it.key(), it.value());
    m_delegations.insert(id, delegation);
    m_delegationOrder.append(id);
    return id;
}

QJsonObject FakeService::delegation(const QString &id) const
{
    const auto it = m_delegations.constFind(id);
    // An unknown id gives an empty object, not an error.
    return it == m_delegations.constEnd() ? QJsonObject{} : it->object;
}

QString FakeService::delegationForRun(const QString &runId) const
{
    // An unknown run id gives a null string.
    return m_runs.value(runId);
}

QJsonObject FakeService::submission(const QString &id) const
{
    const auto it = m_delegations.constFind(id);
    return it == m_delegations.constEnd() ? QJsonObject{} : it->submission;
}

// An unknown id is ignored silently.
void FakeService::updateDelegation(const QString &id, const QJsonObject &fields, const QStringList &remove)
{
    const auto it = m_delegations.find(id);
    if (it == m_delegations.end())
        return;
    QJsonObject &object = it->object;
    // Without an explicit version, the version rises by one, for example from 2 to 3; a given
    // "version" is used as is.
    if (!fields.contains(QStringLiteral("version")))
        object.insert(QStringLiteral("version"),
                      JsonText::exactInteger(object.value(QStringLiteral("version"))).value_or(1) + 1);
    for (auto field = fields.constBegin(); field != fields.constEnd(); ++field)
        object.insert(field.key(), field.value());
    // Removal runs after the merge, so a key that is both set and removed ends up absent.
    for (const QString &key : remove)
        object.remove(key);
}

int FakeService::delegationCount() const
{
    return int(m_delegations.size());
}

int FakeService::commandsApplied() const
{
    return m_commandsApplied;
}

// ---- Events -------------------------------------------------------------------------------

qint64 FakeService::appendEvent(const Account &owner, const QString &delegationId, const QString &kind,
                                std::optional<bool> notify)
{
    QJsonObject event{{QStringLiteral("delegation_id"), delegationId}, {QStringLiteral("kind"), kind}};
    if (notify)
        event.insert(QStringLiteral("notify"), *notify);
    return appendEventObject(owner, event);
}

qint64 FakeService::appendEventObject(const Account &owner, const QJsonObject &event)
{
    Event entry;
    // Cursors come from one counter shared by all owners, so they rise across accounts and each
    // owner sees gaps.
    entry.cursor = m_nextCursor++;
    entry.owner = ownerKey(owner);
    entry.object = event;
    // An event that already carries a "cursor" keeps it in its JSON, but filtering in events()
    // always uses the counter value held in entry.cursor.
    if (!entry.object.contains(QStringLiteral("cursor")))
        entry.object.insert(QStringLiteral("cursor"), entry.cursor);
    m_events.append(entry);
    return entry.cursor;
}

FakeService::Reply FakeService::events(const Request &request)
{
    // Both "after" and "limit" are required here; an absent item reads as empty text and is
    // refused, while after=0 is allowed.
    const std::optional<qint64> after =
        queryNumber(request.queryItem(QStringLiteral("after")), 0, std::numeric_limits<qint64>::max());
    if (!after)
        return invalid(QStringLiteral("after"));
    const std::optional<qint64> limit = queryNumber(request.queryItem(QStringLiteral("limit")), 1, 100);
    if (!limit)
        return invalid(QStringLiteral("limit"));
    const QString owner = ownerKey(*request.account);
    QJsonArray list;
    // Events are appended in cursor order, so the page is ascending and holds the first `limit` of
    // the owner's events past `after`.
    for (const Event &event : std::as_const(m_events))
        if (event.owner == owner && event.cursor > *after && list.size() < *limit)
            list.append(event.object);
    return Reply::json(200, QJsonObject{{QStringLiteral("events"), list}});
}

// ---- Dictation wording --------------------------------------------------------------------

FakeService::Reply FakeService::format(const Request &request)
{
    const std::optional<QJsonObject> body = request.jsonObject();
    if (!body)
        return invalid(QStringLiteral("body"));
    // dictation_session_id sits in the second list and is checked further down only if it is
    // present; the five keys in the first list are all checked below.
    const QString key = wrongKey(*body,
                                 {QStringLiteral("request_id"), QStringLiteral("text"), QStringLiteral("locale"),
                                  QStringLiteral("style"), QStringLiteral("custom_words")},
                                 {QStringLiteral("dictation_session_id")});
    if (!key.isNull())
        return invalid(key);
    const QJsonValue requestId = body->value(QStringLiteral("request_id"));
    // The id must be a UUID written in lower case; the same UUID in upper case is refused.
    if (!isUuidValue(requestId) || requestId.toString() != requestId.toString().toLower())
        return invalid(QStringLiteral("request_id"));
    // The length limit is 4000 grapheme clusters, not UTF-16 code units.
    if (!isString(*body, QStringLiteral("text"))
        || TextUnits::graphemesExceed(body->value(QStringLiteral("text")).toString(), 4000))
        return invalid(QStringLiteral("text"));
    if (!isString(*body, QStringLiteral("locale"))
        || !supportedLocales().contains(body->value(QStringLiteral("locale")).toString()))
        return invalid(QStringLiteral("locale"));
    if (!isString(*body, QStringLiteral("style")))
        return invalid(QStringLiteral("style"));
    const QJsonValue words = body->value(QStringLiteral("custom_words"));
    // At most 100 pairs; each must be an object with exactly "from" and "to", both strings.
    if (!words.isArray() || words.toArray().size() > 100)
        return invalid(QStringLiteral("custom_words"));
    for (const QJsonValue &word : words.toArray()) {
        const QJsonObject pair = word.toObject();
        if (!word.isObject() || !wrongKey(pair, {QStringLiteral("from"), QStringLiteral("to")}).isNull()
            || !isString(pair, QStringLiteral("from")) || !isString(pair, QStringLiteral("to")))
            return invalid(QStringLiteral("custom_words"));
    }
    if (body->contains(QStringLiteral("dictation_session_id"))
        && !isUuidValue(body->value(QStringLiteral("dictation_session_id"))))
        return invalid(QStringLiteral("dictation_session_id"));

    const QString raw = body->value(QStringLiteral("text")).toString();
    QJsonObject reply{{QStringLiteral("raw_text"), raw},
                      {QStringLiteral("raw_sha256"), WalletRules::hash(raw)},
                      {QStringLiteral("text"),
                       m_formattedText.isNull() ? applyCustomWords(raw, words.toArray()) : m_formattedText}};
    // The editor runs last and may change or drop any field of the reply, including the hash.
    if (m_formatEditor)
        m_formatEditor(reply);
    return Reply::json(200, reply);
}

void FakeService::setFormattedText(const QString &text)
{
    m_formattedText = text;
}

void FakeService::setFormatReplyEditor(std::function<void(QJsonObject &)> editor)
{
    m_formatEditor = std::move(editor);
}

// ---- Session and subscription -------------------------------------------------------------

FakeService::Reply FakeService::endSession(const Request &request)
{
    // The caller's token stops working at once, and the reply has no body.
    revoke(request.account->accessToken);
    return Reply::noContent(204);
}

FakeService::Reply FakeService::subscription(const Request &)
{
    // Every account gets the same record, whatever the caller.
    return Reply::json(200, m_subscription);
}

void FakeService::setSubscription(const QJsonObject &object)
{
    m_subscription = object;
}

QJsonObject FakeService::defaultSubscription()
{
    // The default record is enabled and active; tests replace it with setSubscription.
    return QJsonObject{{QStringLiteral("enabled"), true},
                       {QStringLiteral("amount_minor"), 3500},
                       {QStringLiteral("plan"), QStringLiteral("tavi_monthly")},
                       {QStringLiteral("currency"), QStringLiteral("CNY")},
                       {QStringLiteral("interval"), QStringLiteral("month")},
                       {QStringLiteral("status"), QStringLiteral("active")},
                       {QStringLiteral("access_until"), QStringLiteral("2026-03-01T08:00:00Z")}};
}
