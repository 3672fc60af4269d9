// A clip encoded from the project's speech sample, transcribed on this computer: decoded by
// FFmpeg, resampled, recognised by PocketSphinx on its own thread and answered on the main
// thread with the sample's words. The default language has no model and is refused in its
// own words, never heard as English.
#include "ClipTesting.h"
#include "MemoryTesting.h"

#include "memory/FileTranscriber.h"
#include "platform/linux/FfmpegClipReader.h"
#include "platform/linux/FfmpegClipWriter.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "store/Identifiers.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace ClipTesting;

namespace {

// Builds the platform from the installed PocketSphinx: recognition is allowed only when it is
// installed, each request makes a recognizer for the requested language, and one FFmpeg reader is
// shared.
TranscriberPlatform desktopPlatform()
{
    TranscriberPlatform platform;
    platform.recognitionAllowed = &PocketSphinxRecognizer::installed;
    platform.recognizer = [](const QString &language) -> std::unique_ptr<SpeechRecognizer> {
        return std::make_unique<PocketSphinxRecognizer>(language);
    };
    platform.reader = std::make_shared<FfmpegClipReader>();
    return platform;
}

// Collects the completion's calls: how many, the last text and message, and whether every call ran
// on the main thread, since onMainThread starts true and is only ever ANDed.
struct Answer {
    int count = 0;
    std::optional<QString> text;
    std::optional<QString> message;
    bool onMainThread = true;

    FileTranscriber::Completion completion()
    {
        // The lambda captures this, so each Answer must outlive the transcription; the tests keep
        // it on the stack until the answer has arrived.
        return [this](const std::optional<QString> &heard, const std::optional<QString> &sentence) {
            ++count;
            text = heard;
            message = sentence;
            onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        };
    }
};

} // namespace

class ClipTranscriptionTest final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void theSpeechSampleBecomesItsWords();
    void aLanguageWithoutAModelIsRefused();
    void aDamagedClipIsAnsweredWithTheRetrySentence();
    void aClipLeftOpenByACrashIsTranscribedAfterTheRestart();

private:
    // folder_ keeps clip_ alive for the whole run; initTestCase writes it once and every test
    // reads it.
    QTemporaryDir folder_;
    QString clip_;
};

void ClipTranscriptionTest::initTestCase()
{
    QVERIFY2(QFile::exists(speechSample), "the PocketSphinx sample recordings are not installed");
    QVERIFY(PocketSphinxRecognizer::installed());
    clip_ = folder_.filePath(QStringLiteral("8C1D2E3F-4A5B-4C6D-8E7F-901A2B3C4D5E.m4a"));
    FfmpegClipWriter writer;
    QCOMPARE(writer.open(clip_), std::nullopt);
    // The speech sample is followed by half a second of silence.
    const PcmBuffer sound = speech() + PcmBuffer(AudioInput::sampleRate / 2, 0);
    // Written in framesPerBuffer chunks, like the recorder feeds the writer; mid shortens the last
    // chunk to what is left.
    for (qsizetype at = 0; at < sound.size(); at += AudioInput::framesPerBuffer)
        QCOMPARE(writer.write(sound.mid(at, AudioInput::framesPerBuffer)), std::nullopt);
    QCOMPARE(writer.finish(), std::nullopt);
}

void ClipTranscriptionTest::theSpeechSampleBecomesItsWords()
{
    FileTranscriber transcriber(desktopPlatform());
    DesktopSettings settings;
    settings.language = QStringLiteral("en-US");
    settings.preferOnDevice = true;
    Answer answer;
    transcriber.transcribe(clip_, settings, answer.completion());
    // No answer right after transcribe: recognition runs on another thread and answers later.
    QCOMPARE(answer.count, 0);
    QTRY_COMPARE_WITH_TIMEOUT(answer.count, 1, 120000);
    QCOMPARE(answer.message, std::nullopt);
    QCOMPARE(answer.text, speechSampleWords);
    QVERIFY(answer.onMainThread);
}

void ClipTranscriptionTest::aLanguageWithoutAModelIsRefused()
{
    FileTranscriber transcriber(desktopPlatform());
    DesktopSettings settings; // the default language, zh-CN
    Answer answer;
    transcriber.transcribe(clip_, settings, answer.completion());
    // The refusal comes synchronously: the answer is already there without waiting.
    QCOMPARE(answer.count, 1);
    QCOMPARE(answer.text, std::nullopt);
    QCOMPARE(answer.message, QStringLiteral("等待语音识别权限或语言服务"));
}

