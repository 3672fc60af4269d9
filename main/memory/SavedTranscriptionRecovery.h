#pragma once

#include <QString>

class LocalStore;

// Repairs, once at launch, the memories whose transcription was cut off when the program
// ended: none of them stays "transcribing".
namespace SavedTranscriptionRecovery {

// Gives every memory in state "transcribing" its state: "saved" when the user edited it and
// its text is not blank; "transcript_pending" when one of its audio files is still a
// playable clip in the store's audio folder; "audio_missing" otherwise. Returns how many
// such memories there were; 0, changing nothing, while the store cannot be read. Throws the
// store's save failure; memories handled before it keep their new state.
int recover(LocalStore &store);

// Whether `name` is a clip in `audioDirectory` worth transcribing again: a bare file name
// of a regular file (not a link, not a folder) holding at least one byte.
bool usableClip(const QString &audioDirectory, const QString &name);

} // namespace SavedTranscriptionRecovery
