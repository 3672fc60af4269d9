#include "LocalStore.h"

#include "DataFiles.h"
#include "ProcessArguments.h"
#include "QuilFailure.h"
#include "RecordCoding.h"
#include "TextUnits.h"
#include "store/NativeSession.h"
#include "store/RemoteTaskState.h"

#include <algorithm>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

QString userDataFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base;
}

} // namespace

QString LocalStore::defaultDirectory()
{
    return userDataFolder() + QStringLiteral("/Tavi Quil");
}

LocalStore::LocalStore(const std::optional<QString> &directory, Clock clock)
    : m_clock(std::move(clock))
{
    if (directory) {
        m_directory = *directory;
    } else if (const auto override = ProcessArguments::valueAfter(ProcessArguments::dataDirectory)) {
        // Taken as given: relative to the working directory, "~" not expanded.
        m_directory = QDir::current().absoluteFilePath(*override);
    } else {
        m_directory = defaultDirectory();
    }
    m_directory = QDir::cleanPath(m_directory);
    m_audioDirectory = m_directory + QStringLiteral("/Audio");
    m_file = m_directory + QStringLiteral("/state.json");

    DataFiles::ensureDirectory(m_audioDirectory);
    DataFiles::setMode(m_directory, DataFiles::privateDirectoryMode);
    // A save cut short by a crash leaves its temporary copy, the whole document with
    // memories deleted since, beside state.json; nothing else would ever remove it.
    DataFiles::removeStaleTemporaries(m_file);

    if (DataFiles::exists(m_file)) {
        try {
            const QByteArray bytes = DataFiles::readAll(m_file);
            m_documentSize = bytes.size();
            m_state = RecordCoding::decodeDocument(bytes);
        } catch (const Failure &) {
            m_readError = unreadableMessage;
        }
    }
}

void LocalStore::save()
{
    if (m_readError)
        throw QuilFailure(*m_readError);
    // Room for a little growth over the last document, so the buffer is made once.
    const QByteArray bytes = RecordCoding::encodeDocument(m_state, m_documentSize + m_documentSize / 16 + 4096);
    DataFiles::writeAtomically(m_file, bytes, DataFiles::privateFileMode);
    m_documentSize = bytes.size();
    m_unsaved = false;
    // A copy: a listener may add or remove listeners.
    const auto listeners = m_listeners;
    for (const auto &listener : listeners) {
        // One removed by an earlier listener of this save is not told any more.
        const bool present = std::any_of(m_listeners.cbegin(), m_listeners.cend(),
                                         [&listener](const auto &entry) { return entry.first == listener.first; });
        if (present)
            listener.second();
    }
}

int LocalStore::addChangeListener(std::function<void()> listener)
{
    m_listeners.append({++m_lastListener, std::move(listener)});
    return m_lastListener;
}

void LocalStore::removeChangeListener(int listener)
{
    m_listeners.removeIf([listener](const auto &entry) { return entry.first == listener; });
}

void LocalStore::commit(bool changed)
{
    // A change that changes nothing writes nothing and tells nobody, unless an earlier
    // change never reached the disk (its save failed): then this save carries it. In the
    // read-failed state every save still refuses, as it always does.
    if (changed)
        m_unsaved = true;
    else if (!m_unsaved && !m_readError)
        return;
    save();
}

void LocalStore::updateSettings(const std::function<void(DesktopSettings &)> &change)
{
    // Changed on a copy so the callback never holds a reference into the store.
    DesktopSettings settings = m_state.settings;
    change(settings);
    const bool changed = settings != m_state.settings;
    m_state.settings = settings;
    commit(changed);
}

MemoryEntry LocalStore::remember(const QString &text, const QString &source, const RememberOptions &options)
{
    if (TextUnits::graphemesExceed(text, memoryTextLimit)
        || (options.originalText && TextUnits::graphemesExceed(*options.originalText, memoryTextLimit)))
        throw QuilFailure(memoryTooLongMessage);

    const Timestamp now = m_clock();
    MemoryEntry entry;
    entry.id = Identifiers::newUuid();
    entry.text = text;
    entry.source = source;
    entry.sourceBundle = options.bundle;
    entry.origin = options.origin;
    entry.createdAt = options.at.value_or(now);
    entry.audioFiles = options.audio;
    entry.state = options.state;
    entry.revision = 1;
    entry.originalText = options.originalText.value_or(text);
    entry.userEdited = options.originalText && !TextUnits::canonicallyEqual(*options.originalText, text);
    entry.endedAt = options.audio.isEmpty() ? entry.createdAt : now;

    m_state.memories.prepend(entry);
    commit(true);
    return entry;
}

void LocalStore::updateMemory(const QString &id, const MemoryUpdate &update)
{
    const qsizetype index = memoryIndex(id);
    if (index < 0)
        return;
    if (update.text && TextUnits::graphemesExceed(*update.text, memoryTextLimit))
        throw QuilFailure(editTooLongMessage);

    MemoryEntry &memory = m_state.memories[index];
    const MemoryEntry before = memory;
    if (update.text) {
        const bool changed = !TextUnits::canonicallyEqual(*update.text, memory.text) || (update.userEdited && !memory.userEdited);
        memory.text = *update.text;
        if (changed)
            memory.revision += 1;
        if (update.userEdited)
            memory.userEdited = true;
        else if (memory.originalText.isEmpty())
            memory.originalText = *update.text;
    }
    if (update.audio) {
        memory.audioFiles.append(*update.audio);
        memory.revision += 1;
    }
    if (update.status)
        memory.state = *update.status;
    commit(memory != before);
}

