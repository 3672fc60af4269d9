#pragma once

// The service's streaming dictation, for tests: the stream-session route of the fake service
// and a WebSocket server that plays a script and checks everything the client sends.
//
// Use: make a FakeService and a FakeDictationStream over it (which installs the route
// POST /dictations/stream-sessions). Over TLS, hand it the server side of a TestAuthority and
// give the client only that authority's client configuration; without TLS it listens plain
// (refused by a correct client, whose stream address must be wss).
//
// What it checks, per connection (violations() lists every breach in words):
//  - the handshake: the dictation path of a session it issued, the four account headers of
//    the account that opened it;
//  - the first message is the auth message with that session's one-time ticket and ids;
//  - no audio before "ready", and only event-stream audio frames after it: exact prelude,
//    checksums (zlib, computed here) and the three audio headers byte for byte; payloads of
//    3200 bytes, except one shorter remainder right before the empty end-of-audio frame,
//    which comes once and last;
//  - the close code the client sends (closeCode), expected 1000.
// Secrets (tickets, tokens) stay in memory; nothing is printed.

#include "FakeService.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <optional>

class QWebSocket;
class QWebSocketServer;

// A certificate authority made for one test run, trusted by nothing but the test's client
// configuration, and a server certificate for 127.0.0.1 signed by it.
struct TestAuthority {
    QSslConfiguration server;
    QSslConfiguration client;
    // Made with the openssl program in `directory`; nothing when that fails.
    static std::optional<TestAuthority> make(const QString &directory);
};

class FakeDictationStream final : public QObject {
    Q_OBJECT
public:
    // One message either way.
    struct Message {
        bool binary = false;
        QByteArray bytes;
        friend bool operator==(const Message &, const Message &) = default;
    };

    // What the server says, and when. Messages of one list go out together.
    struct Script {
        QList<Message> afterAuth{ready()};
        QList<Message> afterFirstAudio;
        QList<Message> afterEnd{ended()};
    };

    // Everything one connection did.
    struct Stream {
        QString path;
        FakeService::HeaderList headers;
        QList<Message> received;
        QStringList violations;
        QByteArray audio;           // the payloads, in order
        QList<int> payloadSizes;    // one per audio frame, the empty end frame included
        bool authorized = false;
        bool readySent = false;
        bool endOfAudio = false;
        bool closed = false;
        int closeCode = -1;         // as the client sent it
    };

    // Listens on 127.0.0.1 (TLS when `tls` is given) and installs the route on `service`.
    FakeDictationStream(FakeService &service, std::optional<QSslConfiguration> tls, QObject *parent = nullptr);
    ~FakeDictationStream() override;

    bool isListening() const;
    quint16 port() const;

    void setScript(const Script &script) { m_script = script; }
    // Edits each stream-session reply before it goes out (a wrong scheme, a missing member…).
    void setReplyEditor(std::function<void(QJsonObject &reply)> editor) { m_editor = std::move(editor); }

    const QList<Stream> &streams() const { return m_streams; }
    // Stream-session requests answered.
    int sessionsOpened() const { return m_opened; }
    // Sends `message` on the newest open connection.
    void send(const Message &message);
    // Stops reading the newest open connection for good, so that what the client sends piles
    // up on its side, then sends it `count` pings (each of which the client answers). False
    // when there is no connection to do it on.
    bool floodPings(int count);

    // Messages the service sends.
    static Message text(const QJsonObject &object);
    static Message ready();
    static Message ended(const QString &status = QStringLiteral("done"));
    // A transcript event with one result.
    static Message result(const QString &id, const QString &text, bool partial, std::optional<double> start = 0.0);
    // A transcript event with `payload` as it is (which need not be JSON).
    static Message event(const QByteArray &payload);
    // An event-stream frame with the service's three transcript headers around `payload`.
    static QByteArray frame(const QByteArray &payload);

signals:
    // A connection closed; its record is complete.
    void streamClosed();

private:
    struct Issued {
        QString ticket;
        FakeService::Account account;
        bool used = false;
    };

    FakeService::Reply open(const FakeService::Request &request);
    void accept();
    void textReceived(int index, QWebSocket *socket, const QString &message);
    void binaryReceived(int index, QWebSocket *socket, const QByteArray &message);
    void checkAudio(Stream &stream, const QByteArray &message);
    void checkHandshake(Stream &stream, const QString &sessionID);
    void play(QWebSocket *socket, const QList<Message> &messages, Stream &stream);

    FakeService &m_service;
    QWebSocketServer *m_server = nullptr;
    Script m_script;
    std::function<void(QJsonObject &)> m_editor;
    QHash<QString, Issued> m_issued; // by session id
    QList<Stream> m_streams;
    QList<QWebSocket *> m_sockets;   // by stream index; null once closed
    int m_opened = 0;
};
