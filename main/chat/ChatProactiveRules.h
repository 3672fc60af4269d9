#pragma once

#include "store/NativeSession.h"
#include "store/Timestamp.h"

#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QJsonValue>
#include <QString>
#include <optional>

// Checks of the two records of proactive suggestions: the consent ("settings record") and one
// suggestion event. Records stay the JSON objects the service sent; each check returns its
// input unchanged or throws a QuilFailure with one sentence. `quiet` and `active` never throw:
// whatever they cannot read gives the safe answer (quiet, not active).
namespace ChatProactiveRules {

inline constexpr qint64 maxCursor = 9000000000000000LL;
inline constexpr qsizetype maxTimeZoneCharacters = 64;

inline const QString scopeText = QStringLiteral("主动建议授权范围无法验证，已保持静默。");
inline const QString termText = QStringLiteral("主动建议授权期限无法验证，已保持静默。");
inline const QString eventText = QStringLiteral("主动建议事件无法验证。");

// A moment written as "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)", else nothing.
std::optional<Timestamp> date(const QJsonValue &value);
// "HH:MM" (00:00 to 23:59, exactly five characters) as the minute of the day, else nothing.
std::optional<int> clock(const QJsonValue &value);
// An identifier the time-zone database knows (length not checked here).
bool knownTimeZone(const QString &id);

QJsonObject policy(const QJsonObject &record, const NativeSession &owner);
QJsonObject event(const QJsonObject &record);

// In the record's own time zone; the start minute is quiet, the end minute is not.
bool quiet(const QJsonObject &record, Timestamp at);
// enabled is true, paused is false, and expires_at is later than `at`.
bool active(const QJsonObject &record, Timestamp at);

}

namespace ChatProactiveRules {

// The calendar day of `at` in the record's own time zone; nothing when the zone is unreadable.
std::optional<QDate> localDay(const QJsonObject &record, Timestamp at);
// Whether one more suggestion may be shown on the local day of `at`, given the moments the
// earlier ones were shown: fewer than `daily_limit` of them fall on that day. An unreadable
// limit or zone allows none.
bool underDailyLimit(const QJsonObject &record, const QList<Timestamp> &shown, Timestamp at);

}
