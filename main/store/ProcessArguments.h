#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The process's command-line arguments, readable before (and without) a QCoreApplication:
// the self-test and the store run before any application object exists.
namespace ProcessArguments {

// Called once by main(); without it the arguments are read from /proc/self/cmdline.
void set(int argc, char **argv);
// Replaces the arguments (tests).
void set(const QStringList &arguments);

QStringList all();
bool has(const QString &option);
// The argument after the first occurrence of `option`; nothing when the option is absent
// or is the last argument. Later occurrences are never looked at.
std::optional<QString> valueAfter(const QString &option);

inline const QString selfTest = QStringLiteral("--self-test");
inline const QString dataDirectory = QStringLiteral("--qa-data-dir");
inline const QString cloud = QStringLiteral("--qa-cloud");
inline const QString snapshot = QStringLiteral("--qa-snapshot");
inline const QString page = QStringLiteral("--qa-page");

}
