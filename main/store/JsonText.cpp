/*
 * Parses JSON through Qt's QJsonDocument, writes it through Writer, and reads object members
 * strictly by type. parseObject and parseArray share parseDocument, which turns a parse error into
 * PlatformFailure with Qt's description and byte offset. Each Fields getter finds the member
 * through present (missing or null is absent) or need (both throw), then converts it with an asX
 * helper that checks the JSON type first. The fail functions build these sentences in one place,
 * so the simdjson reader that calls them fails in the same words.
 */
#include "JsonText.h"

#include "QuilFailure.h"

#include <QCborValue>
#include <QJsonDocument>
#include <QJsonParseError>

namespace JsonText {

namespace {

QJsonDocument parseDocument(const QByteArray &bytes)
{
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // The message carries Qt's description and the byte offset where parsing stopped.
    if (error.error != QJsonParseError::NoError)
        throw PlatformFailure(QStringLiteral("The data is not valid JSON (%1 at offset %2).")
                                  .arg(error.errorString())
                                  .arg(error.offset));
    return document;
}

} // namespace

QByteArray write(const QJsonObject &object, Layout layout)
{
    // QJsonObject keeps its keys sorted by UTF-16 code units.
    Writer writer(layout);
    writer.value(object);
    return writer.take();
}

QByteArray write(const QJsonArray &array, Layout layout)
{
    Writer writer(layout);
    writer.value(array);
    return writer.take();
}

QByteArray writeValue(const QJsonValue &value)
{
    Writer writer(Layout::Compact);
    writer.value(value);
    return writer.take();
}

QJsonObject parseObject(const QByteArray &bytes)
{
    const QJsonDocument document = parseDocument(bytes);
    // Valid JSON of the wrong shape gets its own sentence, apart from a parse error.
    if (!document.isObject())
        throw PlatformFailure(QStringLiteral("The data is not a JSON object."));
    return document.object();
}

QJsonArray parseArray(const QByteArray &bytes)
{
    const QJsonDocument document = parseDocument(bytes);
    if (!document.isArray())
        throw PlatformFailure(QStringLiteral("The data is not a JSON array."));
    return document.array();
}

// Non-numbers give nothing. Qt keeps some numbers as integers, which QCborValue returns exactly
// even beyond 2^53; any other must be a whole double within ±2^53, checked before the cast. d == d
// refuses NaN and the round trip through qint64 refuses fractions: 2.0 gives 2, while 1.5 becomes
// 1 and fails.
std::optional<qint64> exactInteger(const QJsonValue &value)
{
    if (value.type() != QJsonValue::Double)
        return std::nullopt;
    const QCborValue cbor = QCborValue::fromJsonValue(value);
    if (cbor.isInteger())
        return cbor.toInteger();
    const double d = value.toDouble();
    // Whole doubles inside the exactly representable range (e.g. 2.0 parsed as a double).
    if (d == d && d >= -9007199254740992.0 && d <= 9007199254740992.0 && static_cast<double>(static_cast<qint64>(d)) == d)
        return static_cast<qint64>(d);
    return std::nullopt;
}

// True even for a null member, which the getters treat as absent.
bool Fields::has(const QString &key) const
{
    return m_object.contains(key);
}

std::optional<QJsonValue> Fields::present(const QString &key) const
{
    const auto it = m_object.constFind(key);
    if (it == m_object.constEnd() || it->isNull())
        return std::nullopt;
    return *it;
}

// A missing key and a null one throw different sentences.
QJsonValue Fields::need(const QString &key) const
{
    const auto it = m_object.constFind(key);
    if (it == m_object.constEnd())
        failMissing(key);
    if (it->isNull())
        failNull(key);
    return *it;
}

namespace {
QString asString(const QString &key, const QJsonValue &v)
{
    if (!v.isString())
        failWrongType(key, "a string");
    return v.toString();
}
bool asBool(const QString &key, const QJsonValue &v)
{
    if (!v.isBool())
        failWrongType(key, "a boolean");
    return v.toBool();
}
qint64 asInteger(const QString &key, const QJsonValue &v)
{
    const auto n = exactInteger(v);
    if (!n)
        failWrongType(key, "a 64-bit integer");
    return *n;
}
// Any JSON number, fractional or not, is taken as seconds.
Timestamp asDate(const QString &key, const QJsonValue &v)
{
    if (v.type() != QJsonValue::Double)
        failWrongType(key, "a number of seconds");
    return Timestamp{v.toDouble()};
}
QJsonArray asArray(const QString &key, const QJsonValue &v)
{
    if (!v.isArray())
        failWrongType(key, "an array");
    return v.toArray();
}
// A non-array fails as "an array"; a non-string element fails as "an array of strings", naming the
// list's key either way.
QStringList asStringList(const QString &key, const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &element : asArray(key, v)) {
        if (!element.isString())
            failWrongType(key, "an array of strings");
        out.append(element.toString());
    }
    return out;
}
} // namespace

