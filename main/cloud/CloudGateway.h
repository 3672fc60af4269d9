#pragma once

#include "cloud/DictationStream.h"
#include "store/NativeSession.h"
#include "store/RemoteTaskState.h"
#include "store/Records.h"
#include "store/Result.h"
#include "store/Timestamp.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class TokenStore;

// One entry of the service's event feed.
struct CloudEvent {
    qint64 cursor = 0;
    QString taskID; // the service's delegation id
    QString kind;
    bool notify = false;
    friend bool operator==(const CloudEvent &, const CloudEvent &) = default;
};

template <typename T>
using Completion = std::function<void(Result<T>)>;

// The client of the service's JSON API. Every request goes through raw(), which fixes the
// URL, headers and body, turns every failure into one sentence for the user, and delivers
// on the main thread only while the keychain still holds the session the request was made
// for. Every operation calls its completion exactly once: before it returns when it refuses
// to send, otherwise later on the main thread.
class CloudGateway final {
public:
    struct Timeouts {
        std::chrono::milliseconds idle{35000};
        std::chrono::milliseconds total{60000};
    };

    // Two constructors rather than a defaulted Timeouts argument: a nested struct's member
    // defaults cannot be used in a default argument of its enclosing class.
    explicit CloudGateway(std::shared_ptr<TokenStore> tokens, Clock clock = systemClock());
    CloudGateway(std::shared_ptr<TokenStore> tokens, Clock clock, Timeouts timeouts);
    ~CloudGateway();
    CloudGateway(const CloudGateway &) = delete;
    CloudGateway &operator=(const CloudGateway &) = delete;

    // Service addresses, read through ServiceEndpoints so tests can point them at loopback.
    static QString origin();
    static QString authorizeOrigin();
    static inline const QString prefix = QStringLiteral("/api/v1/quil-native");

    // Pairing and disconnection.
    // Saves a new pending pairing in `tokens` and returns the connect page's address for it.
    static QUrl authorizationURL(TokenStore &tokens, const QString &installationID, Clock clock = systemClock());
    static QString base64url(const QByteArray &bytes);
    void exchange(const QString &code, Completion<NativeSession> completion);
    // What exchange() answers at once, sending nothing, when no pairing is pending, the
    // pending one is 900 s old or more, or the code is empty or too long.
    static inline const QString pairingExpiredText = QStringLiteral("连接请求已过期，请重新从 Tavi Quil 发起连接。");
    // True when exchange(code) would send the code now rather than refuse at once.
    bool exchangeWillSend(const QString &code) const;
    void disconnect(Completion<Done> completion);

    // Subscription status line.
    void subscription(Completion<QString> completion);

    // Delegations.
    static QJsonObject submissionBody(const AgentTask &task, const DesktopSettings &settings);
    void submit(const AgentTask &task, const DesktopSettings &settings, Completion<RemoteTaskState> completion);
    void fetch(const QString &remoteID, const DesktopSettings &settings, Completion<RemoteTaskState> completion);
    void list(Completion<QList<RemoteTaskState>> completion);
    void command(const AgentTask &task, const std::optional<QString> &decision, const QString &commandID,
                 Completion<RemoteTaskState> completion);
    static RemoteTaskState parseTask(const QJsonObject &object);

    // Event feed, sorted by cursor.
    void events(qint64 after, Completion<QList<CloudEvent>> completion);

    // Dictation wording.
    void format(const QString &text, const DesktopSettings &settings, const std::optional<QString> &dictationSessionID,
                Completion<QString> completion);

    // Opens a cloud dictation for `owner` (the caller's own copy of the keychain session):
    // the stream address and its one-time ticket, or the sentence to show. No refusal of its
    // own beyond an unusable address; the reply is not re-checked against the keychain, the
    // dictation does that on every message.
    void streamSession(const NativeSession &owner, const QString &runID, const QString &language,
                       Completion<DictationStreamSession> completion);

    // The request frame. Public for the operations above and for tests of the frame itself.
    void raw(const QString &path, const QString &method, const std::optional<QJsonObject> &body, bool authenticated,
             std::optional<int> expectedStatus, Completion<QJsonObject> completion);

    const Clock &clock() const { return m_clock; }
    TokenStore &tokens() const { return *m_tokens; }

private:
    std::shared_ptr<TokenStore> m_tokens;
    // origin + prefix + path, or nothing when that is not one absolute http(s) address.
    static std::optional<QUrl> address(const QString &path);

    Clock m_clock;
    Timeouts m_timeouts;
    std::unique_ptr<QNetworkAccessManager> m_network;
};
