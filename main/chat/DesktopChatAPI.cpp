/*
 * Sends requests to the chat service and turns each outcome into a ChatReply. request only sends
 * when the path passes ChatRules::allowed, the caller's session matches the stored, unexpired one,
 * and a URL can be built. The body is serialised with ChatRules::canonical. The completion maps
 * the outcome (answered, parsed, then matched against the caller's statuses or mapped by status)
 * and checks the session again before delivery. The in-flight count is held in a shared integer so
 * that completions can decrement it without capturing the object.
 */
#include "DesktopChatAPI.h"

#include "chat/ChatRules.h"
#include "cloud/CloudGateway.h"
#include "cloud/SubscriptionAccess.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/WalletRules.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {

// An empty origin yields nothing. Unlike ChatRules::official, plain http is accepted here as well
// as https, but the host must be non-empty.
std::optional<QUrl> chatURL(const QString &path)
{
    const QString origin = CloudGateway::origin();
    if (origin.isEmpty())
        return std::nullopt;
    const QUrl url(origin + CloudGateway::prefix + QStringLiteral("/chat") + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return std::nullopt;
    return url;
}

ChatReply failure(const QString &text)
{
    return ChatReply::failure(ChatError::message(text));
}

// Only reached for statuses outside the caller's expected set, so a 404 the caller expects arrives
// as a success. The error code is read even from an empty object. A 409 becomes the Conflict kind,
// on which approvalAnswered drops a frozen approval. Unlisted statuses, such as 500, give the
// generic sentence with the number.
ChatReply statusFailure(int status, const QJsonObject &object)
{
    const QString code = SubscriptionAccess::errorCode(object);
    switch (status) {
    case 401:
        return failure(QStringLiteral("设备连接已失效，请重新连接 Tavi。"));
    case 404:
        return ChatReply::failure(ChatError::of(DesktopChatError::notFound()));
    case 409:
        return ChatReply::failure(ChatError::of(DesktopChatError::conflict(code)));
    case 402:
    case 422:
    case 503:
        return ChatReply::failure(ChatError::of(DesktopChatError::rejected(status, code)));
    default:
        return failure(QStringLiteral("本次请求未完成（%1）；原消息与草稿仍保留。").arg(status));
    }
}

// The parser's own error, worded for the user: where the reply stopped being JSON and why.
QString parserText(const QJsonParseError &error)
{
    // The caller only calls this on a parse error, so the NoError case leaves the reason empty and
    // is never shown.
    QString reason;
    switch (error.error) {
    case QJsonParseError::UnterminatedObject: reason = QStringLiteral("对象没有结束"); break;
    case QJsonParseError::MissingNameSeparator: reason = QStringLiteral("缺少冒号"); break;
    case QJsonParseError::UnterminatedArray: reason = QStringLiteral("数组没有结束"); break;
    case QJsonParseError::MissingValueSeparator: reason = QStringLiteral("缺少逗号"); break;
    case QJsonParseError::IllegalValue: reason = QStringLiteral("无法识别的值"); break;
    case QJsonParseError::TerminationByNumber: reason = QStringLiteral("数字之后意外结束"); break;
    case QJsonParseError::IllegalNumber: reason = QStringLiteral("无法识别的数字"); break;
    case QJsonParseError::IllegalEscapeSequence: reason = QStringLiteral("无法识别的转义"); break;
    case QJsonParseError::IllegalUTF8String: reason = QStringLiteral("文字不是有效的 UTF-8"); break;
    case QJsonParseError::UnterminatedString: reason = QStringLiteral("文字没有结束"); break;
    case QJsonParseError::MissingObject: reason = QStringLiteral("缺少对象"); break;
    case QJsonParseError::DeepNesting: reason = QStringLiteral("嵌套过深"); break;
    case QJsonParseError::DocumentTooLarge: reason = QStringLiteral("内容过大"); break;
    case QJsonParseError::GarbageAtEnd: reason = QStringLiteral("结尾有多余内容"); break;
    case QJsonParseError::NoError: break;
    }
    return QStringLiteral("云端回复不是有效的 JSON（第 %1 字节：%2）；原消息与草稿仍保留。").arg(error.offset).arg(reason);
}

// The service answered with an HTTP status, whatever Qt made of it: a 407 comes back as a
// proxy error although no proxy is ever used, and it is still the service's answer.
bool answered(const NativeHTTPPolicy::Outcome &outcome)
{
    // Status 0 means no HTTP answer arrived. Oversize, timeout and a missing body are also treated
    // as no answer, and all of them map to the connection sentence.
    if (outcome.status == 0 || outcome.oversize || outcome.timedOut || !outcome.body)
        return false;
    return !outcome.transportFailed
        || (outcome.status == 407 && outcome.error == QNetworkReply::ProxyAuthenticationRequiredError);
}

// Order: not answered, then empty body, then parse, then object, then status. An empty body whose
// status is in the expected set still goes to the parser and is reported as invalid JSON. A
// non-object document, such as an array, gives the connection sentence even for an expected
// status.
ChatReply mapReply(const NativeHTTPPolicy::Outcome &outcome, const QSet<int> &statuses)
{
    if (!answered(outcome))
        return failure(DesktopChatAPI::connectionText);
    // A status outside the caller's set that came without a body (a 304, a 300 without a
    // Location) is still an answer, mapped by its status like any other.
    if (outcome.body->isEmpty() && !statuses.contains(outcome.status))
        return statusFailure(outcome.status, {});
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*outcome.body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return failure(parserText(parseError));
    if (!document.isObject())
        return failure(DesktopChatAPI::connectionText);
    const QJsonObject object = document.object();
    if (statuses.contains(outcome.status))
        return ChatReply::success(object);
    return statusFailure(outcome.status, object);
}

} // namespace

