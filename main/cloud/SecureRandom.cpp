/*
 * Fills a buffer from the kernel's getrandom, or from a source installed by setSource when one is
 * set, and gives nothing when filling fails.
 */
#include "SecureRandom.h"

#include <cerrno>
#include <sys/random.h>

namespace SecureRandom {

namespace {

bool kernelBytes(char *buffer, qsizetype count)
{
    qsizetype filled = 0;
    // getrandom may return fewer bytes than asked, so the loop resumes at the filled offset, and
    // an interrupted call is retried.
    while (filled < count) {
        // Blocks only until the kernel's pool is first initialised, never afterwards.
        const ssize_t n = ::getrandom(buffer + filled, size_t(count - filled), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += n;
    }
    return true;
}

Source &installed()
{
    static Source source;
    return source;
}

} // namespace

std::optional<QByteArray> bytes(qsizetype count)
{
    QByteArray buffer(count, Qt::Uninitialized);
    const bool ok = installed() ? installed()(buffer.data(), count) : kernelBytes(buffer.data(), count);
    if (!ok)
        return std::nullopt;
    return buffer;
}

void setSource(Source source)
{
    installed() = std::move(source);
}

}
