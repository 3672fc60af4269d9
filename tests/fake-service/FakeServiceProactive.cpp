// The proactive-suggestion routes of the fake chat service: the consent record with its
// PATCH rules (replay by command id, version conflicts) and a cursor-ordered event feed.
#include "FakeServiceProactive.h"

#include "FakeServiceChecks.h"
#include "store/JsonText.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUuid>

namespace {

using Reply = FakeService::Reply;
using namespace FakeServiceChecks;

QString stamp(const QDateTime &time)
{
    // Each time is converted to UTC first, so stamps do not depend on the zone of the clock's
    // value.
    return time.toUTC().toString(Qt::ISODate);
}

} // namespace

FakeProactive::FakeProactive(FakeService &service) : m_service(service)
{
    // Each route lambda captures this, so the FakeProactive must outlive any request the service
    // routes to it.
    m_service.route("GET", QStringLiteral("/chat/settings"), [this](const auto &r) { return getSettings(r); });
    m_service.route("PATCH", QStringLiteral("/chat/settings"), [this](const auto &r) { return patchSettings(r); });
    m_service.route("GET", QStringLiteral("/chat/events"), [this](const auto &r) { return listEvents(r); });
    m_service.route("POST", QStringLiteral("/chat/events/{cursor}/read"), [this](const auto &r) { return readEvent(r); });
}

FakeProactive::Account &FakeProactive::account(const QString &user, const QString &workspace)
{
    // The key is lower-cased, so "Alice"/"WS1" and "alice"/"ws1" share one state, and the stored
    // ids are lower case too.
    const QString key = (user + QLatin1Char(':') + workspace).toLower();
    auto it = m_accounts.find(key);
    if (it == m_accounts.end()) {
        // A new account starts at version 1, disabled and unpaused, with a scope, quiet hours and
        // a daily limit of 3.
        Account fresh;
        fresh.settings = {{"user_id", user.toLower()},        {"workspace_id", workspace.toLower()},
                          {"version", 1},                      {"enabled", false},
                          {"paused", false},                   {"scope", "submitted_results"},
                          {"include_mail", false},             {"timezone", "Asia/Shanghai"},
                          {"quiet_start", "22:00"},            {"quiet_end", "08:00"},
                          {"daily_limit", 3}};
        it = m_accounts.insert(key, fresh);
    }
    return *it;
}

FakeProactive::Account &FakeProactive::of(const FakeService::Request &request)
{
    return account(request.account->userID, request.account->workspaceID);
}

QJsonObject FakeProactive::settings(const FakeService::Account &owner) const
{
    // A const read still creates the account's default state when it is first asked for.
    return const_cast<FakeProactive *>(this)->account(owner.userID, owner.workspaceID).settings;
}

QList<QJsonObject> FakeProactive::events(const FakeService::Account &owner) const
{
    return const_cast<FakeProactive *>(this)->account(owner.userID, owner.workspaceID).events;
}

qint64 FakeProactive::addSuggestion(const FakeService::Account &owner, const QString &thread, const QString &message,
                                    bool quiet)
{
    // One counter serves all accounts, so each account's list is ascending but may have gaps.
    const qint64 cursor = m_nextCursor++;
    account(owner.userID, owner.workspaceID)
        .events.append({{"cursor", cursor},
                        {"thread_id", thread},
                        {"message_id", message},
                        {"unread", true},
                        {"quiet", quiet},
                        {"type", "proactive_suggestion"},
                        {"origin", "proactive"},
                        {"created_at", stamp(clock())}});
    return cursor;
}

Reply FakeProactive::getSettings(const FakeService::Request &request)
{
    return Reply::json(200, of(request).settings);
}

