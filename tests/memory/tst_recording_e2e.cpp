// Live memory end to end: a private sound server whose microphone plays the speech sample,
// the Qt Multimedia microphone, the FFmpeg clip writer, the store's audio folder, the FFmpeg
// reader and PocketSphinx. The recording ends as a "saved" memory holding the sample's words,
// the way the application's owner of the recorder handles each clip. Run by
// tests/voice/private-sound-server.sh.
#include "memory/ClipRecorder.h"
#include "memory/FileTranscriber.h"
#include "platform/linux/FfmpegClipReader.h"
#include "platform/linux/FfmpegClipWriter.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "platform/linux/QtAudioInput.h"
#include "store/LocalStore.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The raw speech file the player pushes into the microphone pipe; the test checks that it exists
// before recording, because without it the player would have nothing to send.
const QString speechSample = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");

// The desktop's microphone, counting what it delivers so the test knows when the sample has
// been heard.
class CountingMicrophone final : public AudioInput {
public:
    // Keeps a pointer to the test's counter, so the counter must outlive the microphone. The
    // wrapped Qt microphone's callbacks are rerouted here so that every buffer passes through the
    // count first.
    explicit CountingMicrophone(int *buffers) : buffers_(buffers)
    {
        // Counts each buffer before forwarding it. `onBuffer` is read at call time, so a handler
        // the recorder sets after construction still gets the buffer. With no handler the buffer
        // is dropped but still counted.
        inner_.onBuffer = [this](const PcmBuffer &buffer) {
            ++*buffers_;
            if (const auto deliver = onBuffer)
                deliver(buffer);
        };
        // Failures pass straight through, and they are ignored while no `onFailure` handler is
        // set.
        inner_.onFailure = [this](const QString &description) {
            if (const auto failed = onFailure)
                failed(description);
        };
    }
    // Availability, start and stop all go to the wrapped Qt microphone unchanged.
    bool available() const override { return inner_.available(); }
    bool start() override { return inner_.start(); }
    void stop() override { inner_.stop(); }

private:
    QtAudioInput inner_;
    int *buffers_;
};

} // namespace

class RecordingE2eTest final : public QObject {
    Q_OBJECT
private slots:
    void aRecordingBecomesASavedMemoryWithTheSampleWords();
};

void RecordingE2eTest::aRecordingBecomesASavedMemoryWithTheSampleWords()
{
    // The private sound server feeds its microphone from the pipe named by this variable. Without
    // the pipe and an input device, nothing would reach the recorder.
    QVERIFY(!qEnvironmentVariableIsEmpty("TAVI_TEST_MICROPHONE_PIPE"));
    QVERIFY(QtAudioInput::deviceExists());
    QVERIFY(QFile::exists(speechSample));

    QTemporaryDir data;
    LocalStore store(data.path());
    // The transcriber is handed the store's settings, and the recognizer is built for that
    // language, so the English sample needs en-US.
    store.updateSettings([](DesktopSettings &settings) { settings.language = QStringLiteral("en-US"); });

    int buffers = 0;
    RecorderPlatform recorderPlatform;
    recorderPlatform.microphoneAllowed = &QtAudioInput::deviceExists;
    // The lambda captures `buffers` by reference, so the count the microphone keeps is the one the
    // QTRY wait below polls.
    recorderPlatform.microphone = [&buffers]() -> std::unique_ptr<AudioInput> {
        return std::make_unique<CountingMicrophone>(&buffers);
    };
    recorderPlatform.clipWriter = [] { return std::make_unique<FfmpegClipWriter>(); };
    ClipRecorder recorder(recorderPlatform);

    TranscriberPlatform transcriberPlatform;
    transcriberPlatform.recognitionAllowed = &PocketSphinxRecognizer::installed;
    transcriberPlatform.recognizer = [](const QString &language) -> std::unique_ptr<SpeechRecognizer> {
        return std::make_unique<PocketSphinxRecognizer>(language);
    };
    transcriberPlatform.reader = std::make_shared<FfmpegClipReader>();
    FileTranscriber transcriber(transcriberPlatform);

    // What the application does with each clip: a memory waiting for its text, then the text.
    QStringList clips;
    // Mirrors the application: each finished clip first becomes a memory in the transcribing state
    // that stores only the clip's file name. When transcription ends, that memory is finished with
    // the text. The lambda captures `store`, `transcriber` and `clips` by reference, so they must
    // outlive the recorder.
    recorder.onSegment = [&](const QString &file, Timestamp began) {
        clips.append(file);
        RememberOptions options;
        options.audio = {QFileInfo(file).fileName()};
        options.state = RecordValues::memoryTranscribing;
        options.at = began;
        const QString id = store.remember(QString(), QStringLiteral("实时记忆"), options).id;
        transcriber.transcribe(file, store.state().settings,
                               [&store, id](const std::optional<QString> &text, const std::optional<QString> &message) {
                                   // The third argument is true only when transcription came back
                                   // without a message.
                                   store.finishTranscript(id, text, !message);
                               });
    };

    // Clips are written into the store's audio folder, so the bare file name kept on the memory
    // resolves there; the path check after stopping relies on this.
    recorder.start(store.audioDirectory());
    QCOMPARE(recorder.state(), QStringLiteral("recording"));
    // Total bytes the player writes: the sample plus trailing padding.
    const qint64 bytes = QFileInfo(speechSample).size() + AudioInput::sampleRate * 2;
    QProcess player;
    // The sample path and the pipe reach the script as $0 and $1, so neither needs quoting inside
    // it. Zero bytes are written after the speech.
    player.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("{ cat \"$0\"; head -c 32000 /dev/zero; } > \"$1\""),
                                        speechSample, qEnvironmentVariable("TAVI_TEST_MICROPHONE_PIPE")});
    QVERIFY(player.waitForStarted());
    // Bytes are halved into samples and then split into buffers, less two buffers. For example, a
    // 64000-byte total with 1600 frames per buffer gives 64000/2/1600 − 2 = 18. The margin keeps a
    // partial buffer at either end from failing the wait.
    const int expected = int(bytes / 2 / AudioInput::framesPerBuffer) - 2;
    QTRY_VERIFY_WITH_TIMEOUT(buffers >= expected, 30000);
    // The player must also exit with status 0, so a failed write into the pipe fails the test
    // here.
    QTRY_COMPARE_WITH_TIMEOUT(player.state(), QProcess::NotRunning, 30000);
    QCOMPARE(player.exitCode(), 0);
    // Stopping only after all the audio has been counted closes the single segment that the lines
    // below inspect.
    recorder.stop();

    QCOMPARE(clips.size(), 1);
    QCOMPARE(QFileInfo(clips.first()).absolutePath(), QFileInfo(store.audioDirectory()).absoluteFilePath());
    // Transcription finishes asynchronously, so the test waits up to two minutes for the only
    // memory to reach "saved".
    QTRY_COMPARE_WITH_TIMEOUT(store.state().memories.first().state, QStringLiteral("saved"), 120000);
    const MemoryEntry memory = store.state().memories.first();
    QVERIFY2(memory.text.contains(QStringLiteral("go forward")), "the sample's words were not heard");
    // The memory keeps file names only, never full paths.
    QCOMPARE(memory.audioFiles, QStringList{QFileInfo(clips.first()).fileName()});
    QVERIFY(QFileInfo(clips.first()).size() > 0);
}

QTEST_MAIN(RecordingE2eTest)
#include "tst_recording_e2e.moc"
