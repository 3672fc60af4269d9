// The clip transcriber over a pretend recogniser and decoder: its refusals, answered before
// transcribe() returns; one answer per call whatever the recogniser and decoder do; an empty
// recognition as a failure; and one clip at a time.
#include "FakeClipReader.h"
#include "FakeSpeechRecognizer.h"
#include "memory/FileTranscriber.h"

#include <QPointer>
#include <QtTest>

namespace {

// The sentence every failed transcription carries in place of text; outcomes() expects it as the
// message exactly when the expected text is absent, and never alongside a text.
const QString failed = QStringLiteral("片段转写未完成，原音仍保留，可重试");

// One call of the completion, in the order the calls came; the two optionals are stored as given,
// so a test can tell "no text" from "empty text".
struct Answer {
    std::optional<QString> text;
    std::optional<QString> message;
};

// The platform's callbacks read this fixture's flags when they run, not when they are set up, so a
// test may change allowed, available, onDevice or noRecognizer after construction and before
// transcribe().
struct TranscriberFixture {
    bool allowed = true;
    bool available = true;
    bool onDevice = true;
    bool noRecognizer = false;
    std::shared_ptr<FakeClipReader> reader = std::make_shared<FakeClipReader>();
    // QPointer turns null once the transcriber deletes a recogniser, which is how tests see that a
    // recogniser was released.
    QList<QPointer<FakeSpeechRecognizer>> recognizers;
    // Every language asked for, appended before the noRecognizer check, so it is recorded even
    // when no recogniser comes back.
    QStringList languages;
    std::unique_ptr<FileTranscriber> transcriber;
    QList<Answer> answers;

    TranscriberFixture()
    {
        TranscriberPlatform platform;
        platform.recognitionAllowed = [this] { return allowed; };
        platform.recognizer = [this](const QString &language) -> std::unique_ptr<SpeechRecognizer> {
            languages.append(language);
            if (noRecognizer)
                return nullptr;
            auto made = std::make_unique<FakeSpeechRecognizer>(language);
            made->isAvailable = available;
            made->onDevice = onDevice;
            // Only a guarded raw pointer is kept here; the returned unique_ptr hands ownership to
            // the transcriber.
            recognizers.append(made.get());
            return made;
        };
        platform.reader = reader;
        transcriber = std::make_unique<FileTranscriber>(platform);
    }

    // Each call transcribes the same path, so calls are told apart only by their order in answers;
    // the defaults prefer on-device recognition with "en-US".
    void transcribe(bool preferOnDevice = true, const QString &language = QStringLiteral("en-US"))
    {
        DesktopSettings settings;
        settings.language = language;
        settings.preferOnDevice = preferOnDevice;
        transcriber->transcribe(QStringLiteral("/clips/A.m4a"), settings,
                                [this](const std::optional<QString> &text, const std::optional<QString> &message) {
                                    answers.append({text, message});
                                });
    }

    // value() gives a null QPointer for an index not yet filled, so this returns nullptr both
    // before the recogniser is made and after it is released.
    FakeSpeechRecognizer *recognizer(int index = 0) const { return recognizers.value(index).data(); }
};

} // namespace

class FileTranscriberTest final : public QObject {
    Q_OBJECT
private slots:
    void refusalsAreAnsweredBeforeReturning_data();
    void refusalsAreAnsweredBeforeReturning();
    void withoutOnDeviceRecognitionMayUseAnyRecogniser();
    void outcomes_data();
    void outcomes();
    void aFinalResultAfterPartialsIsTheOneAnswer();
    void clipsAreRecognisedOneAtATime();
    void aTranscriberThatIsGoneAnswersNothing();
};

void FileTranscriberTest::refusalsAreAnsweredBeforeReturning_data()
{
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<bool>("noRecognizer");
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("onDevice");
    QTest::addColumn<QString>("message");

    const QString waiting = QStringLiteral("等待语音识别权限或语言服务");
    QTest::newRow("recognition not allowed") << false << false << true << true << waiting;
    QTest::newRow("no recogniser for the language") << true << true << true << true << waiting;
    QTest::newRow("no model for the language") << true << false << false << true << waiting;
    QTest::newRow("no on-device recognition")
        << true << false << true << false << QStringLiteral("当前语言离线模型不可用，原音已保留");
}

