// The HTTP side of the fake service: a small HTTP/1.1 server over QTcpServer, the route
// table, the request log, the test controls and the accounts. The service's own routes are
// in FakeServiceNative.cpp.
#include "FakeService.h"

#include "store/Identifiers.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

namespace {

// Far beyond anything the client sends; a peer that goes past them is answered and cut off
// instead of growing the buffer without end.
constexpr qsizetype maxHeadBytes = 64 * 1024;
// Bodies declared larger than this are refused with 413 as soon as the head is parsed, before any
// of the body is waited for.
constexpr qint64 maxBodyBytes = 32 * 1024 * 1024;

// Gives the text after the code in the status line that send() writes; codes not listed fall back
// to a generic phrase, and the numeric code stays what carries the meaning.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Statuses 1xx, 204 and 304 carry no body in HTTP, so send() writes no Content-Length for them and
// never has to close the connection to mark where their body ends.
bool hasNoBodyByStatus(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Splitting on '/' keeps the leading empty segment, so "/items/{id}" gives ["", "items", "{id}"],
// which lines up with the split request path in matches(); a pattern without a leading '/'
// therefore never matches.
QStringList splitPattern(const QString &pattern)
{
    return pattern.split(QLatin1Char('/'));
}

// 32 random bytes from the system generator, base64url without padding, give a 43-character token
// that is safe in a header or URL.
QString randomToken()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Ids are compared as exact strings elsewhere (for example the expected-id headers in
// authenticate()), so they are always made in lowercase.
QString lowerUuid()
{
    return Identifiers::newUuid().toLower();
}

// Looks for `token` in a comma-separated header value, trimming each item and ignoring case;
// "Keep-Alive, Upgrade" contains "keep-alive". An empty list splits into one empty item and so
// never contains a non-empty token.
bool tokenListContains(const QByteArray &list, const QByteArray &token)
{
    for (const QByteArray &item : list.split(','))
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

// ---- Request ------------------------------------------------------------------------------

QByteArray FakeService::Request::header(const QByteArray &name) const
{
    // The first header with a matching name wins, ignoring case; an absent header and an empty one
    // both give an empty array, so hasHeader() is the way to tell them apart.
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool FakeService::Request::hasHeader(const QByteArray &name) const
{
    for (const auto &entry : headers)
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString FakeService::Request::pathWithQuery() const
{
    // hasQuery keeps "/x?" (an empty query) apart from "/x", so the target is rebuilt as it came.
    return hasQuery ? path + QLatin1Char('?') + query : path;
}

QString FakeService::Request::queryItem(const QString &key) const
{
    // An absent key gives a null string, while a key that is present without a value gives an
    // empty, non-null one: for "a&b=1", queryItem("a") is "" and queryItem("c") is null.
    const QUrlQuery items(query);
    if (!items.hasQueryItem(key))
        return {};
    const QString value = items.queryItemValue(key, QUrl::FullyDecoded);
    return value.isNull() ? QStringLiteral("") : value;
}

std::optional<QJsonObject> FakeService::Request::jsonObject() const
{
    // An empty body, malformed JSON or a top level that is not an object (an array, a number) all
    // give nullopt.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// ---- Reply --------------------------------------------------------------------------------

FakeService::Reply FakeService::Reply::json(int status, const QJsonObject &object)
{
    // Compact serialization, so the body has no newlines or indentation.
    return raw(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

FakeService::Reply FakeService::Reply::json(int status, const QJsonArray &array)
{
    return raw(status, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

FakeService::Reply FakeService::Reply::raw(int status, const QByteArray &body, const QByteArray &contentType)
{
    // With an empty content type no header is added here; send() then adds application/json only
    // if the body is not empty.
    Reply reply;
    reply.status = status;
    reply.body = body;
    if (!contentType.isEmpty())
        reply.headers.append({"Content-Type", contentType});
    return reply;
}

FakeService::Reply FakeService::Reply::error(int status, const QString &code)
{
    // Every error body has the shape {"error":{"code":...}}.
    return json(status, QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code}}}});
}

// With no Content-Length, send() closes the connection after a status that may carry a body, to
// mark the end of the (empty) body; with 204 the connection stays open.
FakeService::Reply FakeService::Reply::noContent(int status)
{
    Reply reply;
    reply.status = status;
    reply.sendContentLength = false;
    return reply;
}

FakeService::Reply FakeService::Reply::redirect(const QString &location, int status, const QJsonObject &body)
{
    // The JSON body goes out alongside the Location header and keeps the status passed in.
    Reply reply = json(status, body);
    reply.headers.append({"Location", location.toUtf8()});
    return reply;
}

// Builds a body of exactly totalBytes by filling a "padding" member with 'x' in front of base's
// members. With an empty base: opening 12 bytes, closing 2, so 100 bytes gives 86 'x'. With
// {"a":1}: closing is "\"," plus "\"a\":1}" (8 bytes), so 100 gives 80 'x'.
FakeService::Reply FakeService::Reply::padded(int status, qint64 totalBytes, const QJsonObject &base)
{
    const QByteArray rest = QJsonDocument(base).toJson(QJsonDocument::Compact);
    const QByteArray opening = "{\"padding\":\"";
    const QByteArray closing = base.isEmpty() ? QByteArray("\"}") : QByteArray("\",") + rest.mid(1);
    const qint64 fill = totalBytes - opening.size() - closing.size();
    // In release builds a negative fill is clamped to zero below, so the body comes out longer
    // than asked instead of failing.
    Q_ASSERT_X(fill >= 0, "FakeService::Reply::padded", "totalBytes is smaller than the object itself");
    QByteArray body;
    body.reserve(totalBytes);
    body.append(opening);
    body.append(QByteArray(qMax<qint64>(fill, 0), 'x'));
    body.append(closing);
    return raw(status, body);
}

FakeService::Reply FakeService::Reply::truncated(int status, const QByteArray &sent, qint64 declaredLength)
{
    // The body actually sent is `sent`, while the head declares declaredLength; send() always
    // closes the connection after a truncated reply.
    Reply reply = raw(status, sent);
    reply.delivery = Delivery::Truncated;
    reply.declaredLength = declaredLength;
    return reply;
}

// No bytes at all are written; send() aborts the socket at once.
FakeService::Reply FakeService::Reply::dropConnection()
{
    Reply reply;
    reply.delivery = Delivery::DropConnection;
    return reply;
}

// send() marks the connection busy and writes nothing, so this request and any later ones on that
// connection are never answered.
FakeService::Reply FakeService::Reply::never()
{
    Reply reply;
    reply.delivery = Delivery::Never;
    return reply;
}

// Headers are appended in order and duplicates are kept; the reference return allows chaining on a
// Reply.
FakeService::Reply &FakeService::Reply::withHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append({name, value});
    return *this;
}

// ---- Server -------------------------------------------------------------------------------

struct FakeService::Connection {
    // Taken from m_nextConnection; held replies and deferred removal find connections by this id
    // rather than by pointer.
    int id = 0;
    // Goes null by itself if the socket is destroyed, which the checks in send(), readFrom() and
    // releaseHeld() rely on.
    QPointer<QTcpSocket> socket;
    // Bytes read but not yet consumed; it may hold several pipelined requests, or part of one.
    QByteArray buffer;
    bool busy = false;     // a reply is held or will never come: later requests wait
    bool closing = false;  // the connection is being closed: nothing more is read
};

// Listens on the loopback address only; a failed listen is not reported here and shows only
// through isListening(). The native routes are installed after the table is ready.
FakeService::FakeService(quint16 port, QObject *parent)
    : QObject(parent), m_server(new QTcpServer(this)), m_subscription(defaultSubscription())
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeService::accept);
    m_server->listen(QHostAddress::LocalHost, port);
    installNativeRoutes();
}

// Signals are cut before abort() so the disconnected handler cannot call finishConnection() and
// queue work on an object being destroyed; the sockets themselves are children of this object.
FakeService::~FakeService()
{
    m_server->close();
    for (Connection *connection : std::as_const(m_connections)) {
        if (connection->socket) {
            connection->socket->disconnect(this);
            connection->socket->abort();
        }
        delete connection;
    }
    m_connections.clear();
}

bool FakeService::isListening() const
{
    return m_server->isListening();
}

quint16 FakeService::port() const
{
    return m_server->serverPort();
}

QUrl FakeService::url() const
{
    // Uses the numeric loopback address rather than a host name, matching where the server
    // listens.
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

QString FakeService::apiUrl(const QString &path) const
{
    // Puts the API prefix between the server address and `path`, so `path` is written as the
    // routes see it, starting with '/'.
    return url().toString() + QLatin1String(prefix) + path;
}

void FakeService::accept()
{
    // Drains every pending connection, as several may arrive before newConnection is handled.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto *connection = new Connection;
        connection->id = m_nextConnection++;
        connection->socket = socket;
        // Parenting to the service makes the socket die with it even if finishConnection() never
        // ran.
        socket->setParent(this);
        // Replies go out at once (Nagle's delay against the client's delayed ACK would add
        // tens of milliseconds to every exchange).
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_connections.append(connection);
        // The handlers capture the socket and look its record up each time, because the record may
        // already have been removed and deleted.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            if (Connection *c = connectionFor(socket))
                readFrom(c);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (Connection *c = connectionFor(socket))
                finishConnection(c);
        });
        // Data that arrived before the handlers were connected would otherwise wait for the next
        // readyRead.
        if (socket->bytesAvailable() > 0)
            readFrom(connection);
    }
}

// Linear search; a connection removed by finishConnection() gives null.
FakeService::Connection *FakeService::connectionFor(QTcpSocket *socket) const
{
    for (Connection *connection : m_connections)
        if (connection->socket == socket)
            return connection;
    return nullptr;
}

void FakeService::finishConnection(Connection *connection)
{
    // Removal waits for the event loop: the connection may be in use further up the stack
    // (disconnectFromHost() can report the disconnection synchronously).
    connection->closing = true;
    // The deferred removal captures the id, not the pointer, and does nothing if the record is
    // already gone.
    const int id = connection->id;
    QTimer::singleShot(0, this, [this, id] {
        for (qsizetype i = 0; i < m_connections.size(); ++i) {
            Connection *c = m_connections.at(i);
            if (c->id != id)
                continue;
            m_connections.removeAt(i);
            if (c->socket)
                c->socket->deleteLater();
            delete c;
            return;
        }
    });
}

void FakeService::readFrom(Connection *c)
{
    // Loops to serve several pipelined requests from one buffer; it stops while a reply is held or
    // will never come (busy), so queued requests wait in order, and once the connection is
    // closing.
    while (c->socket && !c->busy && !c->closing) {
        c->buffer.append(c->socket->readAll());
        const qsizetype headEnd = c->buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            // No blank line yet: wait for more, unless the head has already grown past 64 KiB,
            // which is answered with 431 and a close.
            if (c->buffer.size() > maxHeadBytes)
                send(c, Reply::error(431, QStringLiteral("headers_too_large")), true);
            return;
        }

        // Split on '\n' only; the request line is trimmed and each header line drops its own
        // trailing '\r' below.
        const QList<QByteArray> lines = c->buffer.left(headEnd).split('\n');
        auto refuse = [&](int status, const char *code) { send(c, Reply::error(status, QString::fromLatin1(code)), true); };

        // Needs exactly three space-separated parts, as in "GET /x HTTP/1.1", and an origin-form
        // target starting with '/'; absolute targets and other versions get 400.
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine.at(1).startsWith('/')
            || (requestLine.at(2) != "HTTP/1.1" && requestLine.at(2) != "HTTP/1.0"))
            return refuse(400, "bad_request_line");

        Request request;
        request.method = requestLine.at(0);
        request.target = QString::fromLatin1(requestLine.at(1));
        qint64 contentLength = 0;
        bool sawLength = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
            const qsizetype colon = line.indexOf(':');
            // Rejects a line with no colon or an empty name, and lines starting with whitespace
            // (folded continuation lines).
            if (colon <= 0 || line.startsWith(' ') || line.startsWith('\t'))
                return refuse(400, "bad_header");
            const QByteArray name = line.left(colon);
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                bool ok = false;
                const qint64 length = value.toLongLong(&ok);
                // A repeated Content-Length is accepted only if it repeats the same value; a
                // different one, a negative one or non-digits give 400.
                if (!ok || length < 0 || (sawLength && length != contentLength))
                    return refuse(400, "bad_content_length");
                contentLength = length;
                sawLength = true;
            } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
                // Any Transfer-Encoding is refused, since bodies are only ever delimited by
                // Content-Length.
                return refuse(501, "chunked_not_supported");
            }
        }
        if (contentLength > maxBodyBytes)
            return refuse(413, "body_too_large");

        // Head, the four-byte blank line, then the body: with the blank line found at 100 and a
        // length of 20, 124 bytes are consumed.
        const qsizetype total = headEnd + 4 + contentLength;
        if (c->buffer.size() < total)
            return;  // the rest of the body is still on its way
        request.body = c->buffer.mid(headEnd + 4, contentLength);
        c->buffer.remove(0, total);

        const QByteArray connectionHeader = request.header("Connection");
        // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless it
        // asks for close.
        const bool wantsClose = requestLine.at(2) == "HTTP/1.0" ? !tokenListContains(connectionHeader, "keep-alive")
                                                                 : tokenListContains(connectionHeader, "close");
        dispatch(c, std::move(request), wantsClose);
    }
}

