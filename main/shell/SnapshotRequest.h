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

    static SnapshotRequest fromProcessArguments();
};

// "QA platform: global-shortcuts=…, input-assistance=…, microphone=…, speech-recognition=…"
QString snapshotPlatformLine(bool globalShortcuts, bool inputAssistance, bool microphone, bool speechRecognition);
