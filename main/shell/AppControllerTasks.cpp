// Agent tasks: hand-over, refresh, the event feed and commands.
#include "AppController.h"

// Task hand-over, refresh, event feed and command entry points accept their arguments and act on
// none of them; notify alone has an effect, passing its title to notice and leaving the body out.
void AppController::syncTask(const QString &id) { Q_UNUSED(id) }
void AppController::pollTasks() {}
void AppController::apply(const RemoteTaskState &state, const QString &id) { Q_UNUSED(state) Q_UNUSED(id) }
void AppController::handleEvents(const QList<CloudEvent> &events, int index, const NativeSession &owner)
{
    Q_UNUSED(events) Q_UNUSED(index) Q_UNUSED(owner)
}
void AppController::notify(const QString &title, const QString &body) { Q_UNUSED(body) notice(title); }
void AppController::taskCommand(const QString &id, const std::optional<QString> &decision)
{
    Q_UNUSED(id) Q_UNUSED(decision)
}
