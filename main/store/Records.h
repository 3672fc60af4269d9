#pragma once

#include "Identifiers.h"
#include "Timestamp.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The records of state.json. Plain values; coding lives in RecordCoding.

struct MemoryEntry {
    QString id = Identifiers::newUuid();
    QString text;
    QString source;
    QString sourceBundle;
    QString origin;
    Timestamp createdAt = Timestamp::now();
    QStringList audioFiles;
    QString state = QStringLiteral("saved");
    bool userEdited = false;
    QString originalText;
    qint64 revision = 1;
    std::optional<Timestamp> transcribedAt;
    std::optional<Timestamp> endedAt;

    friend bool operator==(const MemoryEntry &, const MemoryEntry &) = default;
};

struct TaskSource {
    QString title;
    QString url;
    QString id;

    friend bool operator==(const TaskSource &, const TaskSource &) = default;
};

struct AgentTask {
    QString id = Identifiers::newUuid();
    QString text;
    QString context;
    QString source;
    Timestamp createdAt = Timestamp::now();
    std::optional<QString> remoteID;
    QString state = QStringLiteral("draft");
    QString result;
    QString error;
    qint64 version = 0;
    QString stage;
    QString ownerUserID;
    QString ownerWorkspaceID;
    QString contextSourceID;
    QString contextType = QStringLiteral("shared_text");
    QList<TaskSource> sources;
    QString resultKind;
    QString reminderTitle;
    QString reminderDue;
    QString reminderZone;
    QString reminderState;
    QString commandID;
    QString commandAction;
    qint64 commandVersion = 0;
    bool allowPublicResearch = false;
    QString requestBody;
    std::optional<QString> memoryCloudConsentID;
    std::optional<qint64> memoryCloudAttempts;

    friend bool operator==(const AgentTask &, const AgentTask &) = default;
};

// The web application's origin, fixed at build time; the default of DesktopSettings::webURL.
QString defaultWebURL();

struct DesktopSettings {
    bool previewBeforeInsert = false;
    bool preferOnDevice = true;
    QString language = QStringLiteral("zh-CN");
    QString gateway;
    QString webURL = defaultWebURL();
    bool notifications = false;
    // Drawn anew for every default-constructed value: a store that was never saved gets
    // a new one at each start until the first save keeps it.
    QString installationID = Identifiers::newUuid();
    qint64 eventCursor = 0;
    bool cloudSpeech = false;
    bool formatSpeech = false;
    QString dictationStyle = QStringLiteral("natural");
    QString customWords;

    friend bool operator==(const DesktopSettings &, const DesktopSettings &) = default;
};

struct DiskState {
    QList<MemoryEntry> memories; // newest first
    QList<AgentTask> tasks;      // newest first
    DesktopSettings settings;

    friend bool operator==(const DiskState &, const DiskState &) = default;
};

// Text values the program writes into the records.
namespace RecordValues {
inline const QString memorySaved = QStringLiteral("saved");
inline const QString memoryTranscribing = QStringLiteral("transcribing");
inline const QString memoryTranscriptPending = QStringLiteral("transcript_pending");
inline const QString memoryAudioMissing = QStringLiteral("audio_missing");
inline const QString originExplicit = QStringLiteral("explicit");
inline const QString defaultMemorySource = QStringLiteral("本机记录");
inline const QString taskDraft = QStringLiteral("draft");
inline const QString contextSharedText = QStringLiteral("shared_text");
inline const QString importedTaskSource = QStringLiteral("Tavi 云端");
inline const QString importedTaskText = QStringLiteral("从 Tavi 同步的任务");

// A task the service has finished with, one way or another: nothing more will change it.
inline bool isFinishedTaskState(const QString &state)
{
    return state == QLatin1String("done") || state == QLatin1String("failed") || state == QLatin1String("cancelled");
}
}
