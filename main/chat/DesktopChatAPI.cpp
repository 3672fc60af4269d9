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

ChatReply mapReply(const NativeHTTPPolicy::Outcome &outcome, const QSet<int> &statuses)
{
    if (outcome.transportFailed || outcome.oversize || outcome.status == 0 || !outcome.body)
        return failure(DesktopChatAPI::connectionText);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*outcome.body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // The shared reader words the parser's own error.
        try {
            JsonText::parseObject(*outcome.body);
        } catch (const Failure &error) {
            return failure(error.description());
        }
    }
    if (!document.isObject())
        return failure(DesktopChatAPI::connectionText);
    const QJsonObject object = document.object();
    if (statuses.contains(outcome.status))
        return ChatReply::success(object);
    const QString code = SubscriptionAccess::errorCode(object);
    switch (outcome.status) {
    case 401:
        return failure(QStringLiteral("设备连接已失效，请重新连接 Tavi。"));
    case 404:
        return ChatReply::failure(ChatError::of(DesktopChatError::notFound()));
    case 409:
        return ChatReply::failure(ChatError::of(DesktopChatError::conflict(code)));
    case 402:
    case 422:
    case 503:
        return ChatReply::failure(ChatError::of(DesktopChatError::rejected(outcome.status, code)));
    default:
        return failure(QStringLiteral("本次请求未完成（%1）；原消息与草稿仍保留。").arg(outcome.status));
    }
}

} // namespace

NativeHTTPPolicy::Limits DesktopChatAPI::defaultLimits()
{
    return {std::chrono::milliseconds(15000), std::chrono::milliseconds(20000), maxBodyBytes, maxBodyBytes};
}

DesktopChatAPI::DesktopChatAPI(SessionSource session, Clock clock, NativeHTTPPolicy::Limits limits)
    : m_session(std::move(session)), m_clock(std::move(clock)), m_limits(limits),
      m_network(NativeHTTPPolicy::makeManager())
{
}

// Replies still in flight end with the manager; their completions are dropped unrun.
DesktopChatAPI::~DesktopChatAPI() = default;

bool DesktopChatAPI::usable(const NativeSession &owner) const
{
    const std::optional<NativeSession> stored = m_session();
    const Timestamp now = m_clock();
    return stored && WalletRules::same(owner, *stored, now) && stored->expiresAt > now;
}

void DesktopChatAPI::request(const QString &path, const QString &method, const std::optional<QJsonObject> &body,
                             const NativeSession &owner, const QSet<int> &statuses, Completion completion)
{
    const std::optional<QUrl> url = ChatRules::allowed(path, method) && usable(owner) ? chatURL(path) : std::nullopt;
    if (!url) {
        completion(failure(refusedText));
        return;
    }
    QNetworkRequest request = NativeHTTPPolicy::request(*url, m_limits);
    request.setRawHeader("X-Tavi-Client", "tavi-quil-v1");
    request.setRawHeader("Authorization", "Bearer " + owner.accessToken.toUtf8());
    request.setRawHeader("X-Expected-User-Id", owner.userID.toUtf8());
    request.setRawHeader("X-Expected-Workspace-Id", owner.workspaceID.toUtf8());
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Cache-Control", "no-store");
    QByteArray payload;
    if (body) {
        payload = ChatRules::canonical(*body);
        request.setRawHeader("Content-Type", "application/json");
    }
    NativeHTTPPolicy::send(*m_network, request, method.toLatin1(), payload, m_limits,
                           [session = m_session, clock = m_clock, owner, statuses,
                            completion = std::move(completion)](const NativeHTTPPolicy::Outcome &outcome) {
                               ChatReply reply = mapReply(outcome, statuses);
                               // Checked again at delivery: the account may have changed while
                               // the request ran, and its reply must not reach the new one.
                               const std::optional<NativeSession> stored = session();
                               const Timestamp now = clock();
                               if (!stored || !WalletRules::same(owner, *stored, now) || !(stored->expiresAt > now))
                                   reply = failure(changedAccountText);
                               const auto deliver = completion;
                               deliver(std::move(reply));
                           });
}

void DesktopChatAPI::cancel()
{
    // abort() finishes a reply at once; the policy still queues its completion, so callers
    // hear about it later from the event loop, never inside this call.
    const QList<QNetworkReply *> replies = m_network->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies)
        if (reply->isRunning())
            reply->abort();
}
