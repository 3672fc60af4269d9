// The streaming dictation of the fake service: its stream-session route and WebSocket server.
// Frames are built and checked here with zlib directly, apart from the client's own codec, so
// that a fault in that codec cannot hide itself.
#include "FakeDictationStream.h"

#include <QAbstractSocket>

#include "store/Identifiers.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslKey>
#include <QWebSocket>
#include <QWebSocketServer>

#include <zlib.h>

namespace {

// Largest audio payload per frame, in bytes; checkAudio also treats any payload below it as the
// final remainder.
constexpr int audioPayload = 3200;

// The three headers of an audio event, as the service expects them.
const QByteArray audioHeaders = QByteArray::fromHex(
    "0d3a6d6573736167652d747970650700056576656e74"
    "0b3a6576656e742d7479706507000a417564696f4576656e74"
    "0d3a636f6e74656e742d747970650700186170706c69636174696f6e2f6f637465742d73747265616d");

// Standard zlib CRC-32 of the whole array, seeded with crc32's initial value; used for both the
// 8-byte prelude CRC and the trailing message CRC.
quint32 crcOf(const QByteArray &bytes)
{
    return quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
}

// Big-endian 32-bit read; the caller must ensure offset+4 fits, which checkAudio does by testing
// the length first in a short-circuit chain.
quint32 numberAt(const QByteArray &bytes, qsizetype offset)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData()) + offset;
    return quint32(data[0]) << 24 | quint32(data[1]) << 16 | quint32(data[2]) << 8 | quint32(data[3]);
}

// Big-endian: the most significant byte goes first, so 0x00000C10 appends 00 00 0C 10.
void appendNumber(QByteArray &bytes, quint32 value)
{
    for (const int shift : {24, 16, 8, 0})
        bytes.append(char(value >> shift));
}

// Event-stream header: name length in one byte, the name, type byte 7, the value length in two
// big-endian bytes, then the value. For example, ":message-type"/"event" is 1+13+1+2+5 = 22 bytes.
QByteArray header(const QByteArray &name, const QByteArray &value)
{
    QByteArray bytes;
    bytes.append(char(name.size()));
    bytes.append(name);
    bytes.append(char(7));
    bytes.append(char(value.size() >> 8));
    bytes.append(char(value.size()));
    bytes.append(value);
    return bytes;
}

// 24 random bytes in unpadded base64url make exactly 32 characters.
QString randomTicket()
{
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// True only if openssl finishes within 60 s, exits normally and returns 0; a timeout or a missing
// binary gives false.
bool run(const QString &directory, const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(directory);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

// An unreadable file gives empty bytes, which make the certificate and key parsing below fail, so
// make returns nullopt.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

std::optional<TestAuthority> TestAuthority::make(const QString &directory)
{
    QFile config(QDir(directory).filePath(QStringLiteral("test-ca.cnf")));
    if (!config.open(QIODevice::WriteOnly))
        return std::nullopt;
    config.write("[req]\ndistinguished_name = dn\n[dn]\n"
                 "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                 "[server]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                 "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1\n");
    config.close();
    // A fresh unencrypted P-256 key, appended to both req commands.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    if (!run(directory, QStringList{"req", "-x509", "-config", "test-ca.cnf", "-extensions", "ca", "-subj",
                                    "/CN=Tavi Quil test authority", "-days", "2", "-keyout", "ca.key", "-out", "ca.pem"}
                            + ec)
        || !run(directory, QStringList{"req", "-new", "-config", "test-ca.cnf", "-subj", "/CN=127.0.0.1", "-keyout",
                                       "server.key", "-out", "server.csr"}
                               + ec)
        || !run(directory, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                            "-CAcreateserial", "-days", "2", "-extfile", "test-ca.cnf", "-extensions", "server",
                            "-out", "server.pem"}))
        return std::nullopt;
    const QDir dir(directory);
    const QList<QSslCertificate> authority = QSslCertificate::fromData(readAll(dir.filePath("ca.pem")));
    const QList<QSslCertificate> server = QSslCertificate::fromData(readAll(dir.filePath("server.pem")));
    const QSslKey key(readAll(dir.filePath("server.key")), QSsl::Ec);
    // Exactly one certificate per file, and the key must parse as EC.
    if (authority.size() != 1 || server.size() != 1 || key.isNull())
        return std::nullopt;
    TestAuthority made;
    made.server = QSslConfiguration::defaultConfiguration();
    made.server.setLocalCertificate(server.first());
    made.server.setPrivateKey(key);
    // The server does not ask the client for a certificate.
    made.server.setPeerVerifyMode(QSslSocket::VerifyNone);
    made.client = QSslConfiguration::defaultConfiguration();
    // The client trusts only the test authority, replacing the default CA set.
    made.client.setCaCertificates(authority);
    return made;
}

