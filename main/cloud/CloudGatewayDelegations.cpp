// Delegations: building the request body of a task, sending it, reading it back, listing
// an account's delegations and steering one with approval or cancel commands.
#include "cloud/CloudGateway.h"
#include "cloud/HttpsLink.h"
#include "cloud/FeedReaders.h"

#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QTimeZone>
#include <QUrl>
#include <utility>

namespace {

const QString instructionTooLong = QStringLiteral("任务指令超过 12000 字，请缩短；资料可放在上下文中。");
const QString bodyNotSaved = QStringLiteral("任务请求尚未在本机完整保存。请重新明确提交。");
const QString invalidTaskID = QStringLiteral("任务标识无效。");
const QString notSubmitted = QStringLiteral("任务尚未提交。");
const QString replyOffProtocol = QStringLiteral("云端任务响应不符合当前协议。");

constexpr qsizetype instructionLimit = 12000;

const QStringList delegationStatuses = {
    QStringLiteral("queued"),      QStringLiteral("running"),           QStringLiteral("done"),
    QStringLiteral("failed"),      QStringLiteral("needs_input"),       QStringLiteral("awaiting_approval"),
    QStringLiteral("cancelled"),
};

// Lenient readers: anything but the expected JSON type reads as the fallback.
QString textOr(const QJsonObject &object, const QString &key, const QString &fallback = {})
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

QJsonObject objectOrEmpty(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isObject() ? value.toObject() : QJsonObject();
}

// The array when every element is a string; otherwise nothing.
std::optional<QStringList> stringsOf(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue &element : value.toArray()) {
        if (!element.isString())
            return std::nullopt;
        out.append(element.toString());
    }
    return out;
}

// The array when every element is an object; otherwise nothing.
std::optional<QList<QJsonObject>> objectsOf(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    QList<QJsonObject> out;
    for (const QJsonValue &element : value.toArray()) {
        if (!element.isObject())
            return std::nullopt;
        out.append(element.toObject());
    }
    return out;
}

// The title, the text and the stated limitations, as one readable block.
QString assembleResult(const QJsonObject &result)
{
    QStringList parts;
    const QString title = textOr(result, QStringLiteral("title"));
    if (!title.isEmpty())
        parts.append(title);
    const QString text = textOr(result, QStringLiteral("text"));
    if (!text.isEmpty())
        parts.append(text);
    const auto limitations = stringsOf(result.value(QStringLiteral("limitations")));
    if (limitations && !limitations->isEmpty())
        parts.append(QStringLiteral("说明：") + limitations->join(QStringLiteral("；")));
    return parts.join(QStringLiteral("\n\n"));
}

QList<TaskSource> readSources(const QJsonValue &value)
{
    QList<TaskSource> sources;
    const auto elements = objectsOf(value);
    if (!elements)
        return sources;
    for (const QJsonObject &element : *elements) {
        const QJsonValue url = element.value(QStringLiteral("url"));
        if (!url.isString() || !httpsLink(url.toString()))
            continue;
        sources.append(TaskSource{
            textOr(element, QStringLiteral("title"), QStringLiteral("来源")),
            url.toString(),
            textOr(element, QStringLiteral("source_id")),
        });
    }
    return sources;
}

// Hands a delegation reply from the frame to the reader. Reader failures become the
// completion's failure here: nothing may be thrown back into the frame's reply path.
Completion<QJsonObject> readingTask(Completion<RemoteTaskState> completion)
{
    return [completion = std::move(completion)](Result<QJsonObject> reply) {
        if (!reply.ok()) {
            completion(Result<RemoteTaskState>::failure(reply.error()));
            return;
        }
        std::optional<Result<RemoteTaskState>> outcome;
        try {
            outcome = Result<RemoteTaskState>::success(CloudGateway::parseTask(reply.value()));
        } catch (const Failure &failure) {
            outcome = Result<RemoteTaskState>::failure(failure.description());
        }
        completion(std::move(*outcome));
    };
}

} // namespace

QJsonObject CloudGateway::submissionBody(const AgentTask &task, const DesktopSettings &settings)
{
    if (TextUnits::graphemesExceed(task.text, instructionLimit))
        throw QuilFailure(instructionTooLong);

    QJsonArray context;
    // Any context at all is sent, even one made only of white space: the user chose to share it.
    if (!task.context.isEmpty()) {
        const QString sourceID = task.contextSourceID.isEmpty()
                                     ? QStringLiteral("macos:task:") + task.id + QStringLiteral(":context")
                                     : task.contextSourceID;
        context.append(QJsonObject{
            {QStringLiteral("source_id"), sourceID},
            {QStringLiteral("type"), task.contextType},
            {QStringLiteral("text"), task.context},
            {QStringLiteral("label"), task.source},
            {QStringLiteral("url"), QJsonValue(QJsonValue::Null)},
            {QStringLiteral("started_at"), QJsonValue(QJsonValue::Null)},
            {QStringLiteral("ended_at"), QJsonValue(QJsonValue::Null)},
        });
    }

    return QJsonObject{
        {QStringLiteral("run_id"), task.id},
        {QStringLiteral("instruction"), task.text},
        {QStringLiteral("requested_at"), QJsonValue(task.createdAt.unixMilliseconds())},
        {QStringLiteral("locale"), settings.language},
        {QStringLiteral("timezone"), QString::fromUtf8(QTimeZone::systemTimeZoneId())},
        {QStringLiteral("allow_public_research"), task.allowPublicResearch},
        {QStringLiteral("notification_policy"),
         settings.notifications ? QStringLiteral("completion") : QStringLiteral("quiet")},
        {QStringLiteral("context"), context},
    };
}