Reply FakeProactive::patchSettings(const FakeService::Request &request)
{
    const std::optional<QJsonObject> body = request.jsonObject();
    if (!body)
        return invalid(QStringLiteral("body"));
    const QString key = wrongKey(*body, {"command_id", "enabled", "paused", "duration_hours", "expected_version",
                                         "scope", "include_mail", "quiet_start", "quiet_end", "daily_limit"},
                                 {"timezone"});
    if (!key.isNull())
        return invalid(key);
    if (!isUuidValue(body->value("command_id")))
        return invalid(QStringLiteral("command_id"));
    Account &state = of(request);
    // Command ids are lower-cased before lookup, so the same UUID in another case is a replay.
    const QString command = body->value("command_id").toString().toLower();
    // Replays are checked before the duration and version rules, so a repeated command returns its
    // stored reply even after the version has moved.
    if (state.answered.contains(command))
        return Reply::json(200, state.answered.value(command));
    const std::optional<qint64> hours = JsonText::exactInteger(body->value("duration_hours"));
    // The duration is checked on every PATCH, even one that turns the feature off, and only 24 or
    // 168 hours pass.
    if (!hours || (*hours != 24 && *hours != 168))
        return Reply::error(422, QStringLiteral("invalid_duration"));
    // A missing or non-integer expected_version gives no value and so never equals the stored
    // version; it is reported as a conflict.
    if (JsonText::exactInteger(body->value("expected_version")) != state.settings.value("version").toInteger())
        return Reply::error(409, QStringLiteral("version_conflict"));
    QJsonObject &s = state.settings;
    const bool enabled = body->value("enabled").toBool();
    // Consent fields are written only when turning on from off; a PATCH that keeps it on keeps the
    // earlier consent id and times. With 24 hours the expiry is 86,400 seconds after the clock's
    // now.
    if (enabled && s.value("enabled") == QJsonValue(false)) {
        const QDateTime now = clock();
        s.insert("consent_id", QUuid::createUuid().toString(QUuid::WithoutBraces));
        s.insert("consented_at", stamp(now));
        s.insert("expires_at", stamp(now.addSecs(*hours * 3600)));
        // The timezone is taken only on this off-to-on change, and only when it is a string.
        if (body->value("timezone").isString())
            s.insert("timezone", body->value("timezone"));
    }
    s.insert("enabled", enabled);
    s.insert("paused", body->value("paused").toBool());
    s.insert("version", s.value("version").toInteger() + 1);
    // The stored reply is a copy of the settings at this moment, so replays do not see later
    // changes.
    state.answered.insert(command, s);
    return Reply::json(200, s);
}

Reply FakeProactive::listEvents(const FakeService::Request &request)
{
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,18}")));
    const QString after = request.queryItem(QStringLiteral("after"));
    // "after" must be one to eighteen digits, and "limit" must be exactly "50"; either failure is
    // reported under "after".
    if (!digits.match(after).hasMatch() || request.queryItem(QStringLiteral("limit")) != QLatin1String("50"))
        return invalid(QStringLiteral("after"));
    const qint64 from = after.toLongLong();
    const QList<QJsonObject> &all = of(request).events;
    QJsonArray page;
    // With no newer events, next_cursor echoes "after", so a client polling again asks for the
    // same place.
    qint64 last = from;
    qsizetype i = 0;
    while (i < all.size() && all[i].value("cursor").toInteger() <= from)
        ++i;
    // With cursors 1–60 and after=0, the page holds 1–50 with next_cursor 50 and has_more true;
    // after=50 gives 51–60, next_cursor 60 and has_more false.
    for (; i < all.size() && page.size() < 50; ++i) {
        page.append(all[i]);
        last = all[i].value("cursor").toInteger();
    }
    return Reply::json(200, QJsonObject{{"events", page}, {"next_cursor", last}, {"has_more", i < all.size()}});
}

Reply FakeProactive::readEvent(const FakeService::Request &request)
{
    const std::optional<QJsonObject> body = request.jsonObject();
    if (!body || !wrongKey(*body, {"command_id"}).isNull() || !isUuidValue(body->value("command_id")))
        return invalid(QStringLiteral("command_id"));
    // A cursor that is not a number converts to 0, which matches no event because cursors start at
    // 1, so the answer is 404.
    const qint64 cursor = request.params.value(QStringLiteral("cursor")).toLongLong();
    for (QJsonObject &event : of(request).events) {
        if (event.value("cursor").toInteger() == cursor) {
            event.insert("unread", false);
            // Every successful receipt is recorded, including repeats for an event already read; a
            // 404 receipt is not.
            m_readCommands.append(body->value("command_id").toString());
            return Reply::json(200, QJsonObject{{"cursor", cursor}, {"unread", false}});
        }
    }
    return Reply::error(404, QStringLiteral("event_not_found"));
}
