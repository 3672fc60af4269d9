// Agent tasks: hand-over, refresh, the event feed and commands.
//
// A task is handed to the service once, with a request body frozen into the stored task
// before the first send, so that every retry repeats exactly what the service may already
// hold. Every outcome is written into the stored task; the workspace shows it at its next
// render. Everything here runs on the main thread; completions hold the controller weakly.
#include "tasks/TaskSync.h"

#include "cloud/SubscriptionAccess.h"
#include "platform/Notifications.h"
#include "shell/ShellServices.h"
#include "cloud/TokenStore.h"
#include "store/TextUnits.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"

#include <QPointer>
#include <QScopeGuard>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

const QString noSessionError = QStringLiteral("请先连接与此记录一致的 Tavi 账号。本次没有继续外发。");
const QString keptLocallyNotice = QStringLiteral("本机记录已保留，连接 Tavi 后可查看或继续。");
const QString otherAccountError = QStringLiteral("此任务属于另一个已连接账号，未向当前账号发送。");
const QString bodyNotSavedAlert = QStringLiteral("本次没有继续发送：无法先在本机保存完整请求。");
const QString receivedNotice = QStringLiteral("Tavi 已接到任务，完成后给你回音。");
const QString mismatchError = QStringLiteral("云端任务标识不匹配，此响应没有写入本机。");
const QString taskFailedError = QStringLiteral("任务未能完成，可刷新查看或重新交代。");

const QString blockedState = QStringLiteral("blocked");
const QString unconfirmedState = QStringLiteral("unconfirmed");
const QString memoryCloudStatePrefix = QStringLiteral("cloud_memory_");

const QString reminderTitle = QStringLiteral("Tavi 提醒你跟进");
const QString attentionTitle = QStringLiteral("Tavi 有一件事需要你查看");
const QString attentionBody = QStringLiteral("打开进行中的事，查看结果与下一步。");

constexpr qsizetype polledTasks = 10;
constexpr qsizetype notificationBodyLimit = 500;


bool isAnnounced(const QString &kind)
{
    return kind == QLatin1String("completed") || kind == QLatin1String("needs_input")
        || kind == QLatin1String("awaiting_approval") || kind == QLatin1String("reminder_due");
}

// The first stored task with exactly this id, as a copy.
std::optional<AgentTask> storedTask(const LocalStore &store, const QString &id)
{
    for (const AgentTask &task : store.state().tasks) {
        if (task.id == id)
            return task;
    }
    return std::nullopt;
}

// A change written from a completion or a refusal: when the save fails the change stays in
// memory and the next successful save writes it, so there is nothing more to say.
void writeTask(LocalStore &store, const QString &id, const std::function<void(AgentTask &)> &change)
{
    try {
        store.updateTask(id, change);
    } catch (const std::exception &) {
    }
}

bool sameAccount(const AgentTask &task, const NativeSession &session)
{
    return task.ownerUserID == session.userID && task.ownerWorkspaceID == session.workspaceID;
}

QString storedError(const QString &code)
{
    if (code.isEmpty())
        return QString();
    // The service's own code is never shown: only the access sentences or the plain one.
    if (SubscriptionAccess::isAccessCode(code))
        return SubscriptionAccess::message(code);
    return taskFailedError;
}

} // namespace

TaskSync::TaskSync(LocalStore &store, CloudGateway &cloud, Notifications &notifications, ShellServices &shell,
                   QObject *parent)
    : QObject(parent), m_store(store), m_cloud(cloud), m_notifications(notifications), m_shell(shell)
{
}

std::optional<NativeSession> TaskSync::liveSession() const
{
    std::optional<NativeSession> session = m_cloud.tokens().session();
    if (!session || !(m_cloud.clock()() < session->expiresAt))
        return std::nullopt;
    return session;
}

void TaskSync::updated(const QString &id)
{
    if (const auto didUpdate = memoryCloud.didUpdate)
        didUpdate(id);
}

