/*
 * Gives FFmpeg an AVIOContext whose read, write and seek callbacks work on a descriptor opened
 * here with O_NOFOLLOW, with O_EXCL for new files, and after a check that it is a regular file.
 * open allocates the context with a 64 KiB buffer, for reading or for writing. Each callback gets
 * the Descriptor struct as its opaque pointer, so the first write error stays there for close to
 * report. close flushes and frees the context, closes the descriptor and resets it. removeCreated
 * deletes only a file this object created.
 */
#include "FfmpegFileIO.h"

#include <QFile>

#include <cerrno>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavformat/version.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

constexpr int bufferSize = 64 * 1024;

QString describeErrno(const QString &what, int errnum)
{
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errnum));
}

// FFmpeg 6.1 made the written buffer const.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const uint8_t *;
#else
using WrittenBytes = uint8_t *;
#endif

// Retries when a signal interrupts the read. End of file is returned as AVERROR_EOF rather than 0,
// and other failures as a negative errno.
int readPacket(void *opaque, uint8_t *buffer, int size)
{
    auto *descriptor = static_cast<FfmpegFileIO::Descriptor *>(opaque);
    for (;;) {
        const ssize_t got = ::read(descriptor->fd, buffer, size_t(size));
        if (got > 0)
            return int(got);
        if (got == 0)
            return AVERROR_EOF;
        if (errno != EINTR)
            return AVERROR(errno);
    }
}

// Loops because write may take only part of the buffer. A zero-byte write counts as EIO, and only
// the first errno is kept.
int writePacket(void *opaque, WrittenBytes buffer, int size)
{
    auto *descriptor = static_cast<FfmpegFileIO::Descriptor *>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(descriptor->fd, buffer + done, size_t(size - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            if (descriptor->writeErrno == 0)
                descriptor->writeErrno = wrote < 0 ? errno : EIO;
            return AVERROR(descriptor->writeErrno);
        }
        done += int(wrote);
    }
    return size;
}

int64_t seek(void *opaque, int64_t offset, int whence)
{
    auto *descriptor = static_cast<FfmpegFileIO::Descriptor *>(opaque);
    // AVSEEK_SIZE asks for the file's size rather than a move, and fstat answers it.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(descriptor->fd, &st) == 0 ? int64_t(st.st_size) : int64_t(AVERROR(errno));
    }
    // Stripping AVSEEK_FORCE leaves a plain SEEK_SET, SEEK_CUR or SEEK_END for lseek.
    const off_t at = ::lseek(descriptor->fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? int64_t(AVERROR(errno)) : int64_t(at);
}

} // namespace

QString ffmpegError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

FfmpegFileIO::~FfmpegFileIO()
{
    close();
}

QString FfmpegFileIO::open(const QString &path, Mode mode)
{
    // FFmpeg reports to standard error on its own; keep only its errors there.
    static std::once_flag quiet;
    // Runs once per process, even when several threads open files at the same moment.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    // Closes first, so reopening this object never leaks the earlier descriptor or context.
    close();
    m_path = path;
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking while we look at what it is: opening a named pipe would otherwise wait
    // for a writer.
    const int flags = mode == Mode::Read ? (O_RDONLY | O_NONBLOCK) : (O_RDWR | O_CREAT | O_EXCL);
    // O_CREAT with O_EXCL fails when the path already exists, and O_NOFOLLOW fails on a final
    // symbolic link. Mode 0600 (less the umask) applies only to a new file.
    m_descriptor.fd = ::open(name.constData(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_descriptor.fd < 0)
        return describeErrno(path, errno);
    // Set only once the open succeeded, so removeCreated never deletes a file that was already
    // there.
    m_created = mode == Mode::CreateNew;
    struct stat st {};
    // Checks the open descriptor rather than the path, so the check concerns the very file in use.
    if (::fstat(m_descriptor.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        return path + QStringLiteral(": not a regular file");
    }
    ::fcntl(m_descriptor.fd, F_SETFL, ::fcntl(m_descriptor.fd, F_GETFL) & ~O_NONBLOCK);
    auto *buffer = static_cast<unsigned char *>(av_malloc(bufferSize));
    if (buffer) {
        const bool writing = mode == Mode::CreateNew;
        // New files get the write flag and writePacket, and others get readPacket. Both get seek.
        m_context = avio_alloc_context(buffer, bufferSize, writing ? 1 : 0, &m_descriptor,
                                      writing ? nullptr : &readPacket, writing ? &writePacket : nullptr, &seek);
    }
    // When av_malloc fails, the context stays null, and av_free of a null buffer does nothing.
    if (!m_context) {
        av_free(buffer);
        close();
        return path + QStringLiteral(": out of memory");
    }
    return {};
}

QString FfmpegFileIO::close()
{
    // Flushing first lets buffered bytes reach writePacket. The buffer is freed separately, since
    // avio_context_free leaves it.
    if (m_context) {
        avio_flush(m_context);
        av_freep(&m_context->buffer);
        avio_context_free(&m_context);
    }
    QString failure;
    // Checked after the flush, so a failure in that last flush is reported too.
    if (m_descriptor.writeErrno != 0)
        failure = describeErrno(m_path, m_descriptor.writeErrno);
    if (m_descriptor.fd >= 0 && ::close(m_descriptor.fd) != 0 && failure.isEmpty())
        failure = describeErrno(m_path, errno);
    // The reset to fd -1 and writeErrno 0 makes a second close do nothing and report nothing.
    m_descriptor = {};
    return failure;
}

void FfmpegFileIO::removeCreated()
{
    close();
    // m_path survives close, so the path is still known here.
    if (m_created)
        QFile::remove(m_path);
    m_created = false;
}
