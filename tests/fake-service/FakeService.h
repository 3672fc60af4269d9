#pragma once

// A stand-in for the Tavi service that speaks its native HTTP API on a loopback port.
//
// In-process use (Qt tests): construct one FakeService, point the gateway at url() with
// ServiceEndpoints::useLoopbackOrigin(fake.url()), and drive both from the test's event loop
// (QTRY_* or QSignalSpy; the server runs on the thread that created it). The client reaches
// it over real TCP, so framing, keep-alive, redirects and cookies behave as with a real peer.
//
// Standalone use: the program tavi-fake-service (main.cpp) wraps one instance.
//
// Paths. Every route of the service lives under the API prefix "/api/v1/quil-native". In
// this class, route patterns, control patterns and Request::path are written WITHOUT that
// prefix ("/delegations/{id}"), since that is how the client's code names them too. Requests
// outside the prefix are logged (underPrefix false) and answered 404; no route matches them.
//
// Adding a route (later subsystems): call route(method, pattern, handler) from an
// installer function in your own file of this folder, e.g. `void installChatRoutes(FakeService&)`,
// keeping that area's state in your own class; the built-in routes are installed by the
// constructor. A later route with the same method and pattern replaces the earlier one.
//
// Built-in routes (all but the exchange need a live account; malformed bodies and queries
// get 400 {"error": {"code": "invalid_request", "field": <first bad key>}}):
//   POST   /pairings/exchange          {"code","code_verifier"} → 200 session reply; 401
//                                      "invalid_grant" for an unknown, spent or unproven code
//   POST   /delegations                the eight-key submission (a cloud memory one has rows of its
//                                      own, FakeServiceMemoryCloud.h) → 202 {"delegation": D}; the same
//                                      run_id again → the same delegation; another body under
//                                      that run_id → 409 "run_id_conflict"
//   GET    /delegations/{id}           → 200 {"delegation": D}; 404 for another account's
//   GET    /delegations?limit=1..100   → 200 {"delegations": [D…]}, newest first
//   POST   /delegations/{id}/approval  {"command_id","expected_version","decision"} → 200
//   POST   /delegations/{id}/cancel    {"command_id","expected_version"} → 200; a repeated
//                                      command_id replays its first reply; 409
//                                      "version_conflict", "invalid_state", "command_id_conflict"
//   GET    /events?after=N&limit=1..100 → 200 {"events": […]} with cursor > N
//   POST   /dictations/format          → 200 {"raw_text","raw_sha256","text"}
//   DELETE /session                    → 204, and the token is revoked
//   GET    /subscription               → 200 the configured object
// Authentication failures: 401 "unauthorized" / "invalid_token", 409 "account_mismatch";
// a missing "X-Tavi-Client: tavi-quil-v1" gives 400 "client_required".
//
// Secrets. Tokens, verifiers and pairing codes appear in the in-memory request log (that is
// the point of it) but this class never prints anything.

#include "store/NativeSession.h"
#include "store/Timestamp.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

class FakeService final : public QObject {
    Q_OBJECT

public:
    static constexpr char prefix[] = "/api/v1/quil-native";

    using HeaderList = QList<QPair<QByteArray, QByteArray>>;

    // An account the fake has issued a device token for.
    struct Account {
        QString accessToken;
        QString userID;
        QString workspaceID;
        QString deviceID;
        friend bool operator==(const Account &, const Account &) = default;
    };

    // One request as it arrived.
    struct Request {
        int sequence = 0;          // 0, 1, 2… in arrival order (index in requests())
        int connection = 0;        // 1, 2, 3… one number per TCP connection accepted
        QByteArray method;         // "GET", "POST", …
        QString target;            // exactly as on the request line: "/api/v1/quil-native/events?after=0&limit=100"
        QString path;              // without prefix and query: "/events" (whole path when !underPrefix)
        QString query;             // after '?', still encoded: "after=0&limit=100"; empty when none
        bool hasQuery = false;     // true also for a bare "?"
        bool underPrefix = false;
        HeaderList headers;        // in arrival order, names as sent
        QByteArray body;
        QMap<QString, QString> params;     // from the matched pattern: {"id": "…"}
        std::optional<Account> account;    // set for routes that require an account

