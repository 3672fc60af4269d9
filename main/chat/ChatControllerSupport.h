#pragma once

// Small helpers shared by the chat controller's source files.

#include "chat/DesktopChatError.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"

#include <QJsonObject>
#include <QUuid>
#include <exception>
#include <limits>
#include <optional>

namespace ChatControllerSupport {

inline const QString fallbackText = QStringLiteral("连接或版本核对尚未完成，原内容仍保留。");

inline ChatError errorFrom(const std::exception &error)
{
    if (const auto *failure = dynamic_cast<const Failure *>(&error))
        return ChatError::message(failure->description());
    return ChatError::message(fallbackText);
}

// Runs `work`; its error, if any, as the chat shows it.
template <typename Work>
std::optional<ChatError> attempt(Work &&work)
{
    try {
        work();
        return std::nullopt;
    } catch (const std::exception &error) {
        return errorFrom(error);
    }
}

inline QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// A counter read from disk plus one; a value of another type counts as 0, and a huge one
// stays where it is instead of wrapping around.
inline qint64 incremented(const QJsonValue &value)
{
    const qint64 current = JsonText::exactInteger(value).value_or(0);
    return current == std::numeric_limits<qint64>::max() ? current : current + 1;
}

inline bool isTrue(const QJsonObject &record, const QString &key)
{
    return record.value(key) == QJsonValue(true);
}

}
