#pragma once

#include "platform/SingleInstance.h"

#include <QByteArray>
#include <QObject>
#include <chrono>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QLockFile;

struct LocalSocketSingleInstanceOptions {
    // Where the lock and the socket live. Empty: $XDG_RUNTIME_DIR when it is a directory of
    // this user's that nobody else may enter, else the data directory itself (0700). Never a
    // shared folder such as /tmp.
    QString runtimeDirectory;
    // How long a later launch keeps trying to reach the running one (which may still be
    // starting) before it gives up.
    std::chrono::milliseconds handOverTimeout{10000};
};

// The single instance over a lock file and a user-only local socket, both named after the
// user and the data directory. The lock decides who runs (the kernel drops it with the
// process, so a crash leaves nothing that blocks the next launch); the socket only carries
// the arguments of a later launch to the running one.
//
// Wire format of one hand-over: a 4-byte big-endian length, then that many bytes of a compact
// JSON array of strings; the running instance answers one byte, 'k', once it has taken them.
class LocalSocketSingleInstance final : public QObject, public SingleInstance {
    Q_OBJECT
public:
    explicit LocalSocketSingleInstance(const QString &dataDirectory, LocalSocketSingleInstanceOptions options = {});
    ~LocalSocketSingleInstance() override;

    Outcome claim(const QStringList &arguments) override;
    void release() override;

    // The folder, socket and lock this instance uses; empty when no safe folder exists.
    QString channelDirectory() const { return m_directory; }
    QString serverPath() const;
    QString lockPath() const;
    bool isListening() const;

    // Identifies the user and the data directory (resolved through symbolic links), so that
    // the same data reached by another path still meets the same instance.
    static QString channelKey(const QString &dataDirectory);
    // An existing directory owned by this user with no access for group or others.
    static bool isPrivateDirectory(const QString &path);

    // Hand-over messages larger than this are refused unread.
    static constexpr qint64 messageLimit = 64 * 1024;
    static QByteArray encode(const QStringList &arguments);
    // The arguments of a complete message body (without the length); nothing when the body
    // is not a JSON array of strings.
    static std::optional<QStringList> decode(const QByteArray &body);

private:
    bool startServer();
    Outcome handOver(const QStringList &arguments);
    void accept();
    void readFrom(QLocalSocket *socket);

    QString m_dataDirectory;
    LocalSocketSingleInstanceOptions m_options;
    QString m_directory;
    QString m_key;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};
