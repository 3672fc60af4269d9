#pragma once

// Traps planted where a document of ours is opened: a pipe under its name, and what a write
// cut short by a crash leaves beside it, next to names that only look like ours.

#include <QDir>
#include <QFile>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileTraps {

inline bool plantPipe(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// Runs `call` on a worker thread and waits until it returns, patiently enough for a loaded
// machine. A reader that opens the pipe as a document waits for a writer for ever: when the
// call has not returned by then, the pipe is opened for writing and closed again, which lets
// the stuck reader go on (it reads an empty file), and false says the call blocked.
inline bool returnsWithoutBlocking(const QString &pipe, const std::function<void()> &call, int patienceMs = 30000)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            call();
        } catch (...) {
        }
        done = true;
    });
    const bool returned = QTest::qWaitFor([&] { return done.load(); }, patienceMs);
    while (!done) {
        const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        QThread::msleep(20);
    }
    worker.join();
    return returned;
}

// What a crash during the atomic write of `document` leaves, and what must survive the clean-up.
struct Leftovers {
    QString temporary;  // "<document>.tmp-" + six letters or digits: ours, removed
    QString lookAlike;  // seven letters after ".tmp-": not a name we give, kept
    QString link;       // a link with a temporary's name: never followed or removed
    QString linkTarget; // what the link points at, outside the folder
    QString folder;     // a folder with a temporary's name: kept
};

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Plants the leftovers of `document`; `outside` is a folder elsewhere for the link's target.
inline Leftovers plantLeftovers(const QString &document, const QString &outside)
{
    Leftovers l;
    l.temporary = document + QStringLiteral(".tmp-a1B2c3");
    l.lookAlike = document + QStringLiteral(".tmp-a1B2c3d");
    l.link = document + QStringLiteral(".tmp-LINK00");
    l.folder = document + QStringLiteral(".tmp-DIR000");
    l.linkTarget = outside + QStringLiteral("/kept-target");
    const bool planted = writeBytes(l.temporary, QByteArrayLiteral("{\"half\":")) && writeBytes(l.lookAlike, "mine")
        && writeBytes(l.linkTarget, "target")
        && QFile::link(l.linkTarget, l.link) && QDir().mkdir(l.folder);
    if (!planted)
        qFatal("cannot plant the leftovers of %s", qPrintable(document));
    return l;
}

// The temporary is gone; everything else is still there, the link's target included.
inline bool onlyTheTemporaryRemoved(const Leftovers &l)
{
    struct stat st {};
    const auto present = [&st](const QString &path) { return ::lstat(QFile::encodeName(path).constData(), &st) == 0; };
    if (present(l.temporary) || !present(l.lookAlike) || !present(l.folder) || !present(l.linkTarget))
        return false;
    return present(l.link) && S_ISLNK(st.st_mode);
}

}
