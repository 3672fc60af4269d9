/*
 * Turns one reply into either its JSON object or a single sentence for the user, checking in a
 * fixed order: a failed exchange, then a 2xx other than the expected one, then refusals, then the
 * body. Among refusals, the subscription path's 404 comes first, then a 402 or an access code read
 * from the body, and only then the per-status sentences. A 204 succeeds with an empty object; any
 * other success must carry one whole JSON object within maxBodyBytes.
 */
#include "ReplyRules.h"

#include "cloud/SubscriptionAccess.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace ReplyRules {

namespace {

bool isSuccess(int status) { return status >= 200 && status <= 299; }

std::optional<QJsonObject> parseObject(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

QString unexpectedSuccessMessage(int status)
{
    return QStringLiteral("云端返回状态（%1）不符合本次接收协议，未标记为已接受或完成。").arg(status);
}

QString refusedMessage(int status)
{
    return QStringLiteral("云端未接受请求（%1），本机记录仍保留。").arg(status);
}

Result<QJsonObject> classify(const Reply &reply, std::optional<int> expectedStatus, const QString &path)
{
    using R = Result<QJsonObject>;
    const int status = reply.status;
    // Checked before the status, so a 200 whose body arrived cut short still reads as a network
    // failure.
    if (reply.transportFailed)
        return R::failure(networkMessage);
    // With expectedStatus 201, a 200 is refused although it is a success; with no expectation, any
    // 2xx passes.
    if (expectedStatus && isSuccess(status) && status != *expectedStatus)
        return R::failure(unexpectedSuccessMessage(status));
    if (!isSuccess(status)) {
        if (status == 404 && path == QLatin1String("/subscription"))
            return R::failure(subscriptionClosedMessage);
        // A body cut off at the cap carries no code; it is still an answer with a status.
        const QString code = reply.oversize ? QString() : SubscriptionAccess::errorCodeFromBody(reply.body);
        if (status == 402 || SubscriptionAccess::isAccessCode(code))
            return R::failure(SubscriptionAccess::message(code));
        switch (status) {
        case 401: return R::failure(unauthorizedMessage);
        case 409: return R::failure(conflictMessage);
        case 429: return R::failure(tooManyMessage);
        case 503: return R::failure(unconfiguredMessage);
        default: return R::failure(refusedMessage(status));
        }
    }
    if (status == 204)
        return R::success(QJsonObject());
    // An absent or oversize body is refused before parsing, so it is never read as an empty
    // object.
    if (reply.oversize || !reply.body || reply.body->size() > maxBodyBytes)
        return R::failure(unreadableMessage);
    const std::optional<QJsonObject> object = parseObject(*reply.body);
    if (!object)
        return R::failure(unreadableMessage);
    return R::success(*object);
}

}
