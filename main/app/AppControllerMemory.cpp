/*
 * Builds the controller's live memory and cloud memory parts. The recorder and transcriber sit
 * over the desktop's audio parts and permission checks, and the memory commands sit over both. The
 * memory page rebuilds its blocks from the store, the cloud engine and the session on every
 * render. The cloud memory commands run their dialogs while workspace renders are held. Each
 * callback holds the controller through a QPointer, so it does nothing once the controller is
 * gone. The cloud forwarders below dereference m_memoryCloudCommands, so buildMemoryCloudCommands
 * must have run before any of them is called.
 */
#include "app/AppController.h"

#include "memory/ClipRecorder.h"
#include "memory/FileTranscriber.h"
#include "memory/MemoryCommands.h"
#include "memory/MemoryEditDialog.h"
#include "memory/MemoryPage.h"
#include "memory/SavedTranscriptionRecovery.h"
#include "memorycloud/MemoryCloudCommands.h"
#include "memorycloud/MemoryCloudDialogs.h"
#include "memorycloud/MemoryCloudEngine.h"
#include "cloud/CloudGateway.h"
#include "cloud/TokenStore.h"
#include "tasks/TasksPage.h"
#include "shell/WorkspaceController.h"
#include "store/LocalStore.h"
#include "voice/SpeechCapture.h"
#include "voice/SpeechPermission.h"

#include <QDateTime>
#include <QLocale>
#include <QPointer>

namespace {

// The engine's state, the session and the stored tasks as the cloud memory panel shows them.
MemoryCloudPanelView panelView(const MemoryCloudEngine &engine, const std::optional<NativeSession> &session,
                               const QList<AgentTask> &tasks, Timestamp now,
                               const std::function<void(const MemoryCloudRecord &)> &showSources)
{
    // Without an engine consent or a session, those parts of the view keep their defaults, so the
    // panel can show a disconnected or unconsented state.
    MemoryCloudPanelView view;
    if (const std::optional<MemoryCloudConsent> &consent = engine.consent()) {
        view.consent = MemoryCloudPanelView::Consent{MemoryCloudScopes::text(consent->scope),
                                                     consent->expiresAt,
                                                     consent->ownerUserID,
                                                     consent->ownerWorkspaceID,
                                                     consent->ownerDeviceID,
                                                     consent->active,
                                                     consent->timeZoneID};
    }
    if (session)
        view.session = MemoryCloudPanelView::Session{session->userID, session->workspaceID, session->deviceID};
    view.statusText = engine.statusText();
    view.lastError = engine.lastError();
    view.now = now;
    // Each engine record becomes one card, in the engine's order. The card's task starts empty and
    // takes the first stored task whose id equals the record's taskID; with no match it stays
    // empty. For example, a record pointing at "t2" among tasks t1 and t2 gets t2.
    for (const MemoryCloudRecord &record : engine.records()) {
        MemoryCloudPanelView::Card card{record.kind, record.createdAt, record.title, std::nullopt,
                                        [showSources, record] { showSources(record); }};
        for (const AgentTask &task : tasks) {
            if (task.id == record.taskID) {
                card.task = task;
                break;
            }
        }
        view.cards << card;
    }
    return view;
}

}

