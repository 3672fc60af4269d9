#pragma once

#include <QString>
#include <optional>

// The two modes of the input panel: text for the frontmost application, or a task for Tavi.
enum class QuilMode { input, agent };

inline QString rawValue(QuilMode mode) { return mode == QuilMode::agent ? QStringLiteral("agent") : QStringLiteral("input"); }

// Exactly "input" or "agent"; any other text is no mode.
inline std::optional<QuilMode> quilModeFromRaw(const QString &raw)
{
    if (raw == QLatin1String("input"))
        return QuilMode::input;
    if (raw == QLatin1String("agent"))
        return QuilMode::agent;
    return std::nullopt;
}
