#include "DataFiles.h"

#include "QuilFailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace DataFiles {

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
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

namespace {

constexpr char temporaryMarker[] = ".tmp-";
constexpr int temporaryRandomLength = 6;

QString randomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    for (int i = 0; i < temporaryRandomLength; ++i)
        out.append(QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]));
    return out;
}

bool isTemporaryOf(const QByteArray &name, const QByteArray &document)
{
    const qsizetype prefix = document.size() + qsizetype(sizeof temporaryMarker - 1);
    if (name.size() != prefix + temporaryRandomLength || !name.startsWith(document)
        || name.mid(document.size(), prefix - document.size()) != temporaryMarker)
        return false;
    for (qsizetype i = prefix; i < name.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name.at(i))))
            return false;
    }
    return true;
}

// The folder and the bare name of `path`.
std::pair<QByteArray, QByteArray> splitPath(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const qsizetype slash = native.lastIndexOf('/');
    if (slash < 0)
        return {QByteArray("."), native};
    return {slash == 0 ? QByteArray("/") : native.left(slash), native.mid(slash + 1)};
}

bool writeFully(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(std::min<qsizetype>(left, 1 << 30)));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// Makes a rename in `folder` survive a power loss. A file system that cannot sync a
// folder says so with EINVAL, and a folder we may write but not read cannot be opened
// to sync it; there is nothing more to do on either.
void syncFolder(const QByteArray &folder, const QString &path)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        return;
    if (fd < 0)
        throw PlatformFailure::fromErrno(QStringLiteral("Cannot write “%1”").arg(path), errno);
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0 && error != EINVAL)
        throw PlatformFailure::fromErrno(QStringLiteral("Cannot write “%1”").arg(path), error);
}

} // namespace

void writeAtomically(const QString &path, const QByteArray &bytes, std::optional<mode_t> mode)
{
    // The new bytes go to a fresh file beside the old one, reach the disk, and then take
    // its name in one rename: a reader, a crash or a power loss sees the old document or
    // the new one, never a part.
    const QString failure = QStringLiteral("Cannot write “%1”").arg(path);
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = QFile::encodeName(path + QLatin1String(temporaryMarker) + randomSuffix());
        // Without a mode the file gets the system default (0666 less the umask).
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode.value_or(0666));
        if (fd < 0 && (errno != EEXIST || attempt >= 100))
            throw PlatformFailure::fromErrno(failure, errno);
    }
    // The umask may have taken bits from the mode asked for; the file has exactly that
    // mode before it appears under its name.
    int error = 0;
    if (mode && ::fchmod(fd, *mode) != 0)
        error = errno;
    else if (!writeFully(fd, bytes) || ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.constData());
        throw PlatformFailure::fromErrno(failure, error);
    }
    syncFolder(splitPath(path).first, path);
}

void removeStaleTemporaries(const QString &path)
{
    const auto [folder, document] = splitPath(path);
    DIR *directory = ::opendir(folder.constData());
    if (!directory)
        return;
    const int fd = ::dirfd(directory);
    while (const dirent *entry = ::readdir(directory)) {
        const QByteArray name(entry->d_name);
        if (!isTemporaryOf(name, document))
            continue;
        // Only a plain file of our own making; a link or a folder of that name is left alone.
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(directory);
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
