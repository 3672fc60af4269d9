#pragma once

#include "cloud/CloudGateway.h"
#include "store/NativeSession.h"
#include "store/Records.h"
#include "store/RemoteTaskState.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

class LocalStore;
class Notifications;
class ShellServices;

// Agent tasks: hand-over with a request body frozen before the first send, refresh of the
// account's open tasks on the poll, one walk of the service's event feed at a time, task
// notifications, and the approval and cancel commands. Every outcome is written into the
// stored task; the workspace shows it at its next render. Everything runs on the main thread
// and every completion holds the sync weakly.
class TaskSync final : public QObject {
    Q_OBJECT
public:
    TaskSync(LocalStore &store, CloudGateway &cloud, Notifications &notifications, ShellServices &shell,
             QObject *parent = nullptr);

    // Submits a stored task that has no remote id, or refreshes one that has. Never throws;
    // outcomes are written into the task.
    void syncTask(const QString &id);
    // The tasks' part of the 20-second poll: the open tasks, then one walk of the event feed.
    void pollTasks();
    // Writes what the service reports into the stored task with this local id. Throws
    // QuilFailure for a reply about another delegation, or when saving fails.
    void apply(const RemoteTaskState &state, const QString &id);
    // Handles the event at `index` and, one after another, the ones after it.
    void handleEvents(const QList<CloudEvent> &events, int index, const NativeSession &owner);
    // A desktop notification about a task, or the title as a toast when notifications are off.
    void notify(const QString &title, const QString &body);
    // Approve ("approve"), reject ("reject") or cancel (no decision), after a confirmation.
    void taskCommand(const QString &id, const std::optional<QString> &decision);
    // A new account was paired: its feed starts from the beginning and its tasks come in.
    void accountConnected(const NativeSession &session);

    bool requestInFlight(const QString &id) const { return m_requests.contains(id); }
    bool processingEvents() const { return m_processingEvents; }

    // Where the cloud memory looks at the tasks it sends. Empty: every task passes.
    struct MemoryCloudHooks {
        // Throws QuilFailure when a task's body may not go out.
        std::function<void(const AgentTask &task)> preflight;
        // Throws QuilFailure when no further attempt may be made.
        std::function<void(const QString &id)> didAttempt;
        std::function<void(const QString &id)> didUpdate;
    };
    MemoryCloudHooks memoryCloud;

private:
    std::optional<NativeSession> liveSession() const;
    void finishSync(const QString &id, bool submitted, bool memoryCloudTask, const Result<RemoteTaskState> &reply);
    void recordSyncFailure(const QString &id, const QString &message);
    void continueEvents(const QList<CloudEvent> &events, int index, const NativeSession &owner,
                        const Result<RemoteTaskState> &reply);
    void endEventWalk() { m_processingEvents = false; }
    // Saves the event cursor; false (and the walk ended) when it cannot be saved.
    bool moveEventCursor(qint64 cursor);
    void importListedTasks(const QList<RemoteTaskState> &states, const NativeSession &owner);
    void updated(const QString &id);

    LocalStore &m_store;
    CloudGateway &m_cloud;
    Notifications &m_notifications;
    ShellServices &m_shell;
    // Ids of stored tasks with a submit or fetch in flight: at most one request per task.
    QSet<QString> m_requests;
    // An event-feed walk is running.
    bool m_processingEvents = false;
};