        // First value of the header (name compared case-insensitively), or a null array.
        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
        // Path plus "?query" when there was one: "/events?after=0&limit=100".
        QString pathWithQuery() const;
        // Decoded value of one query item (first occurrence); null when absent.
        QString queryItem(const QString &key) const;
        // The body as a JSON object, or nothing when it is not exactly one object.
        std::optional<QJsonObject> jsonObject() const;
    };

    // What goes back to the client.
    struct Reply {
        enum class Delivery {
            Complete,        // status line, headers, Content-Length and the whole body
            Truncated,       // Content-Length says declaredLength, only `body` is sent, then the connection closes
            DropConnection,  // the connection is closed without any reply. Qt then sends the
                             // request once more on a new connection: use Times::Always to make
                             // the client see the failure.
            Never,           // nothing is ever sent; the connection stays open (timeout tests)
        };

        int status = 200;
        QByteArray body;
        HeaderList headers;          // extra headers (Content-Type is added for a non-empty body unless set here)
        Delivery delivery = Delivery::Complete;
        qint64 declaredLength = -1;  // Truncated only
        bool sendContentLength = true;
        bool closeAfter = false;     // close the connection once this reply is written

        static Reply json(int status, const QJsonObject &object);
        static Reply json(int status, const QJsonArray &array);
        // Any status with any bytes (not checked): malformed JSON, an empty body, …
        static Reply raw(int status, const QByteArray &body, const QByteArray &contentType = "application/json");
        // {"error": {"code": code}}
        static Reply error(int status, const QString &code);
        // No body and no Content-Length (204 by default). For a status that may carry a body
        // (e.g. 200) the connection is closed after the headers, so the body reads as absent.
        static Reply noContent(int status = 204);
        // Status 3xx with Location and a small JSON body ({} unless `body` is given).
        static Reply redirect(const QString &location, int status = 302, const QJsonObject &body = {});
        // A valid JSON object of exactly `totalBytes` bytes: `base` plus one "padding" string.
        // totalBytes must be at least the size of base plus 13 (14 when base is empty).
        static Reply padded(int status, qint64 totalBytes, const QJsonObject &base = {});
        // Headers announce declaredLength bytes, `sent` (shorter) goes out, then the connection closes.
        static Reply truncated(int status, const QByteArray &sent, qint64 declaredLength);
        static Reply dropConnection();
        static Reply never();

        Reply &withHeader(const QByteArray &name, const QByteArray &value);
    };

    using Handler = std::function<Reply(const Request &)>;

    enum class Access {
        Open,     // no check (the pairing exchange)
        Account,  // bearer token + X-Expected-User-Id + X-Expected-Workspace-Id of a live account
    };
    enum class Times { Once, Always };

    // Listens on 127.0.0.1 at `port` (0: any free port). Check isListening().
    explicit FakeService(quint16 port = 0, QObject *parent = nullptr);
    ~FakeService() override;

    bool isListening() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>": give this to ServiceEndpoints::useLoopbackOrigin.
    QUrl url() const;
    // url() + prefix + path, for Location headers.
    QString apiUrl(const QString &path) const;

    // ---- Route table ----------------------------------------------------------------------
    // `pattern` is a path under the prefix; a segment "{name}" matches one non-empty segment
    // and is handed to the handler in Request::params (percent-decoded). Matching ignores the
    // query. Account routes answer 401/409 themselves before the handler runs, and fill
    // Request::account. A path that matches no pattern gets 404; one that matches with
    // another method gets 405. Every API request must carry "X-Tavi-Client: tavi-quil-v1"
    // (400 otherwise), as the service demands.
    void route(const QByteArray &method, const QString &pattern, Handler handler, Access access = Access::Account);

    // ---- Request log ------------------------------------------------------------------------
    const QList<Request> &requests() const;
    // The last request, or a default Request when none arrived.
    Request lastRequest() const;
    // Requests under the prefix whose path (no query) equals `path`; any method when empty.
    QList<Request> requestsTo(const QString &path, const QByteArray &method = {}) const;
    int requestCount(const QString &path, const QByteArray &method = {}) const;
    // Requests that carried a Cookie header (the client must never send one).
    int requestsWithCookie() const;
    void clearLog();

