#pragma once

// Request checks shared by the fake service's route files.

#include "FakeService.h"
#include "store/Identifiers.h"

#include <QJsonObject>
#include <QStringList>

namespace FakeServiceChecks {

// 400 {"error": {"code": "invalid_request", "field": field}}
inline FakeService::Reply invalid(const QString &field)
{
    return FakeService::Reply::json(
        400, QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), QStringLiteral("invalid_request")},
                                                               {QStringLiteral("field"), field}}}});
}

// The first key of `object` outside `required` and `optional`, or the first of `required`
// missing; null when the key set is right.
inline QString wrongKey(const QJsonObject &object, const QStringList &required, const QStringList &optional = {})
{
    for (const QString &key : object.keys())
        if (!required.contains(key) && !optional.contains(key))
            return key;
    for (const QString &key : required)
        if (!object.contains(key))
            return key;
    return {};
}

inline bool isUuidValue(const QJsonValue &value)
{
    return value.isString() && Identifiers::isUuid(value.toString());
}

}
