#pragma once

#include "platform/AudioClipReader.h"

// Reads AAC clips in MPEG-4 files with FFmpeg and resamples them to 16 kHz mono 16-bit.
// Only the MPEG-4 demuxer and the AAC decoder are used, whatever the file claims to be, and
// the file is read through our own descriptor, so a path is never taken for a protocol.
class FfmpegClipReader final : public AudioClipReader {
public:
    // Longer than any clip the recorder makes, by far; a file that decodes to more is refused
    // rather than filling the memory.
    static constexpr qsizetype maximumSeconds = 15 * 60;

    DecodedClip read(const QString &path) const override;
};
