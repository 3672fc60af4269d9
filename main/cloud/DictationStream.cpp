/*
 * Builds the pieces of a cloud dictation's stream-session exchange and checks its reply.
 * requestBody and authorize make the HTTP request that is sent under limits(). readReply turns the
 * outcome into a session only when every member holds, and acceptedStreamURL ties the returned
 * address to the service's host, the dictation stream path and the returned session id.
 * authMessage is the stream's opening message and carries the ticket from that reply. Nothing is
 * kept between calls.
 */
#include "DictationStream.h"

#include "cloud/CloudGateway.h"
#include "cloud/ReplyRules.h"
#include "cloud/SubscriptionAccess.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"

#include <QJsonObject>

namespace DictationStream {

namespace {

// A member as `"name":value`, the value in the one JSON writer's form.
QByteArray member(const char *name, const QString &value)
{
    // The name is written raw, without escaping, so it must need none; every name passed in this
    // file is a plain lower-case ASCII literal.
    return '"' + QByteArray(name) + "\":" + JsonText::writeValue(value);
}

// Only a whole JSON number 16000 (written 16000 or 16000.0) will do; the text "16000" will not.
bool isServiceSampleRate(const QJsonValue &value)
{
    // QJsonValue keeps every JSON number as a double, so isDouble is the only type check needed.
    return value.isDouble() && value.toDouble() == double(sampleRate);
}

} // namespace

NativeHTTPPolicy::Limits limits()
{
    // The 60 s idle wait and 80 s total come first, then the success and error body caps. The
    // error cap applies to every non-2xx reply, so a 402's body can still be read for its error
    // code.
    return {std::chrono::seconds(60), std::chrono::seconds(80), ReplyRules::maxBodyBytes,
            SubscriptionAccess::maxErrorBodyBytes};
}

void authorize(QNetworkRequest &request, const NativeSession &owner)
{
    request.setRawHeader("X-Tavi-Client", "tavi-quil-v1");
    request.setRawHeader("Authorization", "Bearer " + owner.accessToken.toUtf8());
    // The two expected-id headers carry the same ids that authMessage puts into the stream's
    // opening message.
    request.setRawHeader("X-Expected-User-Id", owner.userID.toUtf8());
    request.setRawHeader("X-Expected-Workspace-Id", owner.workspaceID.toUtf8());
}

QByteArray requestBody(const QString &runID, const QString &language)
{
    // Members are joined by hand rather than through QJsonObject, which sorts its keys, so their
    // order is fixed; runID "r" and language "en-US" give {"run_id":"r","language_code":"en-US"}.
    return '{' + member("run_id", runID) + ',' + member("language_code", language) + '}';
}

QByteArray authMessage(const QString &ticket, const NativeSession &owner)
{
    return '{' + member("type", QStringLiteral("auth")) + ',' + member("ticket", ticket) + ','
        + member("expected_user_id", owner.userID) + ',' + member("expected_workspace_id", owner.workspaceID) + '}';
}

bool acceptedStreamURL(const QString &text, const QString &sessionID, const QString &serviceOrigin)
{
    // StrictMode leaves a malformed address invalid instead of repairing it, so the isValid check
    // below refuses it.
    const QUrl url(text, QUrl::StrictMode);
    const QUrl origin(serviceOrigin, QUrl::StrictMode);
    // Only the host is matched against serviceOrigin. An empty host is refused even when the
    // origin's host is empty too.
    if (!url.isValid() || url.scheme() != QLatin1String("wss") || url.host().isEmpty()
        || url.host() != origin.host())
        return false;
    // An encoded slash or dot is a segment or a climb in disguise: the checks below compare
    // decoded paths, and the server may decode differently. The text as written is looked at.
    const qsizetype authority = text.indexOf(QLatin1String("://"));
    // The written path begins at the first slash after "://". With no slash there is nothing to
    // scan here, and the decoded checks below still run.
    const qsizetype pathStart = authority < 0 ? -1 : text.indexOf(QLatin1Char('/'), authority + 3);
    if (pathStart >= 0) {
        qsizetype pathEnd = text.size();
        for (const QChar end : {QLatin1Char('?'), QLatin1Char('#')}) {
            const qsizetype at = text.indexOf(end, pathStart);
            if (at >= 0 && at < pathEnd)
                pathEnd = at;
        }
        const QStringView written = QStringView(text).sliced(pathStart, pathEnd - pathStart);
        if (written.contains(QLatin1String("%2F"), Qt::CaseInsensitive)
            || written.contains(QLatin1String("%2E"), Qt::CaseInsensitive))
            return false;
    }
    // A fully decoded path that contains "/./" or "/../" differs from its normalized form;
    // "/a/../b" normalizes to "/b" and is refused.
    const QString path = url.path(QUrl::FullyDecoded);
    // "." and ".." segments would lead the stream out of the dictation path.
    if (path != url.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyDecoded))
        return false;
    // The trailing slash keeps a sibling such as ".../dictations/stream-x/..." from passing as
    // being under the stream path.
    const QString streams = CloudGateway::prefix + QStringLiteral("/dictations/stream/");
    if (!path.startsWith(streams))
        return false;
    // A path ending in a slash has an empty last segment and is refused. The comparison ignores
    // letter case, so an upper-case or lower-case UUID both match.
    const QString last = path.section(QLatin1Char('/'), -1);
    return last.compare(sessionID, Qt::CaseInsensitive) == 0;
}

Result<DictationStreamSession> readReply(const NativeHTTPPolicy::Outcome &outcome, const QString &serviceOrigin)
{
    using R = Result<DictationStreamSession>;
    // A 402 is read before any other check so the user sees the subscription sentence, followed by
    // microphoneOff, rather than the generic one.
    if (outcome.status == 402 && !outcome.transportFailed)
        return R::failure(SubscriptionAccess::message(SubscriptionAccess::errorCodeFromBody(outcome.body))
                          + microphoneOff);
    // Every other failure gives unavailable: a broken exchange, any status but 201 (a 200
    // included), or no body, as happens when the body was oversize.
    if (outcome.transportFailed || outcome.status != 201 || !outcome.body)
        return R::failure(unavailable);
    QJsonObject object;
    try {
        // A body that does not parse as one JSON object is reported as unavailable too.
        object = JsonText::parseObject(*outcome.body);
    } catch (const Failure &) {
        return R::failure(unavailable);
    }
    const QJsonValue url = object.value(QLatin1String("websocket_url"));
    const QJsonValue ticket = object.value(QLatin1String("ticket"));
    const QJsonValue session = object.value(QLatin1String("session_id"));
    // The session id must be a UUID before acceptedStreamURL compares the address's last segment
    // with it. The ticket must be non-empty, and sample_rate_hz must be the 16 kHz the audio is
    // sent at.
    if (!url.isString() || !ticket.isString() || ticket.toString().isEmpty() || !session.isString()
        || !Identifiers::isUuid(session.toString()) || !isServiceSampleRate(object.value(QLatin1String("sample_rate_hz")))
        || !acceptedStreamURL(url.toString(), session.toString(), serviceOrigin))
        return R::failure(unavailable);
    // The address is parsed again in the same strict mode acceptedStreamURL used, so the session
    // holds the very address that was checked.
    return R::success({QUrl(url.toString(), QUrl::StrictMode), ticket.toString(), session.toString()});
}

}