void TaskSync::syncTask(const QString &taskID)
{
    // A copy: the caller may pass the id of a record that the saves below move.
    const QString id = taskID;
    if (m_requests.contains(id))
        return;
    const std::optional<AgentTask> stored = storedTask(m_store, id);
    // A cloud memory task is held by the engine from its dispatch until an update releases
    // it: every way out of here that leaves no request in flight releases it, a failed save
    // of the attempt included, or the task could never be handed over again.
    bool settled = false;
    const auto release = qScopeGuard([this, &id, &settled, &stored] {
        if (!settled && (!stored || (!stored->remoteID && stored->memoryCloudConsentID)))
            updated(id);
    });
    if (!stored)
        return;
    AgentTask copy = *stored;

    const std::optional<NativeSession> session = liveSession();
    if (!session) {
        writeTask(m_store, id, [](AgentTask &task) { task.error = noSessionError; });
        m_shell.notice(keptLocallyNotice);
        return;
    }
    if (!copy.ownerUserID.isEmpty() && !sameAccount(copy, *session)) {
        writeTask(m_store, id, [](AgentTask &task) { task.error = otherAccountError; });
        return;
    }
    if (!copy.remoteID) {
        try {
            if (const auto preflight = memoryCloud.preflight)
                preflight(copy);
        } catch (const Failure &refusal) {
            const QString text = refusal.description();
            writeTask(m_store, id, [&text](AgentTask &task) {
                task.state = blockedState;
                task.error = text;
            });
            return;
        }
    }
    // A task belongs to the account it was first sent to.
    if (copy.ownerUserID.isEmpty()) {
        copy.ownerUserID = session->userID;
        copy.ownerWorkspaceID = session->workspaceID;
    }

    try {
        if (!copy.remoteID && copy.requestBody.isEmpty())
            copy.requestBody =
                QString::fromUtf8(JsonText::write(CloudGateway::submissionBody(copy, m_store.state().settings)));
        // A plain refresh changes nothing here; saving it anyway would rewrite the whole store
        // and re-render the workspace for every open task on every poll.
        if (copy != *stored)
            m_store.updateTask(id, [&copy](AgentTask &task) { task = copy; });
    } catch (const Failure &failure) {
        m_shell.showError(bodyNotSavedAlert + failure.description());
        return;
    } catch (const std::exception &failure) {
        m_shell.showError(bodyNotSavedAlert + QString::fromUtf8(failure.what()));
        return;
    }

    const DesktopSettings settings = m_store.state().settings;
    const bool submitting = !copy.remoteID;
    const bool memoryCloudTask = copy.memoryCloudConsentID.has_value();
    m_requests.insert(id);
    settled = true;
    QPointer<TaskSync> weak(this);
    // The gateway may call this before it returns (a refusal); `id` is already in m_requests.
    auto completion = [weak, id, submitting, memoryCloudTask](Result<RemoteTaskState> reply) {
        if (weak)
            weak->finishSync(id, submitting, memoryCloudTask, reply);
    };
    if (!submitting) {
        m_cloud.fetch(*copy.remoteID, settings, std::move(completion));
        return;
    }
    try {
        if (const auto attempted = memoryCloud.didAttempt)
            attempted(id);
    } catch (const std::exception &refusal) {
        m_requests.remove(id);
        settled = false;
        const auto *failure = dynamic_cast<const Failure *>(&refusal);
        const QString text = failure ? failure->description() : QString::fromUtf8(refusal.what());
        writeTask(m_store, id, [&text](AgentTask &task) {
            task.state = blockedState;
            task.error = text;
        });
        return;
    }
    m_cloud.submit(copy, settings, std::move(completion));
}

void TaskSync::finishSync(const QString &id, bool submitted, bool memoryCloudTask,
                               const Result<RemoteTaskState> &reply)
{
    m_requests.remove(id);
    if (!reply.ok()) {
        recordSyncFailure(id, reply.error());
        return;
    }
    try {
        apply(reply.value(), id);
    } catch (const Failure &refusal) {
        // A submit whose reply could not be written is not known to have reached the
        // service as this task: it counts as a failed submit, and nothing is announced.
        if (submitted)
            recordSyncFailure(id, refusal.description());
        return;
    } catch (const std::exception &refusal) {
        if (submitted)
            recordSyncFailure(id, QString::fromUtf8(refusal.what()));
        return;
    }
    if (submitted && !memoryCloudTask)
        m_shell.notice(receivedNotice);
}

void TaskSync::recordSyncFailure(const QString &id, const QString &message)
{
    const std::optional<AgentTask> stored = storedTask(m_store, id);
    // The cloud memory's own states say more than a transport error would.
    if (stored && stored->state != blockedState && !stored->state.startsWith(memoryCloudStatePrefix)) {
        writeTask(m_store, id, [&message](AgentTask &task) {
            task.error = message;
            if (!task.remoteID)
                task.state = unconfirmedState;
        });
    }
    updated(id);
}

