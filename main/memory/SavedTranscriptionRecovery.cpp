/*
 * Repairs, at launch, each memory left in the transcribing state by checking its edited text and
 * its clips on disk. recover first copies the affected memories, then gives each a new status
 * through the store, using usableClip to judge each audio file.
 */
#include "SavedTranscriptionRecovery.h"

#include "store/LocalStore.h"

#include <QFileInfo>
#include <algorithm>

namespace SavedTranscriptionRecovery {

// The name checks come first, so a name such as "sub/x.m4a" or ".." is refused before any path is
// built from it.
bool usableClip(const QString &audioDirectory, const QString &name)
{
    // A name that leads anywhere else (a folder part, "..") is not one of our clips.
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..") || name.contains(QLatin1Char('/'))
        || name.contains(QChar(0)))
        return false;
    const QFileInfo info(audioDirectory + QLatin1Char('/') + name);
    // The link test must come first because isFile follows links: a link to a real clip is
    // refused. A zero-byte file is refused as well.
    return !info.isSymLink() && info.isFile() && info.size() >= 1;
}

int recover(LocalStore &store)
{
    // An unreadable store gives no memories to trust, so nothing is touched and 0 is returned.
    if (store.readError())
        return 0;
    // Copies: every update saves, and the store's change callback may re-enter it.
    QList<MemoryEntry> interrupted;
    for (const MemoryEntry &memory : store.state().memories) {
        if (memory.state == RecordValues::memoryTranscribing)
            interrupted.append(memory);
    }
    const QString audioDirectory = store.audioDirectory();
    for (const MemoryEntry &memory : std::as_const(interrupted)) {
        QString state = RecordValues::memoryAudioMissing;
        // Edited, non-blank text wins over clips. An edited memory whose text is blank still
        // becomes pending when a clip is usable.
        if (memory.userEdited && !memory.text.trimmed().isEmpty())
            state = RecordValues::memorySaved;
        else if (std::any_of(memory.audioFiles.cbegin(), memory.audioFiles.cend(),
                             [&audioDirectory](const QString &name) { return usableClip(audioDirectory, name); }))
            state = RecordValues::memoryTranscriptPending;
        // Only the status is set; the memory's text and clips stay as they are.
        MemoryUpdate update;
        update.status = state;
        store.updateMemory(memory.id, update);
    }
    return int(interrupted.size());
}

} // namespace SavedTranscriptionRecovery
