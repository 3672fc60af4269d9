#include "memory/UnclaimedClips.h"

#include "store/Identifiers.h"
#include "store/LocalStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace UnclaimedClips {

namespace {

const QString extension = QStringLiteral(".m4a");

bool recorderName(const QString &name)
{
    if (!name.endsWith(extension))
        return false;
    const QString id = name.chopped(extension.size());
    return Identifiers::isUuid(id) && id == id.toUpper();
}

// When the clip began: the file's creation, or, where the file system does not keep it, its
// last change less the length of its sound.
Timestamp beganAt(const QFileInfo &info, qsizetype samples)
{
    const QDateTime born = info.birthTime();
    if (born.isValid())
        return Timestamp::fromUnixSeconds(double(born.toMSecsSinceEpoch()) / 1000.0);
    const double seconds = double(samples) / AudioInput::sampleRate;
    return Timestamp::fromUnixSeconds(double(info.lastModified().toMSecsSinceEpoch()) / 1000.0 - seconds);
}

}

QStringList find(const LocalStore &store)
{
    if (store.readError())
        return {};
    QSet<QString> named;
    for (const MemoryEntry &memory : store.state().memories) {
        for (const QString &name : memory.audioFiles)
            named.insert(name);
    }
    QStringList found;
    const QDir folder(store.audioDirectory());
    for (const QFileInfo &info : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        const QString name = info.fileName();
        if (!recorderName(name) || named.contains(name) || info.isSymLink() || !info.isFile())
            continue;
        found.append(name);
    }
    return found;
}

QList<Finding> examine(const QString &audioDirectory, const QStringList &names, const AudioClipReader &reader)
{
    QList<Finding> found;
    for (const QString &name : names) {
        const QString path = audioDirectory + QLatin1Char('/') + name;
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isFile())
            continue;
        if (info.size() == 0) {
            QFile::remove(path);
            continue;
        }
        DecodedClip clip;
        try {
            clip = reader.read(path);
        } catch (...) {
            continue; // a decoder fault tells nothing about the clip: it stays
        }
        if (!clip.samples.isEmpty()) {
            found.append({name, beganAt(info, clip.samples.size())});
        } else if (!clip.error) {
            // A whole file without a single sample: the header of a clip cut off before its
            // first second was written.
            QFile::remove(path);
        }
        // A file that cannot be read at all may still hold sound another program can reach
        // (a clip written before clips were fragmented): it is left where it is.
    }
    return found;
}

} // namespace UnclaimedClips