// With tls the WebSocket server runs in secure mode. Port 0 lets the system pick a port, which
// port() reads back. The stream-session route is registered on the service.
FakeDictationStream::FakeDictationStream(FakeService &service, std::optional<QSslConfiguration> tls, QObject *parent)
    : QObject(parent), m_service(service)
{
    m_server = new QWebSocketServer(QStringLiteral("fake dictation"),
                                    tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
    if (tls)
        m_server->setSslConfiguration(*tls);
    m_server->listen(QHostAddress::LocalHost, 0);
    connect(m_server, &QWebSocketServer::newConnection, this, &FakeDictationStream::accept);
    service.route("POST", QStringLiteral("/dictations/stream-sessions"),
                  [this](const FakeService::Request &request) { return open(request); });
}

FakeDictationStream::~FakeDictationStream() = default;

bool FakeDictationStream::isListening() const { return m_server->isListening(); }

quint16 FakeDictationStream::port() const { return m_server->serverPort(); }

// The body must have exactly two members: run_id as an uppercase UUID and a string language_code;
// anything else gives 400. On success it records a one-shot ticket for the requesting account
// under a new lowercase session ID. m_editor, if set, may alter the reply before it is returned
// with 201.
FakeService::Reply FakeDictationStream::open(const FakeService::Request &request)
{
    const std::optional<QJsonObject> body = request.jsonObject();
    const QString runID = body ? body->value("run_id").toString() : QString();
    if (!body || body->size() != 2 || !Identifiers::isUuid(runID) || runID != runID.toUpper()
        || !body->value("language_code").isString())
        return FakeService::Reply::error(400, QStringLiteral("invalid_request"));
    const QString sessionID = Identifiers::newUuid().toLower();
    const Issued issued{randomTicket(), *request.account, false};
    m_issued.insert(sessionID, issued);
    ++m_opened;
    QJsonObject reply{
        {"websocket_url", QStringLiteral("wss://127.0.0.1:%1%2/dictations/stream/%3")
                              .arg(port())
                              .arg(QLatin1String(FakeService::prefix), sessionID)},
        {"ticket", issued.ticket},
        {"session_id", sessionID},
        {"sample_rate_hz", 16000},
    };
    if (m_editor)
        m_editor(reply);
    return FakeService::Reply::json(201, reply);
}

// Drains every pending connection. m_streams and m_sockets are parallel lists, and each lambda
// captures its index, which stays valid because entries are only appended. The path and headers
// are recorded before the handshake check.
void FakeDictationStream::accept()
{
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        const int index = int(m_streams.size());
        Stream stream;
        stream.path = socket->requestUrl().path();
        for (const QByteArray &name : socket->request().rawHeaderList())
            stream.headers.append({name, socket->request().rawHeader(name)});
        checkHandshake(stream, stream.path.section(QLatin1Char('/'), -1));
        m_streams.append(stream);
        m_sockets.append(socket);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, index, socket](const QString &message) { textReceived(index, socket, message); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, index, socket](const QByteArray &message) { binaryReceived(index, socket, message); });
        // On disconnect the record is kept (closed flag and close code), and the socket slot is
        // nulled so send and floodPings skip it.
        connect(socket, &QWebSocket::disconnected, this, [this, index, socket] {
            Stream &record = m_streams[index];
            record.closed = true;
            record.closeCode = int(socket->closeCode());
            m_sockets[index] = nullptr;
            socket->deleteLater();
            emit streamClosed();
        });
    }
}

// An unknown path or session gives a single violation and stops. Otherwise each expected header
// must appear with an exact value, names compared case-insensitively; each miss adds its own
// violation.
void FakeDictationStream::checkHandshake(Stream &stream, const QString &sessionID)
{
    const QString expectedPath = QLatin1String(FakeService::prefix) + QStringLiteral("/dictations/stream/") + sessionID;
    const auto issued = m_issued.constFind(sessionID.toLower());
    if (stream.path != expectedPath || issued == m_issued.constEnd()) {
        stream.violations << QStringLiteral("stream opened for a session never issued");
        return;
    }
    const FakeService::Account &account = issued->account;
    const QList<QPair<QByteArray, QByteArray>> expected{
        {"X-Tavi-Client", "tavi-quil-v1"},
        {"Authorization", "Bearer " + account.accessToken.toUtf8()},
        {"X-Expected-User-Id", account.userID.toUtf8()},
        {"X-Expected-Workspace-Id", account.workspaceID.toUtf8()},
    };
    for (const auto &[name, value] : expected) {
        bool found = false;
        for (const auto &[sentName, sentValue] : std::as_const(stream.headers))
            found = found || (sentName.compare(name, Qt::CaseInsensitive) == 0 && sentValue == value);
        if (!found)
            stream.violations << QStringLiteral("handshake header %1 missing or wrong").arg(QLatin1String(name));
    }
}

