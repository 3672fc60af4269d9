/*
 * Checks the service's proactive-suggestion policy and event records, and answers time questions
 * about a policy. policy and event check field after field and throw QuilFailure with a fixed
 * sentence at the first refusal. date, clock and knownTimeZone are strict parsers that serve both
 * those checks and the moment-based queries quiet, active, localDay and underDailyLimit. The
 * queries do not throw: an unreadable zone or quiet window counts as quiet, and an unreadable
 * state, expiry, limit or zone counts as inactive or over the limit.
 */
#include "ChatProactiveRules.h"

#include "chat/ChatRules.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"
#include "store/WalletRules.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

namespace ChatProactiveRules {

namespace {

// Marked noreturn so callers can use it as an if body with nothing after it.
[[noreturn]] void refuse(const QString &sentence)
{
    throw QuilFailure(sentence);
}

bool textEquals(const QJsonObject &record, const char *key, const char *expected)
{
    const QJsonValue value = record.value(QLatin1String(key));
    // A non-string value never equals the expected text.
    return value.isString() && value.toString() == QLatin1String(expected);
}

} // namespace

std::optional<Timestamp> date(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    // Qt's ISO parser also takes a blank for the "T", a missing zone and a bare date, none
    // of which is an internet date-time; the shape is checked first, Qt reads the values.
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})")));
    const QString text = value.toString();
    const QRegularExpressionMatch match = shape.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // The pattern accepts any two digits, so QDate rejects a day 31 in a 30-day month, and hour,
    // minute and second are range-checked separately; a second of 60 is refused.
    const QDate day(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const int hour = match.captured(4).toInt();
    const int minute = match.captured(5).toInt();
    const int second = match.captured(6).toInt();
    if (!day.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    int offset = 0;
    const QString zone = match.captured(8);
    if (zone != QLatin1String("Z")) {
        const int zoneHours = zone.mid(1, 2).toInt();
        const int zoneMinutes = zone.mid(4, 2).toInt();
        if (zoneHours > 23 || zoneMinutes > 59)
            return std::nullopt;
        // The offset is subtracted from the time read as UTC: "12:00:00+08:00" is 12:00 UTC minus
        // 28800 seconds, which is 04:00 UTC.
        offset = (zoneHours * 60 + zoneMinutes) * 60 * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    const QDateTime utc(day, QTime(hour, minute, second), Qt::UTC);
    double seconds = double(utc.toSecsSinceEpoch()) - offset;
    const QString fraction = match.captured(7);
    // The fraction keeps its dot, so "0" plus ".5" reads as 0.5 seconds.
    if (!fraction.isEmpty())
        seconds += (QLatin1Char('0') + fraction).toDouble();
    return Timestamp::fromUnixSeconds(seconds);
}

std::optional<int> clock(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("(?:[01][0-9]|2[0-3]):[0-5][0-9]")));
    const QString text = value.toString();
    // The length check keeps a trailing line end out, which "$" alone would let through.
    if (text.size() != 5 || !pattern.match(text).hasMatch())
        return std::nullopt;
    // "07:30" gives 7 × 60 + 30 = 450 minutes.
    return text.left(2).toInt() * 60 + text.mid(3, 2).toInt();
}

bool knownTimeZone(const QString &id)
{
    // Only the database's names: Qt would also make zones of offsets such as "UTC+08:00".
    static const QRegularExpression characters(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9_+\\-]*(?:/[A-Za-z0-9_+\\-]+)*")));
    if (id.isEmpty() || !characters.match(id).hasMatch())
        return false;
    return QTimeZone(id.toUtf8()).isValid();
}

