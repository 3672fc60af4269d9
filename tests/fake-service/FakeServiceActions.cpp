// Action cards and synced mail of the fake chat service: approvals are idempotent by command id
// and checked against the card's version, as the service does, so that a client that resends a
// frozen approval sees a repeat and one that makes a new approval for an old card sees a
// conflict.
#include "FakeServiceActions.h"

#include "FakeServiceChecks.h"
#include "store/JsonText.h"

#include <QUuid>

namespace {

using Reply = FakeService::Reply;
using namespace FakeServiceChecks;

// Card ids are lower-case UUIDs without braces, the same form that card(), updateCard() and
// approvals() lower-case their argument to before looking it up.
QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

} // namespace

// Every route here goes through install(), so each one can have its reply lost by loseReply().
FakeActions::FakeActions(FakeService &service) : m_service(service)
{
    install("GET", QStringLiteral("/chat/actions/{id}"), [this](const auto &r) { return getCard(r); });
    // The trailing-slash form of the card path gets the same handler.
    install("GET", QStringLiteral("/chat/actions/{id}/"), [this](const auto &r) { return getCard(r); });
    install("POST", QStringLiteral("/chat/actions/{id}/approve"), [this](const auto &r) { return approve(r); });
    // Mail status is sent exactly as stored, with no per-owner check beyond the account
    // authentication that every installed route gets.
    install("GET", QStringLiteral("/chat/mail/status"),
            [this](const FakeService::Request &) { return Reply::json(200, m_mailStatus); });
    install("GET", QStringLiteral("/chat/mail/messages"), [this](const auto &r) { return mailMessages(r); });
}

void FakeActions::install(const QByteArray &method, const QString &pattern,
                          std::function<Reply(const FakeService::Request &)> handler)
{
    // Registered with the default Access::Account, so the service authenticates before the handler
    // runs and Request::account is always set, which ownerOf relies on.
    m_service.route(method, pattern, [this, method, pattern, handler](const FakeService::Request &request) {
        // The handler always runs first, so the card's state changes even when the reply is then
        // lost.
        Reply reply = handler(request);
        for (qsizetype i = 0; i < m_losses.size(); ++i) {
            Loss &loss = m_losses[i];
            if (loss.method != method || loss.pattern != pattern)
                continue;
            // Each matching request uses up one loss. For example, times 2 mangles the next two
            // replies to this route, and the entry is then dropped. Returning right after removeAt
            // keeps the loop index from skipping anything.
            if (--loss.times <= 0)
                m_losses.removeAt(i);
            // The work is done; only the answer goes missing on the way.
            return Reply::truncated(reply.status, reply.body.left(reply.body.size() / 2), reply.body.size() + 10);
        }
        return reply;
    });
}

void FakeActions::loseReply(const QByteArray &method, const QString &pattern, int times)
{
    // The method and pattern must match the strings given to install() exactly, or the loss never
    // applies.
    m_losses.append({method, pattern, times});
}

QString FakeActions::ownerOf(const FakeService::Request &request)
{
    // Owner keys are "user:workspace" in lower case, built the same way as in addCard, so cards
    // are shared by all device tokens of one workspace.
    return (request.account->userID + QLatin1Char(':') + request.account->workspaceID).toLower();
}

QString FakeActions::addCard(const FakeService::Account &owner, const QString &thread, const QString &turn,
                             const QJsonObject &fields)
{
    const QString id = newId();
    QJsonObject record{{QStringLiteral("action_id"), id},
                       {QStringLiteral("thread_id"), thread.toLower()},
                       {QStringLiteral("turn_id"), turn.toLower()},
                       {QStringLiteral("version"), 1},
                       {QStringLiteral("user_id"), owner.userID.toLower()},
                       {QStringLiteral("workspace_id"), owner.workspaceID.toLower()},
                       {QStringLiteral("type"), QStringLiteral("delegation")},
                       {QStringLiteral("status"), QStringLiteral("proposed")},
                       {QStringLiteral("title"), QStringLiteral("整理本周客户反馈")},
                       {QStringLiteral("instruction"), QStringLiteral("把本周的客户反馈按主题整理成一页摘要。")}};
    // Caller fields override the defaults or add to them, including action_id and version.
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        record.insert(it.key(), it.value());
    // This runs after the merge, so an email draft never carries an instruction, even one passed
    // in `fields`.
    if (record.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("email_draft")))
        record.remove(QStringLiteral("instruction"));
    m_cards.insert(id, Card{(owner.userID + QLatin1Char(':') + owner.workspaceID).toLower(), record});
    return id;
}

QJsonObject FakeActions::emailFields(const QString &sender)
{
    QJsonObject draft{{QStringLiteral("to"), QStringLiteral("lin@example.com")},
                      {QStringLiteral("subject"), QStringLiteral("周五的评审时间")},
                      {QStringLiteral("body"), QStringLiteral("林老师好，周五下午三点的评审可以改到四点吗？")}};
    // An empty sender leaves the key out of the draft rather than sending an empty string.
    if (!sender.isEmpty())
        draft.insert(QStringLiteral("sender"), sender);
    // These fields are meant for addCard. Their "email_draft" type makes addCard remove the
    // default instruction.
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("email_draft")},
                       {QStringLiteral("title"), QStringLiteral("回复林老师")},
                       {QStringLiteral("draft"), draft}};
}