    // ---- Controls ---------------------------------------------------------------------------
    // Each control applies to requests matching method (empty: any) and pattern, for the next
    // matching request (Once) or all of them (Always). Controls of one kind are tried in the
    // order they were added; the first match applies.
    //
    // Answer with `reply` instead of running the route (the route's state is untouched and no
    // authentication check is made).
    void answer(const QByteArray &method, const QString &pattern, const Reply &reply, Times times = Times::Once);
    // Keep the reply back until releaseHeld(). The route runs when the request arrives (the
    // service has done its work; only the reply is late), and requestHeld is emitted.
    void hold(const QByteArray &method, const QString &pattern, Times times = Times::Once);
    // Add a header to the reply, whatever it is (e.g. "Set-Cookie", "sid=abc; Path=/").
    void addReplyHeader(const QByteArray &method, const QString &pattern, const QByteArray &name,
                        const QByteArray &value, Times times = Times::Once);
    // Shorthands.
    void redirect(const QByteArray &method, const QString &pattern, const QString &targetPath, int status = 302,
                  Times times = Times::Once);
    void setCookie(const QByteArray &method, const QString &pattern, const QByteArray &cookie = "sid=fake-cookie; Path=/",
                   Times times = Times::Once);
    void clearControls();

    // Number of replies held back now, and their requests.
    int heldCount() const;
    QList<Request> heldRequests() const;
    // Sends every held reply, in arrival order (to connections still open).
    void releaseHeld();

    // ---- Accounts and tokens ----------------------------------------------------------------
    // A new live account with random lower-case UUIDs and a random token.
    Account addAccount();
    // A live account with these values; empty fields are filled at random.
    Account addAccount(const Account &account);
    // The session a paired client would hold for this account.
    static NativeSession sessionFor(const Account &account, Timestamp expiresAt);
    bool isLive(const QString &accessToken) const;
    void revoke(const QString &accessToken);
    // The account a request authenticates as, or a refusal (401 without or with an unknown
    // or revoked token, 409 when the expected user or workspace is another). Public so that
    // routes added elsewhere can reuse it.
    std::optional<Account> authenticate(const Request &request, Reply *refusal) const;

    // ---- Pairing exchange -------------------------------------------------------------------
    // Lets `code` be exchanged once, with a verifier whose S256 challenge is `challenge`. The
    // account (random unless given) is issued by that exchange, not before.
    Account registerPairing(const QString &code, const QString &challenge);
    Account registerPairing(const QString &code, const QString &challenge, const Account &account);
    // base64url(SHA-256(ASCII verifier)) without padding.
    static QString challengeFor(const QString &verifier);
    bool pairingUsed(const QString &code) const;
    // "expires_in" of exchange replies: a number of seconds (default 86400), any other JSON
    // value (a string, …), or QJsonValue(QJsonValue::Undefined) to leave the key out.
    void setExchangeExpiresIn(const QJsonValue &value);
    // Text sent as "device_id" instead of the account's (e.g. "not-a-uuid"); a null
    // QString restores the account's id.
    void setExchangeDeviceId(const QString &text);

    // ---- Delegations and events -------------------------------------------------------------
    // A delegation of `owner` made directly (no submission); `fields` override the defaults
    // ({"status": "queued", "version": 1, …}) and may add any key ("result", "sources", …).
    // Returns its id (lower-case UUID).
    QString addDelegation(const Account &owner, const QJsonObject &fields = {});
    // Its JSON as the service would send it, or {} when unknown.
    QJsonObject delegation(const QString &id) const;
    // The delegation a submission with this run_id created, or a null QString.
    QString delegationForRun(const QString &runId) const;
    // The body of the submission that created it ({} when made by addDelegation).
    QJsonObject submission(const QString &id) const;
    // Merges `fields` into the delegation and drops the keys in `remove`; the version goes
    // up by one unless `fields` sets "version".
    void updateDelegation(const QString &id, const QJsonObject &fields, const QStringList &remove = {});
    int delegationCount() const;
    // Called with the body of every submission that makes a new delegation; the fields it
    // returns are merged into the delegation (a finished state, a result, …). An empty
    // function restores the default, a "queued" delegation.
    void setSubmissionScript(std::function<QJsonObject(const QJsonObject &submission)> script)
    {
        m_submissionScript = std::move(script);
    }
    // How many approval/cancel commands were applied (not counting repeats of a command_id).
    int commandsApplied() const;

    // Appends an event for `owner`; returns its cursor (1, 2, 3… across all accounts).
    qint64 appendEvent(const Account &owner, const QString &delegationId, const QString &kind,
                       std::optional<bool> notify = {});
    // Appends `event` as given (it may be malformed); it still gets a cursor for paging, and
    // its "cursor" key is set to it unless `event` has one of its own.
    qint64 appendEventObject(const Account &owner, const QJsonObject &event);

