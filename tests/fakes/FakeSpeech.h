#pragma once

// Builds a SpeechCapture over fakes. Header only: the fakes library stays below the voice
// library, and every test that includes this links tavi_voice anyway.

#include "FakeAudioInput.h"
#include "FakeSpeechRecognizer.h"
#include "voice/SpeechCapture.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <memory>
#include <utility>

// What the fake desktop offers, set before start(); the microphone and recogniser of the
// latest session are kept for the test to drive. Delayed work waits in `scheduled` until the
// test runs it. Must outlive the captures made from it.
struct FakeSpeech {
    bool microphoneAllowed = true;
    bool recognitionAllowed = true;
    // Language identifiers that have a recogniser, compared exactly.
    QStringList languages{QStringLiteral("en-US")};
    bool recognizerAvailable = true;
    bool onDevice = true;
    bool microphonePresent = true;
    bool microphoneStarts = true;
    // An input to hand out instead of a FakeAudioInput (for example a RawFileAudioInput).
    std::function<std::unique_ptr<AudioInput>()> audioInput;

    QPointer<FakeAudioInput> microphone;
    QPointer<FakeSpeechRecognizer> recognizer;
    int microphonesMade = 0;
    int recognizersMade = 0;
    QList<std::pair<int, std::function<void()>>> scheduled;

    SpeechPlatform platform()
    {
        SpeechPlatform platform;
        platform.microphoneAllowed = [this] { return microphoneAllowed; };
        platform.recognitionAllowed = [this] { return recognitionAllowed; };
        platform.recognizer = [this](const QString &language) -> std::unique_ptr<SpeechRecognizer> {
            if (!languages.contains(language))
                return nullptr;
            ++recognizersMade;
            auto made = std::make_unique<FakeSpeechRecognizer>(language);
            made->isAvailable = recognizerAvailable;
            made->onDevice = onDevice;
            recognizer = made.get();
            return made;
        };
        platform.audioInput = [this]() -> std::unique_ptr<AudioInput> {
            ++microphonesMade;
            if (audioInput)
                return audioInput();
            auto made = std::make_unique<FakeAudioInput>();
            made->present = microphonePresent;
            made->startSucceeds = microphoneStarts;
            microphone = made.get();
            return made;
        };
        platform.schedule = [this](int milliseconds, std::function<void()> task) {
            scheduled.append({milliseconds, std::move(task)});
        };
        return platform;
    }

    std::unique_ptr<SpeechCapture> makeCapture() { return std::make_unique<SpeechCapture>(platform()); }

    // Runs the delayed work waiting now (not work it schedules in turn), oldest first.
    void runScheduled()
    {
        const auto due = std::exchange(scheduled, {});
        for (const auto &entry : due)
            entry.second();
    }
};