void CloudGateway::submit(const AgentTask &task, const DesktopSettings &, Completion<RemoteTaskState> completion)
{
    // Only the body frozen when the task was first sent goes out, so every retry repeats the
    // same run id, time and instruction and the service can recognise it.
    if (task.requestBody.isEmpty()) {
        completion(Result<RemoteTaskState>::failure(bodyNotSaved));
        return;
    }
    const QByteArray bytes = task.requestBody.toUtf8();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        // Qt refuses a lone scalar at the top level; that is still well-formed JSON, just
        // not a request body, and is told apart from damaged text.
        QJsonParseError wrappedError{};
        const QJsonDocument wrapped = QJsonDocument::fromJson("[" + bytes + "]", &wrappedError);
        const bool wellFormedScalar = wrappedError.error == QJsonParseError::NoError && wrapped.array().size() == 1;
        completion(Result<RemoteTaskState>::failure(wellFormedScalar ? bodyNotSaved : error.errorString()));
        return;
    }
    if (!document.isObject()) {
        completion(Result<RemoteTaskState>::failure(bodyNotSaved));
        return;
    }
    raw(QStringLiteral("/delegations"), QStringLiteral("POST"), document.object(), true, 202,
        readingTask(std::move(completion)));
}

void CloudGateway::fetch(const QString &remoteID, const DesktopSettings &, Completion<RemoteTaskState> completion)
{
    // The id becomes part of the path: anything but a plain UUID could address another resource.
    if (!Identifiers::isUuid(remoteID)) {
        completion(Result<RemoteTaskState>::failure(invalidTaskID));
        return;
    }
    raw(QStringLiteral("/delegations/") + remoteID, QStringLiteral("GET"), std::nullopt, true, std::nullopt,
        readingTask(std::move(completion)));
}

void CloudGateway::list(Completion<QList<RemoteTaskState>> completion)
{
    raw(QStringLiteral("/delegations?limit=50"), QStringLiteral("GET"), std::nullopt, true, std::nullopt,
        [completion = std::move(completion)](Result<QJsonObject> reply) {
            if (!reply.ok()) {
                completion(Result<QList<RemoteTaskState>>::failure(reply.error()));
                return;
            }
            std::optional<Result<QList<RemoteTaskState>>> outcome;
            try {
                outcome = Result<QList<RemoteTaskState>>::success(FeedReaders::delegations(reply.value()));
            } catch (const Failure &failure) {
                outcome = Result<QList<RemoteTaskState>>::failure(failure.description());
            }
            completion(std::move(*outcome));
        });
}

void CloudGateway::command(const AgentTask &task, const std::optional<QString> &decision, const QString &commandID,
                           Completion<RemoteTaskState> completion)
{
    if (!task.remoteID || !Identifiers::isUuid(*task.remoteID)) {
        completion(Result<RemoteTaskState>::failure(notSubmitted));
        return;
    }
    QJsonObject body{
        {QStringLiteral("command_id"), commandID},
        {QStringLiteral("expected_version"), QJsonValue(task.version)},
    };
    if (decision)
        body.insert(QStringLiteral("decision"), *decision);
    const QString action = decision ? QStringLiteral("approval") : QStringLiteral("cancel");
    raw(QStringLiteral("/delegations/") + *task.remoteID + QLatin1Char('/') + action, QStringLiteral("POST"), body,
        true, std::nullopt, readingTask(std::move(completion)));
}

RemoteTaskState CloudGateway::parseTask(const QJsonObject &reply)
{
    // The service may wrap the delegation or send it bare.
    const QJsonValue wrapped = reply.value(QStringLiteral("delegation"));
    const QJsonObject delegation = wrapped.isObject() ? wrapped.toObject() : reply;

    // Identity and state are the only things a task is updated by, so they must be exact.
    const QJsonValue id = delegation.value(QStringLiteral("delegation_id"));
    if (!id.isString() || !Identifiers::isUuid(id.toString()))
        throw QuilFailure(replyOffProtocol);
    const QJsonValue status = delegation.value(QStringLiteral("status"));
    if (!status.isString() || !delegationStatuses.contains(status.toString()))
        throw QuilFailure(replyOffProtocol);

    // Everything else only adds detail and falls back quietly.
    const QJsonObject result = objectOrEmpty(delegation, QStringLiteral("result"));
    const QJsonObject reminder = objectOrEmpty(result, QStringLiteral("reminder"));

    RemoteTaskState state;
    state.id = id.toString();
    state.state = status.toString();
    state.result = assembleResult(result);
    state.error = textOr(delegation, QStringLiteral("error_code"));
    state.version = JsonText::exactInteger(delegation.value(QStringLiteral("version"))).value_or(1);
    state.stage = textOr(delegation, QStringLiteral("stage"), state.state);
    state.instruction = textOr(delegation, QStringLiteral("instruction"));
    state.sources = readSources(delegation.value(QStringLiteral("sources")));
    state.kind = textOr(result, QStringLiteral("kind"));
    state.reminderTitle = textOr(reminder, QStringLiteral("title"));
    state.reminderDue = textOr(reminder, QStringLiteral("due_at"));
    state.reminderZone = textOr(reminder, QStringLiteral("timezone"));
    state.reminderState = textOr(reminder, QStringLiteral("state"));
    state.sourceIDs = stringsOf(result.value(QStringLiteral("source_ids"))).value_or(QStringList());
    return state;
}

QList<RemoteTaskState> FeedReaders::delegations(const QJsonObject &reply)
{
    const auto elements = objectsOf(reply.value(QStringLiteral("delegations")));
    if (!elements)
        return {};
    QList<RemoteTaskState> tasks;
    tasks.reserve(elements->size());
    for (const QJsonObject &element : *elements)
        tasks.append(CloudGateway::parseTask(element));
    return tasks;
}