// The sequence is the log position at dispatch, so it restarts at zero after clearLog().
void FakeService::dispatch(Connection *c, Request request, bool wantsClose)
{
    request.sequence = int(m_log.size());
    request.connection = c->id;
    const qsizetype questionMark = request.target.indexOf(QLatin1Char('?'));
    const QString rawPath = questionMark < 0 ? request.target : request.target.left(questionMark);
    request.hasQuery = questionMark >= 0;
    request.query = request.hasQuery ? request.target.mid(questionMark + 1) : QString();
    const QString apiPrefix = QLatin1String(prefix);
    // The prefix must match whole segments: with prefix P, both P and P/x are under it but Px is
    // not, and keeps its full path.
    if (rawPath == apiPrefix || rawPath.startsWith(apiPrefix + QLatin1Char('/'))) {
        request.underPrefix = true;
        request.path = rawPath.mid(apiPrefix.size());
        // The bare prefix maps to the root path so it can still match a "/" route.
        if (request.path.isEmpty())
            request.path = QStringLiteral("/");
    } else {
        request.path = rawPath;
    }

    Reply reply;
    // An Answer control replaces the route completely: no client-header check, no authentication
    // and no handler run.
    if (const std::optional<Control> answer = takeControl(ControlKind::Answer, request))
        reply = answer->reply;
    else
        reply = run(request);
    // Header, Answer and Hold controls are each taken on their own, so an added header also
    // applies to an answered reply.
    if (const std::optional<Control> header = takeControl(ControlKind::Header, request))
        reply.headers.append({header->headerName, header->headerValue});
    const bool held = takeControl(ControlKind::Hold, request).has_value();

    // The request is logged before the reply is written or held, so code reacting to the signals
    // already finds it in requests().
    m_log.append(request);
    if (held) {
        // Busy stops readFrom() from parsing further requests on this connection until
        // releaseHeld() sends this reply.
        c->busy = true;
        m_held.append({c->id, request, reply, wantsClose});
    } else {
        send(c, reply, wantsClose);
    }
    emit requestReceived(request);
    if (held)
        emit requestHeld(request);
}

