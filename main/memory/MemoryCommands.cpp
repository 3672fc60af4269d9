#include "memory/MemoryCommands.h"

#include "kit/DateText.h"
#include "memory/SavedTranscriptionRecovery.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"

#include <QFileInfo>
#include <QPointer>
#include <QUuid>
#include <exception>

namespace {

const QString recordingLine = QStringLiteral("● 正在留下现场声音");
const QString pausedLine = QStringLiteral("Ⅱ 现场记忆已暂停");
const QString idleLine = QStringLiteral("在你身边，随时可用。");

// The sentence of a failure for the user: ours as it is, anything else (a bug, the platform)
// as `fallback` rather than an English description.
QString sentenceOf(const std::exception &error, const QString &fallback)
{
    if (const auto *failure = dynamic_cast<const Failure *>(&error))
        return failure->description();
    return fallback;
}

const QString notStartedText = QStringLiteral("录音未能启动。");
const QString notSavedText = QStringLiteral("本机数据暂时无法保存。");

}

MemoryCommands::MemoryCommands(LocalStore &store, ClipRecorder &recorder, FileTranscriber &transcriber,
                               ShellServices &shell, MemoryCommandPorts ports, QObject *parent)
    : QObject(parent), m_store(store), m_recorder(recorder), m_transcriber(transcriber), m_shell(shell),
      m_ports(std::move(ports))
{
}

void MemoryCommands::attach()
{
    QPointer<MemoryCommands> weak(this);
    m_recorder.onState = [weak](const QString &state, double level) {
        if (weak)
            weak->recorderStateChanged(state, level);
    };
    m_recorder.onSegment = [weak](const QString &file, Timestamp began) {
        if (weak)
            weak->saveSegment(file, began);
    };
}

QString MemoryCommands::consentText(bool tray)
{
    // Without a tray the state and the controls are on the memory page only: the question
    // promises nothing the desktop cannot show.
    return QStringLiteral("原音每 60 秒保存一段。")
        + (tray ? QStringLiteral("录音时系统托盘显示状态，可随时暂停或停止。")
                : QStringLiteral("录音时可在“我的记忆”页查看状态，随时暂停或停止。"))
        + QStringLiteral("请先取得谈话参与者的同意。转写会遵循你的本机语音设置，不会自动交给云端。");
}

bool MemoryCommands::trayAvailable() const
{
    return !m_ports.trayAvailable || m_ports.trayAvailable();
}

QString MemoryCommands::statusLine(const QString &state)
{
    if (state == ClipRecorder::recording)
        return recordingLine;
    if (state == ClipRecorder::paused)
        return pausedLine;
    return idleLine;
}

bool MemoryCommands::bareFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

void MemoryCommands::beginMemory()
{
    if (m_ports.dictating && m_ports.dictating()) {
        m_shell.showError(dictatingText);
        return;
    }
    if (m_recorder.state() != ClipRecorder::idle) {
        m_shell.openPage(QStringLiteral("memory"));
        return;
    }
    // Nothing in the settings can give a desktop a microphone it does not have.
    if (m_ports.microphonePresent && !m_ports.microphonePresent()) {
        m_shell.showError(noMicrophoneText);
        return;
    }
    if (!m_ports.microphoneAllowed || !m_ports.microphoneAllowed()) {
        m_shell.openPage(QStringLiteral("settings"));
        m_shell.showError(microphoneText);
        return;
    }
    QPointer<MemoryCommands> weak(this);
    const bool chosen = m_shell.confirm({QStringLiteral("开始留下一段现场声音？"), consentText(trayAvailable()),
                                        QStringLiteral("开始记录"), QStringLiteral("暂不")});
    // The question runs its own event loop; the application may have moved on meanwhile.
    if (!chosen || !weak)
        return;
    // A recording begun from elsewhere while the question was open keeps its own group.
    if (m_recorder.state() != ClipRecorder::idle) {
        m_shell.openPage(QStringLiteral("memory"));
        return;
    }
    m_recordingGroup = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    try {
        m_recorder.start(m_store.audioDirectory());
    } catch (const std::exception &error) {
        m_shell.showError(sentenceOf(error, notStartedText));
        return;
    }
    m_shell.openPage(QStringLiteral("memory"));
}

void MemoryCommands::toggleMemoryPause()
{
    if (m_recorder.state() == ClipRecorder::recording) {
        m_recorder.pause();
    } else if (m_recorder.state() == ClipRecorder::paused) {
        try {
            m_recorder.resume();
        } catch (const std::exception &error) {
            m_shell.showError(sentenceOf(error, notStartedText));
        }
    }
}

void MemoryCommands::endMemory()
{
    m_recorder.stop();
    m_shell.notice(endedText);
}

void MemoryCommands::recorderStateChanged(const QString &state, double level)
{
    Q_UNUSED(level)
    const bool known = state == ClipRecorder::idle || state == ClipRecorder::recording || state == ClipRecorder::paused;
    if (!known)
        m_shell.notice(state);
    if (m_ports.showStatus)
        m_ports.showStatus(statusLine(state));
    if (state == m_previousRecordState)
        return;
    m_previousRecordState = state;
    if (const auto changed = m_ports.stateChanged)
        changed();
}