    // ---- Dictation wording ------------------------------------------------------------------
    // The reworded text; a null QString restores the default (the raw text with the request's
    // custom words replaced).
    void setFormattedText(const QString &text);
    // Edits every wording reply before it goes out (a wrong digest, a missing key, …); an
    // empty function restores the honest reply.
    void setFormatReplyEditor(std::function<void(QJsonObject &reply)> editor);

    // ---- Subscription -----------------------------------------------------------------------
    void setSubscription(const QJsonObject &object);
    // {"enabled": true, "amount_minor": 3500, "plan": "tavi_monthly", "currency": "CNY",
    //  "interval": "month", "status": "active", "access_until": "2026-03-01T08:00:00Z"}
    static QJsonObject defaultSubscription();

signals:
    // A request was logged (its reply, unless held, has already been written).
    void requestReceived(const FakeService::Request &request);
    // A reply is being held back for this request.
    void requestHeld(const FakeService::Request &request);

private:
    struct Connection;
    enum class ControlKind { Answer, Hold, Header };
    struct Control {
        ControlKind kind = ControlKind::Answer;
        QByteArray method;
        QStringList segments;
        Times times = Times::Once;
        Reply reply;
        QByteArray headerName;
        QByteArray headerValue;
    };
    struct Pending {
        int connection = 0;
        Request request;
        Reply reply;
        bool clientWantsClose = false;
    };
    struct RouteEntry {
        QByteArray method;
        QStringList segments;
        Handler handler;
        Access access = Access::Account;
    };
    struct AccountState {
        Account account;
        bool live = true;
    };
    struct Pairing {
        QString challenge;
        Account account;
        bool used = false;
    };
    struct Delegation {
        QString owner;
        QJsonObject object;
        QJsonObject submission;
        QString runId;
    };
    struct CommandRecord {
        QString delegationId;
        QByteArray kind;
        QJsonObject body;
        QJsonObject reply;
    };
    struct Event {
        qint64 cursor = 0;
        QString owner;
        QJsonObject object;
    };

    void accept();
    void readFrom(Connection *connection);
    void dispatch(Connection *connection, Request request, bool wantsClose);
    Reply run(Request &request);
    void send(Connection *connection, const Reply &reply, bool clientWantsClose);
    void finishConnection(Connection *connection);
    Connection *connectionFor(QTcpSocket *socket) const;
    static bool matches(const QStringList &patternSegments, const QString &path, QMap<QString, QString> *params);
    void addControl(const Control &control);
    std::optional<Control> takeControl(ControlKind kind, const Request &request);
    void installNativeRoutes();
    // Delegations and events belong to a user's workspace, not to one device token.
    static QString ownerKey(const Account &account);
    static Account completed(Account account);

    Reply exchange(const Request &request);
    Reply submit(const Request &request);
    Reply fetchDelegation(const Request &request);
    Reply listDelegations(const Request &request);
    Reply command(const Request &request, const QByteArray &kind);
    Reply events(const Request &request);
    Reply format(const Request &request);
    Reply endSession(const Request &request);
    Reply subscription(const Request &request);
    QJsonObject wrapped(const QString &delegationId) const;

    QTcpServer *m_server = nullptr;
    QList<Connection *> m_connections;
    int m_nextConnection = 1;
    QList<RouteEntry> m_routes;
    QList<Request> m_log;
    QList<Control> m_controls;
    QList<Pending> m_held;

    QHash<QString, AccountState> m_accounts;  // by token
    QHash<QString, Pairing> m_pairings;       // by code
    QJsonValue m_expiresIn = 86400;
    QString m_exchangeDeviceId;
    QList<QString> m_delegationOrder;         // creation order
    QHash<QString, Delegation> m_delegations; // by id
    QHash<QString, QString> m_runs;           // run_id → delegation id
    std::function<QJsonObject(const QJsonObject &)> m_submissionScript;
    QHash<QString, CommandRecord> m_commands; // command_id → record
    int m_commandsApplied = 0;
    QList<Event> m_events;
    qint64 m_nextCursor = 1;
    QString m_formattedText;
    std::function<void(QJsonObject &)> m_formatEditor;
    QJsonObject m_subscription;
};