// Outside the prefix always 404. The first route whose pattern and method both match wins; if only
// patterns matched, the answer is 405 rather than 404.
FakeService::Reply FakeService::run(Request &request)
{
    if (!request.underPrefix)
        return Reply::error(404, QStringLiteral("not_found"));

    const RouteEntry *found = nullptr;
    bool otherMethod = false;
    for (const RouteEntry &entry : std::as_const(m_routes)) {
        QMap<QString, QString> params;
        if (!matches(entry.segments, request.path, &params))
            continue;
        if (entry.method != request.method) {
            otherMethod = true;
            continue;
        }
        // Only the winning route's captured parameters reach the request.
        request.params = params;
        found = &entry;
        break;
    }
    if (!found)
        return otherMethod ? Reply::error(405, QStringLiteral("method_not_allowed"))
                           : Reply::error(404, QStringLiteral("not_found"));

    // Checked on every matched route, public or not, and before authentication, so a request
    // missing both gets 400 rather than 401.
    if (request.header("X-Tavi-Client") != "tavi-quil-v1")
        return Reply::error(400, QStringLiteral("client_required"));
    // authenticate() fills `refusal` with the 401 or 409 reply when it returns nothing.
    if (found->access == Access::Account) {
        Reply refusal;
        request.account = authenticate(request, &refusal);
        if (!request.account)
            return refusal;
    }
    // A handler may call route(), which can change m_routes and leave `found` dangling, so the
    // handler is copied first.
    const Handler handler = found->handler;  // the table may change inside the handler
    return handler(request);
}

