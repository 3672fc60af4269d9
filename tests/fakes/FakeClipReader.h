#pragma once

#include "platform/AudioClipReader.h"

#include <QFileInfo>
#include <QHash>
#include <QStringList>
#include <atomic>
#include <stdexcept>

// A clip reader that answers what the test set, from whatever thread it is called on. The
// test sets it up before the first read and only reads `reads` afterwards.
class FakeClipReader final : public AudioClipReader {
public:
    DecodedClip answer{PcmBuffer(16000, 100), std::nullopt};
    // Answers for particular files, by file name, in place of `answer`.
    QHash<QString, DecodedClip> answers;
    // read() throws instead of answering, as a decoder with a bug might.
    bool throws = false;
    mutable std::atomic<int> reads{0};

    DecodedClip read(const QString &path) const override
    {
        ++reads;
        if (throws)
            throw std::runtime_error("decoder failure");
        return answers.value(QFileInfo(path).fileName(), answer);
    }
};
