#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <sys/types.h>

// File rules shared by everything that keeps data on disk: private directories, atomic
// writes with the final mode set before the file appears, and errors carrying the
// system's own description (PlatformFailure).
namespace DataFiles {

inline constexpr mode_t privateDirectoryMode = 0700;
inline constexpr mode_t privateFileMode = 0600;

// Creates `path` and every missing directory above it, each new one with mode 0700.
// An existing directory is left as it is.
void ensureDirectory(const QString &path);
void setMode(const QString &path, mode_t mode);

// Replaces `path` in one step: readers see the old bytes or the new ones, never a part.
// The bytes go to a temporary file beside it (`path` + ".tmp-" + six letters or digits),
// are synced to the disk, and take its name by a rename that is synced too, so the new
// document also survives a power loss. With a mode, the temporary file gets it before it
// takes the file's place, so the data is never briefly readable by others; without one
// the file keeps the system default.
void writeAtomically(const QString &path, const QByteArray &bytes, std::optional<mode_t> mode = privateFileMode);

// Removes the temporary copies of `path` that a write cut short (a crash, a kill) left
// beside it: only regular files whose name is exactly the one writeAtomically gives them.
// Anything else, a link or a folder of that name included, is left alone. Run it when
// the document is opened, before anyone writes it.
void removeStaleTemporaries(const QString &path);

// The one way a document of ours is read: the chat documents, memory-cloud.json, the
// wallet records, state.json, and any document added later. It refuses, without waiting
// and before reading a byte, anything that is not a regular file (a pipe planted under the
// name would block the read for ever; a device or a folder is no document), and reads at
// most `cap` + 1 bytes however large the file is: a document over its cap is refused
// without being loaded. Links are followed; what they name must be a regular file.
// Throws PlatformFailure (the system's description, or what was wrong) when the file cannot
// be opened or read, is not a regular file, or holds more than `cap` bytes.
QByteArray readRegularFile(const QString &path, qint64 cap);
// As readRegularFile without a cap.
QByteArray readAll(const QString &path);

// Removes, in `folder`, the temporaries writeAtomically left of any document whose name
// `ours` accepts, by the same rules as removeStaleTemporaries: for a folder holding many
// documents of one kind (one per account, per order), not all of which are known when it
// is opened.
void removeStaleTemporariesIn(const QString &folder, const std::function<bool(const QByteArray &name)> &ours);

bool exists(const QString &path);
bool isRegularFile(const QString &path);

// A non-empty single path component other than "." and "..": safe to join to a folder.
bool isBareFileName(const QString &name);

}
