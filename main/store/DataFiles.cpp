#include "DataFiles.h"

#include "QuilFailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cctype>
#include <limits>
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

namespace {

// Unlinks `name` in the folder open as `fd` when it is a plain file; a link or a folder of
// that name is left alone.
void unlinkRegular(int fd, const char *name)
{
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(fd, name, 0);
}

// The document a temporary of writeAtomically belongs to, or nothing for any other name.
std::optional<QByteArray> documentOfTemporary(const QByteArray &name)
{
    const qsizetype suffix = qsizetype(sizeof temporaryMarker - 1) + temporaryRandomLength;
    if (name.size() <= suffix)
        return std::nullopt;
    const QByteArray document = name.left(name.size() - suffix);
    if (!isTemporaryOf(name, document))
        return std::nullopt;
    return document;
}

} // namespace

void removeStaleTemporaries(const QString &path)
{
    const auto [folder, document] = splitPath(path);
    DIR *directory = ::opendir(folder.constData());
    if (!directory)
        return;
    const int fd = ::dirfd(directory);
    while (const dirent *entry = ::readdir(directory)) {
        if (isTemporaryOf(QByteArray(entry->d_name), document))
            unlinkRegular(fd, entry->d_name);
    }
    ::closedir(directory);
}

void removeStaleTemporariesIn(const QString &folder, const std::function<bool(const QByteArray &name)> &ours)
{
    DIR *directory = ::opendir(native(folder).constData());
    if (!directory)
        return;
    const int fd = ::dirfd(directory);
    while (const dirent *entry = ::readdir(directory)) {
        const auto document = documentOfTemporary(QByteArray(entry->d_name));
        if (document && ours(*document))
            unlinkRegular(fd, entry->d_name);
    }
    ::closedir(directory);
}

namespace {

QByteArray readRegular(const QString &path, std::optional<qint64> cap)
{
    const auto failure = [&path](const QString &why) {
        return PlatformFailure(QStringLiteral("Cannot read “%1”: %2").arg(path, why));
    };
    // Without O_NONBLOCK, opening a pipe for reading waits for a writer; with it the open
    // returns at once and the check below refuses what it opened.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw PlatformFailure::fromErrno(QStringLiteral("Cannot read “%1”").arg(path), errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw PlatformFailure::fromErrno(QStringLiteral("Cannot read “%1”").arg(path), errno);
    if (!S_ISREG(st.st_mode))
        throw failure(QStringLiteral("not a regular file"));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    // One byte past the cap is enough to know the file is too large. The size stat gives
    // is only a first guess: the file may grow, and some files say 0 and hold more.
    const qint64 limit = cap ? *cap + 1 : std::numeric_limits<qint64>::max();
    QByteArray bytes;
    bytes.resize(qsizetype(std::min<qint64>(std::max<qint64>(st.st_size, 0) + 1, std::min<qint64>(limit, 1 << 30))));
    qint64 filled = 0;
    while (filled < limit) {
        if (filled == bytes.size())
            bytes.resize(qsizetype(std::min<qint64>(limit, std::max<qint64>(filled * 2, 4096))));
        const ssize_t got = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw PlatformFailure::fromErrno(QStringLiteral("Cannot read “%1”").arg(path), errno);
        }
        if (got == 0)
            break;
        filled += got;
    }
    bytes.resize(qsizetype(filled));
    if (cap && filled > *cap)
        throw failure(QStringLiteral("larger than %1 bytes").arg(*cap));
    return bytes;
}

} // namespace

QByteArray readRegularFile(const QString &path, qint64 cap) { return readRegular(path, cap); }

QByteArray readAll(const QString &path) { return readRegular(path, std::nullopt); }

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
