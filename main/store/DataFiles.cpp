#include "DataFiles.h"

#include "QuilFailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <sys/stat.h>

namespace DataFiles {

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QFileDevice::Permissions permissionsFor(mode_t mode)
{
    QFileDevice::Permissions p;
    if (mode & S_IRUSR) p |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
    if (mode & S_IWUSR) p |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
    if (mode & S_IXUSR) p |= QFileDevice::ExeOwner | QFileDevice::ExeUser;
    if (mode & S_IRGRP) p |= QFileDevice::ReadGroup;
    if (mode & S_IWGRP) p |= QFileDevice::WriteGroup;
    if (mode & S_IXGRP) p |= QFileDevice::ExeGroup;
    if (mode & S_IROTH) p |= QFileDevice::ReadOther;
    if (mode & S_IWOTH) p |= QFileDevice::WriteOther;
    if (mode & S_IXOTH) p |= QFileDevice::ExeOther;
    return p;
}

} // namespace

void ensureDirectory(const QString &path)
{
    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    // Walk down from the root so each directory we create gets 0700 from mkdir itself.
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const QString &part : parts) {
        current += QLatin1Char('/') + part;
        const QByteArray c = native(current);
        struct stat st {};
        if (::stat(c.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                throw PlatformFailure::fromErrno(QStringLiteral("Cannot create the folder “%1”").arg(absolute), ENOTDIR);
            continue;
        }
        if (::mkdir(c.constData(), privateDirectoryMode) != 0 && errno != EEXIST)
            throw PlatformFailure::fromErrno(QStringLiteral("Cannot create the folder “%1”").arg(current), errno);
        // mkdir honours the umask; make sure the new folder is exactly 0700.
        if (::chmod(c.constData(), privateDirectoryMode) != 0)
            throw PlatformFailure::fromErrno(QStringLiteral("Cannot set the permissions of “%1”").arg(current), errno);
    }
}

void setMode(const QString &path, mode_t mode)
{
    if (::chmod(native(path).constData(), mode) != 0)
        throw PlatformFailure::fromErrno(QStringLiteral("Cannot set the permissions of “%1”").arg(path), errno);
}

void writeAtomically(const QString &path, const QByteArray &bytes, std::optional<mode_t> mode)
{
    QSaveFile file(path);
    // Never fall back to writing the file in place: that is what would leave half a document.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        throw PlatformFailure(QStringLiteral("Cannot write “%1”: %2").arg(path, file.errorString()));
    if (mode && !file.setPermissions(permissionsFor(*mode))) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw PlatformFailure(QStringLiteral("Cannot set the permissions of “%1”: %2").arg(path, reason));
    }
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw PlatformFailure(QStringLiteral("Cannot write “%1”: %2").arg(path, reason));
    }
    if (!file.commit())
        throw PlatformFailure(QStringLiteral("Cannot write “%1”: %2").arg(path, file.errorString()));
    if (mode)
        setMode(path, *mode);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw PlatformFailure(QStringLiteral("Cannot read “%1”: %2").arg(path, file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw PlatformFailure(QStringLiteral("Cannot read “%1”: %2").arg(path, file.errorString()));
    return bytes;
}

bool exists(const QString &path)
{
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0;
}

bool isRegularFile(const QString &path)
{
    struct stat st {};
    return ::stat(native(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isBareFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

}