QString Fields::string(const QString &key) const { return asString(key, need(key)); }
std::optional<QString> Fields::optionalString(const QString &key) const
{
    const auto v = present(key);
    return v ? std::optional(asString(key, *v)) : std::nullopt;
}
// A present member of the wrong type still throws inside optionalString; only a missing or null
// one falls back.
QString Fields::string(const QString &key, const QString &fallback) const { return optionalString(key).value_or(fallback); }

bool Fields::boolean(const QString &key) const { return asBool(key, need(key)); }
bool Fields::boolean(const QString &key, bool fallback) const
{
    const auto v = present(key);
    return v ? asBool(key, *v) : fallback;
}

qint64 Fields::integer(const QString &key) const { return asInteger(key, need(key)); }
std::optional<qint64> Fields::optionalInteger(const QString &key) const
{
    const auto v = present(key);
    return v ? std::optional(asInteger(key, *v)) : std::nullopt;
}
// Same rule: "n": "5" throws rather than giving the fallback.
qint64 Fields::integer(const QString &key, qint64 fallback) const { return optionalInteger(key).value_or(fallback); }

Timestamp Fields::date(const QString &key) const { return asDate(key, need(key)); }
std::optional<Timestamp> Fields::optionalDate(const QString &key) const
{
    const auto v = present(key);
    return v ? std::optional(asDate(key, *v)) : std::nullopt;
}
Timestamp Fields::date(const QString &key, Timestamp fallback) const { return optionalDate(key).value_or(fallback); }

QJsonArray Fields::array(const QString &key) const { return asArray(key, need(key)); }
std::optional<QJsonArray> Fields::optionalArray(const QString &key) const
{
    const auto v = present(key);
    return v ? std::optional(asArray(key, *v)) : std::nullopt;
}

QJsonObject Fields::object(const QString &key) const
{
    const QJsonValue v = need(key);
    if (!v.isObject())
        failWrongType(key, "an object");
    return v.toObject();
}

QStringList Fields::stringList(const QString &key) const { return asStringList(key, need(key)); }
QStringList Fields::stringList(const QString &key, const QStringList &fallback) const
{
    const auto v = present(key);
    return v ? asStringList(key, *v) : fallback;
}

void failMissing(const QString &key)
{
    throw PlatformFailure(QStringLiteral("No value for the key \"%1\".").arg(key));
}

void failNull(const QString &key)
{
    throw PlatformFailure(QStringLiteral("The value for the key \"%1\" is null.").arg(key));
}

// failWrongType("version", "a 64-bit integer") gives: The value for the key "version" is not a
// 64-bit integer.
void failWrongType(const QString &key, const char *expected)
{
    throw PlatformFailure(QStringLiteral("The value for the key \"%1\" is not %2.").arg(key, QLatin1String(expected)));
}

// The Writer prints a whole number of seconds without a fraction, since QJsonValue keeps it as an
// integer.
QJsonValue dateValue(Timestamp t)
{
    return QJsonValue(t.sinceReference);
}

QJsonArray stringArray(const QStringList &list)
{
    QJsonArray out;
    for (const QString &s : list)
        out.append(s);
    return out;
}

}
