// Delegations and the event feed against the fake service on loopback: what goes over the
// wire for each request, what the caller gets back, and the refusals that send nothing.
#include "TestTokens.h"
#include "FakeSecretStore.h"
#include "FakeService.h"

#include "cloud/CloudGateway.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"

#include "store/Identifiers.h"
#include "store/JsonText.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <optional>

namespace {

// Expected messages are compared exactly with what the gateway reports.
const QString offProtocol = QStringLiteral("云端任务响应不符合当前协议。");
const QString bodyNotSaved = QStringLiteral("任务请求尚未在本机完整保存。请重新明确提交。");
const QString invalidTaskID = QStringLiteral("任务标识无效。");
const QString notSubmitted = QStringLiteral("任务尚未提交。");
const QString signIn = QStringLiteral("请先在设置中连接 Tavi 账号。任务仍保存在本机。");
// Every request target the fake records begins with this prefix, so expected targets are built as
// prefix plus path.
const QString prefix = QString::fromLatin1(FakeService::prefix);
// Lower-case UUID used as the remote id wherever a well-formed id is needed.
const QString sampleID = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff");

// Counts every call of a completion and keeps the last result. Shared so that a reply that
// arrives after a failed check has somewhere harmless to go.
template <typename T>
struct Call {
    // The number of times the completion ran. Tests check that it is exactly 1, so a completion
    // that runs twice or never shows up.
    int calls = 0;
    std::optional<Result<T>> result;

    // Returns the shared record and a completion that writes into it. The completion holds its own
    // share, so the record outlives the test's handle if a reply comes late.
    static std::pair<std::shared_ptr<Call>, Completion<T>> make()
    {
        auto call = std::make_shared<Call>();
        return {call, [call](Result<T> r) {
                    ++call->calls;
                    call->result = std::move(r);
                }};
    }
    // Empty both when no result has arrived and when the result succeeded.
    QString error() const { return result && !result->ok() ? result->error() : QString(); }
};

// What any of the operations gave, in one comparable shape.
struct Outcome {
    int calls = 0;
    QString error;       // empty on success
    QStringList ids;     // delegation ids, or event delegation ids
};

// ids are filled only on success and error only on failure; when no result has arrived, both stay
// empty and calls reads 0.
template <typename T>
Outcome outcomeOf(const Call<T> &call, const std::function<QStringList(const T &)> &ids)
{
    Outcome o;
    o.calls = call.calls;
    if (call.result) {
        if (call.result->ok())
            o.ids = ids(call.result->value());
        else
            o.error = call.result->error();
    }
    return o;
}

// A sorted key list, so two bodies can be compared for the same set of keys whatever their order.
QStringList keysOf(const QJsonObject &object)
{
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

// QJsonValue reports every number as Double; converting to CBOR keeps the integer case apart, so 4
// and 4.0 can be told apart.
bool isJsonInteger(const QJsonValue &value)
{
    return QCborValue::fromJsonValue(value).isInteger();
}

} // namespace

class Delegations final : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    // Built last in init, on top of the saved session and the loopback endpoint, and reset first
    // in cleanup.
    std::unique_ptr<CloudGateway> gateway;
    // Installed with useKeychain in init and removed in cleanup, so each test starts from a fresh
    // store.
    std::shared_ptr<FakeSecretStore> keychain;
    // An account created in the fake for each test; the session saved in init belongs to it.
    FakeService::Account account;
    // A fixed clock handed to the gateway; the session saved in init expires an hour after it.
    Timestamp now = Timestamp::fromUnixSeconds(1750000000);

    // A task that was frozen for sending, as the application stores it before the first submit.
    AgentTask frozenTask()
    {
        AgentTask task;
        // Mixes Chinese, ASCII, a slash and a ZWJ emoji sequence, so the frozen body must carry
        // all of them intact.
        task.text = QStringLiteral("把这份资料整理成三点 / summarise it \U0001F469\u200D\U0001F469\u200D\U0001F467");
        task.context = QStringLiteral("会议记录：https://example.com/a?b=1");
        task.source = QStringLiteral("Safari");
        // 1749999999.9876 s becomes requested_at 1749999999987 ms, the value the wire check in the
        // submit test looks for.
        task.createdAt = Timestamp::fromUnixSeconds(1749999999.9876);
        task.allowPublicResearch = true;
        DesktopSettings settings;
        settings.notifications = true;
        // The body is built once here and kept as text. submit sends this text, so later edits to
        // the task's fields cannot reach the service.
        task.requestBody = QString::fromUtf8(JsonText::write(CloudGateway::submissionBody(task, settings)));
        return task;
    }

