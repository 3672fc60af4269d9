/*
 * Decides which launch of the program runs, and carries a later launch's arguments to it. claim
 * takes a QLockFile; its holder calls startServer to listen on a user-only local socket, and a
 * launch that finds the lock held calls handOver. handOver sends one length-prefixed JSON frame
 * and waits for a one-byte acknowledgement, retrying until a shared deadline. On the running side,
 * accept caps the number of connections and arms a timeout on each. readFrom collects bytes in a
 * property on the socket until a whole frame is in, then decodes it, acknowledges it and calls
 * onArguments. release closes the server before it unlocks.
 */
#include "LocalSocketSingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// handOver reports HandedOver only when this exact byte comes back.
constexpr char acknowledgement = 'k';
// A connection that has not delivered a whole message by then is dropped, so a stuck
// client cannot hold the running instance's attention.
constexpr int connectionTimeoutMs = 5000;
// More simultaneous hand-overs than this are turned away.
constexpr int connectionLimit = 16;
// Dynamic property on each socket that holds the bytes received so far, because readyRead may
// deliver a frame in pieces.
const char *const bufferProperty = "taviHandOverBuffer";

void warn(const QString &text)
{
    const QByteArray line = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

}

LocalSocketSingleInstance::LocalSocketSingleInstance(const QString &dataDirectory,
                                                     LocalSocketSingleInstanceOptions options)
    : m_dataDirectory(dataDirectory), m_options(std::move(options))
{
    // The runtime folder from the options, else XDG_RUNTIME_DIR, is used only when it is private;
    // otherwise the data directory is used if it is private; otherwise m_directory stays empty and
    // claim returns Unguarded.
    const QString runtime = m_options.runtimeDirectory.isEmpty() ? qEnvironmentVariable("XDG_RUNTIME_DIR")
                                                                 : m_options.runtimeDirectory;
    if (!runtime.isEmpty() && isPrivateDirectory(runtime))
        m_directory = QDir::cleanPath(runtime);
    else if (isPrivateDirectory(dataDirectory))
        m_directory = QDir::cleanPath(dataDirectory);
    // The key always comes from the data directory, whichever folder holds the files.
    m_key = channelKey(dataDirectory);
}

LocalSocketSingleInstance::~LocalSocketSingleInstance() { release(); }

QString LocalSocketSingleInstance::serverPath() const
{
    return m_directory.isEmpty() ? QString() : m_directory + QStringLiteral("/tavi-quil-%1.socket").arg(m_key);
}

QString LocalSocketSingleInstance::lockPath() const
{
    return m_directory.isEmpty() ? QString() : m_directory + QStringLiteral("/tavi-quil-%1.lock").arg(m_key);
}

bool LocalSocketSingleInstance::isListening() const { return m_server && m_server->isListening(); }

QString LocalSocketSingleInstance::channelKey(const QString &dataDirectory)
{
    const QFileInfo info(dataDirectory);
    // canonicalFilePath is empty for a path that does not exist; the cleaned absolute path then
    // still gives a stable key.
    QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty())
        resolved = QDir::cleanPath(info.absoluteFilePath());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::number(qulonglong(geteuid())));
    // The NUL keeps the user id and the path apart within the hashed bytes.
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(resolved.toUtf8());
    // The first 32 hex digits (128 bits) of the SHA-256 digest.
    return QString::fromLatin1(hash.result().toHex().left(32));
}

bool LocalSocketSingleInstance::isPrivateDirectory(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // stat follows symbolic links. Mode 0700 passes; 0750 or 0711 fails.
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

QByteArray LocalSocketSingleInstance::encode(const QStringList &arguments)
{
    const QByteArray body = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    QByteArray frame(4, Qt::Uninitialized);
    // Example: ["a"] is the 5-byte body ["a"], so the frame is 00 00 00 05 followed by those 5
    // bytes.
    qToBigEndian(quint32(body.size()), frame.data());
    return frame + body;
}

std::optional<QStringList> LocalSocketSingleInstance::decode(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QStringList arguments;
    for (const QJsonValue &value : document.array()) {
        // A single non-string element rejects the whole message; an empty array gives an empty
        // list.
        if (!value.isString())
            return std::nullopt;
        arguments << value.toString();
    }
    return arguments;
}

SingleInstance::Outcome LocalSocketSingleInstance::claim(const QStringList &arguments)
{
    // A second claim while the lock is held changes nothing.
    if (m_lock && m_lock->isLocked())
        return Outcome::Primary;
    if (m_directory.isEmpty()) {
        warn(QStringLiteral("Tavi Quil: 找不到只属于当前用户的运行目录，无法防止重复启动。"));
        return Outcome::Unguarded;
    }
    m_lock = std::make_unique<QLockFile>(lockPath());
    // Only a dead holder makes the lock stale, never its age: the running instance keeps it
    // for days.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        // If listening fails, the result is still Primary, but isListening reports false.
        startServer();
        return Outcome::Primary;
    }
    // LockFailedError means another process holds the lock. Any other error drops the lock object,
    // so a later claim starts afresh.
    if (m_lock->error() != QLockFile::LockFailedError) {
        warn(QStringLiteral("Tavi Quil: 无法建立运行锁，无法防止重复启动。"));
        m_lock.reset();
        return Outcome::Unguarded;
    }
    return handOver(arguments);
}

