#pragma once

#include "platform/AudioInput.h"

#include <QString>
#include <utility>

// A microphone the test plays: it pushes buffers, makes the device missing or refuse to
// start, and makes it fail while recording. Buffers pushed while not recording are dropped,
// as a stopped device delivers nothing.
class FakeAudioInput final : public AudioInput {
public:
    // False: no device, so available() says "no microphone".
    bool present = true;
    // False: start() fails.
    bool startSucceeds = true;
    bool recording = false;
    int starts = 0;
    int stops = 0;

    // Audio recorded but not yet delivered; takeRecorded() hands it over once.
    PcmBuffer recorded;
    int takes = 0;

    bool available() const override { return present; }

    PcmBuffer takeRecorded() override
    {
        ++takes;
        return recording ? std::exchange(recorded, {}) : PcmBuffer();
    }

    bool start() override
    {
        ++starts;
        recording = startSucceeds;
        return startSucceeds;
    }

    void stop() override
    {
        ++stops;
        recording = false;
    }

    // Delivers one buffer as the device would; false when not recording.
    bool push(const PcmBuffer &buffer)
    {
        if (!recording)
            return false;
        if (const auto callback = onBuffer)
            callback(buffer);
        return true;
    }

    // A buffer of `frames` frames, every sample `value`.
    bool pushConstant(qsizetype frames, qint16 value) { return push(PcmBuffer(frames, value)); }

    // The device stops on its own while recording.
    void fail(const QString &description)
    {
        if (!recording)
            return;
        recording = false;
        if (const auto callback = onFailure)
            callback(description);
    }
};
