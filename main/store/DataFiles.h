#pragma once

#include <QByteArray>
#include <QString>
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

QByteArray readAll(const QString &path);
bool exists(const QString &path);
bool isRegularFile(const QString &path);

// A non-empty single path component other than "." and "..": safe to join to a folder.
bool isBareFileName(const QString &name);

}