// Live memory's part of the composition: the recorder and the transcriber over the desktop's
// parts, the commands over them, and the memory page.
void AppController::buildMemory()
{
    RecorderPlatform recording;
    // The raw permission pointer stays valid for the recorder's life: m_permission is declared
    // before m_recorder, so it is destroyed after it.
    recording.microphoneAllowed = [permission = m_permission.get()] { return permission->microphone(); };
    recording.microphone = m_desktop.audioInput;
    recording.clipWriter = m_desktop.clipWriter;
    m_recorder = std::make_unique<ClipRecorder>(std::move(recording));

    TranscriberPlatform transcribing;
    transcribing.recognitionAllowed = [permission = m_permission.get()] { return permission->recognition(); };
    transcribing.recognizer = m_desktop.recognizer;
    transcribing.reader = m_desktop.clipReader;
    m_transcriber = std::make_unique<FileTranscriber>(std::move(transcribing));

    QPointer<AppController> weak(this);
    MemoryCommandPorts ports;
    // Every port answers false or does nothing once the controller is gone.
    ports.dictating = [weak] { return weak && weak->m_speech->running(); };
    // An unset microphoneExists function counts as no microphone, not as an error.
    ports.microphonePresent = [weak] { return weak && weak->m_desktop.microphoneExists && weak->m_desktop.microphoneExists(); };
    ports.microphoneAllowed = [weak] { return weak && weak->m_permission->microphone(); };
    // The tray counts as available only when the status item exists and reports itself reachable.
    ports.trayAvailable = [weak] { return weak && weak->m_statusItem && weak->m_statusItem->reachable(); };
    ports.recognitionAllowed = [weak] { return weak && weak->m_permission->recognition(); };
    ports.showStatus = [weak](const QString &line) {
        if (weak)
            weak->workspace().recordingChanged(line);
    };
    // A recorder state change rebuilds the tray menu for the new state, then redraws the
    // workspace.
    ports.stateChanged = [weak] {
        if (!weak)
            return;
        weak->setupMenu();
        weak->workspace().refresh();
    };
    ports.player = m_desktop.audioPlayer;
    // With the controller gone, the caller gets a default edit result. The pointer is checked
    // again after the dialog, because the controller may have been destroyed while the dialog was
    // open.
    ports.editDialog = [weak](const QString &message, const QString &informative, const QString &text) {
        if (!weak)
            return MemoryEditResult{};
        // No render under the dialog: the page's button that opened it is still on the stack.
        weak->holdWorkspaceRenders();
        const MemoryEditResult result = runMemoryEditDialog(message, informative, text);
        if (weak)
            weak->releaseWorkspaceRenders();
        return result;
    };
    // Hands the memory to the input panel in agent mode, without starting to listen, prefilled
    // with the memory's text and source.
    ports.handOver = [weak](const MemoryHandOver &memory) {
        if (weak)
            weak->showQuil(QuilMode::agent, false,
                           QuilOpening{memory.prefill, memory.context, memory.sourceID, memory.contextType,
                                       memory.sourceLabel});
    };
    ports.refresh = [weak] {
        if (weak)
            weak->workspace().refresh();
    };
    // Built last, because it takes references to the store, the recorder and the transcriber
    // created just above.
    m_memory = std::make_unique<MemoryCommands>(m_store, *m_recorder, *m_transcriber, *this, std::move(ports));
}

void AppController::registerMemoryPage()
{
    QPointer<AppController> weak(this);
    // Held separately from the controller so that each page action checks that the commands object
    // itself still exists.
    QPointer<MemoryCommands> memory(m_memory.get());
    PageContribution page;
    page.key = QStringLiteral("memory");
    page.title = QStringLiteral("我的记忆");
    page.symbol = QStringLiteral("square.stack.3d.up");
    page.order = 20;
    // Runs on every render, so the actions and the cloud panel always reflect the current store,
    // engine and session.
    page.blocks = [weak, memory]() -> QList<QWidget *> {
        if (!weak || !memory)
            return {};
        MemoryPageActions actions;
        actions.begin = [memory] {
            if (memory)
                memory->beginMemory();
        };
        actions.togglePause = [memory] {
            if (memory)
                memory->toggleMemoryPause();
        };
        actions.end = [memory] {
            if (memory)
                memory->endMemory();
        };
        actions.play = [memory](const QString &name) {
            if (memory)
                memory->play(name);
        };
        actions.edit = [memory](const MemoryEntry &entry) {
            if (memory)
                memory->editMemory(entry);
        };
        actions.handOver = [memory](const MemoryEntry &entry) {
            if (memory)
                memory->handOver(entry);
        };
        actions.retry = [memory](const MemoryEntry &entry) {
            if (memory)
                memory->retryMemory(entry);
        };
        MemoryPageCloud cloud;
        // The session and the time are read afresh on each render, so consent expiry and card ages
        // stay current.
        cloud.view = panelView(*weak->m_memoryCloud, weak->m_tokens->session(), weak->m_store.state().tasks,
                               weak->m_cloud->clock()(), [weak](const MemoryCloudRecord &record) {
                                   if (weak)
                                       weak->showMemorySources(record);
                               });
        // Turns a controller member-function pointer into a no-argument callback that does nothing
        // once the controller is gone.
        const auto command = [weak](void (AppController::*operation)()) {
            return [weak, operation] {
                if (weak)
                    (weak.data()->*operation)();
            };
        };
        cloud.actions.enable = command(&AppController::enableMemoryCloud);
        cloud.actions.stop = command(&AppController::stopMemoryCloud);
        cloud.actions.summarize = command(&AppController::summarizeMemoryNow);
        cloud.actions.review = command(&AppController::reviewMemoryDay);
        cloud.actions.ask = command(&AppController::askMemory);
        cloud.actions.openTasks = [weak] {
            if (weak)
                weak->openPage(QStringLiteral("tasks"));
        };
        // The page shows the stored memories against today's local date, with the live recorder
        // state and whether the tray can be reached.
        return MemoryPage::blocks(weak->m_store.state().memories, weak->recorderState(), actions,
                                  QDate::currentDate(), cloud, weak->m_statusItem && weak->m_statusItem->reachable());
    };
    m_registry.addPage(page);
}

