#pragma once

#include "platform/AudioInput.h"

#include <QString>
#include <optional>

// The sound of one clip as the recogniser takes it (16 kHz, one channel, signed 16-bit), or
// the platform's description of why it could not be read, in English.
struct DecodedClip {
    PcmBuffer samples;
    std::optional<QString> error;
};

// Reads recorded clips back: an AAC ".m4a" file, decoded and resampled.
//
// Threading: read() may run on any thread, several at once; it touches nothing but the file.
class AudioClipReader {
public:
    virtual ~AudioClipReader();

    // Decodes the whole clip at `path`. Only a regular file is read, never through a
    // symbolic link.
    virtual DecodedClip read(const QString &path) const = 0;
};
