#pragma once

#include "Records.h"
#include "Timestamp.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

struct NativeSession;
struct RemoteTaskState;

// Optional arguments of LocalStore::remember.
struct RememberOptions {
    QString bundle;
    QString origin = RecordValues::originExplicit;
    QStringList audio;
    QString state = RecordValues::memorySaved;
    std::optional<QString> originalText;
    std::optional<Timestamp> at;
};

// Optional arguments of LocalStore::updateMemory.
struct MemoryUpdate {
    std::optional<QString> text;
    std::optional<QString> audio;
    std::optional<QString> status;
    bool userEdited = false;
};

// The one persistent store of memories, tasks and settings: state.json and the Audio
// folder in the data directory. Every change rewrites the whole document atomically and
// then tells the change listeners; an operation that leaves the records as they were writes
// nothing and tells nobody. A document that cannot be read is never overwritten: the store then
// keeps working in memory and every save refuses with readError.
//
// The listeners run synchronously inside save() and may re-enter the store, so operations
// return copies and never hold a reference into the records across a save.
class LocalStore final {
public:
    // Opens or creates the store in `directory`; without one, in the directory named by
    // "--qa-data-dir", else in the user's data folder + "Tavi Quil". Throws the platform's
    // error when the directories cannot be created or given their mode.
    explicit LocalStore(const std::optional<QString> &directory = std::nullopt, Clock clock = systemClock());

    LocalStore(const LocalStore &) = delete;
    LocalStore &operator=(const LocalStore &) = delete;

    // The data directory LocalStore(nullopt) would use.
    static QString defaultDirectory();

    const QString &directory() const { return m_directory; }
    const QString &audioDirectory() const { return m_audioDirectory; }
    const QString &file() const { return m_file; }
    const DiskState &state() const { return m_state; }
    const std::optional<QString> &readError() const { return m_readError; }

    // `listener` runs after every successful save, in the order listeners were added, until
    // it is removed with the returned number.
    int addChangeListener(std::function<void()> listener);
    void removeChangeListener(int listener);

    void save();
    void updateSettings(const std::function<void(DesktopSettings &)> &change);

    MemoryEntry remember(const QString &text, const QString &source, const RememberOptions &options = {});
    void updateMemory(const QString &id, const MemoryUpdate &update);
    void finishTranscript(const QString &id, const std::optional<QString> &text, bool successful);
    void deleteMemory(const QString &id);

    // A new draft task; `adjust`, when given, completes it before the one save.
    AgentTask addTask(const QString &text, const QString &context, const QString &source,
                      const std::function<void(AgentTask &)> &adjust = {});
    void addPreparedTask(const AgentTask &task);
    void updateTask(const QString &id, const std::function<void(AgentTask &)> &change);
    void removeTask(const QString &id);
    AgentTask importTask(const RemoteTaskState &remote, const NativeSession &owner);

    // Byte copy of state.json as it is on disk, also while readError is set.
    void exportData(const QString &path) const;

    static inline const QString unreadableMessage =
        QStringLiteral("本机记录暂时无法读取。原文件仍保留，可在数据目录中备份 state.json。");
    static inline const QString memoryTooLongMessage = QStringLiteral("内容超过 20 万字，请分段保存。");
    static inline const QString editTooLongMessage = QStringLiteral("内容太长，请分段保存。");
    static inline const QString taskInvalidMessage = QStringLiteral("任务为空或内容过长。");
    static inline const QString preparedTaskMessage = QStringLiteral("任务的完整请求尚未准备好。");
    static constexpr qsizetype memoryTextLimit = 200000;
    static constexpr qsizetype taskTextLimit = 100000;

private:
    QList<QPair<int, std::function<void()>>> m_listeners;
    int m_lastListener = 0;
    // Saves when `changed`, or when an earlier change is still not on disk.
    void commit(bool changed);
    qsizetype memoryIndex(const QString &id) const;
    qsizetype taskIndex(const QString &id) const;

    QString m_directory;
    QString m_audioDirectory;
    QString m_file;
    DiskState m_state;
    std::optional<QString> m_readError;
    // The records hold a change that no save has written yet (the last save failed).
    bool m_unsaved = false;
    // The size of the document last read or written.
    qsizetype m_documentSize = 0;
    Clock m_clock;
};