void FakeService::send(Connection *c, const Reply &reply, bool clientWantsClose)
{
    // A reply for a connection that is gone or closing is silently dropped.
    if (!c->socket || c->closing)
        return;
    QTcpSocket *socket = c->socket;
    switch (reply.delivery) {
    case Reply::Delivery::Never:
        // Nothing is written and the connection stays open but busy, so nothing more is read from
        // it.
        c->busy = true;
        return;
    case Reply::Delivery::DropConnection:
        // Closing is set before abort(), since abort() may report the disconnection synchronously.
        c->closing = true;
        socket->abort();
        return;
    case Reply::Delivery::Complete:
    case Reply::Delivery::Truncated:
        break;
    }

    const bool truncated = reply.delivery == Reply::Delivery::Truncated;
    // Without a length, a status that may carry a body can only end by closing.
    const bool closeDelimited = !truncated && !reply.sendContentLength && !hasNoBodyByStatus(reply.status);
    // Closes for a truncated reply, an unlengthed body, a client that asked, or a reply that
    // demands it.
    const bool close = truncated || closeDelimited || clientWantsClose || reply.closeAfter;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    bool hasContentType = false;
    for (const auto &[name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        hasContentType = hasContentType || name.compare("Content-Type", Qt::CaseInsensitive) == 0;
    }
    // The default content type is added only when the body is non-empty and no header already
    // names one.
    if (!hasContentType && !reply.body.isEmpty())
        head += "Content-Type: application/json\r\n";
    // A truncated reply declares its declared length rather than the size of what is written, then
    // closes.
    if (truncated)
        head += "Content-Length: " + QByteArray::number(reply.declaredLength) + "\r\n";
    else if (reply.sendContentLength && !hasNoBodyByStatus(reply.status))
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";

    socket->write(head + reply.body);
    // Clearing busy lets readFrom() and releaseHeld() go on with requests queued behind this one.
    c->busy = false;
    if (close) {
        // Set before disconnectFromHost(), which may emit disconnected synchronously and reach
        // finishConnection().
        c->closing = true;
        socket->disconnectFromHost();  // after the written bytes have gone out
    }
}

// Segment counts must be equal, so a trailing slash never matches without one. A "{name}" segment
// captures any non-empty segment, percent-decoded: "/items/{id}" against "/items/a%20b" gives id
// "a b", while "/items/" fails on its empty last segment. Other segments must match exactly, case
// included.
bool FakeService::matches(const QStringList &patternSegments, const QString &path, QMap<QString, QString> *params)
{
    const QStringList segments = path.split(QLatin1Char('/'));
    if (segments.size() != patternSegments.size())
        return false;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QString &want = patternSegments.at(i);
        const QString &have = segments.at(i);
        if (want.startsWith(QLatin1Char('{')) && want.endsWith(QLatin1Char('}'))) {
            if (have.isEmpty())
                return false;
            if (params)
                params->insert(want.mid(1, want.size() - 2), QUrl::fromPercentEncoding(have.toLatin1()));
        } else if (want != have) {
            return false;
        }
    }
    return true;
}

