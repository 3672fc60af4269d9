#pragma once

#include "platform/AudioInput.h"

#include <QString>
#include <optional>

// Writes one audio clip: 16 kHz mono samples in, a finished AAC-LC ".m4a" file out. One
// writer per clip; open() once, write() any number of times, finish() once.
//
// Every member returns the platform's description of a failure in English, or nothing when
// it worked. A writer destroyed without finish() leaves what it wrote so far in place,
// unfinished.
class AudioClipWriter {
public:
    virtual ~AudioClipWriter();

    // Creates a new file at `path` (never replacing one that exists) and prepares the
    // encoder. When it fails, nothing is left at `path`.
    virtual std::optional<QString> open(const QString &path) = 0;

    // Encodes samples into the clip.
    virtual std::optional<QString> write(const PcmBuffer &samples) = 0;

    // Encodes what is still buffered and completes the file, so that it can be played and
    // read; the file is closed afterwards, whatever the outcome.
    virtual std::optional<QString> finish() = 0;
};
