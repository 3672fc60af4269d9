#include "ProactiveSupport.h"

#include "store/QuilFailure.h"

#include <QFile>
#include <QUuid>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ProactiveSupport {

std::optional<QByteArray> readRegularFile(const QString &path, qint64 cap)
{
    const QByteArray native = QFile::encodeName(path);
    // No following a link, and no waiting on a pipe that someone put in the file's place.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP)
            return std::nullopt;
        throw PlatformFailure::fromErrno(path, errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw PlatformFailure::fromErrno(path, errno);
    if (!S_ISREG(st.st_mode) || st.st_size > cap)
        return std::nullopt;
    QByteArray bytes;
    bytes.resize(qsizetype(cap) + 1);
    qsizetype total = 0;
    while (total < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw PlatformFailure::fromErrno(path, errno);
        }
        if (got == 0)
            break;
        total += got;
    }
    // It grew while being read.
    if (total > cap)
        return std::nullopt;
    bytes.truncate(total);
    return bytes;
}

bool isStop(const QJsonValue &intent)
{
    if (!intent.isObject())
        return false;
    const QJsonObject object = intent.toObject();
    return object.value(QStringLiteral("enabled")) == QJsonValue(false)
        || object.value(QStringLiteral("paused")) == QJsonValue(true);
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

}
