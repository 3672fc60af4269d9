// Live memory's two costs: the CPU share of a live recording (the meter, the cut and the AAC
// encoding of what the microphone delivers) over one minute of sound, and how long a
// 60-second clip takes to transcribe on this computer, as a share of its length. The
// microphone is a pretend one fed with the speech sample; the rest is the real encoder,
// decoder and PocketSphinx.
#include "FakeAudioInput.h"
#include "WidgetBenchmarkMain.h"
#include "memory/ClipRecorder.h"
#include "memory/FileTranscriber.h"
#include "platform/linux/FfmpegClipReader.h"
#include "platform/linux/FfmpegClipWriter.h"
#include "platform/linux/PocketSphinxRecognizer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <ctime>

namespace {

constexpr int clipSeconds = 60;

// One minute of the speech sample, repeated with half a second of silence between.
PcmBuffer minuteOfSpeech()
{
    QFile file(QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw"));
    PcmBuffer sample;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        sample.resize(bytes.size() / 2);
        memcpy(sample.data(), bytes.constData(), size_t(sample.size()) * 2);
    }
    sample += PcmBuffer(AudioInput::sampleRate / 2, 0);
    PcmBuffer minute;
    const qsizetype wanted = qsizetype(clipSeconds) * AudioInput::sampleRate;
    while (minute.size() < wanted)
        minute += sample;
    minute.resize(wanted);
    return minute;
}

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void BM_LiveRecordingMinute(benchmark::State &state)
{
    const PcmBuffer sound = minuteOfSpeech();
    QTemporaryDir folder;
    qint64 elapsed = 0;
    QPointer<FakeAudioInput> microphone;
    RecorderPlatform platform;
    platform.microphoneAllowed = [] { return true; };
    platform.microphone = [&microphone]() -> std::unique_ptr<AudioInput> {
        auto made = std::make_unique<FakeAudioInput>();
        microphone = made.get();
        return made;
    };
    platform.clipWriter = [] { return std::make_unique<FfmpegClipWriter>(); };
    platform.elapsedMilliseconds = [&elapsed] { return elapsed; };
    ClipRecorder recorder(platform);
    int clips = 0;
    recorder.onSegment = [&clips](const QString &file, Timestamp) {
        ++clips;
        QFile::remove(file);
    };

    double cpu = 0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        recorder.start(folder.path());
        // The microphone's buffers, with the meter every 0.12 s as the timer would run it.
        qint64 sinceTick = 0;
        for (qsizetype at = 0; at < sound.size(); at += AudioInput::framesPerBuffer) {
            microphone->push(sound.mid(at, AudioInput::framesPerBuffer));
            const qint64 step = AudioInput::framesPerBuffer * 1000 / AudioInput::sampleRate;
            elapsed += step;
            sinceTick += step;
            if (sinceTick >= ClipRecorder::tickMilliseconds) {
                sinceTick -= ClipRecorder::tickMilliseconds;
                recorder.meterTick();
            }
        }
        recorder.stop();
        cpu += processCpuSeconds() - before;
    }
    state.counters["clips"] = clips;
    state.counters["cpu_share"] = cpu / (double(state.iterations()) * clipSeconds);
}
BENCHMARK(BM_LiveRecordingMinute)->Unit(benchmark::kMillisecond);

void BM_TranscribeMinuteClip(benchmark::State &state)
{
    if (!PocketSphinxRecognizer::installed()) {
        state.SkipWithError("PocketSphinx's English model is not installed");
        return;
    }
    QTemporaryDir folder;
    const QString clip = folder.filePath(QStringLiteral("minute.m4a"));
    {
        FfmpegClipWriter writer;
        const PcmBuffer sound = minuteOfSpeech();
        if (writer.open(clip) || writer.write(sound) || writer.finish()) {
            state.SkipWithError("the clip could not be written");
            return;
        }
    }
    TranscriberPlatform platform;
    platform.recognitionAllowed = [] { return true; };
    platform.recognizer = [](const QString &language) -> std::unique_ptr<SpeechRecognizer> {
        return std::make_unique<PocketSphinxRecognizer>(language);
    };
    platform.reader = std::make_shared<FfmpegClipReader>();
    FileTranscriber transcriber(platform);
    DesktopSettings settings;
    settings.language = QStringLiteral("en-US");

    double wall = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QEventLoop loop;
        bool heard = false;
        transcriber.transcribe(clip, settings, [&](const std::optional<QString> &text, const std::optional<QString> &) {
            heard = text.has_value();
            loop.quit();
        });
        loop.exec();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        wall += seconds;
        state.SetIterationTime(seconds);
        if (!heard)
            state.SkipWithError("the clip was not transcribed");
    }
    state.counters["time_per_clip_second"] = wall / (double(state.iterations()) * clipSeconds);
}
BENCHMARK(BM_TranscribeMinuteClip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    return runWidgetBenchmarks(argc, argv);
}