void LocalStore::finishTranscript(const QString &id, const std::optional<QString> &text, bool successful)
{
    const qsizetype index = memoryIndex(id);
    if (index < 0)
        return;
    MemoryEntry &memory = m_state.memories[index];
    const MemoryEntry before = memory;
    if (text) {
        const bool changed = (!memory.userEdited && !TextUnits::canonicallyEqual(*text, memory.text))
            || (memory.originalText.isEmpty() && !text->isEmpty());
        if (memory.originalText.isEmpty())
            memory.originalText = *text;
        // A manual edit is never replaced by a late transcription.
        if (!memory.userEdited)
            memory.text = *text;
        if (changed)
            memory.revision += 1;
        if (successful)
            memory.transcribedAt = m_clock();
    }
    memory.state = successful ? RecordValues::memorySaved : RecordValues::memoryTranscriptPending;
    commit(memory != before);
}

void LocalStore::deleteMemory(const QString &memoryId)
{
    // A copy: the caller may pass the id of a record in the list this call rearranges.
    const QString id = memoryId;
    const qsizetype index = memoryIndex(id);
    if (index < 0)
        return;
    const QStringList audio = m_state.memories.at(index).audioFiles;
    m_state.memories.removeIf([&](const MemoryEntry &m) { return TextUnits::canonicallyEqual(m.id, id); });
    commit(true);
    // Only after the document no longer names them. One plain file at a time, never a
    // folder and never a path that leads out of Audio.
    for (const QString &name : audio) {
        if (DataFiles::isBareFileName(name))
            QFile::remove(m_audioDirectory + QLatin1Char('/') + name);
    }
}

AgentTask LocalStore::addTask(const QString &text, const QString &context, const QString &source,
                              const std::function<void(AgentTask &)> &adjust)
{
    if (TextUnits::trimmed(text).isEmpty()
        || TextUnits::graphemeCount(text) + TextUnits::graphemeCount(context) > taskTextLimit)
        throw QuilFailure(taskInvalidMessage);

    AgentTask task;
    task.id = Identifiers::newUuid();
    task.text = text;
    task.context = context;
    task.source = source;
    task.createdAt = m_clock();
    task.state = RecordValues::taskDraft;
    task.contextType = RecordValues::contextSharedText;
    if (adjust)
        adjust(task);

    m_state.tasks.prepend(task);
    commit(true);
    return task;
}

void LocalStore::addPreparedTask(const AgentTask &task)
{
    if (taskIndex(task.id) >= 0 || task.requestBody.isEmpty())
        throw QuilFailure(preparedTaskMessage);
    m_state.tasks.prepend(task);
    commit(true);
}

void LocalStore::updateTask(const QString &taskId, const std::function<void(AgentTask &)> &change)
{
    // A copy: the id may live in the list that the change moves or frees when it re-enters.
    const QString id = taskId;
    const qsizetype index = taskIndex(id);
    if (index < 0)
        return;
    // Changed on a copy: the callback may re-enter the store and move the list.
    AgentTask task = m_state.tasks.at(index);
    change(task);
    const qsizetype now = taskIndex(id);
    bool changed = false;
    if (now >= 0 && m_state.tasks.at(now) != task) {
        m_state.tasks[now] = task;
        changed = true;
    }
    commit(changed);
}

void LocalStore::removeTask(const QString &taskId)
{
    // A copy: the caller may pass the id of a record in the list this call rearranges.
    const QString id = taskId;
    commit(m_state.tasks.removeIf([&](const AgentTask &t) { return TextUnits::canonicallyEqual(t.id, id); }) > 0);
}

AgentTask LocalStore::importTask(const RemoteTaskState &remote, const NativeSession &owner)
{
    const auto sameId = [&](const QString &a) { return a.compare(remote.id, Qt::CaseInsensitive) == 0; };
    for (const AgentTask &task : std::as_const(m_state.tasks)) {
        if (sameId(task.id) || (task.remoteID && sameId(*task.remoteID)))
            return task;
    }

    AgentTask task;
    task.id = remote.id;
    task.remoteID = remote.id;
    task.text = remote.instruction.isEmpty() ? RecordValues::importedTaskText : remote.instruction;
    task.context = QString();
    task.source = RecordValues::importedTaskSource;
    task.createdAt = m_clock();
    task.state = RecordValues::taskDraft;
    task.ownerUserID = owner.userID;
    task.ownerWorkspaceID = owner.workspaceID;
    task.contextType = RecordValues::contextSharedText;

    m_state.tasks.prepend(task);
    commit(true);
    return task;
}

void LocalStore::exportData(const QString &path) const
{
    DataFiles::writeAtomically(path, DataFiles::readAll(m_file), std::nullopt);
}

qsizetype LocalStore::memoryIndex(const QString &id) const
{
    for (qsizetype i = 0; i < m_state.memories.size(); ++i) {
        if (TextUnits::canonicallyEqual(m_state.memories.at(i).id, id))
            return i;
    }
    return -1;
}

qsizetype LocalStore::taskIndex(const QString &id) const
{
    for (qsizetype i = 0; i < m_state.tasks.size(); ++i) {
        if (TextUnits::canonicallyEqual(m_state.tasks.at(i).id, id))
            return i;
    }
    return -1;
}
