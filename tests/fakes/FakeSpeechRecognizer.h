#pragma once

#include "platform/SpeechRecognizer.h"

#include <QString>

// A recogniser the test speaks for: it sees every buffer it was fed and whether the audio
// was ended or the task cancelled, and the test makes it report results and errors.
// Reports after cancel() are still delivered, so a test can check that the owner ignores
// them.
class FakeSpeechRecognizer final : public SpeechRecognizer {
public:
    explicit FakeSpeechRecognizer(const QString &language = QStringLiteral("en-US")) : language(language) {}

    QString language;
    bool isAvailable = true;
    bool onDevice = true;

    bool started = false;
    bool partialResults = false;
    bool requireOnDevice = false;
    bool audioEnded = false;
    bool cancelled = false;
    PcmBuffer audio;
    int buffers = 0;

    bool available() const override { return isAvailable; }
    bool supportsOnDevice() const override { return onDevice; }

    void start(bool partial, bool onDeviceOnly) override
    {
        started = true;
        partialResults = partial;
        requireOnDevice = onDeviceOnly;
    }

    void append(const PcmBuffer &buffer) override
    {
        audio += buffer;
        ++buffers;
    }

    void endAudio() override { audioEnded = true; }
    void cancel() override { cancelled = true; }

    void partial(const QString &text) { report(SpeechResult{text, false}, std::nullopt); }
    void finalText(const QString &text) { report(SpeechResult{text, true}, std::nullopt); }
    void fail(const QString &description) { report(std::nullopt, description); }

    void report(const std::optional<SpeechResult> &result, const std::optional<QString> &error)
    {
        if (const auto callback = onResult)
            callback(result, error);
    }
};
