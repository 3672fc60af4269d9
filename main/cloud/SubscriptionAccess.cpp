#include "SubscriptionAccess.h"

#include "ServiceEndpoints.h"
#include "store/QuilFailure.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <QRegularExpression>

namespace SubscriptionAccess {

namespace {

const QString planUnavailable = QStringLiteral("订阅方案信息暂不可用。");
const QString statusUnavailable = QStringLiteral("订阅状态暂不可用。");

// The member at `path`, followed only through JSON objects; undefined when any step is
// missing or not an object.
QJsonValue at(const QJsonObject &object, std::initializer_list<const char *> path)
{
    QJsonValue value(object);
    for (const char *key : path) {
        if (!value.isObject())
            return QJsonValue(QJsonValue::Undefined);
        value = value.toObject().value(QLatin1String(key));
    }
    return value;
}

// An internet date-time: seconds required, a fraction optional, a zone designator required.
// QDateTime alone would also take a date without a time, or a time without a zone (read as
// local time), which the service never means.
std::optional<QDateTime> internetDateTime(const QString &text)
{
    static const QRegularExpression shape(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)$"));
    if (!shape.match(text).hasMatch())
        return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed;
}

// A numeric date and a short time in the user's locale and time zone.
QString shortDateTime(const QDateTime &moment)
{
    const QLocale locale;
    const QDateTime local = moment.toLocalTime();
    // Qt's C locale spells the month out and keeps the seconds; a system without a locale
    // still gets a numeric date and a short time.
    if (locale.language() == QLocale::C)
        return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return locale.toString(local, QLocale::ShortFormat);
}

QString withDate(const QString &text, const QJsonObject &object)
{
    const QJsonValue until = object.value(QLatin1String("access_until"));
    if (!until.isString())
        return text;
    const auto moment = internetDateTime(until.toString());
    if (!moment)
        return text;
    return text + QStringLiteral(" · 有效至 ") + shortDateTime(*moment);
}

bool isString(const QJsonObject &object, const char *key, const char *expected)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() && value.toString() == QLatin1String(expected);
}

} // namespace

QString billingAddress()
{
    static const QString address = ServiceEndpoints::siteOrigin() + QStringLiteral("/zh-CN/settings?tab=billing");
    return address;
}

QUrl billingURL()
{
    static const QUrl url(billingAddress());
    return url;
}

bool isAccessCode(const QString &code)
{
    return code == subscriptionRequiredCode || code == walletInsufficientCode;
}

bool isAccessMessage(const QString &text)
{
    return isAccessCode(text) || text.startsWith(subscriptionSentence) || text.startsWith(accountSentence)
        || text.startsWith(quotaPrefix);
}

QString message(const QString &code)
{
    return code == subscriptionRequiredCode ? subscriptionSentence : accountSentence;
}

QString displayError(const QString &text)
{
    if (text.startsWith(quotaPrefix))
        return accountSentence;
    if (text == subscriptionRequiredCode)
        return subscriptionSentence;
    if (text == walletInsufficientCode)
        return accountSentence;
    return text;
}

QString errorCode(const QJsonObject &object)
{
    for (const QJsonValue &candidate : {at(object, {"error", "code"}), at(object, {"detail", "error", "code"}),
                                        at(object, {"detail", "code"}), at(object, {"code"})}) {
        if (candidate.isString())
            return candidate.toString();
    }
    return {};
}

QString errorCodeFromBody(const std::optional<QByteArray> &body)
{
    if (!body || body->size() > maxErrorBodyBytes)
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return errorCode(document.object());
}

QString status(const QJsonObject &object)
{
    const QJsonValue enabled = object.value(QLatin1String("enabled"));
    const QJsonValue amount = object.value(QLatin1String("amount_minor"));
    // 3500.0 is the same JSON number as 3500.
    if (!enabled.isBool() || !amount.isDouble() || amount.toDouble() != 3500.0
        || !isString(object, "plan", "tavi_monthly") || !isString(object, "currency", "CNY")
        || !isString(object, "interval", "month"))
        throw QuilFailure(planUnavailable);
    if (!enabled.toBool())
        return QStringLiteral("月度订阅暂未开放。");

    const QJsonValue state = object.value(QLatin1String("status"));
    if (!state.isString())
        throw QuilFailure(statusUnavailable);
    const QString value = state.toString();
    if (value == u"inactive")
        return QStringLiteral("尚未开通");
    if (value == u"expired")
        return QStringLiteral("订阅已到期");
    if (value == u"active")
        return withDate(QStringLiteral("订阅生效中"), object);
    if (value == u"legacy_access")
        return withDate(QStringLiteral("原有权益仍可使用"), object);
    throw QuilFailure(statusUnavailable);
}

}