bool LocalSocketSingleInstance::startServer()
{
    const QString path = serverPath();
    // Only the holder of the lock gets here, so whatever socket file is left over belongs to
    // an instance that is gone.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(connectionLimit);
    connect(m_server, &QLocalServer::newConnection, this, &LocalSocketSingleInstance::accept);
    if (!m_server->listen(path)) {
        warn(QStringLiteral("Tavi Quil: 无法接收再次启动的请求（%1）。").arg(m_server->errorString()));
        delete m_server;
        m_server = nullptr;
        return false;
    }
    return true;
}

SingleInstance::Outcome LocalSocketSingleInstance::handOver(const QStringList &arguments)
{
    const QByteArray frame = encode(arguments);
    // The limit counts only the body. A message over it is never sent.
    if (frame.size() - 4 > messageLimit)
        return Outcome::Unreachable;
    // One deadline covers every connection attempt and wait below.
    QDeadlineTimer deadline(m_options.handOverTimeout);
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(serverPath());
        // Each attempt to connect waits at most 1 s, or less when less time is left.
        if (socket.waitForConnected(int(qMin<qint64>(deadline.remainingTime(), 1000)))) {
            socket.write(frame);
            while (socket.bytesToWrite() > 0 && !deadline.hasExpired()) {
                if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
                    break;
            }
            // The running instance may be busy starting up; it answers once its event loop runs.
            while (socket.bytesAvailable() < 1 && !deadline.hasExpired()) {
                if (!socket.waitForReadyRead(int(deadline.remainingTime())))
                    break;
            }
            char answer = 0;
            // No byte, or any byte other than the acknowledgement, counts as Unreachable even
            // though the connection was made.
            if (socket.bytesAvailable() >= 1 && socket.getChar(&answer) && answer == acknowledgement)
                return Outcome::HandedOver;
            return Outcome::Unreachable;
        }
        // Nobody listens yet: either the holder is still starting, or it has just ended and
        // the directory is free again.
        if (m_lock->tryLock(0)) {
            startServer();
            return Outcome::Primary;
        }
        if (deadline.hasExpired())
            return Outcome::Unreachable;
        // Sleeping 50 ms between tries means a 10 s deadline allows roughly 200 tries when
        // connections fail at once.
        QThread::msleep(50);
    }
}

void LocalSocketSingleInstance::accept()
{
    // Takes every pending connection in one go, and stops at once when there is no server.
    while (QLocalSocket *socket = m_server ? m_server->nextPendingConnection() : nullptr) {
        // Accepted sockets are reparented to this object, so the count covers live hand-overs and
        // excludes the new one. A new connection is turned away once more than connectionLimit are
        // open.
        if (findChildren<QLocalSocket *>(Qt::FindDirectChildrenOnly).size() > connectionLimit) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The timer uses the socket as its context, so it dies with the socket and never fires on
        // a deleted one.
        QTimer::singleShot(connectionTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        // Bytes may already be waiting before readyRead was connected.
        readFrom(socket);
    }
}

void LocalSocketSingleInstance::readFrom(QLocalSocket *socket)
{
    QByteArray buffer = socket->property(bufferProperty).toByteArray();
    // Reads only what one frame can still hold, so the buffer never grows beyond 4 + messageLimit
    // bytes.
    buffer += socket->read(4 + messageLimit - buffer.size());
    socket->setProperty(bufferProperty, buffer);
    if (buffer.size() < 4)
        return;
    const quint32 length = qFromBigEndian<quint32>(buffer.constData());
    // The length is checked before the body arrives, so an oversized frame is dropped without
    // waiting for it.
    if (length > messageLimit) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Incomplete: the next readyRead continues from the stored buffer.
    if (buffer.size() < qsizetype(4 + length))
        return;
    const std::optional<QStringList> arguments = decode(buffer.mid(4, length));
    socket->setProperty(bufferProperty, QVariant());
    if (!arguments) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->putChar(acknowledgement);
    socket->flush();
    socket->disconnectFromServer();
    // Last, from a copy: the owner may do anything here, including releasing this object.
    if (const auto deliver = onArguments)
        deliver(*arguments);
}

void LocalSocketSingleInstance::release()
{
    // Calling this again does nothing: the server pointer is null by then and the lock is no
    // longer held.
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    if (m_lock && m_lock->isLocked())
        m_lock->unlock();
}
