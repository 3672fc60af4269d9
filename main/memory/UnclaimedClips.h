#pragma once

#include "platform/AudioClipReader.h"
#include "store/Timestamp.h"

#include <QList>
#include <QString>
#include <QStringList>

class LocalStore;

// Clips in the audio folder that no memory names: the clip that was open when the program
// crashed (its sound survives up to the last fragment written), or one whose memory could not
// be saved. At launch, each that holds sound becomes a memory of its own and is transcribed
// like any other clip; each that holds none is removed.
namespace UnclaimedClips {

// A clip that holds sound and the moment it began.
struct Finding {
    QString name;
    Timestamp began;
};

// The clips in the store's audio folder that no memory names: regular files (never links)
// named as the recorder names clips, "<UPPER-CASE UUID>.m4a". None while the store cannot be
// read, as its memories are unknown then. Main thread; reads only the folder's listing.
QStringList find(const LocalStore &store);

// Reads each named clip in `audioDirectory`: removes the ones without any sound (an empty
// file, or a header the recording never got past), returns the ones with sound, and leaves
// alone the ones it cannot read. Runs on a worker thread.
QList<Finding> examine(const QString &audioDirectory, const QStringList &names, const AudioClipReader &reader);

} // namespace UnclaimedClips
