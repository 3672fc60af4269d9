#pragma once

#include "store/Timestamp.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The durable state of the consented cloud memory: one JSON document, "memory-cloud.json",
// beside the revocation marker "memory-cloud.revoked" in the store's data directory.
// Dates stay the stored doubles (seconds since 2001) so that a reload gives the very same
// values the fingerprints and schedules were computed from.

// Which local memories a consent covers; stored as its text.
enum class MemoryCloudScope { Microphone, Manual, Both };

namespace MemoryCloudScopes {
QString text(MemoryCloudScope scope);
// Nothing for any other text: a document naming another scope is unreadable.
std::optional<MemoryCloudScope> parse(const QString &text);
}

struct MemoryCloudConsent {
    QString id;
    MemoryCloudScope scope = MemoryCloudScope::Both;
    Timestamp startedAt;
    Timestamp expiresAt;
    QString ownerUserID;
    QString ownerWorkspaceID;
    QString ownerDeviceID;
    bool active = false;
    QString timeZoneID;

    friend bool operator==(const MemoryCloudConsent &, const MemoryCloudConsent &) = default;
};

// The fingerprint of one memory as it was when it went into a task.
struct MemoryCloudSourceRef {
    QString memoryID;
    QString sourceID;
    qint64 revision = 0;
    QString hash;
    QString label;
    Timestamp createdAt;

    // sourceID:revision:hash, which says whether a memory was already summarised.
    QString coverageKey() const;
    // Label and creation time are not compared.
    bool matches(const MemoryCloudSourceRef &other) const
    {
        return sourceID == other.sourceID && revision == other.revision && hash == other.hash;
    }
    friend bool operator==(const MemoryCloudSourceRef &, const MemoryCloudSourceRef &) = default;
};

// The proof kept for one task the cloud memory made.
struct MemoryCloudRecord {
    QString taskID;
    QString kind; // "batch", "daily" or "question"
    Timestamp createdAt;
    QString title;
    QString dayKey;
    QList<MemoryCloudSourceRef> sourceRefs;
    QStringList parentTaskIDs;
    QString consentID;
    QString bodyHash;
    qint64 attempts = 0;
    std::optional<Timestamp> lastAttemptAt;
    std::optional<Timestamp> nextAttemptAt;
    std::optional<Timestamp> invalidatedAt;
    std::optional<QString> invalidatedReason;

    friend bool operator==(const MemoryCloudRecord &, const MemoryCloudRecord &) = default;
};

struct MemoryCloudDisk {
    std::optional<MemoryCloudConsent> consent;
    QList<MemoryCloudRecord> records;
    std::optional<Timestamp> lastBatchAt;

    friend bool operator==(const MemoryCloudDisk &, const MemoryCloudDisk &) = default;
};

namespace MemoryCloudFiles {

inline constexpr qint64 documentLimit = 10485760; // 10 MiB; exactly this much is read
inline const QString documentName = QStringLiteral("memory-cloud.json");
inline const QString markerName = QStringLiteral("memory-cloud.revoked");
inline const QByteArray markerText = QByteArrayLiteral("Local automatic uploads revoked");

// Pretty-printed with the keys sorted at every level; optional fields left out.
QByteArray encode(const MemoryCloudDisk &disk);
// Throws PlatformFailure for anything that is not a complete document: a missing required
// key, a wrong type, a scope other than the three. Unknown keys are ignored; an explicit
// null in an optional key counts as absent.
MemoryCloudDisk decode(const QByteArray &bytes);

// Throws PlatformFailure when the file cannot be read, is not a regular file or is larger
// than documentLimit; never more than documentLimit + 1 bytes are read.
QByteArray readDocument(const QString &path);
// Atomically, mode 0600; throws the platform's error.
void writeDocument(const QString &path, const QByteArray &bytes);
void writeMarker(const QString &path);
// Moves the document aside as "memory-cloud.disabled-<UUID>.json", or deletes it when the
// move fails. Never throws; nothing happens when there is no document.
void setAside(const QString &path);

}