// ---- Route table --------------------------------------------------------------------------

void FakeService::route(const QByteArray &method, const QString &pattern, Handler handler, Access access)
{
    // Re-routing an existing method and pattern replaces handler and access in place, keeping its
    // precedence; a new route is appended and so loses to every earlier one that also matches.
    const QStringList segments = splitPattern(pattern);
    for (RouteEntry &entry : m_routes) {
        if (entry.method == method && entry.segments == segments) {
            entry.handler = std::move(handler);
            entry.access = access;
            return;
        }
    }
    m_routes.append({method, segments, std::move(handler), access});
}

// ---- Request log --------------------------------------------------------------------------

const QList<FakeService::Request> &FakeService::requests() const
{
    return m_log;
}

FakeService::Request FakeService::lastRequest() const
{
    // An empty log gives a default-constructed Request.
    return m_log.isEmpty() ? Request{} : m_log.last();
}

QList<FakeService::Request> FakeService::requestsTo(const QString &path, const QByteArray &method) const
{
    // Compares the path after the prefix exactly, with no pattern matching; requests outside the
    // prefix are never counted, and an empty method matches any.
    QList<Request> found;
    for (const Request &request : m_log)
        if (request.underPrefix && request.path == path && (method.isEmpty() || request.method == method))
            found.append(request);
    return found;
}

