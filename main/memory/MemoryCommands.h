#pragma once

#include "memory/ClipRecorder.h"
#include "memory/FileTranscriber.h"
#include "platform/AudioPlayer.h"
#include "shell/ShellServices.h"
#include "store/Records.h"
#include "store/Timestamp.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class LocalStore;

// What the edit dialog of a memory ended with: the button chosen and the editor's text.
struct MemoryEditResult {
    enum class Choice { save, cancel, remove };
    Choice choice = Choice::cancel;
    QString text;
};

// A memory handed to Tavi: what the input panel opens with, in agent mode.
struct MemoryHandOver {
    QString prefill;
    QString context;
    QString sourceID;
    QString contextType;
    QString sourceLabel;
};

// What the memory commands ask of the rest of the application besides the shell's services.
struct MemoryCommandPorts {
    // Whether a dictation is running: a live recording would take its microphone.
    std::function<bool()> dictating;
    // Whether the desktop has a microphone at all; left empty, it is taken to have one.
    std::function<bool()> microphonePresent;
    std::function<bool()> microphoneAllowed;
    std::function<bool()> recognitionAllowed;
    // Whether the recording can be controlled from an icon in the desktop's tray; left
    // empty, it can.
    std::function<bool()> trayAvailable;
    // The workspace sidebar's status line.
    std::function<void(const QString &line)> showStatus;
    // The recorder moved to another state: the status menu is rebuilt and the workspace
    // rendered again.
    std::function<void()> stateChanged;
    // A new player for one clip.
    std::function<std::unique_ptr<AudioPlayer>()> player;
    // The modal edit dialog: message, informative text and the memory's text; returns once
    // the user has chosen.
    std::function<MemoryEditResult(const QString &message, const QString &informative, const QString &text)> editDialog;
    // Opens the input panel in agent mode with a memory.
    std::function<void(const MemoryHandOver &)> handOver;
    // The memory page is rendered again.
    std::function<void()> refresh;
};

// The user's commands for live memory: starting a recording after the consent question,
// pausing, resuming and stopping it, turning every finished clip into a memory that is then
// transcribed on this computer, retrying a transcription, and playing a clip. Also the
// recorder's state reports: toasts for its errors, the sidebar line and the menu.
//
// Everything runs on the main thread. Completions and recorder callbacks hold this object
// weakly and do nothing once it is gone.
class MemoryCommands final : public QObject {
public:
    MemoryCommands(LocalStore &store, ClipRecorder &recorder, FileTranscriber &transcriber, ShellServices &shell,
                   MemoryCommandPorts ports, QObject *parent = nullptr);

    // Sets the recorder's two callbacks to recorderStateChanged and saveSegment.
    void attach();

    void beginMemory();
    void toggleMemoryPause();
    void endMemory();
    void recorderStateChanged(const QString &state, double level);
    void saveSegment(const QString &file, Timestamp start);
    void retryMemory(const MemoryEntry &memory);
    // Plays the clip `name` of the store's audio folder; only a bare file name is played.
    void play(const QString &name);
    // The memory page's "查看 / 编辑" and "交给 Tavi ↗", on the copy of the memory the page
    // was built with.
    void editMemory(const MemoryEntry &memory);
    void handOver(const MemoryEntry &memory);

    const QString &recordingGroup() const { return m_recordingGroup; }
    const QString &previousRecordState() const { return m_previousRecordState; }
    // The sidebar's status line for a recorder report.
    static QString statusLine(const QString &state);
    // The informative text of the question before a recording, for a desktop with or
    // without a tray.
    static QString consentText(bool tray);
    // Whether `name` names a file directly inside a folder: not empty, not "." or "..", no "/".
    static bool bareFileName(const QString &name);

    static inline const QString dictatingText = QStringLiteral("请先结束当前语音输入，再开始现场记忆。");
    static inline const QString microphoneText = QStringLiteral("先允许麦克风权限，再主动开始录音。");
    static inline const QString noMicrophoneText = QStringLiteral("未找到可用麦克风。");
    static inline const QString endedText = QStringLiteral("已有现场片段已保存在本机。");
    static inline const QString segmentFailedText =
        QStringLiteral("录音已停止：片段元数据保存失败，已有原音仍留在数据目录。");
    static inline const QString recognitionText = QStringLiteral("允许语音识别后，可回来继续整理原音。");
    static inline const QString unplayableText = QStringLiteral("原音暂时无法播放。");
    static inline const QString audioOnlyText = QStringLiteral("这段只有原音。完成转写后，再交给 Tavi。");

private:
    bool trayAvailable() const;
    void save(const MemoryEntry &opened, const QString &text);
    void transcribe(const QString &file, const QString &memoryID);
    void transcribed(const QString &memoryID, const std::optional<QString> &text, const std::optional<QString> &message);

    LocalStore &m_store;
    ClipRecorder &m_recorder;
    FileTranscriber &m_transcriber;
    ShellServices &m_shell;
    MemoryCommandPorts m_ports;
    QString m_recordingGroup;
    QString m_previousRecordState = ClipRecorder::idle;
    bool m_savingSegment = false;
    // The player of the clip played last; the next one replaces it.
    std::unique_ptr<AudioPlayer> m_player;
};