void AppController::repairInterruptedTranscriptions()
{
    // Memories whose transcription a quit cut off get their state back before anything
    // shows them; what cannot be saved stays as it is, and the user is told where to look.
    try {
        // Only a std::exception is caught here. On failure the store keeps whatever recovery could
        // not save, and launch goes on after a notice.
        SavedTranscriptionRecovery::recover(m_store);
    } catch (const std::exception &) {
        notice(recoveryFailedText);
    }
}

// The cloud memory's commands over the engine, with the desktop's dialogs. No render runs
// under a dialog: the button that opened it is still on the stack.
void AppController::buildMemoryCloudCommands()
{
    QPointer<AppController> weak(this);
    // Holds workspace renders around a synchronous dialog and passes back the dialog's result. The
    // hold and the release each check the controller separately, so the release is skipped if the
    // controller is gone by the time the dialog returns.
    const auto modal = [weak](auto run) {
        if (weak)
            weak->holdWorkspaceRenders();
        auto result = run();
        if (weak)
            weak->releaseWorkspaceRenders();
        return result;
    };
    MemoryCloudCommandPorts ports;
    ports.session = [tokens = m_tokens] { return tokens->session(); };
    ports.consentDialog = [modal](const QString &message, const QString &informative) {
        // Capturing by reference is sound because modal calls run before this lambda returns.
        return modal([&] { return runMemoryCloudConsentDialog(message, informative); });
    };
    ports.questionDialog = [modal](const QString &message, const QString &informative) {
        return modal([&] { return runMemoryQuestionDialog(message, informative); });
    };
    ports.sourcesDialog = [modal](const QString &title, const QString &text) {
        // The sources dialog yields no answer; the lambda returns true only to give modal a result
        // to pass back.
        modal([&] {
            runMemorySourcesDialog(title, text);
            return true;
        });
    };
    // Formats a timestamp as a local date and time in the system locale's short formats, joined by
    // a single space.
    ports.sourceDate = [](Timestamp at) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(at.unixMillisecondsFloored(), Qt::LocalTime);
        const QLocale locale = QLocale::system();
        return locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ')
            + locale.toString(local.time(), QLocale::ShortFormat);
    };
    m_memoryCloudCommands = std::make_unique<MemoryCloudCommands>(*m_memoryCloud, m_store, *this, std::move(ports),
                                                                  m_cloud->clock());
}

// These forwarders assume buildMemoryCloudCommands has already created the commands object.
void AppController::enableMemoryCloud() { m_memoryCloudCommands->enableMemoryCloud(); }
void AppController::stopMemoryCloud() { m_memoryCloudCommands->stopMemoryCloud(); }
void AppController::summarizeMemoryNow() { m_memoryCloudCommands->summarizeMemoryNow(); }
void AppController::reviewMemoryDay() { m_memoryCloudCommands->reviewMemoryDay(); }
void AppController::askMemory() { m_memoryCloudCommands->askMemory(); }
void AppController::showMemorySources(const MemoryCloudRecord &record)
{
    m_memoryCloudCommands->showMemorySources(record);
}

void AppController::addMemorySourceActions(TaskPageActions &actions)
{
    QPointer<AppController> weak(this);
    // Reports no sources once the controller is gone, so the tasks page offers no sources button
    // then.
    actions.hasMemorySources = [weak](const QString &id) {
        return weak && weak->m_memoryCloudCommands->hasSources(id);
    };
    actions.memorySources = [weak](const QString &id) {
        if (weak)
            weak->m_memoryCloudCommands->showTaskSources(id);
    };
}
