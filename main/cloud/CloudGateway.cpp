/*
 * Sends the service's JSON requests through raw(). It refuses at once when an authenticated call
 * has no live session or the address does not build. Otherwise it sets headers and sends through
 * NativeHTTPPolicy on the manager this gateway owns. In the reply callback it classifies the
 * outcome with ReplyRules. For authenticated calls it then compares the session captured at send
 * time with the keychain's current one, and any mismatch becomes a failure.
 */
#include "CloudGateway.h"

#include "cloud/NativeHTTPPolicy.h"
#include "cloud/ReplyRules.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/SubscriptionAccess.h"
#include "cloud/TokenStore.h"
#include "store/JsonText.h"

#include <QNetworkAccessManager>

namespace {

// Sentences handed to completions as failure text.
const QString signInMessage = QStringLiteral("请先在设置中连接 Tavi 账号。任务仍保存在本机。");
const QString badAddressMessage = QStringLiteral("服务地址无效。");
const QString scopeChangedMessage = QStringLiteral("账号范围已变化，此响应未写入当前账号。");
const QString disconnectedMessage = QStringLiteral("设备已断开，此响应未写入。");

// Expiry is left out here; the reply path checks it separately, against the clock at delivery.
bool sameAccount(const NativeSession &a, const NativeSession &b)
{
    return a.userID == b.userID && a.workspaceID == b.workspaceID && a.deviceID == b.deviceID
        && a.accessToken == b.accessToken;
}

} // namespace

// An empty origin (an invalid test override) never parses, so nothing falls back to the real
// service.
std::optional<QUrl> CloudGateway::address(const QString &path)
{
    const QString origin = ServiceEndpoints::origin();
    // The path must start with '/', so "/events?after=0&limit=100" is joined while "events" is
    // refused.
    if (origin.isEmpty() || !path.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QUrl url(origin + CloudGateway::prefix + path, QUrl::StrictMode);
    // A URL that parses but has no host or another scheme, such as ftp, is refused.
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return std::nullopt;
    return url;
}

// Uses the Timeouts defaults: 35 s idle, 60 s total.
CloudGateway::CloudGateway(std::shared_ptr<TokenStore> tokens, Clock clock)
    : CloudGateway(std::move(tokens), std::move(clock), Timeouts())
{
}

CloudGateway::CloudGateway(std::shared_ptr<TokenStore> tokens, Clock clock, Timeouts timeouts)
    : m_tokens(std::move(tokens)), m_clock(std::move(clock)), m_timeouts(timeouts), m_network(NativeHTTPPolicy::makeManager())
{
}

// Replies still in flight end with the manager; their completions are dropped unrun.
CloudGateway::~CloudGateway() = default;

QString CloudGateway::origin() { return ServiceEndpoints::origin(); }

QString CloudGateway::authorizeOrigin() { return ServiceEndpoints::authorizeOrigin(); }

void CloudGateway::raw(const QString &path, const QString &method, const std::optional<QJsonObject> &body,
                       bool authenticated, std::optional<int> expectedStatus, Completion<QJsonObject> completion)
{
    using R = Result<QJsonObject>;
    // The reply is later checked against the session it was made for.
    const std::optional<NativeSession> owner = m_tokens->session();
    // A session whose expiry equals the current time still sends here. The reply check below needs
    // the clock strictly before expiry, so such a reply arrives as a scope change.
    if (authenticated && (!owner || owner->expiresAt < m_clock())) {
        completion(R::failure(signInMessage));
        return;
    }
    const std::optional<QUrl> url = address(path);
    if (!url) {
        completion(R::failure(badAddressMessage));
        return;
    }

    const NativeHTTPPolicy::Limits limits{m_timeouts.idle, m_timeouts.total, ReplyRules::maxBodyBytes,
                                          SubscriptionAccess::maxErrorBodyBytes};
    QNetworkRequest request = NativeHTTPPolicy::request(*url, limits);
    request.setRawHeader("X-Tavi-Client", "tavi-quil-v1");
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Accept", "application/json");
    // Exact match only: the same path with a query gets no Cache-Control header.
    if (path == QLatin1String("/subscription"))
        request.setRawHeader("Cache-Control", "no-store");
    if (authenticated) {
        // owner is set here, because the check above already returned for an authenticated call
        // without one.
        request.setRawHeader("Authorization", "Bearer " + owner->accessToken.toUtf8());
        request.setRawHeader("X-Expected-User-Id", owner->userID.toUtf8());
        request.setRawHeader("X-Expected-Workspace-Id", owner->workspaceID.toUtf8());
    }
    const QByteArray payload = body ? JsonText::write(*body, JsonText::Layout::Compact) : QByteArray();

    NativeHTTPPolicy::send(
        *m_network, request, method.toLatin1(), payload, limits,
        [clock = m_clock, tokens = m_tokens, owner = authenticated ? owner : std::nullopt, path, expectedStatus,
         completion = std::move(completion)](const NativeHTTPPolicy::Outcome &outcome) {
            const ReplyRules::Reply reply{outcome.status, outcome.transportFailed, outcome.oversize, outcome.body};
            R result = ReplyRules::classify(reply, expectedStatus, path);
            // An authenticated reply is delivered only while the keychain still holds the
            // session it was made for; otherwise it would land in another account's records.
            if (owner) {
                // Read when the reply arrives, not when the request was sent.
                const std::optional<NativeSession> current = tokens->session();
                if (!current)
                    result = R::failure(disconnectedMessage);
                else if (!sameAccount(*owner, *current) || !(clock() < current->expiresAt))
                    result = R::failure(scopeChangedMessage);
            }
            const auto deliver = completion;
            deliver(std::move(result));
        });
}