int FakeService::requestCount(const QString &path, const QByteArray &method) const
{
    return int(requestsTo(path, method).size());
}

int FakeService::requestsWithCookie() const
{
    // Counts every logged request carrying a Cookie header, inside the prefix or not.
    int count = 0;
    for (const Request &request : m_log)
        count += request.hasHeader("Cookie") ? 1 : 0;
    return count;
}

void FakeService::clearLog()
{
    // Held requests are unaffected; only the record is cleared.
    m_log.clear();
}

// ---- Controls -----------------------------------------------------------------------------

void FakeService::addControl(const Control &control)
{
    // Controls are searched in the order added, so an earlier control that matches shadows later
    // ones of the same kind.
    m_controls.append(control);
}

std::optional<FakeService::Control> FakeService::takeControl(ControlKind kind, const Request &request)
{
    // Controls never apply outside the prefix.
    if (!request.underPrefix)
        return std::nullopt;
    for (qsizetype i = 0; i < m_controls.size(); ++i) {
        const Control &control = m_controls.at(i);
        // An empty method in a control matches any method; patterns use the same matching as
        // routes.
        if (control.kind != kind || (!control.method.isEmpty() && control.method != request.method)
            || !matches(control.segments, request.path, nullptr))
            continue;
        Control taken = control;
        // A Times::Once control is removed as it is taken; any other value leaves it in place for
        // every later match.
        if (taken.times == Times::Once)
            m_controls.removeAt(i);
        return taken;
    }
    return std::nullopt;
}

void FakeService::answer(const QByteArray &method, const QString &pattern, const Reply &reply, Times times)
{
    Control control;
    control.kind = ControlKind::Answer;
    control.method = method;
    control.segments = splitPattern(pattern);
    control.times = times;
    control.reply = reply;
    addControl(control);
}

void FakeService::hold(const QByteArray &method, const QString &pattern, Times times)
{
    Control control;
    control.kind = ControlKind::Hold;
    control.method = method;
    control.segments = splitPattern(pattern);
    control.times = times;
    addControl(control);
}

void FakeService::addReplyHeader(const QByteArray &method, const QString &pattern, const QByteArray &name,
                                 const QByteArray &value, Times times)
{
    Control control;
    control.kind = ControlKind::Header;
    control.method = method;
    control.segments = splitPattern(pattern);
    control.times = times;
    control.headerName = name;
    control.headerValue = value;
    addControl(control);
}

void FakeService::redirect(const QByteArray &method, const QString &pattern, const QString &targetPath, int status,
                           Times times)
{
    // apiUrl() makes the Location absolute, pointing at this server under the prefix.
    answer(method, pattern, Reply::redirect(apiUrl(targetPath), status), times);
}

void FakeService::setCookie(const QByteArray &method, const QString &pattern, const QByteArray &cookie, Times times)
{
    addReplyHeader(method, pattern, "Set-Cookie", cookie, times);
}

void FakeService::clearControls()
{
    // Held requests stay held; only future matching is affected.
    m_controls.clear();
}

int FakeService::heldCount() const
{
    return int(m_held.size());
}

QList<FakeService::Request> FakeService::heldRequests() const
{
    QList<Request> list;
    for (const Pending &pending : m_held)
        list.append(pending.request);
    return list;
}

void FakeService::releaseHeld()
{
    // The list is emptied first, so requests held again while serving these go into a fresh list
    // and wait for the next release.
    const QList<Pending> held = std::exchange(m_held, {});
    for (const Pending &pending : held) {
        Connection *c = nullptr;
        for (Connection *candidate : std::as_const(m_connections))
            if (candidate->id == pending.connection)
                c = candidate;
        // A held reply for a connection that has since gone away is discarded.
        if (!c || !c->socket || c->closing)
            continue;
        c->busy = false;
        send(c, pending.reply, pending.clientWantsClose);
        // Requests that queued up behind the held one on this connection go on now.
        if (!c->busy && !c->closing && c->socket && c->socket->bytesAvailable() + c->buffer.size() > 0)
            readFrom(c);
    }
}