    // Runs one operation by name; `input` is the request body, the remote id or the cursor.
    Outcome run(const QString &op, const QString &input, bool wait)
    {
        const auto delegationIDs = [](const RemoteTaskState &s) { return QStringList{s.id}; };
        if (op == u"list") {
            auto [call, done] = Call<QList<RemoteTaskState>>::make();
            gateway->list(done);
            // With wait false, the outcome is read at once, so only a completion that already ran
            // inside the call is counted. With wait true, a 20-second timeout returns an empty
            // outcome whose calls of 0 fails the caller's check.
            if (wait && !QTest::qWaitFor([&] { return call->calls > 0; }, 20000))
                return {};
            return outcomeOf<QList<RemoteTaskState>>(*call, [](const QList<RemoteTaskState> &list) {
                QStringList ids;
                for (const RemoteTaskState &s : list)
                    ids.append(s.id);
                return ids;
            });
        }
        if (op == u"events") {
            auto [call, done] = Call<QList<CloudEvent>>::make();
            // The cursor travels as text; input that is not a number becomes 0.
            gateway->events(input.toLongLong(), done);
            if (wait && !QTest::qWaitFor([&] { return call->calls > 0; }, 20000))
                return {};
            return outcomeOf<QList<CloudEvent>>(*call, [](const QList<CloudEvent> &list) {
                QStringList ids;
                for (const CloudEvent &e : list)
                    ids.append(e.taskID);
                return ids;
            });
        }
        // submit, fetch and both commands each produce one delegation state.
        auto [call, done] = Call<RemoteTaskState>::make();
        if (op == u"submit") {
            AgentTask task;
            // submit reads only the stored body, so the task's other fields stay at their defaults
            // here.
            task.requestBody = input;
            gateway->submit(task, {}, done);
        } else if (op == u"fetch") {
            gateway->fetch(input, {}, done);
        } else {
            AgentTask task;
            // A null input leaves remoteID unset, as for a task never submitted, while an empty
            // string is stored as an empty id; refusal rows use both.
            if (!input.isNull())
                task.remoteID = input;
            // A fresh command id on each run; commandBodies instead reuses one to test a repeat.
            gateway->command(task, op == u"approve" ? std::optional<QString>(QStringLiteral("approve")) : std::nullopt,
                             Identifiers::newUuid(), done);
        }
        if (wait && !QTest::qWaitFor([&] { return call->calls > 0; }, 20000))
            return {};
        return outcomeOf<RemoteTaskState>(*call, delegationIDs);
    }

    // Proves nothing was sent before: a request made now is the first the service sees.
    bool nothingSentBefore()
    {
        // Waits for a real event request, which must succeed. If the operation before it had sent
        // anything, the fake would hold more than this one request.
        const Outcome probe = run(QStringLiteral("events"), QStringLiteral("0"), true);
        return probe.calls == 1 && probe.error.isEmpty() && fake->requests().size() == 1
            && fake->requests().first().path == u"/events";
    }

private slots:
    // Order matters: the fake keychain is installed before the session is saved through tokens(),
    // and the gateway is created only after the endpoint and the session are in place.
    void init()
    {
        keychain = std::make_shared<FakeSecretStore>();
        useKeychain(keychain);
        fake = std::make_unique<FakeService>();
        QVERIFY(fake->isListening());
        // Points the gateway's endpoints at the fake; the call reports whether the url was
        // accepted.
        QVERIFY(ServiceEndpoints::useLoopbackOrigin(fake->url()));
        account = fake->addAccount();
        // The session is valid for an hour past now, so no request in these tests meets an expired
        // session.
        tokens().save(FakeService::sessionFor(account, now.addingSeconds(3600)));
        // The clock lambda reads now each time the gateway asks for the time.
        gateway = std::make_unique<CloudGateway>(testTokenStore(), [this] { return now; });
    }

