#include "app/AppController.h"

#include "memory/ClipRecorder.h"
#include "memory/FileTranscriber.h"
#include "memory/MemoryCommands.h"
#include "memory/MemoryEditDialog.h"
#include "memory/MemoryPage.h"
#include "memory/SavedTranscriptionRecovery.h"
#include "shell/WorkspaceController.h"
#include "store/LocalStore.h"
#include "voice/SpeechCapture.h"
#include "voice/SpeechPermission.h"

#include <QPointer>

// Live memory's part of the composition: the recorder and the transcriber over the desktop's
// parts, the commands over them, and the memory page.
void AppController::buildMemory()
{
    RecorderPlatform recording;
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
    ports.dictating = [weak] { return weak && weak->m_speech->running(); };
    ports.microphoneAllowed = [weak] { return weak && weak->m_permission->microphone(); };
    ports.recognitionAllowed = [weak] { return weak && weak->m_permission->recognition(); };
    ports.showStatus = [weak](const QString &line) {
        if (weak)
            weak->workspace().recordingChanged(line);
    };
    ports.stateChanged = [weak] {
        if (!weak)
            return;
        weak->setupMenu();
        weak->workspace().refresh();
    };
    ports.player = m_desktop.audioPlayer;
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
    m_memory = std::make_unique<MemoryCommands>(m_store, *m_recorder, *m_transcriber, *this, std::move(ports));
}

void AppController::registerMemoryPage()
{
    QPointer<AppController> weak(this);
    QPointer<MemoryCommands> memory(m_memory.get());
    PageContribution page;
    page.key = QStringLiteral("memory");
    page.title = QStringLiteral("我的记忆");
    page.symbol = QStringLiteral("square.stack.3d.up");
    page.order = 20;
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
        return MemoryPage::blocks(weak->m_store.state().memories, weak->recorderState(), actions);
    };
    m_registry.addPage(page);
}

void AppController::repairInterruptedTranscriptions()
{
    // Memories whose transcription a quit cut off get their state back before anything
    // shows them; what cannot be saved stays as it is, and the user is told where to look.
    try {
        SavedTranscriptionRecovery::recover(m_store);
    } catch (const std::exception &) {
        notice(recoveryFailedText);
    }
}