QJsonObject policy(const QJsonObject &record, const NativeSession &owner)
{
    ChatRules::owned(record, owner);
    // Except for enabled, the WalletRules results are unused; the calls are made as checks.
    WalletRules::number(record, QStringLiteral("version"), 1, maxCursor);
    const bool enabled = WalletRules::boolean(record, QStringLiteral("enabled"));
    WalletRules::boolean(record, QStringLiteral("paused"));
    // The scope must be exactly "submitted_results", and include_mail must not be true.
    if (!textEquals(record, "scope", "submitted_results"))
        refuse(scopeText);
    if (WalletRules::boolean(record, QStringLiteral("include_mail")))
        refuse(scopeText);
    const QJsonValue zone = record.value(QStringLiteral("timezone"));
    if (!zone.isString() || TextUnits::graphemesExceed(zone.toString(), maxTimeZoneCharacters)
        || !knownTimeZone(zone.toString()))
        refuse(scopeText);
    const auto start = clock(record.value(QStringLiteral("quiet_start")));
    const auto end = clock(record.value(QStringLiteral("quiet_end")));
    // Equal start and end would leave the quiet window undefined, so they are refused.
    if (!start || !end || *start == *end)
        refuse(scopeText);
    WalletRules::number(record, QStringLiteral("daily_limit"), 1, 3);
    // Consent id and consent dates are checked only when the policy is enabled.
    if (enabled) {
        ChatRules::uuid(record.value(QStringLiteral("consent_id")));
        if (!date(record.value(QStringLiteral("expires_at"))) || !date(record.value(QStringLiteral("consented_at"))))
            refuse(termText);
    }
    return record;
}

QJsonObject event(const QJsonObject &record)
{
    WalletRules::number(record, QStringLiteral("cursor"), 1, maxCursor);
    ChatRules::uuid(record.value(QStringLiteral("thread_id")));
    ChatRules::uuid(record.value(QStringLiteral("message_id")));
    WalletRules::boolean(record, QStringLiteral("unread"));
    WalletRules::boolean(record, QStringLiteral("quiet"));
    if (!textEquals(record, "type", "proactive_suggestion") || !textEquals(record, "origin", "proactive")
        || !date(record.value(QStringLiteral("created_at"))))
        refuse(eventText);
    return record;
}

bool quiet(const QJsonObject &record, Timestamp at)
{
    const QJsonValue zoneValue = record.value(QStringLiteral("timezone"));
    // An unusable zone counts as quiet, so nothing is shown rather than at an unknown hour.
    if (!zoneValue.isString() || !knownTimeZone(zoneValue.toString()))
        return true;
    const auto start = clock(record.value(QStringLiteral("quiet_start")));
    const auto end = clock(record.value(QStringLiteral("quiet_end")));
    if (!start || !end || *start == *end)
        return true;
    const QTimeZone zone(zoneValue.toString().toUtf8());
    const QTime local = QDateTime::fromMSecsSinceEpoch(at.unixMillisecondsFloored(), zone).time();
    // An invalid local time is treated as minute 0.
    const int minute = local.isValid() ? local.hour() * 60 + local.minute() : 0;
    // A window such as 22:00 to 07:00 (1320 to 420) wraps midnight: 01:00 (60) is quiet because it
    // is below 420, and 12:00 (720) is not.
    if (*start < *end)
        return *start <= minute && minute < *end;
    return minute >= *start || minute < *end;
}

bool active(const QJsonObject &record, Timestamp at)
{
    // Only a JSON true for enabled and a JSON false for paused count, so a missing paused flag
    // means inactive.
    if (record.value(QStringLiteral("enabled")) != QJsonValue(true)
        || record.value(QStringLiteral("paused")) != QJsonValue(false))
        return false;
    const auto expires = date(record.value(QStringLiteral("expires_at")));
    // An unreadable expiry means inactive, and so does an expiry equal to `at`.
    return expires && *expires > at;
}

}

namespace ChatProactiveRules {

std::optional<QDate> localDay(const QJsonObject &record, Timestamp at)
{
    const QJsonValue zoneValue = record.value(QStringLiteral("timezone"));
    // The same zone check as quiet; an unknown zone gives no day.
    if (!zoneValue.isString() || !knownTimeZone(zoneValue.toString()))
        return std::nullopt;
    const QTimeZone zone(zoneValue.toString().toUtf8());
    return QDateTime::fromMSecsSinceEpoch(at.unixMillisecondsFloored(), zone).date();
}

bool underDailyLimit(const QJsonObject &record, const QList<Timestamp> &shown, Timestamp at)
{
    const auto limit = JsonText::exactInteger(record.value(QStringLiteral("daily_limit")));
    const auto today = localDay(record, at);
    // A missing or non-integer limit, a limit below 1, or no local day gives false, so nothing
    // more is shown.
    if (!limit || *limit < 1 || !today)
        return false;
    qint64 count = 0;
    // Moments are matched by their local day in the record's zone; with limit 3 and two shown
    // today, the result is true.
    for (const Timestamp moment : shown)
        if (localDay(record, moment) == today)
            ++count;
    return count < *limit;
}

}
