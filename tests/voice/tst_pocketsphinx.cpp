// The PocketSphinx recogniser on a real recording, alone and behind a speech capture fed by
// a microphone that plays the recording. Needs the US English model and the library's sample
// recordings; no audio device.
#include "LinuxSpeech.h"
#include "FakeSpeech.h"
#include "RawFileAudioInput.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "store/QuilFailure.h"
#include "voice/SpeechCapture.h"
#include "voice/SpeechPermission.h"

#include <QFile>
#include <QtTest>

namespace {

// A fixed path to a raw recording. initTestCase fails if it is absent.
const QString recording = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");
const QString spoken = QStringLiteral("go forward ten meters");

// Reinterprets the file as 16-bit samples, two bytes each in host byte order. An odd trailing byte
// is dropped by the division. A file that cannot be opened gives an empty buffer.
PcmBuffer readRecording()
{
    QFile file(recording);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    PcmBuffer samples(bytes.size() / 2);
    memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * 2);
    return samples;
}

// Collects every report one recogniser makes, so a test can wait for the end and then inspect the
// partial texts, the final result, any error and the number of reports.
struct Heard {
    QStringList partials;
    std::optional<SpeechResult> final;
    std::optional<QString> error;
    int reports = 0;

    void listen(SpeechRecognizer &recognizer)
    {
        // A report may carry both a result and a failure, and then both fields are updated.
        // Non-final results only add their text to the partials.
        recognizer.onResult = [this](const std::optional<SpeechResult> &result, const std::optional<QString> &failure) {
            ++reports;
            if (failure)
                error = failure;
            if (result && result->isFinal)
                final = result;
            else if (result)
                partials.append(result->text);
        };
    }
    // A session counts as ended once either a final result or an error has arrived.
    bool ended() const { return final || error; }
};

} // namespace

class PocketSphinxTest final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void languages_data();
    void languages();
    void recognisesTheRecordingWithPartialsFirst();
    void aCancelledTaskReportsNothingAndTheNextOneWorks();
    void aSecondRecognitionNeverEndsTheFirst();
    void captureOverARecordedMicrophoneFinishesWithTheWords();
};

void PocketSphinxTest::initTestCase()
{
    if (!QFile::exists(recording))
        QFAIL("the PocketSphinx sample recordings are not installed");
    QVERIFY(PocketSphinxRecognizer::installed());
    // A second call must give the same answer as the first.
    QVERIFY(PocketSphinxRecognizer::installed());
}

void PocketSphinxTest::languages_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("available");

    // Separator and letter case do not matter for English.
    QTest::newRow("en-US") << "en-US" << true;
    QTest::newRow("en_US") << "en_US" << true;
    QTest::newRow("lower case") << "en-us" << true;
    QTest::newRow("upper case") << "EN" << true;
    // This row shows that a language without a model is reported unavailable rather than replaced
    // by another.
    QTest::newRow("the default language") << "zh-CN" << false;
    QTest::newRow("empty") << "" << false;
    // "eng" is refused, so a language is not accepted just because it begins with an English code.
    QTest::newRow("starts like English") << "eng" << false;
    // A language string that looks like a path gives neither availability nor a model folder.
    QTest::newRow("a path") << "en/../../etc" << false;
}

void PocketSphinxTest::languages()
{
    QFETCH(QString, language);
    QFETCH(bool, available);
    QCOMPARE(PocketSphinxRecognizer(language).available(), available);
    // available() and modelFolder() must agree for every row.
    QCOMPARE(PocketSphinxRecognizer::modelFolder(language).has_value(), available);
}

void PocketSphinxTest::recognisesTheRecordingWithPartialsFirst()
{
    const PcmBuffer samples = readRecording();
    // More than one second of audio is needed, which also catches a recording that could not be
    // read.
    QVERIFY(samples.size() > AudioInput::sampleRate);
    PocketSphinxRecognizer recognizer(QStringLiteral("en-US"));
    QVERIFY(recognizer.supportsOnDevice());
    Heard heard;
    heard.listen(recognizer);

    recognizer.start(true, true);
    // Feeds the audio in buffer-sized slices, as a microphone would; the last slice may be
    // shorter.
    for (qsizetype at = 0; at < samples.size(); at += AudioInput::framesPerBuffer)
        recognizer.append(samples.mid(at, AudioInput::framesPerBuffer));
    QCOMPARE(heard.reports, 0); // never from inside a call
    recognizer.endAudio();
    // Decoding runs after endAudio() and may take long, so the wait allows a full minute.
    QTRY_VERIFY_WITH_TIMEOUT(heard.ended(), 60000);

    QVERIFY2(!heard.error, qPrintable(heard.error.value_or(QString())));
    QCOMPARE(heard.final->text, spoken);
    QVERIFY(!heard.partials.isEmpty());
    // The last partial before the final result must carry words.
    QVERIFY(!heard.partials.last().isEmpty());
}

void PocketSphinxTest::aCancelledTaskReportsNothingAndTheNextOneWorks()
{
    const PcmBuffer samples = readRecording();
    PocketSphinxRecognizer recognizer(QStringLiteral("en"));
    Heard heard;
    heard.listen(recognizer);

    recognizer.start(true, false);
    recognizer.append(samples);
    recognizer.endAudio();
    // Cancelling after all audio has been handed over must still keep every report of this task
    // from arriving.
    recognizer.cancel();

    // The same recogniser, a second task: only its own final result arrives.
    recognizer.start(false, false);
    recognizer.append(samples);
    recognizer.endAudio();
    QTRY_VERIFY_WITH_TIMEOUT(heard.ended(), 60000);
    QVERIFY(!heard.error);
    QCOMPARE(heard.final->text, spoken);
    QVERIFY(heard.partials.isEmpty());
    // Exactly one report means nothing leaked from the cancelled task and no partials came from
    // the second one.
    QCOMPARE(heard.reports, 1);
}