void TaskSync::apply(const RemoteTaskState &reported, const QString &taskID)
{
    // Copies: both may live in records the save below replaces.
    const RemoteTaskState state = reported;
    const QString id = taskID;
    const std::optional<AgentTask> stored = storedTask(m_store, id);
    if (!stored)
        return;
    const QString expected = stored->remoteID.value_or(stored->id);
    if (expected.compare(state.id, Qt::CaseInsensitive) != 0)
        throw QuilFailure(mismatchError);
    // A reply older than what is stored arrived late; an equal version is applied again.
    if (stored->remoteID && state.version < stored->version)
        return;
    m_store.updateTask(id, [&state](AgentTask &task) {
        task.remoteID = state.id;
        task.state = state.state;
        task.result = state.result;
        task.error = storedError(state.error);
        task.version = state.version;
        task.stage = state.stage;
        task.sources = state.sources;
        task.resultKind = state.kind;
        task.reminderTitle = state.reminderTitle;
        task.reminderDue = state.reminderDue;
        task.reminderZone = state.reminderZone;
        task.reminderState = state.reminderState;
    });
    updated(id);
}

void TaskSync::pollTasks()
{
    const std::optional<NativeSession> session = liveSession();
    if (!session)
        return;

    // The ten newest are chosen before filtering, and copied: each sync saves the store.
    const QList<AgentTask> &tasks = m_store.state().tasks;
    QStringList due;
    for (qsizetype i = 0; i < std::min(polledTasks, tasks.size()); ++i) {
        const AgentTask &task = tasks.at(i);
        // A task without a remote id waits for an explicit send: the poll never submits.
        if (sameAccount(task, *session) && task.remoteID && !RecordValues::isFinishedTaskState(task.state))
            due.append(task.id);
    }
    QPointer<TaskSync> weak(this);
    for (const QString &id : std::as_const(due)) {
        if (!weak)
            return;
        syncTask(id);
    }

    if (m_processingEvents)
        return;
    m_processingEvents = true;
    const NativeSession owner = *session;
    m_cloud.events(m_store.state().settings.eventCursor, [weak, owner](Result<QList<CloudEvent>> reply) {
        if (!weak)
            return;
        if (!reply.ok()) {
            weak->endEventWalk();
            return;
        }
        weak->handleEvents(reply.value(), 0, owner);
    });
}

void TaskSync::handleEvents(const QList<CloudEvent> &events, int index, const NativeSession &owner)
{
    if (index < 0 || index >= events.size()) {
        endEventWalk();
        return;
    }
    const std::optional<NativeSession> session = m_cloud.tokens().session();
    if (!session || session->userID != owner.userID || session->workspaceID != owner.workspaceID) {
        endEventWalk();
        return;
    }
    const CloudEvent event = events.at(index);
    if (!Identifiers::isUuid(event.taskID)) {
        // Such an event can never be fetched; stopping on it would hold back every later
        // event for good. It is passed over like one that was handled.
        if (moveEventCursor(event.cursor))
            handleEvents(events, index + 1, owner);
        return;
    }
    QPointer<TaskSync> weak(this);
    m_cloud.fetch(event.taskID, m_store.state().settings,
                   [weak, events, index, owner](Result<RemoteTaskState> reply) {
                       if (weak)
                           weak->continueEvents(events, index, owner, reply);
                   });
}

void TaskSync::continueEvents(const QList<CloudEvent> &events, int index, const NativeSession &owner,
                                   const Result<RemoteTaskState> &reply)
{
    // A failure stops the walk with the cursor where it is: the next poll asks again.
    if (!reply.ok()) {
        endEventWalk();
        return;
    }
    const RemoteTaskState state = reply.value();
    const CloudEvent event = events.at(index);
    // A reply about another delegation is not this event's task: importing it would file
    // the other task and pass this one over for good.
    if (state.id.compare(event.taskID, Qt::CaseInsensitive) != 0) {
        endEventWalk();
        return;
    }
    try {
        const AgentTask task = m_store.importTask(state, owner);
        apply(state, task.id);
    } catch (const std::exception &) {
        endEventWalk();
        return;
    }
    if (event.notify && isAnnounced(event.kind))
        notify(event.kind == QLatin1String("reminder_due") ? reminderTitle : attentionTitle, attentionBody);
    if (moveEventCursor(event.cursor))
        handleEvents(events, index + 1, owner);
}

