#pragma once

// Request checks shared by the fake service's route files.

#include "FakeService.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/TextUnits.h"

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

// The eight keys of every submission, each of its JSON type, up to "context", whose rows the
// caller checks by its own rule. Null when they are right, else the first bad key.
inline QString submissionEnvelopeFault(const QJsonObject &body)
{
    const QString key = wrongKey(body, {QStringLiteral("run_id"), QStringLiteral("instruction"),
                                        QStringLiteral("requested_at"), QStringLiteral("locale"),
                                        QStringLiteral("timezone"), QStringLiteral("allow_public_research"),
                                        QStringLiteral("notification_policy"), QStringLiteral("context")});
    if (!key.isNull())
        return key;
    if (!isUuidValue(body.value(QStringLiteral("run_id"))))
        return QStringLiteral("run_id");
    const QJsonValue instruction = body.value(QStringLiteral("instruction"));
    if (!instruction.isString() || TextUnits::graphemesExceed(instruction.toString(), 12000))
        return QStringLiteral("instruction");
    const QJsonValue requestedAt = body.value(QStringLiteral("requested_at"));
    if (!requestedAt.isDouble() || !JsonText::exactInteger(requestedAt))
        return QStringLiteral("requested_at");
    if (!body.value(QStringLiteral("locale")).isString())
        return QStringLiteral("locale");
    const QJsonValue timezone = body.value(QStringLiteral("timezone"));
    if (!timezone.isString() || timezone.toString().isEmpty())
        return QStringLiteral("timezone");
    if (!body.value(QStringLiteral("allow_public_research")).isBool())
        return QStringLiteral("allow_public_research");
    const QJsonValue policy = body.value(QStringLiteral("notification_policy"));
    if (policy != QJsonValue(QStringLiteral("completion")) && policy != QJsonValue(QStringLiteral("quiet")))
        return QStringLiteral("notification_policy");
    return {};
}

}