// Each message is recorded first. Only the very first message on a stream may be text, and it must
// be the auth message.
void FakeDictationStream::textReceived(int index, QWebSocket *socket, const QString &message)
{
    Stream &stream = m_streams[index];
    stream.received.append({false, message.toUtf8()});
    if (stream.authorized) {
        stream.violations << QStringLiteral("text message after the auth message");
        return;
    }
    // received already holds this message, so a size above 1 means something, text or binary, came
    // earlier.
    if (stream.received.size() != 1) {
        stream.violations << QStringLiteral("auth message not first");
        return;
    }
    const QString sessionID = stream.path.section(QLatin1Char('/'), -1).toLower();
    auto issued = m_issued.find(sessionID);
    const QJsonObject auth = QJsonDocument::fromJson(message.toUtf8()).object();
    const QStringList keys{"type", "ticket", "expected_user_id", "expected_workspace_id"};
    // The ticket is one-shot (used), and the object must have exactly four members matching the
    // issued session.
    if (issued == m_issued.end() || issued->used || auth.keys().size() != 4 || auth.value("type") != "auth"
        || auth.value("ticket") != issued->ticket || auth.value("expected_user_id") != issued->account.userID
        || auth.value("expected_workspace_id") != issued->account.workspaceID) {
        stream.violations << QStringLiteral("auth message refused");
        // The refusal closes with the policy-violation code, which the disconnect handler records.
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        return;
    }
    // Members in the client's own order, not sorted.
    if (!message.startsWith(QLatin1String("{\"type\":\"auth\",\"ticket\":")))
        stream.violations << QStringLiteral("auth members out of order");
    // Marked only after every check passes, so a refused attempt leaves the ticket unused.
    issued->used = true;
    stream.authorized = true;
    play(socket, m_script.afterAuth, stream);
}

void FakeDictationStream::binaryReceived(int index, QWebSocket *socket, const QByteArray &message)
{
    Stream &stream = m_streams[index];
    stream.received.append({true, message});
    if (!stream.readySent) {
        stream.violations << QStringLiteral("audio before ready");
        return;
    }
    // Counted before checkAudio, so afterFirstAudio plays on the message that arrives while no
    // well-formed frame is recorded, unless it ends the audio.
    const int framesBefore = int(stream.payloadSizes.size());
    checkAudio(stream, message);
    if (framesBefore == 0 && !stream.endOfAudio)
        play(socket, m_script.afterFirstAudio, stream);
    // Runs whenever endOfAudio is set after the check, including for the empty frame itself.
    if (stream.endOfAudio)
        play(socket, m_script.afterEnd, stream);
}

// Expected layout: total length, headers length, CRC of those 8 bytes, the headers, the payload,
// then a CRC of everything before it, which is 16 bytes of overhead. An empty payload marks the
// end of audio.
void FakeDictationStream::checkAudio(Stream &stream, const QByteArray &message)
{
    const qsizetype length = message.size();
    if (stream.endOfAudio) {
        stream.violations << QStringLiteral("audio after the end of audio");
        return;
    }
    // The length test comes first, so every numberAt read below stays inside the message.
    if (length < 16 + audioHeaders.size() || numberAt(message, 0) != quint32(length)
        || numberAt(message, 4) != quint32(audioHeaders.size()) || numberAt(message, 8) != crcOf(message.first(8))
        || numberAt(message, length - 4) != crcOf(message.first(length - 4))
        || message.mid(12, audioHeaders.size()) != audioHeaders) {
        stream.violations << QStringLiteral("malformed audio frame");
        return;
    }
    const QByteArray payload = message.mid(12 + audioHeaders.size(), length - 16 - audioHeaders.size());
    // Payloads must be even-sized and at most audioPayload bytes.
    if (payload.size() > audioPayload || payload.size() % 2 != 0)
        stream.violations << QStringLiteral("audio payload of %1 bytes").arg(payload.size());
    // A short payload is the remainder at the stop: only the end of audio may follow it.
    if (!stream.payloadSizes.isEmpty() && stream.payloadSizes.last() < audioPayload && !payload.isEmpty())
        stream.violations << QStringLiteral("audio after a short remainder");
    stream.payloadSizes.append(int(payload.size()));
    stream.audio.append(payload);
    stream.endOfAudio = payload.isEmpty();
}