bool TaskSync::moveEventCursor(qint64 cursor)
{
    // A cursor that cannot be saved stops the walk: the next poll asks again from the last
    // one that was.
    try {
        m_store.updateSettings([cursor](DesktopSettings &settings) { settings.eventCursor = cursor; });
    } catch (const std::exception &) {
        endEventWalk();
        return false;
    }
    return true;
}

void TaskSync::notify(const QString &title, const QString &body)
{
    // Without a notification service the title still reaches the user.
    if (m_store.state().settings.notifications) {
        const NotificationRequest request{Identifiers::newUuid(), title, TextUnits::firstGraphemes(body, notificationBodyLimit),
                                          {}};
        if (m_notifications.add(request, {}))
            return;
    }
    m_shell.notice(title);
}

void TaskSync::taskCommand(const QString &taskID, const std::optional<QString> &decision)
{
    const QString id = taskID;
    const std::optional<AgentTask> found = storedTask(m_store, id);
    if (!found)
        return;
    const AgentTask copy = *found;
    const std::optional<NativeSession> session = m_cloud.tokens().session();
    if (!session || !sameAccount(copy, *session))
        return;
    const bool reminderProposal = copy.state == QLatin1String("awaiting_approval")
        && copy.resultKind == QLatin1String("reminder") && copy.reminderState == QLatin1String("proposed");
    if (decision && !reminderProposal)
        return;

    const QString reminder =
        copy.reminderTitle + QStringLiteral("\n\n") + copy.reminderDue + QStringLiteral("\n时区：") + copy.reminderZone;
    ShellServices::Confirmation question;
    question.backTitle = QStringLiteral("返回");
    if (decision == QStringLiteral("approve")) {
        question.message = QStringLiteral("确认创建这条提醒？");
        question.informative = reminder;
        question.confirmTitle = QStringLiteral("确认创建");
    } else if (decision == QStringLiteral("reject")) {
        question.message = QStringLiteral("不创建这条提醒？");
        question.informative = reminder;
        question.confirmTitle = QStringLiteral("不创建");
    } else {
        question.message = QStringLiteral("取消这项云端任务？");
        question.informative = decision ? reminder : copy.text;
        question.confirmTitle = QStringLiteral("取消任务");
    }
    QPointer<TaskSync> weak(this);
    if (!m_shell.confirm(question) || !weak)
        return;

    // The alert ran its own event loop; the bookkeeping is read as it is stored now.
    const std::optional<AgentTask> now = storedTask(m_store, id);
    if (!now)
        return;
    const QString action = decision.value_or(QStringLiteral("cancel"));
    // The same command for the same version goes out under the same id, so the service
    // carries it out once however often it is sent.
    const QString commandID =
        now->commandAction == action && now->commandVersion == now->version && !now->commandID.isEmpty()
            ? now->commandID
            : Identifiers::newUuid();
    const qint64 version = copy.version;
    writeTask(m_store, id, [&](AgentTask &task) {
        task.commandID = commandID;
        task.commandAction = action;
        task.commandVersion = version;
    });
    m_cloud.command(copy, decision, commandID, [weak, id](Result<RemoteTaskState> reply) {
        if (!weak)
            return;
        if (reply.ok()) {
            try {
                weak->apply(reply.value(), id);
            } catch (const std::exception &) {
            }
            return;
        }
        const QString text = reply.error();
        writeTask(weak->m_store, id, [&text](AgentTask &task) { task.error = text; });
    });
}

void TaskSync::accountConnected(const NativeSession &session)
{
    // The new account's event feed starts from its beginning.
    try {
        m_store.updateSettings([](DesktopSettings &settings) { settings.eventCursor = 0; });
    } catch (const Failure &) {
        // Kept in memory; the next successful save writes it.
    }

    QPointer<TaskSync> weak(this);
    const NativeSession owner = session;
    m_cloud.list([weak, owner](Result<QList<RemoteTaskState>> listed) {
        if (!weak)
            return;
        // A failed list is not shown: the poll brings the tasks in later.
        if (listed.ok())
            weak->importListedTasks(listed.value(), owner);
        if (weak)
            weak->pollTasks();
    });
}

void TaskSync::importListedTasks(const QList<RemoteTaskState> &states, const NativeSession &owner)
{
    const QList<RemoteTaskState> copy = states;
    for (const RemoteTaskState &state : copy) {
        QString id;
        try {
            id = m_store.importTask(state, owner).id;
        } catch (const Failure &) {
            continue;
        }
        try {
            apply(state, id);
        } catch (const Failure &) {
            // The task is stored; the next poll brings its state.
        }
    }
}