// Every refusal must be answered inside transcribe() itself: one answer with no text, nothing
// counted as running, and the clip never read.
void FileTranscriberTest::refusalsAreAnsweredBeforeReturning()
{
    QFETCH(bool, allowed);
    QFETCH(bool, noRecognizer);
    QFETCH(bool, available);
    QFETCH(bool, onDevice);
    QFETCH(QString, message);
    TranscriberFixture f;
    f.allowed = allowed;
    f.noRecognizer = noRecognizer;
    f.available = available;
    f.onDevice = onDevice;

    // A language other than the default shows that settings.language reaches the recogniser
    // factory unchanged.
    f.transcribe(true, QStringLiteral("zh-CN"));
    QCOMPARE(f.answers.size(), 1);
    QCOMPARE(f.answers.first().text, std::nullopt);
    QCOMPARE(f.answers.first().message, message);
    QCOMPARE(f.transcriber->running(), 0);
    QCOMPARE(f.reader->reads.load(), 0);
    // When recognition is not allowed, the test leaves open whether a recogniser was asked for at
    // all.
    if (allowed)
        QCOMPARE(f.languages, QStringList{QStringLiteral("zh-CN")});
    // Nothing was started, and nothing comes later.
    QTest::qWait(0);
    // Runs any queued work after the zero wait, so a second, late answer would show up in the
    // count below.
    QCoreApplication::processEvents();
    QCOMPARE(f.answers.size(), 1);
}

// With preferOnDevice false, a recogniser that cannot work on device is still used, and neither
// the on-device requirement nor partial results are switched on.
void FileTranscriberTest::withoutOnDeviceRecognitionMayUseAnyRecogniser()
{
    TranscriberFixture f;
    f.onDevice = false;
    f.transcribe(false);
    // Polled, because the clip is decoded away from the caller and the audio reaches the
    // recogniser only later.
    QTRY_VERIFY(f.recognizer() && f.recognizer()->audioEnded);
    QVERIFY(!f.recognizer()->requireOnDevice);
    QVERIFY(!f.recognizer()->partialResults);
    // The number of samples the recogniser must have received from the fake reader's default clip
    // before the end of audio.
    QCOMPARE(f.recognizer()->audio.size(), 16000);
    // A final result answers at once: the count is checked with no waiting in between.
    f.recognizer()->finalText(QStringLiteral("hello"));
    QCOMPARE(f.answers.size(), 1);
}

void FileTranscriberTest::outcomes_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<std::optional<QString>>("text");

    QTest::newRow("final text") << "final" << std::optional<QString>(QStringLiteral("go forward ten meters"));
    QTest::newRow("nothing heard") << "empty" << std::optional<QString>();
    QTest::newRow("only white space heard") << "blank" << std::optional<QString>();
    QTest::newRow("recogniser error") << "error" << std::optional<QString>();
    QTest::newRow("error after the final text")
        << "final then error" << std::optional<QString>(QStringLiteral("go forward ten meters"));
    QTest::newRow("damaged clip") << "decoder error" << std::optional<QString>();
    QTest::newRow("decoder throws") << "decoder throws" << std::optional<QString>();
    QTest::newRow("clip without sound") << "no samples" << std::optional<QString>();
}

// Exactly one answer: the text, or no text and the retry sentence; never an empty text.
void FileTranscriberTest::outcomes()
{
    QFETCH(QString, what);
    QFETCH(std::optional<QString>, text);
    TranscriberFixture f;
    // The decoder cases are set on the reader before transcribe(), because the read starts from
    // the call itself.
    if (what == QStringLiteral("decoder error"))
        f.reader->answer = DecodedClip{{}, QStringLiteral("open: Invalid data found when processing input")};
    else if (what == QStringLiteral("decoder throws"))
        f.reader->throws = true;
    else if (what == QStringLiteral("no samples"))
        f.reader->answer = DecodedClip{};
    f.transcribe();
    // No outcome answers before transcribe() returns, not even a decoding failure; that answer
    // arrives later.
    QCOMPARE(f.answers.size(), 0);

    // For decoding failures a recogniser was still made, one and only one, so the recogniser is
    // asked for before the clip is read.
    if (what.startsWith(QStringLiteral("decoder")) || what == QStringLiteral("no samples")) {
        QTRY_COMPARE(f.answers.size(), 1);
        QCOMPARE(f.recognizers.size(), 1);
    } else {
        QTRY_VERIFY(f.recognizer()->audioEnded);
        FakeSpeechRecognizer &recognizer = *f.recognizer();
        if (what == QStringLiteral("final") || what == QStringLiteral("final then error"))
            recognizer.finalText(QStringLiteral("go forward ten meters"));
        else if (what == QStringLiteral("empty"))
            recognizer.finalText(QString());
        else if (what == QStringLiteral("blank"))
            recognizer.finalText(QStringLiteral(" \n\t"));
        // The null check matters for "final then error": the final text may already have released
        // the recogniser, and then the late error has nothing to go to.
        if (what.contains(QStringLiteral("error")) && f.recognizer())
            f.recognizer()->fail(QStringLiteral("The speech recogniser could not decode the audio."));
    }
    QCoreApplication::processEvents();
    QCOMPARE(f.answers.size(), 1);
    QCOMPARE(f.answers.first().text, text);
    // Example: "blank" sends " \n\t" as final text, so the expected answer is no text with the
    // retry sentence, not a text of white space.
    QCOMPARE(f.answers.first().message, text ? std::nullopt : std::optional<QString>(failed));
    QCOMPARE(f.transcriber->running(), 0);
    // The recogniser is released once the call is answered.
    QTRY_VERIFY(!f.recognizer());
}