QJsonObject FakeActions::card(const QString &id) const
{
    return m_cards.value(id.toLower()).record;
}

void FakeActions::updateCard(const QString &id, const QJsonObject &fields)
{
    QJsonObject &record = m_cards[id.toLower()].record;
    // A missing version reads as 0, so the bump below gives 1. For example, version 3 with fields
    // {"status":"done"} becomes version 4.
    const qint64 version = record.value(QStringLiteral("version")).toInteger();
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        record.insert(it.key(), it.value());
    if (!fields.contains(QStringLiteral("version")))
        record.insert(QStringLiteral("version"), version + 1);
}

QList<QJsonObject> FakeActions::approvals(const QString &id) const
{
    return m_approvals.value(id.toLower());
}

QJsonObject FakeActions::mailRow(const QString &sourceId, const QString &subject, const QString &from,
                                 const QString &text)
{
    // Every row is marked as synced mail with untrusted content, whatever the text is.
    return QJsonObject{{QStringLiteral("source_id"), sourceId},
                       {QStringLiteral("subject"), subject},
                       {QStringLiteral("from"), from},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("origin"), QStringLiteral("synced_workspace_mail")},
                       {QStringLiteral("untrusted_content"), true}};
}

Reply FakeActions::getCard(const FakeService::Request &request)
{
    const auto it = m_cards.constFind(request.params.value(QStringLiteral("id")).toLower());
    // Another workspace's card gets the same 404 as an unknown id.
    if (it == m_cards.constEnd() || it->owner != ownerOf(request))
        return Reply::error(404, QStringLiteral("action_not_found"));
    return Reply::json(200, it->record);
}

Reply FakeActions::approve(const FakeService::Request &request)
{
    const QString id = request.params.value(QStringLiteral("id")).toLower();
    const std::optional<QJsonObject> body = request.jsonObject();
    if (!body)
        return invalid(QStringLiteral("body"));
    // A null key means the body has exactly the two expected keys. Otherwise the first bad key is
    // reported as the invalid field.
    const QString key = wrongKey(*body, {QStringLiteral("command_id"), QStringLiteral("expected_version")});
    if (!key.isNull())
        return invalid(key);
    if (!isUuidValue(body->value(QStringLiteral("command_id"))))
        return invalid(QStringLiteral("command_id"));
    const std::optional<qint64> expected = JsonText::exactInteger(body->value(QStringLiteral("expected_version")));
    if (!expected)
        return invalid(QStringLiteral("expected_version"));
    const auto it = m_cards.find(id);
    if (it == m_cards.end() || it->owner != ownerOf(request))
        return Reply::error(404, QStringLiteral("action_not_found"));
    // Every well-formed approval of an owned card is logged here, including repeats and ones later
    // refused with 409.
    m_approvals[id].append(*body);
    const QString command = body->value(QStringLiteral("command_id")).toString().toLower();
    // The command_id check comes before the version check. A resent approval with its old
    // expected_version therefore gets 202 and the current record, not a conflict. A command_id
    // first used on another card gets 409.
    if (const auto seen = m_commands.constFind(command); seen != m_commands.constEnd()) {
        if (*seen != id)
            return Reply::error(409, QStringLiteral("command_id_conflict"));
        return Reply::json(202, it->record);
    }
    // For example, a card at version 2 and a new command with expected_version 1 give
    // "version_conflict". Only an exact match with the stored version goes on.
    if (*expected != it->record.value(QStringLiteral("version")).toInteger())
        return Reply::error(409, QStringLiteral("version_conflict"));
    if (it->record.value(QStringLiteral("status")) != QJsonValue(QStringLiteral("proposed")))
        return Reply::error(409, QStringLiteral("invalid_state"));
    m_commands.insert(command, id);
    ++m_applied;
    it->record.insert(QStringLiteral("status"), m_acceptedStatus);
    // The new version is expected + 1. A first approval at version 1 leaves the card at version 2
    // with status m_acceptedStatus.
    it->record.insert(QStringLiteral("version"), *expected + 1);
    if (it->record.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("delegation")))
        it->record.insert(QStringLiteral("task_id"), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    return Reply::json(202, it->record);
}

Reply FakeActions::mailMessages(const FakeService::Request &request)
{
    // Only the exact text "20" is accepted. A missing limit, or any other value such as "10", gets
    // 400 with field "limit".
    if (request.queryItem(QStringLiteral("limit")) != QLatin1String("20"))
        return invalid(QStringLiteral("limit"));
    return Reply::json(200, QJsonObject{{QStringLiteral("messages"), m_mailRows}});
}
