#pragma once

#include "JsonWriter.h"
#include "Timestamp.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>

// One JSON writer for everything the program stores or fingerprints, and typed readers
// that check a value's JSON type before taking it (QJsonValue::toX() silently returns a
// default on a mismatch, which would turn a damaged document into plausible data).
namespace JsonText {

// Keys sorted at every level, integers written exactly, "/" written as "\/" (the form of
// Writer). Writing, parsing and writing again gives the same bytes.
QByteArray write(const QJsonObject &object, Layout layout = Layout::Compact);
QByteArray write(const QJsonArray &array, Layout layout = Layout::Compact);
// Any value, a bare string or number included; always compact.
QByteArray writeValue(const QJsonValue &value);

// Throws PlatformFailure with the parser's description when the bytes are not one JSON
// object (or array).
QJsonObject parseObject(const QByteArray &bytes);
QJsonArray parseArray(const QByteArray &bytes);

// The value as a signed 64-bit integer when it is a JSON number with no fractional part
// that fits (2.0 counts as 2; 1.5, 1e20 and booleans do not).
std::optional<qint64> exactInteger(const QJsonValue &value);

// Strict typed access to one object's members. Every getter throws PlatformFailure
// naming the key when a present member has the wrong JSON type.
//  - required(key): the key must be present and not null.
//  - optional(key): missing or null gives nothing.
//  - orDefault(key, d): missing or null gives d.
class Fields final {
public:
    explicit Fields(const QJsonObject &object) : m_object(object) {}

    bool has(const QString &key) const;

    QString string(const QString &key) const;
    std::optional<QString> optionalString(const QString &key) const;
    QString string(const QString &key, const QString &fallback) const;

    bool boolean(const QString &key) const;
    bool boolean(const QString &key, bool fallback) const;

    qint64 integer(const QString &key) const;
    std::optional<qint64> optionalInteger(const QString &key) const;
    qint64 integer(const QString &key, qint64 fallback) const;

    Timestamp date(const QString &key) const;
    std::optional<Timestamp> optionalDate(const QString &key) const;
    Timestamp date(const QString &key, Timestamp fallback) const;

    QJsonArray array(const QString &key) const;
    std::optional<QJsonArray> optionalArray(const QString &key) const;

    QJsonObject object(const QString &key) const;

    QStringList stringList(const QString &key) const;
    QStringList stringList(const QString &key, const QStringList &fallback) const;

    const QJsonObject &raw() const { return m_object; }

private:
    // The member, or nothing when missing or null.
    std::optional<QJsonValue> present(const QString &key) const;
    QJsonValue need(const QString &key) const;

    QJsonObject m_object;
};

// The failures of the typed readers, for readers built on another parser: each throws
// PlatformFailure with the sentence the getters above use.
[[noreturn]] void failMissing(const QString &key);
[[noreturn]] void failNull(const QString &key);
[[noreturn]] void failWrongType(const QString &key, const char *expected);

// A JSON number for a date (seconds since 2001).
QJsonValue dateValue(Timestamp t);
QJsonArray stringArray(const QStringList &list);

}