// ---- Accounts -----------------------------------------------------------------------------

FakeService::Account FakeService::addAccount()
{
    return addAccount(Account{});
}

// The account with every field the test left empty filled in: a fresh token and ids.
FakeService::Account FakeService::completed(Account account)
{
    if (account.accessToken.isEmpty())
        account.accessToken = randomToken();
    if (account.userID.isEmpty())
        account.userID = lowerUuid();
    if (account.workspaceID.isEmpty())
        account.workspaceID = lowerUuid();
    if (account.deviceID.isEmpty())
        account.deviceID = lowerUuid();
    return account;
}

FakeService::Account FakeService::addAccount(const Account &given)
{
    // Accounts are keyed by access token, so adding one with an existing token replaces that
    // account and makes it live again.
    const Account account = completed(given);
    m_accounts.insert(account.accessToken, {account, true});
    return account;
}

NativeSession FakeService::sessionFor(const Account &account, Timestamp expiresAt)
{
    // The fields are passed in the order NativeSession expects: token, device, user, workspace,
    // expiry.
    return {account.accessToken, account.deviceID, account.userID, account.workspaceID, expiresAt};
}

bool FakeService::isLive(const QString &accessToken) const
{
    const auto it = m_accounts.constFind(accessToken);
    // An unknown token is not live.
    return it != m_accounts.constEnd() && it->live;
}

void FakeService::revoke(const QString &accessToken)
{
    const auto it = m_accounts.find(accessToken);
    // Revoking an unknown token does nothing; a revoked account stays recorded, so authenticate()
    // answers invalid_token for it.
    if (it != m_accounts.end())
        it->live = false;
}

std::optional<FakeService::Account> FakeService::authenticate(const Request &request, Reply *refusal) const
{
    // `refusal` may be null when only the outcome matters.
    auto refuse = [&](int status, const char *code) -> std::optional<Account> {
        if (refusal)
            *refusal = Reply::error(status, QString::fromLatin1(code));
        return std::nullopt;
    };
    const QByteArray authorization = request.header("Authorization");
    // Requires exactly "Bearer " followed by at least one character of token.
    if (!authorization.startsWith("Bearer ") || authorization.size() <= 7)
        return refuse(401, "unauthorized");
    const auto it = m_accounts.constFind(QString::fromUtf8(authorization.mid(7)));
    if (it == m_accounts.constEnd() || !it->live)
        return refuse(401, "invalid_token");
    // Missing expected-id headers are 401; present headers that name another user or workspace are
    // 409 account_mismatch. The token is checked first.
    if (!request.hasHeader("X-Expected-User-Id") || !request.hasHeader("X-Expected-Workspace-Id"))
        return refuse(401, "unauthorized");
    if (QString::fromUtf8(request.header("X-Expected-User-Id")) != it->account.userID
        || QString::fromUtf8(request.header("X-Expected-Workspace-Id")) != it->account.workspaceID)
        return refuse(409, "account_mismatch");
    return it->account;
}

QString FakeService::ownerKey(const Account &account)
{
    // Joins user and workspace ids with ':' into one key.
    return account.userID + QLatin1Char(':') + account.workspaceID;
}

// ---- Pairing ------------------------------------------------------------------------------

FakeService::Account FakeService::registerPairing(const QString &code, const QString &challenge)
{
    return registerPairing(code, challenge, Account{});
}

// Pairings are keyed by code; registering the same code again replaces the entry and resets it to
// unused.
FakeService::Account FakeService::registerPairing(const QString &code, const QString &challenge, const Account &given)
{
    const Account account = completed(given);
    m_pairings.insert(code, {challenge, account, false});
    return account;
}

QString FakeService::challengeFor(const QString &verifier)
{
    // SHA-256 of the verifier's Latin-1 bytes, base64url without padding (43 characters), which is
    // the S256 form of a PKCE code challenge.
    const QByteArray digest = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool FakeService::pairingUsed(const QString &code) const
{
    const auto it = m_pairings.constFind(code);
    // An unknown code counts as unused.
    return it != m_pairings.constEnd() && it->used;
}

void FakeService::setExchangeExpiresIn(const QJsonValue &value)
{
    m_expiresIn = value;
}

void FakeService::setExchangeDeviceId(const QString &text)
{
    m_exchangeDeviceId = text;
}
