#pragma once

#include "store/NativeSession.h"
#include "store/Timestamp.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

// The write-ahead outbox of the chat. A message becomes a pending record with its exact
// request body, a client-made turn id and the body's fingerprint; the caller saves it before
// the first attempt, and every attempt posts that frozen body unchanged so the service can
// recognise a repeat. Stateless.
namespace ChatOutbox {

inline constexpr qsizetype maxTextScalars = 12000;
inline constexpr qsizetype titleGraphemes = 40;

using Proof = QMap<QString, QString>;

// The pending record, or a QuilFailure. `thread` must be a UUID and is stored as given.
QJsonObject freeze(const QString &thread, qint64 version, const QString &text, const Proof &proof,
                   const NativeSession &owner, const QString &timezone, Timestamp now, bool creating,
                   bool publicResearch);
// The title of a new thread: the first 40 user-perceived characters, cut further at a
// character boundary so that the service's 500-scalar title rule always holds.
QString title(const QString &text);
// The record's body when the record is intact and this account's and this device's.
QJsonObject validate(const QJsonObject &record, const NativeSession &owner);
// Whether the frozen body may be posted (again) now: at most three times, the second and
// third only after the service said it does not know the turn.
bool canPost(const QJsonObject &record, const NativeSession &owner);

}