// A dictation is running when a clip starts being transcribed in the background: each is
// heard to its end, and the dictation still gets its partial results.
void PocketSphinxTest::aSecondRecognitionNeverEndsTheFirst()
{
    const PcmBuffer samples = readRecording();
    // The dictation gets only the first half of the audio before the clip starts, so it is still
    // mid-utterance.
    const qsizetype half = samples.size() / 2;
    PocketSphinxRecognizer dictation(QStringLiteral("en-US"));
    PocketSphinxRecognizer clip(QStringLiteral("en-US"));
    Heard dictated;
    Heard transcribed;
    dictated.listen(dictation);
    transcribed.listen(clip);

    dictation.start(true, true);
    for (qsizetype at = 0; at < half; at += AudioInput::framesPerBuffer)
        dictation.append(samples.mid(at, qMin<qsizetype>(AudioInput::framesPerBuffer, half - at)));
    // Waits until the dictation has reported something, so the clip starts while the dictation is
    // truly running.
    QTRY_VERIFY_WITH_TIMEOUT(!dictated.partials.isEmpty() || dictated.error, 60000);

    clip.start(false, true);
    clip.append(samples);
    clip.endAudio();
    QTRY_VERIFY_WITH_TIMEOUT(transcribed.ended(), 60000);

    // The dictation resumes exactly where it stopped, at `half`.
    for (qsizetype at = half; at < samples.size(); at += AudioInput::framesPerBuffer)
        dictation.append(samples.mid(at, AudioInput::framesPerBuffer));
    dictation.endAudio();
    QTRY_VERIFY_WITH_TIMEOUT(dictated.ended(), 60000);

    QVERIFY2(!dictated.error, qPrintable(dictated.error.value_or(QString())));
    QVERIFY2(!transcribed.error, qPrintable(transcribed.error.value_or(QString())));
    QCOMPARE(dictated.final->text, spoken);
    QCOMPARE(transcribed.final->text, spoken);

    // Both again at once, the clip first this time, and a third one after them.
    Heard again;
    // A new Heard sets onResult again, so reports from here on go only to `again` and `clipAgain`.
    again.listen(dictation);
    Heard clipAgain;
    clipAgain.listen(clip);
    // This time the clip is started before the dictation, and the two audio streams are ended in
    // the opposite order.
    clip.start(false, true);
    dictation.start(true, true);
    clip.append(samples);
    dictation.append(samples);
    dictation.endAudio();
    clip.endAudio();
    QTRY_VERIFY_WITH_TIMEOUT(again.ended() && clipAgain.ended(), 60000);
    // Falling back to the error text makes a failed recognition show its message in the
    // comparison's output.
    QCOMPARE(again.final ? again.final->text : again.error.value_or(QString()), spoken);
    QCOMPARE(clipAgain.final ? clipAgain.final->text : clipAgain.error.value_or(QString()), spoken);
}

void PocketSphinxTest::captureOverARecordedMicrophoneFinishesWithTheWords()
{
    // The fake platform is kept for everything else, including scheduling, while a real recogniser
    // and a microphone reading the recording are put in.
    FakeSpeech desktop;
    SpeechPlatform platform = desktop.platform();
    platform.recognizer = [](const QString &language) -> std::unique_ptr<SpeechRecognizer> {
        return std::make_unique<PocketSphinxRecognizer>(language);
    };
    // A QPointer becomes null if the object is destroyed, so the check after start() shows the
    // capture both made the input and still holds it.
    QPointer<RawFileAudioInput> microphone;
    platform.audioInput = [&microphone]() -> std::unique_ptr<AudioInput> {
        auto made = std::make_unique<RawFileAudioInput>(recording, 0);
        microphone = made.get();
        return made;
    };
    SpeechCapture capture(platform);
    QStringList texts;
    std::optional<std::pair<QString, std::optional<QString>>> finished;
    capture.onText = [&](const QString &text) { texts.append(text); };
    int finishes = 0;
    capture.onFinish = [&](const QString &text, const std::optional<QString> &error) {
        ++finishes;
        finished.emplace(text, error);
    };

    // The default language has no model, and no other language is used in its place.
    try {
        capture.start(QStringLiteral("zh-CN"), true, false);
        QFAIL("a language without a model was accepted");
    } catch (const QuilFailure &failure) {
        QCOMPARE(failure.description(), QStringLiteral("系统语音识别暂时不可用，请检查语言或网络后重试。"));
    }
    QVERIFY(!capture.running());

    capture.start(QStringLiteral("en-US"), true, false);
    QVERIFY(microphone);
    bool ended = false;
    // onEnd is set after start(), which works because the recording is played out later, not
    // inside start().
    microphone->onEnd = [&] { ended = true; };
    QTRY_VERIFY_WITH_TIMEOUT(ended, 30000);
    // The capture is stopped only once the whole recording has been played, so the final result
    // covers all the words.
    capture.stop();
    QTRY_VERIFY_WITH_TIMEOUT(finished.has_value(), 60000);
    // The stop fallback waits on the test's clock; once it runs it must find the session over.
    QCOMPARE(desktop.scheduled.size(), 1);
    desktop.runScheduled();
    QCOMPARE(finished->first, spoken);
    QCOMPARE(finished->second, std::nullopt);
    QVERIFY(!texts.isEmpty());
    QVERIFY(!capture.running());
    QCOMPARE(finishes, 1);
}

QTEST_MAIN(PocketSphinxTest)
#include "tst_pocketsphinx.moc"
