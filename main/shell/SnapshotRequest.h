#pragma once

#include <QString>
#include <optional>

// What a "--qa-snapshot" run asks for, read from the process's arguments.
struct SnapshotRequest {
    // "--qa-snapshot" is among the arguments.
    bool requested = false;
    // The argument right after the first "--qa-snapshot"; nothing when it is the last one
    // (the platform line is printed and the application keeps running).
    std::optional<QString> path;
    // The argument right after the first "--qa-page", wherever it stands; "quil" without one.
    QString page = QStringLiteral("quil");
    // The argument right after the first "--qa-subscription": the service's subscription
    // status the subscription page is shown with, as for a connected account. A snapshot run
    // reads no keychain, so without it the page shows a device without an account.
    std::optional<QString> subscriptionStatus;

    static SnapshotRequest fromProcessArguments();
    static inline const QString subscriptionOption = QStringLiteral("--qa-subscription");
};

// "QA platform: global-shortcuts=…, input-assistance=…, microphone=…, speech-recognition=…"
QString snapshotPlatformLine(bool globalShortcuts, bool inputAssistance, bool microphone, bool speechRecognition);
