// The fake service itself: its HTTP framing and controls as Qt's network stack sees them,
// and the rules other tests lean on (the proof-key check, authentication, the strict
// request bodies, idempotency on run_id and command_id, the event paging, the wording
// proof). A fault here would make the gateway's end-to-end tests pass for the wrong reason.
#include "FakeService.h"

#include "store/WalletRules.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

namespace {

// Snapshot of one reply, filled by the finished handler in send(). Until that handler runs, the
// fields keep these defaults: not finished, status 0, NoError and an empty body.
struct Outcome {
    bool finished = false;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    // Names are stored lower-cased, so lookups such as "location" and "set-cookie" match whatever
    // case the server used. QHash::insert replaces an existing key, so a repeated header keeps
    // only its last value.
    QHash<QByteArray, QByteArray> headers;  // names in lower case

    // A body that is not valid JSON, or that is an array, gives an empty object here rather than
    // failing, so comparisons against expected objects simply do not match.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    // Reads the error envelope {"error":{"code":…}}. A missing level at any depth gives a null
    // QString, which never equals an expected code.
    QString errorCode() const
    {
        return json().value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
    }
    // Same path as errorCode() but for "field". The refusal tests use it to tell which check
    // turned the body away, e.g. "context.url" for a row-level fault.
    QString errorField() const
    {
        return json().value(QStringLiteral("error")).toObject().value(QStringLiteral("field")).toString();
    }
};

// Compact form, so a body is sent without whitespace: {{"a",1}} becomes {"a":1}. The program's
// standard input also expects one document per line, which this form guarantees.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The verifier whose challenge the pairing tests register through challengeFor(). Wrong verifiers
// are derived from it by editing it, so they keep its length and alphabet.
const QString rightVerifier = QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");

// A complete, valid delegation body. Each refusal case changes exactly one key of it, so a 400 can
// only come from that key. Its single context row has a source_id built from runId and explicit
// nulls for url, started_at and ended_at.
QJsonObject submissionBody(const QString &runId)
{
    return {{QStringLiteral("run_id"), runId},
            {QStringLiteral("instruction"), QStringLiteral("整理本周的会议纪要")},
            {QStringLiteral("requested_at"), 1700000000123LL},
            {QStringLiteral("locale"), QStringLiteral("zh-CN")},
            {QStringLiteral("timezone"), QStringLiteral("Asia/Shanghai")},
            {QStringLiteral("allow_public_research"), false},
            {QStringLiteral("notification_policy"), QStringLiteral("completion")},
            {QStringLiteral("context"),
             QJsonArray{QJsonObject{{QStringLiteral("source_id"), QStringLiteral("macos:task:") + runId + QStringLiteral(":context")},
                                    {QStringLiteral("type"), QStringLiteral("selection")},
                                    {QStringLiteral("text"), QStringLiteral(" ")},
                                    {QStringLiteral("label"), QStringLiteral("备忘录")},
                                    {QStringLiteral("url"), QJsonValue::Null},
                                    {QStringLiteral("started_at"), QJsonValue::Null},
                                    {QStringLiteral("ended_at"), QJsonValue::Null}}}}};
}

// Upper-case UUID without braces. The braced form of this same value is one of the refused run_id
// cases.
const QString runA = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");

} // namespace

