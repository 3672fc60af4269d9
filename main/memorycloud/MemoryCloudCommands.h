#pragma once

#include "memorycloud/MemoryCloudRecords.h"
#include "shell/ShellServices.h"
#include "store/NativeSession.h"
#include "store/Timestamp.h"

#include <QString>
#include <functional>
#include <optional>

class LocalStore;
class MemoryCloudEngine;

// What the consent dialog ended with: whether "开启云记忆" was chosen, the two source boxes
// and the chosen segment (0: 24 hours, 1: 7 days).
struct MemoryCloudConsentChoice {
    bool accepted = false;
    bool microphone = true;
    bool manual = false;
    int segment = 0;
};

// The modal dialogs of the cloud memory commands and the device session they check; tests
// replace them so that nothing blocks.
struct MemoryCloudCommandPorts {
    std::function<std::optional<NativeSession>()> session;
    std::function<MemoryCloudConsentChoice(const QString &message, const QString &informative)> consentDialog;
    // The question as typed, or nothing when the user went back.
    std::function<std::optional<QString>(const QString &message, const QString &informative)> questionDialog;
    // The read-only sources window: its informative text and the sections' text.
    std::function<void(const QString &title, const QString &text)> sourcesDialog;
    // A source's creation time in the system's abbreviated date and short time.
    std::function<QString(Timestamp)> sourceDate;
};

// The user's commands for the consented cloud memory: granting it through the consent
// dialog, stopping it, asking for a summary now, the day's review, a question, and the
// window that shows which local sources a task used. The engine does the work; these decide
// what is asked and what the user is told. Main thread only; no error leaves a command.
class MemoryCloudCommands final {
public:
    MemoryCloudCommands(MemoryCloudEngine &engine, LocalStore &store, ShellServices &shell,
                        MemoryCloudCommandPorts ports, Clock clock = systemClock());

    // The dialogs and the session; tests put theirs in place of the desktop's.
    MemoryCloudCommandPorts &ports() { return m_ports; }

    void enableMemoryCloud();
    void stopMemoryCloud();
    void summarizeMemoryNow();
    void reviewMemoryDay();
    void askMemory();
    void showMemorySources(const MemoryCloudRecord &record);
    // The sources of the task with this id, when the engine keeps its record.
    bool hasSources(const QString &taskID) const;
    void showTaskSources(const QString &taskID);

    // The text the sources window shows for a record: the parents' titles and every source
    // as it was sent, or the note that it changed or is gone.
    QString sourcesText(const MemoryCloudRecord &record) const;
    static QString consentInformative(const QString &workspaceID);

    static inline const QString noSessionText = QStringLiteral("先连接 Tavi 账号，再单独授权云记忆。");
    static inline const QString sessionChangedText = QStringLiteral("设备连接已变化，请重新核对账号与记忆授权。");
    static inline const QString noSourceText = QStringLiteral("请至少选择一种来源；云记忆尚未开启。");
    static inline const QString enabledText = QStringLiteral("云记忆已开启，仅处理这次授权之后的新资料。");
    static inline const QString stoppedText =
        QStringLiteral("已停止后续外发。已发出或被云端接受的结果仍会保留；本地录音独立控制。");
    static inline const QString nothingNewText = QStringLiteral("本次授权期内还没有可整理的新转写或手动记忆。");
    static inline const QString noSummaryText = QStringLiteral("先等本次授权的摘要真实完成，才能生成今日回顾。");
    static inline const QString noMatchText = QStringLiteral("当前授权范围里没有匹配的记忆，请先保存或完成转写。");

private:
    // Runs an engine call; its refusal goes to the alert, and the answer is whether it refused.
    bool refused(const std::function<void()> &call);
    // Runs one engine call: a refusal goes to the alert, nothing made goes to the toast.
    void request(const std::function<std::optional<QString>()> &call, const QString &nothingText);
    bool live(const std::optional<NativeSession> &session) const;

    MemoryCloudEngine &m_engine;
    LocalStore &m_store;
    ShellServices &m_shell;
    MemoryCloudCommandPorts m_ports;
    Clock m_clock;
};