NativeHTTPPolicy::Limits DesktopChatAPI::defaultLimits()
{
    // Both caps are maxBodyBytes, which is 2,097,152 bytes (2 MiB).
    return {std::chrono::milliseconds(15000), std::chrono::milliseconds(20000), maxBodyBytes, maxBodyBytes};
}

DesktopChatAPI::DesktopChatAPI(SessionSource session, Clock clock, NativeHTTPPolicy::Limits limits)
    : m_session(std::move(session)), m_clock(std::move(clock)), m_limits(limits),
      m_network(NativeHTTPPolicy::makeManager())
{
}

// Replies still in flight end with the manager; their completions are dropped unrun.
DesktopChatAPI::~DesktopChatAPI() = default;

// Expiry is strict: a session expiring exactly at `now` is not usable.
bool DesktopChatAPI::usable(const NativeSession &owner) const
{
    const std::optional<NativeSession> stored = m_session();
    const Timestamp now = m_clock();
    return stored && WalletRules::same(owner, *stored, now) && stored->expiresAt > now;
}

void DesktopChatAPI::request(const QString &path, const QString &method, const std::optional<QJsonObject> &body,
                             const NativeSession &owner, const QSet<int> &statuses, Completion completion)
{
    // chatURL is only consulted after both guards pass. A disallowed path, another account or an
    // unusable origin all give the same refusal, delivered before request returns.
    const std::optional<QUrl> url = ChatRules::allowed(path, method) && usable(owner) ? chatURL(path) : std::nullopt;
    if (!url) {
        completion(failure(refusedText));
        return;
    }
    QNetworkRequest request = NativeHTTPPolicy::request(*url, m_limits);
    request.setRawHeader("X-Tavi-Client", "tavi-quil-v1");
    // The expected-id headers carry the owner's ids as stored, not lower-cased.
    request.setRawHeader("Authorization", "Bearer " + owner.accessToken.toUtf8());
    request.setRawHeader("X-Expected-User-Id", owner.userID.toUtf8());
    request.setRawHeader("X-Expected-Workspace-Id", owner.workspaceID.toUtf8());
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Cache-Control", "no-store");
    QByteArray payload;
    // The canonical form gives the same bytes that fingerprint hashes. Without a body, the payload
    // stays empty and no Content-Type is set.
    if (body) {
        payload = ChatRules::canonical(*body);
        request.setRawHeader("Content-Type", "application/json");
    }
    // Counted before sending and decremented first in the completion, so caller code run by the
    // completion already sees the request excluded.
    ++*m_inFlight;
    NativeHTTPPolicy::send(*m_network, request, method.toLatin1(), payload, m_limits,
                           [session = m_session, clock = m_clock, owner, statuses, inFlight = m_inFlight,
                            completion = std::move(completion)](const NativeHTTPPolicy::Outcome &outcome) {
                               --*inFlight;
                               ChatReply reply = mapReply(outcome, statuses);
                               // Checked again at delivery: the account may have changed while
                               // the request ran, and its reply must not reach the new one.
                               const std::optional<NativeSession> stored = session();
                               const Timestamp now = clock();
                               // The same test as usable, repeated at delivery. An expired or
                               // switched session replaces any reply, successful or not, with the
                               // changed-account sentence.
                               if (!stored || !WalletRules::same(owner, *stored, now) || !(stored->expiresAt > now))
                                   reply = failure(changedAccountText);
                               // The call goes through a local copy, so it does not depend on the
                               // captured completion staying alive while it runs.
                               const auto deliver = completion;
                               deliver(std::move(reply));
                           });
}

void DesktopChatAPI::cancel()
{
    // abort() finishes a reply at once; the policy still queues its completion, so callers
    // hear about it later from the event loop, never inside this call.
    const QList<QNetworkReply *> replies = m_network->findChildren<QNetworkReply *>();
    // Replies that are no longer running are left alone, and their queued completions keep their
    // own outcome.
    for (QNetworkReply *reply : replies)
        if (reply->isRunning())
            reply->abort();
}
