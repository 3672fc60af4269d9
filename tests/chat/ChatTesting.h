/*
 * Shared helpers for chat tests: session() builds a NativeSession with a fixed token, fixed ids
 * and a fixed timestamp, any id overridable, and outcome() turns a thrown QuilFailure into its
 * text; the metatype lets NativeSession travel in QTest data columns.
 */
#pragma once

#include "store/NativeSession.h"
#include "store/QuilFailure.h"

#include <QMetaType>
#include <QString>
#include <functional>

namespace ChatTesting {

inline NativeSession session(const QString &user = QStringLiteral("6A1B2C3D-0000-4000-8000-00000000000A"),
                             const QString &workspace = QStringLiteral("7B2C3D4E-0000-4000-8000-00000000000B"),
                             const QString &device = QStringLiteral("8C3D4E5F-0000-4000-8000-00000000000C"))
{
    return NativeSession{QStringLiteral("token-1"), device, user, workspace, Timestamp{800'000'000}};
}

// The sentence `work` fails with, or an empty text when it succeeds.
inline QString outcome(const std::function<void()> &work)
{
    // Only QuilFailure is caught; any other exception leaves the helper.
    try {
        work();
        return {};
    } catch (const QuilFailure &failure) {
        return failure.description();
    }
}

}

Q_DECLARE_METATYPE(NativeSession)
