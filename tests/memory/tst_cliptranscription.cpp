// A clip encoded from the project's speech sample, transcribed on this computer: decoded by
// FFmpeg, resampled, recognised by PocketSphinx on its own thread and answered on the main
// thread with the sample's words. The default language has no model and is refused in its
// own words, never heard as English.
#include "ClipTesting.h"

#include "memory/FileTranscriber.h"
#include "platform/linux/FfmpegClipReader.h"
#include "platform/linux/FfmpegClipWriter.h"
#include "platform/linux/PocketSphinxRecognizer.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace ClipTesting;

namespace {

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

struct Answer {
    int count = 0;
    std::optional<QString> text;
    std::optional<QString> message;
    bool onMainThread = true;

    FileTranscriber::Completion completion()
    {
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

private:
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
    const PcmBuffer sound = speech() + PcmBuffer(AudioInput::sampleRate / 2, 0);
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
    QVERIFY(QFile::exists(damaged));
}

QTEST_MAIN(ClipTranscriptionTest)
#include "tst_cliptranscription.moc"