// Each test drives a fresh FakeService over real loopback HTTP through QNetworkAccessManager, so
// framing, headers and connection reuse are checked as Qt actually sees them, not through direct
// calls.
class FakeServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    // Created once in initTestCase with manual redirects and kept across tests, while the fake,
    // and with it the port, changes for every test.
    std::unique_ptr<QNetworkAccessManager> manager;
    // Issued by init() for each test. call() authenticates as this account, and tests that need a
    // second identity add another one.
    FakeService::Account account;

    // Builds a request carrying the client, content-type and accept headers. With an account, it
    // also carries the bearer token and both expected ids. std::nullopt is used for the pairing
    // exchange, which runs before any token exists.
    QNetworkRequest request(const QString &path, const std::optional<FakeService::Account> &as) const
    {
        QNetworkRequest r(QUrl(fake->apiUrl(path)));
        r.setRawHeader("X-Tavi-Client", "tavi-quil-v1");
        r.setRawHeader("Content-Type", "application/json");
        r.setRawHeader("Accept", "application/json");
        // A refusal case shows the split that depends on these headers: a missing expected user id
        // gives 401, while a different id than the token's gives 409.
        if (as) {
            r.setRawHeader("Authorization", "Bearer " + as->accessToken.toUtf8());
            r.setRawHeader("X-Expected-User-Id", as->userID.toUtf8());
            r.setRawHeader("X-Expected-Workspace-Id", as->workspaceID.toUtf8());
        }
        return r;
    }

    // Sends and waits for the reply; the fake answers on this thread's event loop.
    static Outcome send(QNetworkAccessManager &with, const QNetworkRequest &r, const QByteArray &method,
                        const QByteArray &body = {})
    {
        // GET and DELETE use the overload without data, so no body is attached to them. Every
        // other method sends the given bytes, which may be empty.
        QNetworkReply *reply = method == "GET" || method == "DELETE" ? with.sendCustomRequest(r, method)
                                                                     : with.sendCustomRequest(r, method, body);
        // Held by shared_ptr because the finished lambda keeps it alive. If the 20 s wait runs out
        // and the reply finishes later, the handler writes into this object instead of into a
        // finished stack frame.
        auto outcome = std::make_shared<Outcome>();
        // The reply is also the context object, so the connection goes away with the reply after
        // deleteLater().
        QObject::connect(reply, &QNetworkReply::finished, reply, [outcome, reply] {
            outcome->finished = true;
            outcome->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            outcome->error = reply->error();
            // Reads the body only while the reply device is still open. An aborted or dropped
            // reply therefore yields an empty body rather than a read from a closed device.
            outcome->body = reply->isOpen() ? reply->readAll() : QByteArray();
            for (const auto &[name, value] : reply->rawHeaderPairs())
                outcome->headers.insert(name.toLower(), value);
            // deleteLater rather than delete, because the reply is still inside its own finished
            // emission at this point.
            reply->deleteLater();
        });
        // An event loop rather than qWaitFor, whose 10 ms naps add up over every hop between
        // Qt's network thread and this one.
        if (!outcome->finished) {
            // Spins a private loop until the reply finishes or the timer fires, whichever comes
            // first. The fake runs on this same thread, so it is served while the loop runs.
            QEventLoop loop;
            // Connected after the outcome handler and queued, so quit arrives through the event
            // queue only after the handler has already filled the fields.
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
            // A 20-second cap, so a reply that never ends cannot hang the whole run. The timer is
            // a child of the loop and is destroyed with it.
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        // Still pending after the cap: abort() makes Qt end the reply with OperationCanceledError,
        // so the reply is closed before the copy is taken.
        if (!outcome->finished)
            reply->abort();
        // Returns a copy, so the caller's Outcome is independent of the shared one the handler
        // writes.
        return *outcome;
    }

    // The usual path: the shared manager, authenticated as this test's account.
    Outcome call(const QByteArray &method, const QString &path, const QByteArray &body = {})
    {
        return send(*manager, request(path, account), method, body);
    }
    // JSON overload. It compacts the object and forwards it, so both overloads send identical
    // bytes for the same content.
    Outcome call(const QByteArray &method, const QString &path, const QJsonObject &body)
    {
        return call(method, path, compact(body));
    }

    // The client the application uses never follows a redirect; tests make that explicit.
    static std::unique_ptr<QNetworkAccessManager> manualClient()
    {
        // ManualRedirectPolicy hands a 3xx back as the reply itself. The redirect test relies on
        // this to see the 302 and its Location header.
        auto m = std::make_unique<QNetworkAccessManager>();
        m->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        return m;
    }

private slots:
    // One client for the whole run, as the application keeps one; each test gets a new
    // fake on a new port.
    void initTestCase() { manager = manualClient(); }

    void init()
    {
        fake = std::make_unique<FakeService>();
        QVERIFY(fake->isListening());
        QCOMPARE(fake->url().toString(), QStringLiteral("http://127.0.0.1:%1").arg(fake->port()));
        account = fake->addAccount();
    }

    // Destroying the fake between tests drops its routes, controls and recorded requests. The
    // shared manager stays alive.
    void cleanup() { fake.reset(); }

    void cleanupTestCase() { manager.reset(); }

    // ---- Pairing exchange ------------------------------------------------------------------

    // Only the verifier whose S256 challenge was registered gets the account, and only once.
    void exchangeChecksTheVerifierAndSpendsTheCodeOnce()
    {
        // Pins challengeFor() to a fixed expected value, so a change in the derivation fails here
        // rather than showing up as a 401 in the exchange checks below.
        QCOMPARE(FakeService::challengeFor(rightVerifier), QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
        // registerPairing returns the account that the exchange will later issue. Its token stays
        // dead until the exchange has happened.
        const FakeService::Account issued =
            fake->registerPairing(QStringLiteral("code-1"), FakeService::challengeFor(rightVerifier));
        QVERIFY(!fake->isLive(issued.accessToken));

        // Exchanges are sent with no account headers, as a client that has not paired yet would
        // send them.
        auto exchange = [&](const QString &code, const QString &verifier) {
            return send(*manager, request(QStringLiteral("/pairings/exchange"), std::nullopt), "POST",
                        compact({{QStringLiteral("code"), code}, {QStringLiteral("code_verifier"), verifier}}));
        };
        // Same length and alphabet as the right verifier; only the first character is replaced by
        // 'e'. It is therefore well-formed but mismatched.
        const QString wrongVerifier = QString(rightVerifier).replace(0, 1, QLatin1Char('e'));
        // A mismatched verifier and an unknown code both give 401. An appended '=' makes the
        // verifier malformed, which gives 400 instead. None of these three attempts spends code-1,
        // since the right verifier still succeeds afterwards.
        QCOMPARE(exchange(QStringLiteral("code-1"), wrongVerifier).status, 401);
        QCOMPARE(exchange(QStringLiteral("code-2"), rightVerifier).status, 401);
        QCOMPARE(exchange(QStringLiteral("code-1"), rightVerifier + QLatin1Char('=')).status, 400);

        const Outcome first = exchange(QStringLiteral("code-1"), rightVerifier);
        QCOMPARE(first.status, 200);
        // The default exchange reply carries exactly these five keys, with expires_in fixed at
        // 86400. Comparing the whole object also proves there are no extra keys.
        QCOMPARE(first.json(), QJsonObject({{QStringLiteral("access_token"), issued.accessToken},
                                            {QStringLiteral("user_id"), issued.userID},
                                            {QStringLiteral("workspace_id"), issued.workspaceID},
                                            {QStringLiteral("device_id"), issued.deviceID},
                                            {QStringLiteral("expires_in"), 86400}}));
        QVERIFY(fake->isLive(issued.accessToken));
        // A successful exchange marks the code used, and a second identical exchange is then
        // refused with 401.
        QVERIFY(fake->pairingUsed(QStringLiteral("code-1")));
        QCOMPARE(exchange(QStringLiteral("code-1"), rightVerifier).status, 401);
    }

    // Each row bends one part of the exchange reply. An Undefined expiresIn removes the key from
    // the reply altogether; a null deviceId leaves the issued account's device id in place.
    void exchangeReplyCanBeBent_data()
    {
        QTest::addColumn<QJsonValue>("expiresIn");
        QTest::addColumn<QString>("deviceId");
        QTest::newRow("expires_in missing") << QJsonValue(QJsonValue::Undefined) << QString();
        QTest::newRow("expires_in a string") << QJsonValue(QStringLiteral("3600")) << QString();
        QTest::newRow("expires_in zero") << QJsonValue(0) << QString();
        QTest::newRow("expires_in negative") << QJsonValue(-5) << QString();
        QTest::newRow("device_id not a UUID") << QJsonValue(60) << QStringLiteral("not-a-uuid");
    }

    void exchangeReplyCanBeBent()
    {
        QFETCH(QJsonValue, expiresIn);
        QFETCH(QString, deviceId);
        const FakeService::Account issued =
            fake->registerPairing(QStringLiteral("c"), FakeService::challengeFor(rightVerifier));
        // The setters change only what the exchange reply says, not the issued account. That is
        // why the device id is checked against issued.deviceID when no override is given.
        fake->setExchangeExpiresIn(expiresIn);
        fake->setExchangeDeviceId(deviceId);
        const QJsonObject reply =
            send(*manager, request(QStringLiteral("/pairings/exchange"), std::nullopt), "POST",
                 compact({{QStringLiteral("code"), QStringLiteral("c")}, {QStringLiteral("code_verifier"), rightVerifier}}))
                .json();
        // The key must be present exactly when a value was set. For the "missing" row, value() on
        // an absent key returns Undefined, which equals the fetched Undefined in the next
        // comparison.
        QCOMPARE(reply.contains(QStringLiteral("expires_in")), !expiresIn.isUndefined());
        QCOMPARE(reply.value(QStringLiteral("expires_in")), expiresIn);
        QCOMPARE(reply.value(QStringLiteral("device_id")).toString(), deviceId.isNull() ? issued.deviceID : deviceId);
    }

    // ---- Authentication --------------------------------------------------------------------

    void refusesRequestsThatDoNotAuthenticate_data()
    {
        // Expected statuses: 401 for a missing or unusable credential, 409 for an expected id that
        // names a different user or workspace, and 400 when the client header is absent.
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("value");  // null: header removed
        QTest::addColumn<int>("status");
        QTest::newRow("no bearer") << QByteArray("Authorization") << QByteArray() << 401;
        QTest::newRow("unknown token") << QByteArray("Authorization") << QByteArray("Bearer nope") << 401;
        QTest::newRow("basic scheme") << QByteArray("Authorization") << QByteArray("Basic Zm9vOmJhcg==") << 401;
        QTest::newRow("no expected user") << QByteArray("X-Expected-User-Id") << QByteArray() << 401;
        QTest::newRow("other user") << QByteArray("X-Expected-User-Id")
                                    << QByteArray("00000000-0000-0000-0000-000000000000") << 409;
        QTest::newRow("other workspace") << QByteArray("X-Expected-Workspace-Id")
                                         << QByteArray("00000000-0000-0000-0000-000000000000") << 409;
        QTest::newRow("no client header") << QByteArray("X-Tavi-Client") << QByteArray() << 400;
    }

    void refusesRequestsThatDoNotAuthenticate()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        QFETCH(int, status);
        // Starts from a fully authenticated request, so exactly one header differs from a request
        // that succeeds.
        QNetworkRequest r = request(QStringLiteral("/subscription"), account);
        if (value.isNull())
            r.setRawHeader(header, QByteArray());  // Qt drops a header set to an empty value
        else
            r.setRawHeader(header, value);
        // Confirms that the request really lacks or carries the header before it is sent, so a 200
        // cannot come from a header that was never changed.
        QVERIFY(value.isNull() ? !r.hasRawHeader(header) : r.rawHeader(header) == value);
        QCOMPARE(send(*manager, r, "GET").status, status);
        // The same account still succeeds afterwards, so the refusal neither revoked the token nor
        // left the connection unusable.
        QCOMPARE(call("GET", QStringLiteral("/subscription")).status, 200);
    }

    void endingTheSessionRevokesTheToken()
    {
        // Ending the session answers 204 with an empty body and kills the token. Both a later read
        // and a second DELETE then get 401.
        const Outcome ended = call("DELETE", QStringLiteral("/session"));
        QCOMPARE(ended.status, 204);
        QVERIFY(ended.body.isEmpty());
        QVERIFY(!fake->isLive(account.accessToken));
        QCOMPARE(call("GET", QStringLiteral("/subscription")).status, 401);
        QCOMPARE(call("DELETE", QStringLiteral("/session")).status, 401);
    }

    // ---- Delegations -----------------------------------------------------------------------

    // A resend of the frozen body is the same delegation; a changed body under the same
    // run_id is refused. A 12,000-emoji instruction arrives over several TCP segments.
    void submissionIsIdempotentOnRunId()
    {
        // Each "👍🏽" is two code points of four UTF-8 bytes each, so 12,000 of them make 96,000
        // bytes of instruction.
        QJsonObject body = submissionBody(runA);
        QString instruction;
        for (int i = 0; i < 12000; ++i)
            instruction += QStringLiteral("👍🏽");
        body.insert(QStringLiteral("instruction"), instruction);

        // The first submission answers 202 with a queued delegation. The fake keeps the received
        // body exactly, so comparing it with what was sent checks that the whole large body
        // arrived.
        const Outcome first = call("POST", QStringLiteral("/delegations"), body);
        QCOMPARE(first.status, 202);
        const QJsonObject delegation = first.json().value(QStringLiteral("delegation")).toObject();
        const QString id = delegation.value(QStringLiteral("delegation_id")).toString();
        QCOMPARE(id, fake->delegationForRun(runA));
        QCOMPARE(delegation.value(QStringLiteral("status")).toString(), QStringLiteral("queued"));
        QCOMPARE(fake->submission(id), body);

        // Resending the same body returns a byte-identical reply and creates no second delegation.
        const Outcome again = call("POST", QStringLiteral("/delegations"), body);
        QCOMPARE(again.status, 202);
        QCOMPARE(again.json(), first.json());
        QCOMPARE(fake->delegationCount(), 1);

        // A 1 ms change to requested_at under the same run_id is enough for a 409, and the count
        // stays at one.
        body.insert(QStringLiteral("requested_at"), 1700000000124LL);
        QCOMPARE(call("POST", QStringLiteral("/delegations"), body).status, 409);
        QCOMPARE(fake->delegationCount(), 1);

        // Another account never sees it.
        const FakeService::Account other = fake->addAccount();
        // The other account gets 404 for this id, while the owner's GET returns exactly what the
        // fake holds for it.
        QCOMPARE(send(*manager, request(QStringLiteral("/delegations/") + id, other), "GET").status, 404);
        QCOMPARE(call("GET", QStringLiteral("/delegations/") + id).json().value(QStringLiteral("delegation")).toObject(),
                 fake->delegation(id));
    }

    // Rows name a top-level key to replace or, when the value is Undefined, to remove, plus the
    // error field the fake must report. Context rows are reported as dotted paths such as
    // "context.label".
    void refusesMalformedSubmissions_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");  // Undefined: the key is removed
        QTest::addColumn<QString>("field");
        const QJsonObject context = submissionBody(runA).value(QStringLiteral("context")).toArray().first().toObject();
        // Returns a one-row context array in which a single key of the valid row has been
        // replaced, or removed when v is Undefined.
        auto contextWith = [&](const QString &k, const QJsonValue &v) {
            QJsonObject c = context;
            if (v.isUndefined())
                c.remove(k);
            else
                c.insert(k, v);
            return QJsonValue(QJsonArray{c});
        };
        QTest::newRow("extra key") << QStringLiteral("extra") << QJsonValue(1) << QStringLiteral("extra");
        QTest::newRow("no run_id") << QStringLiteral("run_id") << QJsonValue(QJsonValue::Undefined) << QStringLiteral("run_id");
        // The same UUID wrapped in braces is refused, so run_id must be the bare form.
        QTest::newRow("run_id in braces") << QStringLiteral("run_id") << QJsonValue(QLatin1Char('{') + runA + QLatin1Char('}'))
                                          << QStringLiteral("run_id");
        // requested_at must be a whole JSON number: 1.5 is refused, and so is the string "1".
        QTest::newRow("requested_at fractional") << QStringLiteral("requested_at") << QJsonValue(1.5) << QStringLiteral("requested_at");
        QTest::newRow("requested_at a string") << QStringLiteral("requested_at") << QJsonValue(QStringLiteral("1"))
                                               << QStringLiteral("requested_at");
        QTest::newRow("research as a number") << QStringLiteral("allow_public_research") << QJsonValue(0)
                                              << QStringLiteral("allow_public_research");
        QTest::newRow("unknown policy") << QStringLiteral("notification_policy") << QJsonValue(QStringLiteral("loud"))
                                        << QStringLiteral("notification_policy");
        // Two rows in an ordinary submission are refused, whereas cloud-memory submissions below
        // accept up to twenty.
        QTest::newRow("two contexts") << QStringLiteral("context") << QJsonValue(QJsonArray{context, context})
                                      << QStringLiteral("context");
        QTest::newRow("context url left out") << QStringLiteral("context")
                                              << contextWith(QStringLiteral("url"), QJsonValue::Undefined)
                                              << QStringLiteral("context.url");
        // ended_at must be null in an ordinary selection row; an empty string is refused just as a
        // number would be.
        QTest::newRow("context ended_at not null") << QStringLiteral("context")
                                                   << contextWith(QStringLiteral("ended_at"), QStringLiteral(""))
                                                   << QStringLiteral("context.ended_at");
        QTest::newRow("context label a number") << QStringLiteral("context") << contextWith(QStringLiteral("label"), 3)
                                                << QStringLiteral("context.label");
    }

    void refusesMalformedSubmissions()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, field);
        QJsonObject body = submissionBody(runA);
        if (value.isUndefined())
            body.remove(key);
        else
            body.insert(key, value);
        const Outcome outcome = call("POST", QStringLiteral("/delegations"), body);
        QCOMPARE(outcome.status, 400);
        QCOMPARE(outcome.errorField(), field);
        // A refused body must create nothing; the count is still zero before the untouched body is
        // sent.
        QCOMPARE(fake->delegationCount(), 0);
        // The untouched body goes through, so the case above failed for its own reason.
        QCOMPARE(call("POST", QStringLiteral("/delegations"), submissionBody(runA)).status, 202);
    }

    // Cloud memory submissions carry rows of their own: up to twenty memories (six keys, whole
    // milliseconds) or reviewed summaries (four keys), and never public research.
    void cloudMemorySubmissions_data()
    {
        // A null field means the body must be accepted with 202. Any other value is the error
        // field the 400 must name.
        QTest::addColumn<QJsonArray>("rows");
        QTest::addColumn<bool>("research");
        QTest::addColumn<QString>("field"); // null: accepted
        // Memory rows carry six keys with whole-millisecond times; summary rows carry four keys
        // and no times.
        const QJsonObject memory{{"source_id", "memory:M1:segment:text"}, {"type", "shared_text"}, {"text", "记录"},
                                 {"label", "笔记"}, {"started_at", 1700000000123LL}, {"ended_at", 1700000000123LL}};
        const QJsonObject summary{{"source_id", "cloud-task:T1"}, {"type", "text"}, {"text", "摘要"}, {"label", "整理"}};
        QJsonArray twenty;
        for (int i = 0; i < 20; ++i)
            twenty.append(memory);
        // Twenty-one rows, one more than the accepted twenty. The test expects the refusal to name
        // "context" itself.
        QJsonArray twentyOne = twenty;
        twentyOne.append(memory);
        QJsonObject fraction = memory;
        fraction["ended_at"] = 1.5;
        QJsonObject summaryWithTime = summary;
        summaryWithTime["started_at"] = 1;
        QTest::newRow("twenty memories") << twenty << false << QString();
        QTest::newRow("reviewed summaries") << QJsonArray{summary, summary} << false << QString();
        QTest::newRow("research allowed") << QJsonArray{memory} << true << QStringLiteral("allow_public_research");
        QTest::newRow("twenty-one memories") << twentyOne << false << QStringLiteral("context");
        QTest::newRow("fractional time") << QJsonArray{fraction} << false << QStringLiteral("context.ended_at");
        QTest::newRow("summary row with a time") << QJsonArray{summaryWithTime} << false << QStringLiteral("context.started_at");
    }

    // Replaces the whole context of the valid body with these rows and sets allow_public_research.
    // Research set to true is refused for these rows even though the rows themselves are valid.
    void cloudMemorySubmissions()
    {
        QFETCH(QJsonArray, rows);
        QFETCH(bool, research);
        QFETCH(QString, field);
        QJsonObject body = submissionBody(runA);
        body["context"] = rows;
        body["allow_public_research"] = research;
        const Outcome outcome = call("POST", QStringLiteral("/delegations"), body);
        QCOMPARE(outcome.status, field.isNull() ? 202 : 400);
        if (!field.isNull())
            QCOMPARE(outcome.errorField(), field);
    }

    // A repeated command_id answers as the first time and is applied once; a stale
    // expected_version is a conflict.
    void commandsAreIdempotentOnCommandId()
    {
        // Seeds a delegation at version 3 awaiting approval, so the approval below must name
        // expected_version 3.
        const QString id = fake->addDelegation(account, {{QStringLiteral("status"), QStringLiteral("awaiting_approval")},
                                                         {QStringLiteral("version"), 3}});
        const QString approvalPath = QStringLiteral("/delegations/%1/approval").arg(id);
        const QString cancelPath = QStringLiteral("/delegations/%1/cancel").arg(id);
        const QJsonObject approve{{QStringLiteral("command_id"), QStringLiteral("11111111-2222-3333-4444-555555555555")},
                                  {QStringLiteral("expected_version"), 3},
                                  {QStringLiteral("decision"), QStringLiteral("approve")}};

        // Approval moves the delegation to running and bumps its version from 3 to 4.
        const Outcome first = call("POST", approvalPath, approve);
        QCOMPARE(first.status, 200);
        const QJsonObject after = first.json().value(QStringLiteral("delegation")).toObject();
        QCOMPARE(after.value(QStringLiteral("status")).toString(), QStringLiteral("running"));
        QCOMPARE(after.value(QStringLiteral("version")).toInt(), 4);

        // A replay with the same command_id and body returns the same reply, and commandsApplied
        // stays at 1.
        const Outcome repeat = call("POST", approvalPath, approve);
        QCOMPARE(repeat.status, 200);
        QCOMPARE(repeat.json(), first.json());
        QCOMPARE(fake->commandsApplied(), 1);

        // expected_version 3 is now stale, since the version is 4, so the cancel is a
        // version_conflict.
        const QString cancelId = QStringLiteral("21111111-2222-3333-4444-555555555555");
        QJsonObject cancel{{QStringLiteral("command_id"), cancelId}, {QStringLiteral("expected_version"), 3}};
        QCOMPARE(call("POST", cancelPath, cancel).errorCode(), QStringLiteral("version_conflict"));
        // The cancel body has exactly two keys.
        QJsonObject withDecision = cancel;
        withDecision.insert(QStringLiteral("decision"), QStringLiteral("approve"));
        QCOMPARE(call("POST", cancelPath, withDecision).status, 400);
        // The same command_id for another command is a conflict, not a replay.
        QJsonObject reused = cancel;
        reused.insert(QStringLiteral("command_id"), approve.value(QStringLiteral("command_id")));
        reused.insert(QStringLiteral("expected_version"), 4);
        QCOMPARE(call("POST", cancelPath, reused).errorCode(), QStringLiteral("command_id_conflict"));

        // With a fresh command_id and version 4 the cancel applies. The count reaches 2, which
        // shows that none of the refused attempts counted.
        cancel.insert(QStringLiteral("expected_version"), 4);
        const Outcome cancelled = call("POST", cancelPath, cancel);
        QCOMPARE(cancelled.status, 200);
        QCOMPARE(fake->delegation(id).value(QStringLiteral("status")).toString(), QStringLiteral("cancelled"));
        QCOMPARE(fake->commandsApplied(), 2);
    }

    // Two delegations for this account plus one for another account. The list must hold only the
    // two, with the one added later first.
    void listsTheAccountsDelegationsNewestFirst()
    {
        const QString older = fake->addDelegation(account);
        const QString newer = fake->addDelegation(account, {{QStringLiteral("status"), QStringLiteral("done")}});
        fake->addDelegation(fake->addAccount());
        const QJsonArray list = call("GET", QStringLiteral("/delegations?limit=50")).json().value(QStringLiteral("delegations")).toArray();
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).toObject().value(QStringLiteral("delegation_id")).toString(), newer);
        QCOMPARE(list.at(1).toObject().value(QStringLiteral("delegation_id")).toString(), older);
        // limit=0 is refused rather than answered with an empty list.
        QCOMPARE(call("GET", QStringLiteral("/delegations?limit=0")).status, 400);
    }

    // ---- Events ----------------------------------------------------------------------------

    void eventsPageAfterTheCursor()
    {
        // Cursors come from one counter shared by all accounts: the event for the other account
        // takes 3, so appendEventObject returns 4.
        const QString id = fake->addDelegation(account);
        fake->appendEvent(account, id, QStringLiteral("completed"), true);
        const qint64 second = fake->appendEvent(account, id, QStringLiteral("needs_input"));
        fake->appendEvent(fake->addAccount(), id, QStringLiteral("completed"));
        // The object's own cursor, the string "12", is what the client sees. The return value is
        // still the counter's 4.
        const qint64 fourth = fake->appendEventObject(account, {{QStringLiteral("cursor"), QStringLiteral("12")},
                                                                {QStringLiteral("kind"), QStringLiteral("completed")}});
        QCOMPARE(fourth, 4);

        // after=1 skips cursor 1 and the other account's event, leaving the second event and the
        // bent one. The order follows the counter, 2 then 4.
        const QJsonArray events = call("GET", QStringLiteral("/events?after=1&limit=100")).json().value(QStringLiteral("events")).toArray();
        QCOMPARE(events.size(), 2);
        // A plain event carries exactly cursor, delegation_id and kind.
        QCOMPARE(events.at(0).toObject(), QJsonObject({{QStringLiteral("cursor"), second},
                                                       {QStringLiteral("delegation_id"), id},
                                                       {QStringLiteral("kind"), QStringLiteral("needs_input")}}));
        QCOMPARE(events.at(1).toObject().value(QStringLiteral("cursor")).toString(), QStringLiteral("12"));

        // limit caps the page: after=0 has two events, but only one comes back. A negative after,
        // or a missing limit, gives 400.
        QCOMPARE(call("GET", QStringLiteral("/events?after=0&limit=1")).json().value(QStringLiteral("events")).toArray().size(), 1);
        QCOMPARE(call("GET", QStringLiteral("/events?after=-5&limit=100")).status, 400);
        QCOMPARE(call("GET", QStringLiteral("/events?after=0")).status, 400);
    }

    // ---- Dictation wording -----------------------------------------------------------------

    void formatEchoesTheRawTextWithItsDigest()
    {
        // Contains an "e" followed by a combining acute accent, and a trailing space. The echo
        // check shows the raw text comes back with neither normalised nor trimmed.
        const QString raw = QStringLiteral("我用 tavi 写了 e\u0301 ");
        QJsonObject body{{QStringLiteral("request_id"), QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301")},
                         {QStringLiteral("text"), raw},
                         {QStringLiteral("locale"), QStringLiteral("zh-CN")},
                         {QStringLiteral("style"), QStringLiteral("natural")},
                         {QStringLiteral("custom_words"),
                          QJsonArray{QJsonObject{{QStringLiteral("from"), QStringLiteral("tavi")},
                                                 {QStringLiteral("to"), QStringLiteral("Tavi")}}}}};
        const QJsonObject reply = call("POST", QStringLiteral("/dictations/format"), body).json();
        QCOMPARE(reply.value(QStringLiteral("raw_text")).toString(), raw);
        // The digest must equal WalletRules::hash of the raw text. Sixty-four characters is
        // SHA-256's 32 bytes written as hex.
        QCOMPARE(reply.value(QStringLiteral("raw_sha256")).toString(), WalletRules::hash(raw));
        QCOMPARE(reply.value(QStringLiteral("raw_sha256")).toString().size(), 64);
        // The custom word turns "tavi" into "Tavi", while the combining mark and the trailing
        // space survive untouched.
        QCOMPARE(reply.value(QStringLiteral("text")).toString(), QStringLiteral("我用 Tavi 写了 e\u0301 "));

        // The text override and the editor change only what is sent back. The upper-cased digest
        // shows that an edit made after the reply is built reaches the client.
        fake->setFormattedText(QStringLiteral("改写后"));
        fake->setFormatReplyEditor([](QJsonObject &r) {
            r.insert(QStringLiteral("raw_sha256"), r.value(QStringLiteral("raw_sha256")).toString().toUpper());
        });
        const QJsonObject bent = call("POST", QStringLiteral("/dictations/format"), body).json();
        QCOMPARE(bent.value(QStringLiteral("text")).toString(), QStringLiteral("改写后"));
        QCOMPARE(bent.value(QStringLiteral("raw_sha256")).toString(), WalletRules::hash(raw).toUpper());

        // An upper-case request_id is refused. It is then restored before the lower-case locale is
        // tried, so each refusal names its own field.
        body.insert(QStringLiteral("request_id"), QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
        QCOMPARE(call("POST", QStringLiteral("/dictations/format"), body).errorField(), QStringLiteral("request_id"));
        body.insert(QStringLiteral("request_id"), QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
        body.insert(QStringLiteral("locale"), QStringLiteral("zh-cn"));
        QCOMPARE(call("POST", QStringLiteral("/dictations/format"), body).errorField(), QStringLiteral("locale"));
    }

    // ---- HTTP framing and controls ---------------------------------------------------------

    // Requests in a row share one connection, and a 2,000,001-byte body arrives whole and
    // valid; padded() hits its size exactly around a given object.
    void keepsTheConnectionAndSendsLargeBodiesWhole()
    {
        // Two answers are queued for the same route and served in order, one each. The third call
        // falls back to the default subscription.
        const QJsonObject base{{QStringLiteral("delegation_id"), QStringLiteral("x")}};
        fake->answer("GET", QStringLiteral("/subscription"), FakeService::Reply::padded(200, 2000001));
        fake->answer("GET", QStringLiteral("/subscription"), FakeService::Reply::padded(200, 2000000, base));
        const Outcome big = call("GET", QStringLiteral("/subscription"));
        QCOMPARE(big.status, 200);
        // padded() hits the requested byte count exactly and still produces a valid JSON object.
        // Given a base object, it keeps that object's keys.
        QCOMPARE(big.body.size(), 2000001);
        QVERIFY(QJsonDocument::fromJson(big.body).isObject());
        const Outcome exact = call("GET", QStringLiteral("/subscription"));
        QCOMPARE(exact.body.size(), 2000000);
        QCOMPARE(exact.json().value(QStringLiteral("delegation_id")).toString(), QStringLiteral("x"));

        QCOMPARE(call("GET", QStringLiteral("/subscription")).json(), FakeService::defaultSubscription());
        QCOMPARE(fake->requests().size(), 3);
        // The first and third requests share a connection, so a 2 MB reply did not break
        // keep-alive.
        QCOMPARE(fake->requests().at(0).connection, fake->requests().at(2).connection);
    }

    // Each row is a reply shape with the status, Qt error and body that Qt must report for it. A
    // dropped connection has no status, so 0 is expected.
    void deliversWhatTheTestAsksFor_data()
    {
        QTest::addColumn<FakeService::Reply>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::addColumn<QByteArray>("body");
        using Reply = FakeService::Reply;
        QTest::newRow("not JSON") << Reply::raw(200, "<html>") << 200 << int(QNetworkReply::NoError) << QByteArray("<html>");
        QTest::newRow("empty") << Reply::raw(200, {}) << 200 << int(QNetworkReply::NoError) << QByteArray();
        QTest::newRow("array") << Reply::json(200, QJsonArray{1}) << 200 << int(QNetworkReply::NoError) << QByteArray("[1]");
        QTest::newRow("204") << Reply::noContent() << 204 << int(QNetworkReply::NoError) << QByteArray();
        QTest::newRow("200 without a body") << Reply::noContent(200) << 200 << int(QNetworkReply::NoError) << QByteArray();
        // Qt reports this 402 as UnknownContentError and the 500 as InternalServerError; the body
        // still reaches the client in both cases.
        QTest::newRow("402 no body") << Reply::raw(402, {}) << 402 << int(QNetworkReply::UnknownContentError) << QByteArray();
        QTest::newRow("500 with a code") << Reply::raw(500, "{\"detail\":{\"code\":\"subscription_required\"}}") << 500
                                         << int(QNetworkReply::InternalServerError)
                                         << QByteArray("{\"detail\":{\"code\":\"subscription_required\"}}");
        // Declares a 100-byte body but sends only five bytes and then closes, which Qt reports as
        // RemoteHostClosedError.
        QTest::newRow("truncated") << Reply::truncated(200, "{\"a\":", 100) << 200
                                   << int(QNetworkReply::RemoteHostClosedError) << QByteArray("{\"a\":");
        QTest::newRow("connection dropped") << Reply::dropConnection() << 0 << int(QNetworkReply::RemoteHostClosedError)
                                            << QByteArray();
    }

    // Each reply shape reaches Qt as itself, and the connection stays usable afterwards
    // unless the reply closed it (a framing slip would garble the next reply). Always, because
    // Qt sends a request once more when its connection closes before any reply byte.
    void deliversWhatTheTestAsksFor()
    {
        QFETCH(FakeService::Reply, reply);
        QFETCH(int, status);
        QFETCH(int, error);
        QFETCH(QByteArray, body);
        fake->answer("GET", QStringLiteral("/subscription"), reply, FakeService::Times::Always);
        const Outcome outcome = call("GET", QStringLiteral("/subscription"));
        // Cleared before the follow-up call, so that call meets the default route rather than the
        // bent reply again.
        fake->clearControls();
        QCOMPARE(outcome.status, status);
        QCOMPARE(int(outcome.error), error);
        // The body is compared only when the remote did not close the connection, so the partial
        // bytes listed for the truncated row are not checked.
        if (error != int(QNetworkReply::RemoteHostClosedError))
            QCOMPARE(outcome.body, body);
        const Outcome next = call("GET", QStringLiteral("/subscription"));
        QCOMPARE(next.status, 200);
        QCOMPARE(next.json(), FakeService::defaultSubscription());
    }

    // The redirect really leads to the target: a client that follows it gets there, one that
    // does not sees the 302 and the target is never asked.
    void redirectReachesTheTargetOnlyWhenFollowed()
    {
        // Always redirect, so both the manual client and the following client below meet the 302.
        fake->redirect("GET", QStringLiteral("/subscription"), QStringLiteral("/delegations"), 302, FakeService::Times::Always);
        const Outcome manual = call("GET", QStringLiteral("/subscription"));
        QCOMPARE(manual.status, 302);
        // Location is the absolute API url of the target, and the manual client never requested
        // it.
        QCOMPARE(manual.headers.value("location"), fake->apiUrl(QStringLiteral("/delegations")).toUtf8());
        QCOMPARE(fake->requestCount(QStringLiteral("/delegations")), 0);

        QNetworkAccessManager following;  // Qt's default policy follows same-origin redirects
        const Outcome followed = send(following, request(QStringLiteral("/subscription"), account), "GET");
        QCOMPARE(followed.status, 200);
        // The following client lands on the target with 200, which the fake records as exactly one
        // request there.
        QCOMPARE(fake->requestCount(QStringLiteral("/delegations")), 1);
    }

    // A cookie set by the fake comes back from a client that keeps cookies, so the absence of
    // a Cookie header from the gateway means something.
    void cookieComesBackFromAClientThatKeepsIt()
    {
        // A separate manager with its own default cookie jar, so the cookie does not leak into the
        // shared manager used for the rest of the run.
        QNetworkAccessManager keeping;
        fake->setCookie("GET", QStringLiteral("/subscription"));
        QCOMPARE(send(keeping, request(QStringLiteral("/subscription"), account), "GET").headers.value("set-cookie"),
                 QByteArray("sid=fake-cookie; Path=/"));
        // The first request carried no cookie, and the second sends back exactly the name=value
        // pair without its attributes.
        QCOMPARE(fake->requestsWithCookie(), 0);
        send(keeping, request(QStringLiteral("/subscription"), account), "GET");
        QCOMPARE(fake->requestsWithCookie(), 1);
        QCOMPARE(fake->lastRequest().header("cookie"), QByteArray("sid=fake-cookie"));
    }

    // A held reply comes only after release; the route has already run, and other requests
    // are served meanwhile.
    void holdsTheReplyUntilReleased()
    {
        // The spy catches the moment the fake starts holding the reply.
        QSignalSpy held(fake.get(), &FakeService::requestHeld);
        fake->hold("DELETE", QStringLiteral("/session"));
        bool finished = false;
        int status = 0;
        // Sent directly rather than through send(), because send() would block until the reply
        // finishes, and this reply finishes only after release.
        QNetworkReply *reply = manager->sendCustomRequest(request(QStringLiteral("/session"), account), "DELETE");
        connect(reply, &QNetworkReply::finished, this, [&] {
            finished = true;
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            reply->deleteLater();
        });
        // Waits while the event loop runs. By the time the hold starts, the route has already
        // revoked the token.
        QTRY_COMPARE(held.count(), 1);
        QCOMPARE(fake->heldCount(), 1);
        QCOMPARE(fake->heldRequests().first().method, QByteArray("DELETE"));
        QVERIFY(!fake->isLive(account.accessToken));

        const FakeService::Account other = fake->addAccount();
        // A different account is served normally while the DELETE is held, and the held reply is
        // still unfinished.
        QCOMPARE(send(*manager, request(QStringLiteral("/subscription"), other), "GET").status, 200);
        QVERIFY(!finished);

        // After release the held reply arrives with the 204 the route produced, and no held
        // requests remain.
        fake->releaseHeld();
        QTRY_VERIFY(finished);
        QCOMPARE(status, 204);
        QCOMPARE(fake->heldCount(), 0);
    }

    void neverAnswersWhenToldSo()
    {
        // never() leaves the request unanswered. The 200 ms transfer timeout makes Qt give up on
        // it instead of send()'s 20 s cap.
        fake->answer("GET", QStringLiteral("/events"), FakeService::Reply::never());
        QNetworkRequest r = request(QStringLiteral("/events?after=0&limit=100"), account);
        r.setTransferTimeout(200);
        const Outcome outcome = send(*manager, r, "GET");
        // Either error is accepted, depending on how Qt reports a transfer timeout. In both cases
        // no status is set.
        QVERIFY(outcome.error == QNetworkReply::OperationCanceledError || outcome.error == QNetworkReply::TimeoutError);
        QCOMPARE(outcome.status, 0);
        // The request reached the fake exactly once, and its query string was recorded unchanged.
        QCOMPARE(fake->requestCount(QStringLiteral("/events"), "GET"), 1);
        QCOMPARE(fake->lastRequest().pathWithQuery(), QStringLiteral("/events?after=0&limit=100"));
    }

    // ---- The program -----------------------------------------------------------------------

    // The program prints its URL, serves a seeded account, and takes a pairing on standard
    // input only once it has said "ok".
    void programServesSeededAccountsAndPairings()
    {
        // Runs the built program with one account given in its four-part form, so the ids are
        // known in advance.
        QProcess program;
        program.start(QStringLiteral(TAVI_FAKE_SERVICE_BINARY),
                      {QStringLiteral("--account"), QStringLiteral("tok,u-1,w-1,d-1")});
        QVERIFY(program.waitForStarted());
        // The program's first line of standard output is its URL, printed once it listens; this
        // waits up to 10 s for it.
        QTRY_VERIFY_WITH_TIMEOUT(program.canReadLine(), 10000);
        const QUrl url(QString::fromUtf8(program.readLine().trimmed()));
        QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
        QVERIFY(url.port() > 0);

        // Builds URLs from the printed origin plus FakeService::prefix, with only the client and
        // content-type headers. Authentication is added per request.
        auto at = [&](const QString &path) {
            QNetworkRequest r(QUrl(url.toString() + QLatin1String(FakeService::prefix) + path));
            r.setRawHeader("X-Tavi-Client", "tavi-quil-v1");
            r.setRawHeader("Content-Type", "application/json");
            return r;
        };
        // The seeded account's token and ids authenticate, so the --account parsing reached the
        // service.
        QNetworkRequest subscription = at(QStringLiteral("/subscription"));
        subscription.setRawHeader("Authorization", "Bearer tok");
        subscription.setRawHeader("X-Expected-User-Id", "u-1");
        subscription.setRawHeader("X-Expected-Workspace-Id", "w-1");
        QCOMPARE(send(*manager, subscription, "GET").status, 200);

        // One seed line that registers a pairing. The exchange waits for the "ok" reply, because
        // main() prints it only after applySeed has registered the code.
        program.write(compact({{QStringLiteral("pairings"),
                               QJsonArray{QJsonObject{{QStringLiteral("code"), QStringLiteral("pc")},
                                                      {QStringLiteral("challenge"), FakeService::challengeFor(rightVerifier)}}}}})
                      + '\n');
        QTRY_VERIFY_WITH_TIMEOUT(program.canReadLine(), 10000);
        QCOMPARE(program.readLine(), QByteArray("ok\n"));
        const Outcome exchanged =
            send(*manager, at(QStringLiteral("/pairings/exchange")), "POST",
                 compact({{QStringLiteral("code"), QStringLiteral("pc")}, {QStringLiteral("code_verifier"), rightVerifier}}));
        QCOMPARE(exchanged.status, 200);

        // "[]" is valid JSON but not an object, so applySeed refuses it and the program answers
        // with an "error: " line.
        program.write("[]\n");
        QTRY_VERIFY_WITH_TIMEOUT(program.canReadLine(), 10000);
        QVERIFY(program.readLine().startsWith("error: "));

        // Killed, because the program keeps serving even after its standard input ends.
        program.kill();
        program.waitForFinished();
    }
};

// A core application with no GUI. Its event loop serves both the fake and the network replies on
// this thread.
QTEST_GUILESS_MAIN(FakeServiceTest)
#include "tst_fakeservice.moc"
