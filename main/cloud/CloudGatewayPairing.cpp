// Pairing this device with an account through the browser (a proof-key code exchange), and
// disconnecting it again.
#include "CloudGateway.h"

#include "SecureRandom.h"
#include "TokenStore.h"
#include "store/Identifiers.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"

#include <QCryptographicHash>
#include <QJsonValue>
#include <QUrlQuery>

namespace {

const QString replyIncomplete = QStringLiteral("设备授权响应不完整，请重新连接。");

constexpr qsizetype verifierBytes = 32;
// A callback this long after the pairing started is refused: the browser step is over.
constexpr double pairingLifetime = 900;
constexpr qsizetype maxCodeCharacters = 4095;
// What the service grants when its reply does not say.
constexpr double defaultSessionSeconds = 604800;

// Whether a code may go out for this pending pairing at `now`: one is pending, it is less
// than 900 s old (one dated in the future passes), and the code is 1 to 4,095 characters.
bool sendable(const std::optional<PendingPairing> &pending, const QString &code, Timestamp now)
{
    return pending && now.sinceReference - pending->at.sinceReference < pairingLifetime && !code.isEmpty()
        && !TextUnits::graphemesExceed(code, maxCodeCharacters);
}

void forgetPending(TokenStore &tokens)
{
    try {
        tokens.savePending(std::nullopt);
    } catch (...) {
        // The pairing has failed either way; a verifier left behind is refused after 900 s.
    }
}

// The session of an exchange reply, or nothing when an identity field is missing, not a
// string, or an id is not a UUID. An empty token is as good as none: saved, it would send every
// later request without a credential, and each would fail as if the device had been revoked. The ids are kept exactly as the service wrote them.
std::optional<NativeSession> sessionFromReply(const QJsonObject &reply, Timestamp now)
{
    const QJsonValue token = reply.value(QLatin1String("access_token"));
    const QJsonValue device = reply.value(QLatin1String("device_id"));
    const QJsonValue user = reply.value(QLatin1String("user_id"));
    const QJsonValue workspace = reply.value(QLatin1String("workspace_id"));
    if (!token.isString() || token.toString().isEmpty() || !device.isString() || !user.isString()
        || !workspace.isString())
        return std::nullopt;
    if (!Identifiers::isUuid(device.toString()) || !Identifiers::isUuid(user.toString())
        || !Identifiers::isUuid(workspace.toString()))
        return std::nullopt;
    // No bounds: zero or a negative lifetime gives a session that has already expired.
    const QJsonValue lifetime = reply.value(QLatin1String("expires_in"));
    const double seconds = lifetime.isDouble() ? lifetime.toDouble() : defaultSessionSeconds;
    return NativeSession{token.toString(), device.toString(), user.toString(), workspace.toString(),
                         now.addingSeconds(seconds)};
}

// The same device session, whatever its expiry: an owner that merely expired is still the
// one a disconnection revokes.
bool sameSession(const NativeSession &a, const NativeSession &b)
{
    return a.userID == b.userID && a.workspaceID == b.workspaceID && a.deviceID == b.deviceID
        && a.accessToken == b.accessToken;
}

} // namespace

QString CloudGateway::base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QUrl CloudGateway::authorizationURL(TokenStore &tokens, const QString &installationID, Clock clock)
{
    const QString page = authorizeOrigin();
    // An unusable test origin must not send the browser anywhere, nor leave a verifier behind.
    if (page.isEmpty())
        throw QuilFailure(QStringLiteral("服务地址无效。"));

    const auto random = SecureRandom::bytes(verifierBytes);
    if (!random)
        throw QuilFailure(QStringLiteral("无法生成安全的设备连接请求。"));
    const QString verifier = base64url(*random);
    const QString challenge = base64url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));

    // Replaces any earlier pairing, so only the newest connect page's code can be exchanged.
    tokens.savePending(PendingPairing{verifier, clock()});

    // The web app reads "macos" as the name of the desktop client's family; keep it.
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("challenge"), challenge);
    query.addQueryItem(QStringLiteral("installation"), installationID);
    query.addQueryItem(QStringLiteral("platform"), QStringLiteral("macos"));
    QUrl url(page + QStringLiteral("/zh-CN/quil-connect"));
    url.setQuery(query);
    return url;
}

void CloudGateway::exchange(const QString &code, Completion<NativeSession> completion)
{
    // Refusals leave the keychain alone: the pairing can still be finished by a good callback
    // within its 900 s.
    const auto pending = m_tokens->pending();
    if (!sendable(pending, code, m_clock())) {
        completion(Result<NativeSession>::failure(pairingExpiredText));
        return;
    }

    const QJsonObject body{{QStringLiteral("code"), code}, {QStringLiteral("code_verifier"), pending->verifier}};
    raw(QStringLiteral("/pairings/exchange"), QStringLiteral("POST"), body, false, std::nullopt,
        [clock = m_clock, tokens = m_tokens, completion = std::move(completion)](Result<QJsonObject> reply) {
            // Once the code has been sent it is spent: any failure forgets the verifier too.
            const auto done = completion;
            if (!reply.ok()) {
                forgetPending(*tokens);
                done(Result<NativeSession>::failure(reply.error()));
                return;
            }
            const auto session = sessionFromReply(reply.value(), clock());
            if (!session) {
                forgetPending(*tokens);
                done(Result<NativeSession>::failure(replyIncomplete));
                return;
            }
            try {
                tokens->save(*session);
                tokens->savePending(std::nullopt);
            } catch (const Failure &failure) {
                forgetPending(*tokens);
                done(Result<NativeSession>::failure(failure.description()));
                return;
            }
            done(Result<NativeSession>::success(*session));
        });
}

bool CloudGateway::exchangeWillSend(const QString &code) const
{
    return sendable(m_tokens->pending(), code, m_clock());
}

void CloudGateway::disconnect(Completion<Done> completion)
{
    // What this disconnection revokes. The reply can come up to a minute later, and by then
    // the user may have started or finished a new pairing, which it must not erase.
    const auto owner = m_tokens->session();
    const auto pendingAtCall = m_tokens->pending();
    const Timestamp calledAt = m_clock();

    raw(QStringLiteral("/session"), QStringLiteral("DELETE"), std::nullopt, true, std::nullopt,
        [tokens = m_tokens, owner, pendingAtCall, calledAt, completion = std::move(completion)](Result<QJsonObject> reply) {
            const auto done = completion;
            // Forgotten whatever the service answered, unless it is no longer what was revoked.
            const auto current = tokens->session();
            const bool clearSession = !current || (owner && sameSession(*owner, *current));
            const auto pending = tokens->pending();
            const bool clearPending = pending
                && ((pendingAtCall && pending->verifier == pendingAtCall->verifier) || pending->at < calledAt);
            if (clearSession && (clearPending || !pending)) {
                tokens->clear();
            } else if (clearSession) {
                // A pairing started after the call: forget the revoked session, keep the new
                // verifier (the store deletes its two items only together).
                tokens->clear();
                try {
                    tokens->savePending(*pending);
                } catch (...) {
                    // The user can start the connection again.
                }
            } else if (clearPending) {
                forgetPending(*tokens);
            }
            if (reply.ok())
                done(Result<Done>::success(Done{}));
            else
                done(Result<Done>::failure(reply.error()));
        });
}