// readySent is set before the ready message is sent, so audio answering it is never counted as
// early.
void FakeDictationStream::play(QWebSocket *socket, const QList<Message> &messages, Stream &stream)
{
    for (const Message &message : messages) {
        if (message == ready())
            stream.readySent = true;
        if (message.binary)
            socket->sendBinaryMessage(message.bytes);
        else
            socket->sendTextMessage(QString::fromUtf8(message.bytes));
    }
}

// Goes to the most recently accepted socket that is still open; with none open, nothing is sent.
void FakeDictationStream::send(const Message &message)
{
    for (qsizetype i = m_sockets.size() - 1; i >= 0; --i) {
        if (QWebSocket *socket = m_sockets[i]) {
            play(socket, {message}, m_streams[i]);
            return;
        }
    }
}

bool FakeDictationStream::floodPings(int count)
{
    QWebSocket *socket = nullptr;
    for (qsizetype i = m_sockets.size() - 1; i >= 0 && !socket; --i)
        socket = m_sockets[i];
    if (!socket)
        return false;
    // The connection under the WebSocket: its own child, or else the server's connection with
    // the same peer.
    QAbstractSocket *connection = socket->findChild<QAbstractSocket *>(QString(), Qt::FindDirectChildrenOnly);
    if (!connection) {
        for (QAbstractSocket *candidate : m_server->findChildren<QAbstractSocket *>())
            if (candidate->peerPort() == socket->peerPort() && candidate->localPort() == socket->localPort())
                connection = candidate;
    }
    if (!connection)
        return false;
    // A one-byte buffer nobody empties: the socket stops taking data off the network, and the
    // WebSocket, which reads only when told that data came, is never told again.
    connection->setReadBufferSize(1);
    // Blocking signals stops readyRead from reaching the WebSocket, so pongs and other replies
    // pile up unread.
    connection->blockSignals(true);
    // 125 bytes is the largest payload a WebSocket control frame may carry.
    const QByteArray payload(125, 'p');
    for (int i = 0; i < count; ++i)
        socket->ping(payload);
    return true;
}

// QJsonObject keeps keys sorted, so the server's messages come out in alphabetical member order,
// unlike the client order checked for auth.
FakeDictationStream::Message FakeDictationStream::text(const QJsonObject &object)
{
    return {false, QJsonDocument(object).toJson(QJsonDocument::Compact)};
}

FakeDictationStream::Message FakeDictationStream::ready()
{
    return text({{"type", "ready"}});
}

FakeDictationStream::Message FakeDictationStream::ended(const QString &status)
{
    return text({{"type", "ended"}, {"status", status}});
}

// One result with one alternative inside a Transcript event. StartTime is added only when given,
// and the result is sent as a binary event frame.
FakeDictationStream::Message FakeDictationStream::result(const QString &id, const QString &text, bool partial,
                                                          std::optional<double> start)
{
    QJsonObject result{{"ResultId", id},
                       {"IsPartial", partial},
                       {"Alternatives", QJsonArray{QJsonObject{{"Transcript", text}}}}};
    if (start)
        result.insert("StartTime", *start);
    const QJsonObject event{{"Transcript", QJsonObject{{"Results", QJsonArray{result}}}}};
    return FakeDictationStream::event(QJsonDocument(event).toJson(QJsonDocument::Compact));
}

FakeDictationStream::Message FakeDictationStream::event(const QByteArray &payload)
{
    return {true, frame(payload)};
}

// Same layout that checkAudio checks, with TranscriptEvent headers totalling 22+30+33 = 85 bytes,
// so a 100-byte payload makes a 201-byte frame.
QByteArray FakeDictationStream::frame(const QByteArray &payload)
{
    const QByteArray headers = header(":message-type", "event") + header(":event-type", "TranscriptEvent")
        + header(":content-type", "application/json");
    QByteArray bytes;
    appendNumber(bytes, quint32(16 + headers.size() + payload.size()));
    appendNumber(bytes, quint32(headers.size()));
    // The prelude CRC covers only the 8 bytes appended so far.
    appendNumber(bytes, crcOf(bytes));
    bytes.append(headers);
    bytes.append(payload);
    // The message CRC covers every byte before it.
    appendNumber(bytes, crcOf(bytes));
    return bytes;
}