// A partial result answers nothing; the first final result is the only answer, and a second final
// result is dropped.
void FileTranscriberTest::aFinalResultAfterPartialsIsTheOneAnswer()
{
    TranscriberFixture f;
    f.transcribe();
    QTRY_VERIFY(f.recognizer()->audioEnded);
    f.recognizer()->partial(QStringLiteral("go"));
    QCOMPARE(f.answers.size(), 0);
    f.recognizer()->finalText(QStringLiteral("go forward"));
    f.recognizer()->finalText(QStringLiteral("go backward"));
    QCOMPARE(f.answers.size(), 1);
    QCOMPARE(f.answers.first().text, QStringLiteral("go forward"));
}

// Two clips handed over close together: the second waits for the first, so neither takes
// the recogniser from the other, and each gets its own answer.
void FileTranscriberTest::clipsAreRecognisedOneAtATime()
{
    TranscriberFixture f;
    f.transcribe();
    f.transcribe();
    // running() also counts a call still waiting for its turn: two right after two calls.
    QCOMPARE(f.transcriber->running(), 2);
    QTRY_VERIFY(f.recognizer(0)->audioEnded);
    QCoreApplication::processEvents();
    // The second recogniser already exists but has not started, and only one clip has been read so
    // far.
    QVERIFY(!f.recognizer(1)->started);
    QCOMPARE(f.reader->reads.load(), 1);

    // Answering the first clip is what lets the second one go ahead.
    f.recognizer(0)->finalText(QStringLiteral("first"));
    QCOMPARE(f.answers.size(), 1);
    // Polled, because the second clip's decode and start happen after the first answer.
    QTRY_VERIFY(f.recognizer(1) && f.recognizer(1)->audioEnded);
    f.recognizer(1)->finalText(QStringLiteral("second"));
    QCOMPARE(f.answers.size(), 2);
    QCOMPARE(f.answers.at(0).text, QStringLiteral("first"));
    QCOMPARE(f.answers.at(1).text, QStringLiteral("second"));
}

void FileTranscriberTest::aTranscriberThatIsGoneAnswersNothing()
{
    TranscriberFixture f;
    f.transcribe();
    // The transcriber is destroyed while its clip is still being decoded on the reader.
    f.transcriber.reset();
    // The decoding in flight still comes back; nobody is there to take it.
    QTRY_COMPARE(f.reader->reads.load(), 1);
    // Gives any late completion time to arrive; none may reach answers.
    QTest::qWait(50);
    QVERIFY(f.answers.isEmpty());

    // A completion may delete the transcriber that calls it.
    TranscriberFixture g;
    DesktopSettings settings;
    settings.language = QStringLiteral("en-US");
    int answers = 0;
    // The completion destroys the transcriber that is calling it; the test expects exactly one
    // call and no use of the destroyed object afterwards.
    g.transcriber->transcribe(QStringLiteral("/clips/B.m4a"), settings,
                              [&](const std::optional<QString> &, const std::optional<QString> &) {
                                  ++answers;
                                  g.transcriber.reset();
                              });
    QTRY_VERIFY(g.recognizer() && g.recognizer()->audioEnded);
    g.recognizer()->finalText(QStringLiteral("done"));
    QCOMPARE(answers, 1);
    QVERIFY(!g.transcriber);
}

QTEST_MAIN(FileTranscriberTest)
#include "tst_filetranscriber.moc"