    void cleanup()
    {
        // The gateway goes before the fake it talks to. Then the built-in origins are restored and
        // the fake keychain is detached, so the next test starts from the defaults.
        gateway.reset();
        fake.reset();
        ServiceEndpoints::useBuiltInOrigins();
        useKeychain(nullptr);
    }

    // The stored body goes out as it was frozen, even after the task changed, and a resend
    // is the same submission to the service.
    void submitSendsTheFrozenBodyAndResendsIt()
    {
        AgentTask task = frozenTask();
        const QJsonObject frozen = JsonText::parseObject(task.requestBody.toUtf8());
        // Edits made after freezing; none of them may appear in what is sent.
        task.text = QStringLiteral("edited after freezing");
        task.createdAt = now;

        auto [first, firstDone] = Call<RemoteTaskState>::make();
        gateway->submit(task, {}, firstDone);
        // The completion never runs inside submit; the reply arrives later, on the event loop.
        QCOMPARE(first->calls, 0);
        QTRY_COMPARE(first->calls, 1);
        QCOMPARE(first->error(), QString());
        // The fake indexes delegations by the run id in the body it received.
        const QString id = fake->delegationForRun(task.id);
        QVERIFY(!id.isNull());
        QCOMPARE(first->result->value().id, id);
        QCOMPARE(first->result->value().state, QStringLiteral("queued"));
        // The instruction comes from the frozen body, not from the edited text.
        QCOMPARE(first->result->value().instruction, frozen.value("instruction").toString());

        auto [second, secondDone] = Call<RemoteTaskState>::make();
        // The same frozen body again, so the same run id, and the service answers with the
        // existing delegation.
        gateway->submit(task, {}, secondDone);
        QTRY_COMPARE(second->calls, 1);
        QCOMPARE(second->error(), QString());
        QCOMPARE(second->result->value().id, id);
        // Two submits, one delegation.
        QCOMPARE(fake->delegationCount(), 1);

        const QList<FakeService::Request> sent = fake->requestsTo(QStringLiteral("/delegations"));
        QCOMPARE(sent.size(), 2);
        for (const FakeService::Request &request : sent) {
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.target, prefix + QStringLiteral("/delegations"));
            const std::optional<QJsonObject> body = request.jsonObject();
            QVERIFY(body);
            // Each POST body equals the frozen object, and the key sets match as well.
            QCOMPARE(*body, frozen);
            QCOMPARE(keysOf(*body), keysOf(frozen));
            // The millisecond time stays an integer on the wire.
            QVERIFY(QRegularExpression(QStringLiteral("\"requested_at\":1749999999987[,}]"))
                        .match(QString::fromUtf8(request.body))
                        .hasMatch());
        }
        QCOMPARE(fake->submission(id), frozen);
        // The second submit did not call the first completion again.
        QCOMPARE(first->calls, 1);
    }

    // Each operation checks what the service answers against what it was sent for.
    void replyStatuses_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("ids");

        // A valid wrapped delegation with sampleID, used as the body wherever a reply should read
        // successfully.
        const QByteArray one = R"({"delegation":{"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"running"}})";
        // %1 is filled with the status the service gave.
        const QString notAccepted = QStringLiteral("云端返回状态（%1）不符合本次接收协议，未标记为已接受或完成。");

        // submit accepts only 202; any other 2xx is refused with notAccepted, even when it carries
        // a readable delegation.
        QTest::newRow("submit wants 202, not 200") << "submit" << QByteArray("POST") << "/delegations" << 200 << one
                                                   << notAccepted.arg(200) << QStringList();
        QTest::newRow("submit wants 202, not 201") << "submit" << QByteArray("POST") << "/delegations" << 201 << one
                                                   << notAccepted.arg(201) << QStringList();
        QTest::newRow("submit wants 202, not 204") << "submit" << QByteArray("POST") << "/delegations" << 204
                                                   << QByteArray() << notAccepted.arg(204) << QStringList();
        QTest::newRow("submit reads its 202") << "submit" << QByteArray("POST") << "/delegations" << 202 << one
                                              << QString() << QStringList{sampleID};
        // fetch and the commands accept any 2xx status.
        QTest::newRow("fetch takes any 2xx") << "fetch" << QByteArray("GET") << "/delegations/{id}" << 201 << one
                                             << QString() << QStringList{sampleID};
        // An empty 204 reads as an empty object, which lacks the required fields, so it is off
        // protocol.
        QTest::newRow("fetch of an empty 204") << "fetch" << QByteArray("GET") << "/delegations/{id}" << 204
                                               << QByteArray() << offProtocol << QStringList();
        QTest::newRow("fetch of a delegation in capitals")
            << "fetch" << QByteArray("GET") << "/delegations/{id}" << 200
            << QByteArray(R"({"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"DONE"})") << offProtocol
            << QStringList();
        // A 409 carrying an error code is reported with the frame's own message, which fetch
        // passes on unchanged.
        QTest::newRow("fetch passes the frame's refusal on") << "fetch" << QByteArray("GET") << "/delegations/{id}"
                                                             << 409 << QByteArray(R"({"error":{"code":"version_conflict"}})")
                                                             << QStringLiteral("账号范围或任务版本已变化，请刷新后明确重试。")
                                                             << QStringList();
        QTest::newRow("cancel of an empty 204") << "cancel" << QByteArray("POST") << "/delegations/{id}/cancel" << 204
                                                << QByteArray() << offProtocol << QStringList();
        QTest::newRow("approval takes any 2xx") << "approve" << QByteArray("POST") << "/delegations/{id}/approval"
                                                << 202 << one << QString() << QStringList{sampleID};
        // For list and events, an empty 204 is a successful empty result.
        QTest::newRow("list of an empty 204") << "list" << QByteArray("GET") << "/delegations" << 204 << QByteArray()
                                              << QString() << QStringList();
        QTest::newRow("list without delegations") << "list" << QByteArray("GET") << "/delegations" << 200
                                                  << QByteArray("{}") << QString() << QStringList();
        // One unreadable delegation fails the whole list, as in the reader tests.
        QTest::newRow("list with one bad delegation fails whole")
            << "list" << QByteArray("GET") << "/delegations" << 200
            << QByteArray(R"({"delegations":[{"delegation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"done"},)"
                          R"({"status":"done"}]})")
            << offProtocol << QStringList();
        QTest::newRow("events of an empty 204") << "events" << QByteArray("GET") << "/events" << 204 << QByteArray()
                                                << QString() << QStringList();
        // a (cursor 3) comes first; b and c share cursor 5 and stay in reply order; x has no kind
        // and is dropped.
        QTest::newRow("events sorted, bad ones skipped")
            << "events" << QByteArray("GET") << "/events" << 200
            << QByteArray(R"({"events":[{"cursor":5,"delegation_id":"b","kind":"completed"},)"
                          R"({"cursor":3,"delegation_id":"a","kind":"needs_input"},{"cursor":4,"delegation_id":"x"},)"
                          R"({"cursor":5,"delegation_id":"c","kind":"reminder_due"}]})")
            << QString() << QStringList{"a", "b", "c"};
        // The number 17 is skipped, and both events around it are kept.
        QTest::newRow("events keep the valid ones around a number")
            << "events" << QByteArray("GET") << "/events" << 200
            << QByteArray(R"({"events":[{"cursor":8,"delegation_id":"a","kind":"completed"},17,)"
                          R"({"cursor":9,"delegation_id":"b","kind":"needs_input"}]})")
            << QString() << QStringList{"a", "b"};
    }

    void replyStatuses()
    {
        QFETCH(QString, op);
        QFETCH(QByteArray, method);
        QFETCH(QString, pattern);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(QStringList, ids);

        // A row with an empty body is answered with no content at all, and any other with its
        // bytes as given, so the gateway reads the raw reply.
        fake->answer(method, pattern, body.isEmpty() ? FakeService::Reply::noContent(status) : FakeService::Reply::raw(status, body));
        // Only the canned answer matters, so the input is just something each op accepts: a
        // minimal object body, a cursor of 7, or sampleID.
        const QString input = op == u"submit" ? QStringLiteral(R"({"run_id":"A","instruction":"x"})")
                              : op == u"events" ? QStringLiteral("7")
                                                : sampleID;
        const Outcome outcome = run(op, input, true);
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error, error);
        QCOMPARE(outcome.ids, ids);
        // Exactly one request went out, so nothing was retried after a refused status.
        QCOMPARE(fake->requests().size(), 1);
        QCOMPARE(fake->requests().first().method, method);
    }

    // Checks of the caller's input refuse at once, before the call returns, and send nothing.
    void refusalsSendNothing_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("error");

        // The expected message for damaged text comes from the same parser on the same text, so it
        // follows Qt's own wording.
        QJsonParseError parseError{};
        QJsonDocument::fromJson("{\"run_id\":", &parseError);

        QTest::newRow("submit, nothing frozen") << "submit" << QString() << bodyNotSaved;
        // Valid JSON that is not an object counts as no saved body, the same as having none at
        // all.
        QTest::newRow("submit, frozen array") << "submit" << "[{\"run_id\":\"A\"}]" << bodyNotSaved;
        QTest::newRow("submit, frozen number") << "submit" << "42" << bodyNotSaved;
        QTest::newRow("submit, damaged text") << "submit" << "{\"run_id\":" << parseError.errorString();
        // fetch checks the id itself and refuses anything but a bare UUID with invalidTaskID.
        QTest::newRow("fetch, path after the id") << "fetch" << sampleID + "/../x" << invalidTaskID;
        QTest::newRow("fetch, braces") << "fetch" << "{" + sampleID + "}" << invalidTaskID;
        QTest::newRow("fetch, trailing text") << "fetch" << sampleID + "?x=1" << invalidTaskID;
        QTest::newRow("fetch, empty") << "fetch" << QString() << invalidTaskID;
        // Commands refuse a missing remote id and a malformed one alike, with notSubmitted rather
        // than invalidTaskID.
        QTest::newRow("cancel, never submitted") << "cancel" << QString() << notSubmitted;
        QTest::newRow("cancel, path after the id") << "cancel" << sampleID + "/../../session" << notSubmitted;
        QTest::newRow("approve, braces") << "approve" << "{" + sampleID + "}" << notSubmitted;
        // An empty but non-null string is stored as the remote id and is refused the same way as
        // having none.
        QTest::newRow("approve, empty id") << "approve" << "" << notSubmitted;
    }

    void refusalsSendNothing()
    {
        QFETCH(QString, op);
        QFETCH(QString, input);
        QFETCH(QString, error);
        // Because wait is false, the refusal must have reached the completion before run returned.
        const Outcome outcome = run(op, input, false);
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error, error);
        // The probe also gives any stray reply time to arrive; calls is checked again afterwards
        // to prove the completion did not run a second time.
        QVERIFY(nothingSentBefore());
        QCOMPARE(outcome.calls, 1);
    }

    // Every request here speaks for the account: without a session none of them goes out.
    void everyRequestNeedsTheSession_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("input");
        QTest::newRow("submit") << "submit" << QStringLiteral(R"({"run_id":"A"})");
        QTest::newRow("fetch") << "fetch" << sampleID;
        QTest::newRow("list") << "list" << QString();
        QTest::newRow("approve") << "approve" << sampleID;
        QTest::newRow("cancel") << "cancel" << sampleID;
        QTest::newRow("events") << "events" << QStringLiteral("3");
    }

    void everyRequestNeedsTheSession()
    {
        QFETCH(QString, op);
        QFETCH(QString, input);
        // Removes the saved session, so the operation finds none.
        tokens().clear();
        // The sign-in refusal is also delivered before the call returns.
        const Outcome outcome = run(op, input, false);
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error, signIn);
        // The probe in nothingSentBefore needs a session of its own, so the session is restored
        // first.
        tokens().save(FakeService::sessionFor(account, now.addingSeconds(3600)));
        QVERIFY(nothingSentBefore());
    }

    void fetchReadsTheDelegation()
    {
        // A delegation in the fake with a result and two sources, one https and one http.
        const QString id = fake->addDelegation(
            account, QJsonObject{{"status", "done"},
                                 {"stage", "summarising"},
                                 {"version", 3},
                                 {"result", QJsonObject{{"title", "周报"}, {"text", "三点"}, {"limitations", QJsonArray{"仅公开资料"}}}},
                                 {"sources", QJsonArray{QJsonObject{{"title", "A"}, {"url", "https://a.example/1"}, {"source_id", "s1"}},
                                                        QJsonObject{{"title", "B"}, {"url", "http://b.example/2"}}}}});
        auto [call, done] = Call<RemoteTaskState>::make();
        gateway->fetch(id, {}, done);
        // Delivery is asynchronous even on success.
        QCOMPARE(call->calls, 0);
        QTRY_COMPARE(call->calls, 1);
        QCOMPARE(call->error(), QString());
        const RemoteTaskState &state = call->result->value();
        QCOMPARE(state.id, id);
        QCOMPARE(state.state, QStringLiteral("done"));
        QCOMPARE(state.stage, QStringLiteral("summarising"));
        QCOMPARE(state.version, qint64(3));
        // Title, text and the single limitation are joined as in the reader tests: title, blank
        // line, text, blank line, then the label and the limitation.
        QCOMPARE(state.result, QStringLiteral("周报\n\n三点\n\n说明：仅公开资料"));
        // The http source is dropped, and only the https one remains.
        QCOMPARE(state.sources, (QList<TaskSource>{{"A", "https://a.example/1", "s1"}}));

        const FakeService::Request request = fake->lastRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        // A GET on prefix + /delegations/ + id, with no body.
        QCOMPARE(request.target, prefix + "/delegations/" + id);
        QVERIFY(request.body.isEmpty());
    }

    // The id goes into the path exactly as the caller holds it.
    void fetchKeepsTheIdAsHeld()
    {
        const QString upper = sampleID.toUpper();
        // The fake echoes the upper-case id, so the reply reads back the same id.
        fake->answer("GET", "/delegations/{id}",
                     FakeService::Reply::json(200, QJsonObject{{"delegation_id", upper}, {"status", "running"}}));
        auto [call, done] = Call<RemoteTaskState>::make();
        gateway->fetch(upper, {}, done);
        QTRY_COMPARE(call->calls, 1);
        QCOMPARE(call->error(), QString());
        QCOMPARE(call->result->value().id, upper);
        // The path holds the upper-case id unchanged; nothing is lower-cased before sending.
        QCOMPARE(fake->lastRequest().target, prefix + "/delegations/" + upper);
    }

    void listReturnsTheAccountsDelegationsInReplyOrder()
    {
        const QString a = fake->addDelegation(account, {{"status", "queued"}});
        const QString b = fake->addDelegation(account, {{"status", "needs_input"}});
        // A delegation of another account, which must not appear in this account's list.
        fake->addDelegation(fake->addAccount(), {{"status", "done"}});
        auto [call, done] = Call<QList<RemoteTaskState>>::make();
        gateway->list(done);
        QCOMPARE(call->calls, 0);
        QTRY_COMPARE(call->calls, 1);
        QCOMPARE(call->error(), QString());
        QStringList ids;
        for (const RemoteTaskState &s : call->result->value())
            ids.append(s.id);
        // The fake pages newest first; the gateway keeps whatever order the service gives.
        QCOMPARE(ids, (QStringList{b, a}));
        const FakeService::Request request = fake->lastRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        // One request with limit=50 and no body.
        QCOMPARE(request.target, prefix + "/delegations?limit=50");
        QVERIFY(request.body.isEmpty());
    }

    // Approval carries the decision, cancel exactly the command id and the version; a
    // repeated command is the same command to the service.
    void commandBodies_data()
    {
        QTest::addColumn<std::optional<QString>>("decision");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QStringList>("keys");
        const QStringList two{"command_id", "expected_version"};
        // approve moves the delegation to running, while reject and cancel move it to cancelled.
        QTest::newRow("approve") << std::optional<QString>("approve") << "approval" << "running"
                                 << QStringList{"command_id", "decision", "expected_version"};
        QTest::newRow("reject") << std::optional<QString>("reject") << "approval" << "cancelled"
                                << QStringList{"command_id", "decision", "expected_version"};
        // Cancel sends no decision, so its body has only two keys; these lists are written sorted
        // to match keysOf.
        QTest::newRow("cancel") << std::optional<QString>() << "cancel" << "cancelled" << two;
    }

    void commandBodies()
    {
        QFETCH(std::optional<QString>, decision);
        QFETCH(QString, action);
        QFETCH(QString, next);
        QFETCH(QStringList, keys);

        // Version 4 on the fake matches task.version, so the command's expected version fits.
        const QString id = fake->addDelegation(account, {{"status", "awaiting_approval"}, {"version", 4}});
        AgentTask task;
        task.remoteID = id;
        task.version = 4;
        // One command id for both attempts, so the second attempt repeats the first.
        const QString commandID = Identifiers::newUuid();

        // Both attempts must report the same id, state and version 5, which is the state after the
        // single applied command.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto [call, done] = Call<RemoteTaskState>::make();
            gateway->command(task, decision, commandID, done);
            QCOMPARE(call->calls, 0);
            QTRY_COMPARE(call->calls, 1);
            QCOMPARE(call->error(), QString());
            QCOMPARE(call->result->value().id, id);
            QCOMPARE(call->result->value().state, next);
            QCOMPARE(call->result->value().version, qint64(5));

            const FakeService::Request request = fake->lastRequest();
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.target, prefix + "/delegations/" + id + "/" + action);
            const std::optional<QJsonObject> body = request.jsonObject();
            QVERIFY(body);
            QCOMPARE(keysOf(*body), keys);
            QVERIFY(body->value("command_id").isString());
            QCOMPARE(body->value("command_id").toString(), commandID);
            QVERIFY(isJsonInteger(body->value("expected_version")));
            // expected_version stays 4 on the repeat, because task is not updated between
            // attempts.
            QCOMPARE(body->value("expected_version").toInteger(), qint64(4));
            if (decision) {
                QVERIFY(body->value("decision").isString());
                QCOMPARE(body->value("decision").toString(), *decision);
            }
        }
        // The fake applied the command only once, despite two requests.
        QCOMPARE(fake->commandsApplied(), 1);
    }

    // The cursor goes into the query as given, never below 0, and only later events return.
    void eventsAfterTheCursor_data()
    {
        QTest::addColumn<qint64>("after");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("kinds");
        // A negative cursor goes out as after=0, and the limit is always 100.
        QTest::newRow("negative cursor is sent as 0") << qint64(-5) << "after=0&limit=100"
                                                      << QStringList{"completed", "needs_input", "reminder_due"};
        QTest::newRow("cursor 0") << qint64(0) << "after=0&limit=100"
                                  << QStringList{"completed", "needs_input", "reminder_due"};
        // After cursor 2 only reminder_due at cursor 4 remains, because the kindless event between
        // them is skipped.
        QTest::newRow("cursor 2") << qint64(2) << "after=2&limit=100" << QStringList{"reminder_due"};
        QTest::newRow("past the end") << qint64(41) << "after=41&limit=100" << QStringList();
    }

    void eventsAfterTheCursor()
    {
        QFETCH(qint64, after);
        QFETCH(QString, query);
        QFETCH(QStringList, kinds);

        // The checks for after <= 0 expect cursors 1, 2 and 4, so the kindless event appended
        // third sits between them and is not returned.
        fake->appendEvent(account, sampleID, "completed", true);
        // An id that is not a UUID is still passed through by the feed.
        fake->appendEvent(account, "not-a-uuid", "needs_input");
        fake->appendEventObject(account, QJsonObject{{"delegation_id", sampleID}}); // no kind: skipped
        fake->appendEvent(account, sampleID, "reminder_due", false);

        auto [call, done] = Call<QList<CloudEvent>>::make();
        gateway->events(after, done);
        QCOMPARE(call->calls, 0);
        QTRY_COMPARE(call->calls, 1);
        QCOMPARE(call->error(), QString());
        QStringList actual;
        for (const CloudEvent &e : call->result->value())
            actual.append(e.kind);
        QCOMPARE(actual, kinds);
        // The full fields are checked only when every event is returned; notify is false wherever
        // the fake was not given true.
        if (after <= 0) {
            const QList<CloudEvent> &events = call->result->value();
            QCOMPARE(events.at(0), (CloudEvent{1, sampleID, "completed", true}));
            QCOMPARE(events.at(1), (CloudEvent{2, "not-a-uuid", "needs_input", false}));
            QCOMPARE(events.at(2), (CloudEvent{4, sampleID, "reminder_due", false}));
        }
        const FakeService::Request request = fake->lastRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        // The query carries the cursor as sent, never below 0, together with the fixed limit.
        QCOMPARE(request.target, prefix + "/events?" + query);
        QVERIFY(request.body.isEmpty());
    }
};

// Runs the slots under a QCoreApplication, with init and cleanup around each one.
QTEST_GUILESS_MAIN(Delegations)
#include "tst_delegations.moc"
