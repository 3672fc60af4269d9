#pragma once

#include "store/NativeSession.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <optional>

// The chat never turns the service's replies into typed records: every thread, turn, message
// and action card stays the JSON object the service sent, and must pass these checks before
// anything is shown, stored or acted upon. Each refusal is a QuilFailure with one sentence;
// the order of the checks decides which sentence a broken record gets.
namespace ChatRules {

inline constexpr qint64 maxVersion = 9000000000000000LL;
inline constexpr qsizetype maxTitleScalars = 500;
inline constexpr qsizetype maxMessages = 500;
inline constexpr qsizetype maxMessageScalars = 80000;
inline constexpr qsizetype maxActions = 20;
inline constexpr qsizetype maxDraftFieldScalars = 40000;

// "queued", "running", "done", "failed", "cancelled", "interrupted".
bool isState(const QString &status);

// The id in lower case; throws the identifier sentence unless the value is text in the
// 8-4-4-4-12 hexadecimal form (either case, nothing around it).
QString uuid(const QJsonValue &value);
// 0 to maxVersion, through the shared integer reader.
qint64 version(const QJsonObject &record, const QString &key = QStringLiteral("version"));
// lower(userID) + ":" + lower(workspaceID).
QString scope(const NativeSession &session);
void owned(const QJsonObject &record, const NativeSession &owner);
// The text as stored, at most `max` scalars, and not blank unless `empty`.
QString text(const QJsonObject &record, const QString &key, qsizetype max, bool empty);

// Each returns the record unchanged when it passes. Expected ids may be in either case.
QJsonObject thread(const QJsonObject &record, const NativeSession &owner, const std::optional<QString> &id = {});
QJsonObject turn(const QJsonObject &record, const NativeSession &owner, const std::optional<QString> &id = {},
                 const std::optional<QString> &thread = {});
QJsonObject message(const QJsonObject &record, const std::optional<NativeSession> &owner,
                    const std::optional<QString> &thread = {}, const std::optional<QString> &turn = {});
QJsonObject action(const QJsonObject &record, const std::optional<NativeSession> &owner,
                   const std::optional<QString> &thread = {}, const std::optional<QString> &turn = {},
                   const std::optional<QString> &id = {});

// The status is "queued" or "running"; anything else, or no text status, is not active.
bool active(const QJsonObject &turn);

// Compact, keys sorted at every level, "/" escaped, integers exact. Stable across a save and a
// reload, which stored fingerprints depend on.
QByteArray canonical(const QJsonObject &object);
// SHA-256 of canonical() as 64 lower-case hexadecimal digits.
QString fingerprint(const QJsonObject &object);

// The link when it is exactly an official outreach page of the web app, else nothing.
std::optional<QUrl> official(const QString &link);

// Whether the client may send `method` to `path` (the part after "/chat"). Methods are
// case-sensitive.
bool allowed(const QString &path, const QString &method);

}
