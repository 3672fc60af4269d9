#pragma once

// A clip recorder over a pretend microphone, clip writer, volume and clock: the test moves
// time and plays sound tick by tick, so minutes of recording take milliseconds.

#include "FakeAudioInput.h"
#include "FakeClipWriter.h"
#include "memory/ClipRecorder.h"

#include <QPointer>
#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace RecorderTesting {

struct Report {
    QString text;
    double level = 0;
};

struct Segment {
    QString file;
    Timestamp began;
};

struct RecorderFixture {
    QTemporaryDir folder;
    bool allowed = true;
    bool microphoneStarts = true;
    std::optional<qint64> freeBytes = qint64(1) << 40;
    Timestamp now{721692800.5};
    qint64 elapsed = 1000;
    // Makes the writers, or plain FakeClipWriters over `clips` when empty.
    std::function<std::unique_ptr<AudioClipWriter>()> writers;
    std::shared_ptr<FakeClipLog> clips = std::make_shared<FakeClipLog>();
    QPointer<FakeAudioInput> microphone;
    int microphonesMade = 0;

    QList<Report> reports;
    QList<Segment> segments;
    std::unique_ptr<ClipRecorder> recorder;

    RecorderFixture() { make(); }

    void make()
    {
        RecorderPlatform platform;
        platform.microphoneAllowed = [this] { return allowed; };
        platform.microphone = [this]() -> std::unique_ptr<AudioInput> {
            auto made = std::make_unique<FakeAudioInput>();
            made->startSucceeds = microphoneStarts;
            microphone = made.get();
            ++microphonesMade;
            return made;
        };
        platform.clipWriter = [this]() -> std::unique_ptr<AudioClipWriter> {
            return writers ? writers() : std::make_unique<FakeClipWriter>(clips);
        };
        platform.availableBytes = [this](const QString &) { return freeBytes; };
        platform.clock = [this] { return now; };
        platform.elapsedMilliseconds = [this] { return elapsed; };
        recorder = std::make_unique<ClipRecorder>(platform);
        recorder->onState = [this](const QString &text, double level) { reports.append({text, level}); };
        recorder->onSegment = [this](const QString &file, Timestamp began) { segments.append({file, began}); };
    }

    QString directory() const { return folder.path(); }

    // The reports that are not meter ticks.
    QStringList changes() const
    {
        QStringList texts;
        for (const Report &report : reports) {
            if (report.text != ClipRecorder::recording || report.level == 0)
                texts.append(report.text);
        }
        return texts;
    }

    bool listening() const { return microphone && microphone->recording; }

    // Plays `milliseconds` of sound whose samples are `pattern` repeated, in 120 ms ticks:
    // each tick's sound arrives first, then the clock moves and the meter runs.
    void play(qint64 milliseconds, const PcmBuffer &pattern = PcmBuffer{800, -800})
    {
        constexpr qint64 tick = ClipRecorder::tickMilliseconds;
        constexpr qsizetype samplesPerTick = AudioInput::sampleRate * tick / 1000;
        for (qint64 done = 0; done < milliseconds; done += tick) {
            PcmBuffer buffer(samplesPerTick);
            for (qsizetype i = 0; i < samplesPerTick; ++i)
                buffer[i] = pattern[i % pattern.size()];
            if (microphone)
                microphone->push(buffer);
            now = now.addingSeconds(double(tick) / 1000.0);
            elapsed += tick;
            if (recorder)
                recorder->meterTick();
        }
    }
};

} // namespace RecorderTesting
