#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// The service's answers that the chat must tell apart from plain failures: a conflict (409),
// a rejection (402, 422, 503) and a record the service does not know (404).
class DesktopChatError final {
public:
    enum class Kind { Conflict, Rejected, NotFound };

    static DesktopChatError conflict(const QString &code) { return DesktopChatError(Kind::Conflict, 409, code); }
    static DesktopChatError rejected(int status, const QString &code) { return DesktopChatError(Kind::Rejected, status, code); }
    static DesktopChatError notFound() { return DesktopChatError(Kind::NotFound, 404, QString()); }

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    const QString &code() const { return m_code; }
    // The sentence the chat shows for this answer.
    QString description() const;

    friend bool operator==(const DesktopChatError &, const DesktopChatError &) = default;

private:
    DesktopChatError(Kind kind, int status, QString code) : m_kind(kind), m_status(status), m_code(std::move(code)) {}
    Kind m_kind;
    int m_status;
    QString m_code;
};

// Any failure of a chat operation: the sentence to show, and the service's answer when it
// was one the chat tells apart.
struct ChatError {
    QString text;
    std::optional<DesktopChatError> service;

    static ChatError message(const QString &text) { return {text, std::nullopt}; }
    static ChatError of(const DesktopChatError &error) { return {error.description(), error}; }
    bool is(DesktopChatError::Kind kind) const { return service && service->kind() == kind; }
};

// What a chat request hands back: the reply object, or the error.
struct ChatReply {
    std::optional<QJsonObject> object;
    ChatError error;

    static ChatReply success(const QJsonObject &object) { return {object, {}}; }
    static ChatReply failure(const ChatError &error) { return {std::nullopt, error}; }
    bool ok() const { return object.has_value(); }
};