void MemoryCommands::saveSegment(const QString &file, Timestamp start)
{
    // Stopping the recorder below hands nothing over again, but a clip reaching us while the
    // previous one is being saved must not start a second save loop.
    if (m_savingSegment)
        return;
    m_savingSegment = true;
    std::optional<MemoryEntry> entry;
    try {
        RememberOptions options;
        options.origin = QStringLiteral("microphone:") + m_recordingGroup;
        options.audio = {QFileInfo(file).fileName()};
        options.state = RecordValues::memoryTranscribing;
        options.at = start;
        entry = m_store.remember(QString(), QStringLiteral("电脑麦克风 · 现场记录"), options);
    } catch (const std::exception &) {
        // The clip stays in the audio folder without an entry; the cause is not shown.
    }
    QPointer<MemoryCommands> weak(this);
    if (!entry) {
        m_recorder.stop();
        if (weak) {
            m_savingSegment = false;
            m_shell.showError(segmentFailedText);
        }
        return;
    }
    m_savingSegment = false;
    transcribe(file, entry->id);
}

void MemoryCommands::retryMemory(const MemoryEntry &memory)
{
    const QString directory = m_store.audioDirectory();
    for (const QString &name : memory.audioFiles) {
        // Only a clip of our own folder: a regular file with sound in it, never a link or a
        // folder that happens to carry the name.
        if (!bareFileName(name) || !SavedTranscriptionRecovery::usableClip(directory, name))
            continue;
        if (!m_ports.recognitionAllowed || !m_ports.recognitionAllowed()) {
            m_shell.openPage(QStringLiteral("settings"));
            m_shell.notice(recognitionText);
            return;
        }
        try {
            MemoryUpdate update;
            update.status = RecordValues::memoryTranscribing;
            m_store.updateMemory(memory.id, update);
        } catch (const std::exception &) {
            // The transcription still runs; its completion stores what it can.
        }
        transcribe(directory + QLatin1Char('/') + name, memory.id);
        return;
    }
}

void MemoryCommands::transcribe(const QString &file, const QString &memoryID)
{
    QPointer<MemoryCommands> weak(this);
    m_transcriber.transcribe(file, m_store.state().settings,
                            [weak, memoryID](const std::optional<QString> &text, const std::optional<QString> &message) {
                                if (weak)
                                    weak->transcribed(memoryID, text, message);
                            });
}

void MemoryCommands::transcribed(const QString &memoryID, const std::optional<QString> &text,
                                 const std::optional<QString> &message)
{
    try {
        m_store.finishTranscript(memoryID, text, !message);
    } catch (const std::exception &error) {
        m_shell.showError(sentenceOf(error, QStringLiteral("片段转写未完成，原音仍保留，可重试")));
        return;
    }
    if (message)
        m_shell.notice(*message);
}

void MemoryCommands::play(const QString &name)
{
    if (!bareFileName(name))
        return;
    std::unique_ptr<AudioPlayer> player = m_ports.player ? m_ports.player() : nullptr;
    if (!player) {
        m_shell.showError(unplayableText);
        return;
    }
    QPointer<MemoryCommands> weak(this);
    player->failed = [weak](const QString &) {
        if (weak)
            weak->m_shell.showError(unplayableText);
    };
    if (player->play(m_store.audioDirectory() + QLatin1Char('/') + name)) {
        m_shell.showError(unplayableText);
        return;
    }
    // The previous clip stops as this one begins.
    m_player = std::move(player);
}

void MemoryCommands::editMemory(const MemoryEntry &memory)
{
    if (!m_ports.editDialog)
        return;
    QPointer<MemoryCommands> weak(this);
    const MemoryEditResult result = m_ports.editDialog(
        QStringLiteral("这一段记忆"), memory.source + QStringLiteral(" · ") + workspaceDateText(memory.createdAt),
        memory.text);
    if (!weak)
        return;
    if (result.choice == MemoryEditResult::Choice::save) {
        save(memory, result.text);
    } else if (result.choice == MemoryEditResult::Choice::remove) {
        const bool confirmed = m_shell.confirm({QStringLiteral("删除本机原音和文字？"),
                                               QStringLiteral("已导出的副本不在此处删除。"), QStringLiteral("删除"),
                                               QStringLiteral("保留")});
        if (!weak)
            return;
        if (confirmed) {
            try {
                m_store.deleteMemory(memory.id);
            } catch (const std::exception &error) {
                m_shell.showError(sentenceOf(error, notSavedText));
            }
        }
    }
    if (weak && m_ports.refresh)
        m_ports.refresh();
}

void MemoryCommands::save(const MemoryEntry &opened, const QString &text)
{
    // Text left as it was shown changes nothing: saving it would mark the memory edited and
    // raise its revision, and when a transcript arrived while the dialog was open, it would
    // put the old (often empty) text over the new one.
    if (text == opened.text)
        return;
    for (const MemoryEntry &stored : m_store.state().memories) {
        if (stored.id == opened.id) {
            if (stored.text == text)
                return;
            break;
        }
    }
    try {
        MemoryUpdate update;
        update.text = text;
        update.userEdited = true;
        m_store.updateMemory(opened.id, update);
    } catch (const std::exception &error) {
        m_shell.showError(sentenceOf(error, notSavedText));
    }
}

void MemoryCommands::handOver(const MemoryEntry &memory)
{
    if (memory.text.trimmed().isEmpty()) {
        m_shell.notice(audioOnlyText);
        return;
    }
    MemoryHandOver opening;
    opening.prefill = QStringLiteral("请帮我分析这段记忆");
    opening.context = memory.text;
    opening.sourceID = QStringLiteral("memory:") + memory.id + QStringLiteral(":segment:")
        + (memory.audioFiles.isEmpty() ? QStringLiteral("text") : memory.audioFiles.first());
    if (memory.userEdited)
        opening.contextType = QStringLiteral("user_edited_transcript");
    else if (!memory.audioFiles.isEmpty())
        opening.contextType = QStringLiteral("audio_transcript");
    else
        opening.contextType = QStringLiteral("text");
    opening.sourceLabel = memory.source;
    if (const auto open = m_ports.handOver)
        open(opening);
}
