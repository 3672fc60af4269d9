#pragma once

#include "chat/DesktopChatError.h"
#include "cloud/NativeHTTPPolicy.h"
#include "store/NativeSession.h"
#include "store/Timestamp.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// The chat's only way to the chat service. One JSON request, one JSON object or one error
// back. A request outside the allow-list, or for an account other than the unexpired one in
// the keychain, is never sent; a reply reaches its caller only while that account is still
// the keychain's. No retries happen here: resending is the outbox's decision.
class DesktopChatAPI final {
public:
    using Completion = std::function<void(ChatReply)>;
    using SessionSource = std::function<std::optional<NativeSession>()>;

    static inline constexpr qint64 maxBodyBytes = 2'097'152;
    // 15 s without a byte, 20 s for the whole exchange; one cap for every status.
    static NativeHTTPPolicy::Limits defaultLimits();

    DesktopChatAPI(SessionSource session, Clock clock, NativeHTTPPolicy::Limits limits = defaultLimits());
    ~DesktopChatAPI();
    DesktopChatAPI(const DesktopChatAPI &) = delete;
    DesktopChatAPI &operator=(const DesktopChatAPI &) = delete;

    // Completes exactly once: before returning when a guard refuses, otherwise later on the
    // main thread. `path` is the part after "/chat".
    void request(const QString &path, const QString &method, const std::optional<QJsonObject> &body,
                 const NativeSession &owner, const QSet<int> &statuses, Completion completion);
    // Ends every request in flight; each still completes, with the connection sentence.
    void cancel();
    // Requests sent whose completion has not run yet.
    int inFlight() const { return *m_inFlight; }

    static inline const QString refusedText = QStringLiteral("请重新连接 Tavi，再打开对话。");
    static inline const QString connectionText = QStringLiteral("连接未完成，原消息已保留。请先核对原消息，不要重复发送。");
    static inline const QString changedAccountText = QStringLiteral("账号已经变化，旧回复未显示。");

private:
    bool usable(const NativeSession &owner) const;

    SessionSource m_session;
    Clock m_clock;
    NativeHTTPPolicy::Limits m_limits;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::shared_ptr<int> m_inFlight = std::make_shared<int>(0);
};