void ClipTranscriptionTest::aDamagedClipIsAnsweredWithTheRetrySentence()
{
    const QString damaged = folder_.filePath(QStringLiteral("damaged.m4a"));
    QFile original(clip_);
    QVERIFY(original.open(QIODevice::ReadOnly));
    QFile file(damaged);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Only the first half of the clip's bytes is copied, so decoding fails partway through.
    file.write(original.read(original.size() / 2));
    file.close();

    FileTranscriber transcriber(desktopPlatform());
    DesktopSettings settings;
    settings.language = QStringLiteral("en");
    Answer answer;
    transcriber.transcribe(damaged, settings, answer.completion());
    QTRY_COMPARE_WITH_TIMEOUT(answer.count, 1, 60000);
    QCOMPARE(answer.text, std::nullopt);
    QCOMPARE(answer.message, QStringLiteral("片段转写未完成，原音仍保留，可重试"));
    // The damaged clip is kept after the failure, so it can be retried.
    QVERIFY(QFile::exists(damaged));
}

// The program crashes while recording: the open clip's writer is abandoned without being
// finished, as is one opened just before the crash. The next launch over the same folder
// turns the first into a memory with the words said before the crash, and removes the
// second, which holds nothing but its header.
void ClipTranscriptionTest::aClipLeftOpenByACrashIsTranscribedAfterTheRestart()
{
    QTemporaryDir data;
    const QString spoken = Identifiers::newUuid() + QStringLiteral(".m4a");
    const QString silent = Identifiers::newUuid() + QStringLiteral(".m4a");
    const Timestamp before = Timestamp::now();
    {
        // The store and both writers live only inside this block, which stands for the session
        // that crashed; the second store below opens the same folder as a fresh launch.
        LocalStore store(data.path());
        store.updateSettings([](DesktopSettings &settings) { settings.language = QStringLiteral("en-US"); });
        // The last second before the crash never reaches the file: silence there.
        const PcmBuffer sound = speech() + PcmBuffer(AudioInput::sampleRate * 3 / 2, 0);
        auto writer = std::make_unique<FfmpegClipWriter>();
        QCOMPARE(writer->open(store.audioDirectory() + QLatin1Char('/') + spoken), std::nullopt);
        for (qsizetype at = 0; at < sound.size(); at += AudioInput::framesPerBuffer)
            QCOMPARE(writer->write(sound.mid(at, AudioInput::framesPerBuffer)), std::nullopt);
        // Opened after the spoken clip's sound and never written to, so its file holds only the
        // header.
        auto opened = std::make_unique<FfmpegClipWriter>();
        QCOMPARE(opened->open(store.audioDirectory() + QLatin1Char('/') + silent), std::nullopt);
        // Neither is finished.
    }

    LocalStore store(data.path());
    // The header-only file exists before adoption, so its absence later shows that adoption
    // removed it.
    QVERIFY(QFileInfo::exists(store.audioDirectory() + QLatin1Char('/') + silent));
    RecorderPlatform recording;
    // The recorder is built with a default platform and never started; MemoryCommands only needs
    // one to exist.
    ClipRecorder recorder(recording);
    FileTranscriber transcriber(desktopPlatform());
    MemoryTesting::FakeShell shell;
    MemoryCommandPorts ports;
    ports.recognitionAllowed = &PocketSphinxRecognizer::installed;
    ports.clipReader = std::make_shared<FfmpegClipReader>();
    MemoryCommands commands(store, recorder, transcriber, shell, ports);
    // Adoption turns the unfinished clips found in the audio folder into memories, transcribed
    // with the language saved in the first session.
    commands.adoptUnclaimedClips();

    // Exactly one memory appears: the header-only clip yields none.
    QTRY_COMPARE_WITH_TIMEOUT(store.state().memories.size(), 1, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(store.state().memories.first().state, QStringLiteral("saved"), 120000);
    const MemoryEntry memory = store.state().memories.first();
    QCOMPARE(memory.text, speechSampleWords);
    QCOMPARE(memory.audioFiles, QStringList{spoken});
    // createdAt lies close to the moment the clip was written.
    QVERIFY(qAbs(memory.createdAt.sinceReference - before.sinceReference) < 5);
    QVERIFY(!QFileInfo::exists(store.audioDirectory() + QLatin1Char('/') + silent));
    QVERIFY(QFileInfo::exists(store.audioDirectory() + QLatin1Char('/') + spoken));
    // Adoption shows the user no notice when it succeeds.
    QCOMPARE(shell.notices, QStringList{});
}

QTEST_MAIN(ClipTranscriptionTest)
#include "tst_cliptranscription.moc"
