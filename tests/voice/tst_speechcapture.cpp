// The speech capture over a fake microphone and recogniser: what start refuses and with which
// sentence, how each session ends, that a newer session never hears an older one, and that
// the owner may delete the capture from inside any of its callbacks.
#include "FakeSpeech.h"
#include "store/QuilFailure.h"
#include "voice/SpeechCapture.h"
#include "voice/SpeechPermission.h"

#include <QtTest>

namespace {

// Expected QuilFailure descriptions and ending errors, compared word for word with what the
// capture produces, so a wording change there must be copied here. interrupted is only a prefix:
// the recogniser's or the device's own description is appended to it, as the rows of endings_data
// show.
const QString notAllowed = QStringLiteral("请先在设置中允许麦克风和语音识别，再开始说话。");
const QString unavailable = QStringLiteral("系统语音识别暂时不可用，请检查语言或网络后重试。");
const QString noOnDevice = QStringLiteral("这台电脑的所选语言离线识别暂不可用。可在设置中切换系统联网识别。");
const QString noMicrophone = QStringLiteral("未找到可用麦克风。");
const QString microphoneFailed = QStringLiteral("麦克风启动失败，请检查设备与权限。");
const QString interrupted = QStringLiteral("语音识别中断：");
const QString noFinal = QStringLiteral("系统尚未返回最终识别结果。请先检查预览，再决定填入。");
const QString notInThisBuild = QStringLiteral("此功能尚未在本版本提供。");

// One onFinish call: the transcript handed over, and the error sentence, which is nullopt when the
// session ended cleanly.
struct Ending {
    QString text;
    std::optional<QString> error;
};

// Everything the capture told its owner, in order.
struct Listener {
    // Only the kind of each callback, in arrival order, so tests can check sequencing, such as
    // ready coming first and finish coming last; the three lists after it keep the payloads.
    QStringList events;
    QStringList texts;
    QList<double> levels;
    QList<Ending> endings;

    // Replaces all four callbacks, and each lambda holds this, so the Listener must stay alive for
    // as long as the capture can still call back.
    void attach(SpeechCapture &capture)
    {
        capture.onText = [this](const QString &text) {
            events.append(QStringLiteral("text"));
            texts.append(text);
        };
        capture.onLevel = [this](double level) {
            events.append(QStringLiteral("level"));
            levels.append(level);
        };
        capture.onReady = [this] { events.append(QStringLiteral("ready")); };
        capture.onFinish = [this](const QString &text, const std::optional<QString> &error) {
            events.append(QStringLiteral("finish"));
            endings.append({text, error});
        };
    }
};

// A cloud dictation the test speaks for.
class FakeDictation final : public DictationSession {
public:
    // Recorded before the refusal check, so it holds the language even when start throws.
    QString language;
    bool stopped = false;
    bool cancelled = false;
    std::optional<QString> sessionID;
    // When set, start throws a QuilFailure carrying this sentence, and the capture has to pass it
    // on unchanged.
    std::optional<QString> refuse;

    void start(const QString &lang) override
    {
        language = lang;
        if (refuse)
            throw QuilFailure(*refuse);
    }
    void stop() override { stopped = true; }
    void cancel() override { cancelled = true; }
    std::optional<QString> completedSessionID() const override { return sessionID; }

    // The test plays the service's ending through this. It calls a local copy of onFinish, so the
    // call still stands if the handler clears onFinish or destroys this session. An unset handler
    // makes it do nothing.
    void finish(const QString &text, const std::optional<QString> &error)
    {
        if (const auto callback = onFinish)
            callback(text, error);
    }
};

// Runs every pending deleteLater now, without a running event loop, so the QPointers held on the
// fakes read null once their objects are gone.
void releaseDeferred()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class SpeechCaptureTest final : public QObject {
    Q_OBJECT
private slots:
    void refusals_data();
    void refusals();
    void aSessionFromReadyToFinalResult();
    void endings_data();
    void endings();
    void stopOnlyCountsOnceAndOnlyWhileRunning();
    void aNewStartSilencesTheOldSession();
    void levels_data();
    void levels();
    void theOwnerMayDeleteTheCaptureFromACallback_data();
    void theOwnerMayDeleteTheCaptureFromACallback();
    void cloudSessionsRelayAndKeepTheirIdOnlyOnACleanFinish();
    void permissionRequestCompletesOnceAndLater();
};

// setup names one fake desktop condition, which refusals turns into FakeSpeech flags. Rows that
// share a setup but differ in language show the order of checks: permissions and a missing device
// are judged before the language is.
void SpeechCaptureTest::refusals_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("onDevice");
    QTest::addColumn<bool>("useCloud");
    // An empty sentence means start must succeed instead of refusing.
    QTest::addColumn<QString>("sentence"); // empty: the session starts

    QTest::newRow("microphone not allowed") << "no-mic-permission" << "en-US" << false << false << notAllowed;
    QTest::newRow("recognition not allowed") << "no-recognition-permission" << "en-US" << false << false << notAllowed;
    QTest::newRow("language without a model") << "" << "zh-CN" << false << false << unavailable;
    QTest::newRow("recogniser unavailable") << "recognizer-unavailable" << "en-US" << false << false << unavailable;
    QTest::newRow("on-device asked, not supported") << "no-on-device" << "en-US" << true << false << noOnDevice;
    // Lacking on-device recognition matters only when onDevice is asked for, so this row starts a
    // session.
    QTest::newRow("on-device not asked, not supported") << "no-on-device" << "en-US" << false << false << "";
    QTest::newRow("no microphone") << "no-microphone" << "en-US" << true << false << noMicrophone;
    // With no input device the desktop answers "not allowed" too; settings cannot help there.
    QTest::newRow("no device at all") << "no-device" << "en-US" << false << false << noMicrophone;
    QTest::newRow("no device comes before the language") << "no-device" << "zh-CN" << false << false << noMicrophone;
    QTest::newRow("microphone will not start") << "microphone-fails" << "en-US" << true << false << microphoneFailed;
    QTest::newRow("permissions come before the language") << "no-mic-permission" << "zh-CN" << false << false << notAllowed;
    // Through the capture that makeCapture builds, the cloud path is refused with notInThisBuild.
    // The cloud test further down gets a session only by setting platform.cloudDictation itself.
    QTest::newRow("cloud dictation in this build") << "" << "zh-CN" << true << true << notInThisBuild;
}

void SpeechCaptureTest::refusals()
{
    QFETCH(QString, setup);
    QFETCH(QString, language);
    QFETCH(bool, onDevice);
    QFETCH(bool, useCloud);
    QFETCH(QString, sentence);

    FakeSpeech desktop;
    // "no-device" clears both the microphone permission and its presence, yet the expected
    // sentence is still noMicrophone, never notAllowed.
    desktop.microphoneAllowed = setup != QLatin1String("no-mic-permission") && setup != QLatin1String("no-device");
    desktop.recognitionAllowed = setup != QLatin1String("no-recognition-permission");
    desktop.recognizerAvailable = setup != QLatin1String("recognizer-unavailable");
    desktop.onDevice = setup != QLatin1String("no-on-device");
    desktop.microphonePresent = setup != QLatin1String("no-microphone") && setup != QLatin1String("no-device");
    desktop.microphoneStarts = setup != QLatin1String("microphone-fails");
    auto capture = desktop.makeCapture();
    Listener listener;
    listener.attach(*capture);

    // Success path: start returns with the capture running and exactly one ready, delivered before
    // start returned.
    if (sentence.isEmpty()) {
        capture->start(language, onDevice, useCloud);
        QVERIFY(capture->running());
        QCOMPARE(listener.events, QStringList{QStringLiteral("ready")});
        return;
    }
    // A refusal must come out of start as a thrown QuilFailure and must fire no callback, not even
    // onFinish.
    try {
        capture->start(language, onDevice, useCloud);
        QFAIL("start did not refuse");
    } catch (const QuilFailure &failure) {
        QCOMPARE(failure.description(), sentence);
    }
    QVERIFY(!capture->running());
    QVERIFY(listener.events.isEmpty());
    // Nothing is left recording or listening.
    if (desktop.microphone)
        QVERIFY(!desktop.microphone->recording);
    if (desktop.recognizer && desktop.recognizer->started)
        QVERIFY(desktop.recognizer->cancelled);
    // Nothing refused is kept: the objects made for the attempt go with the event loop.
    releaseDeferred();
    // After the deferred deletes the desktop's pointers read null, which proves the capture
    // released them with deleteLater.
    QVERIFY(!desktop.microphone);
    QVERIFY(!desktop.recognizer);
}

void SpeechCaptureTest::aSessionFromReadyToFinalResult()
{
    FakeSpeech desktop;
    auto capture = desktop.makeCapture();
    Listener listener;
    listener.attach(*capture);

    // onDevice is true here, and it reaches the recogniser as requireOnDevice, checked below.
    capture->start(QStringLiteral("en-US"), true, false);
    QCOMPARE(listener.events, QStringList{QStringLiteral("ready")}); // before start returned
    FakeSpeechRecognizer *recognizer = desktop.recognizer;
    FakeAudioInput *microphone = desktop.microphone;
    QVERIFY(recognizer->started);
    QVERIFY(recognizer->partialResults);
    QVERIFY(recognizer->requireOnDevice);
    QVERIFY(microphone->recording);

    // Each push is 1024 samples, and the recogniser receives all 2048. The level is 8 × RMS /
    // 32768, so a constant 1024 gives 1024 / 32768 × 8 = 0.25 and silence gives 0.
    microphone->pushConstant(1024, 1024);
    microphone->pushConstant(1024, 0);
    QCOMPARE(recognizer->audio.size(), 2048);
    QCOMPARE(listener.levels, (QList<double>{0.25, 0.0}));

    recognizer->partial(QStringLiteral("go"));
    recognizer->partial(QStringLiteral("go forward"));
    // stop ends the audio without cancelling and keeps the session running while it waits for the
    // final result. It also schedules exactly one fallback, with a delay of 1200.
    capture->stop();
    QVERIFY(!microphone->recording);
    QVERIFY(recognizer->audioEnded);
    QVERIFY(!recognizer->cancelled); // asked to finish, not to cancel
    QVERIFY(capture->running());
    QCOMPARE(desktop.scheduled.size(), 1);
    QCOMPARE(desktop.scheduled.first().first, 1200);

    recognizer->finalText(QStringLiteral("go forward ten meters"));
    // The final text reaches onText as well, just before onFinish, so texts gets three entries.
    QCOMPARE(listener.texts, (QStringList{"go", "go forward", "go forward ten meters"}));
    QCOMPARE(listener.endings.size(), 1);
    QCOMPARE(listener.endings.first().text, QStringLiteral("go forward ten meters"));
    QCOMPARE(listener.endings.first().error, std::nullopt);
    QVERIFY(!capture->running());
    // Recogniser sessions never report a completed session id; only a clean cloud ending does.
    QCOMPARE(capture->completedSessionID(), std::nullopt);

    // The fallback is now stale, and so is anything the recogniser still says.
    desktop.runScheduled();
    // A late error after the ending must not produce a second finish.
    recognizer->fail(QStringLiteral("late"));
    QCOMPARE(listener.events.count(QStringLiteral("finish")), 1);
    QCOMPARE(listener.events.last(), QStringLiteral("finish"));
}

// Each step is "partial:<text>", "final:<text>", "error:<description>",
// "both:<text>|<description>", "device-fails:<description>", "stop" or "fallback".
void SpeechCaptureTest::endings_data()
{
    // texts lists every onText payload. finalText is what onFinish carries, which is the last text
    // heard. An empty sentence means the error must be nullopt.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("finalText");
    QTest::addColumn<QString>("sentence"); // empty: none

    // An error while still running ends the session at once, with the last partial as its text.
    QTest::newRow("recogniser error before stop")
        << QStringList{"partial:hello", "error:Connection lost"} << QStringList{"hello"} << "hello"
        << interrupted + "Connection lost";
    QTest::newRow("partial and error together")
        << QStringList{"both:hello there|Audio ended"} << QStringList{"hello there"} << "hello there"
        << interrupted + "Audio ended";
    // After a stop, recogniser errors are ignored, and only the fallback ends the session, with
    // the last partial and noFinal.
    QTest::newRow("error after stop ignored, then the fallback")
        << QStringList{"partial:go", "stop", "error:No speech detected", "fallback"} << QStringList{"go"} << "go"
        << noFinal;
    QTest::newRow("fallback with nothing heard") << QStringList{"stop", "fallback"} << QStringList{} << "" << noFinal;
    // An empty final result is still a clean ending: its empty text is passed through onText, and
    // there is no error.
    QTest::newRow("final result with empty text")
        << QStringList{"partial:uh", "stop", "final:"} << QStringList{"uh", ""} << "" << "";
    QTest::newRow("final result without a stop")
        << QStringList{"final:go forward"} << QStringList{"go forward"} << "go forward" << "";
    // A failing microphone ends the session the same way a recogniser error does, with the
    // device's description after the prefix.
    QTest::newRow("device stops mid-session")
        << QStringList{"partial:go", "device-fails:音频设备停止传送声音。"} << QStringList{"go"} << "go"
        << interrupted + "音频设备停止传送声音。";
}

void SpeechCaptureTest::endings()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, texts);
    QFETCH(QString, finalText);
    QFETCH(QString, sentence);

    FakeSpeech desktop;
    auto capture = desktop.makeCapture();
    Listener listener;
    listener.attach(*capture);
    capture->start(QStringLiteral("en-US"), false, false);
    // QPointer, so the checks at the end can see the objects deleted.
    QPointer<FakeSpeechRecognizer> recognizer = desktop.recognizer;
    QPointer<FakeAudioInput> microphone = desktop.microphone;

    for (const QString &step : steps) {
        QVERIFY2(listener.endings.isEmpty(), "ended before the last step");
        // section cuts only at the first colon and value keeps the rest, so "both" values with
        // their '|' and descriptions that contain colons arrive whole.
        const QString kind = step.section(QLatin1Char(':'), 0, 0);
        const QString value = step.section(QLatin1Char(':'), 1);
        if (kind == QLatin1String("partial"))
            recognizer->partial(value);
        else if (kind == QLatin1String("final"))
            recognizer->finalText(value);
        else if (kind == QLatin1String("error"))
            recognizer->fail(value);
        else if (kind == QLatin1String("both"))
            recognizer->report(SpeechResult{value.section('|', 0, 0), false}, value.section('|', 1));
        else if (kind == QLatin1String("device-fails"))
            microphone->fail(value);
        else if (kind == QLatin1String("stop"))
            capture->stop();
        else if (kind == QLatin1String("fallback"))
            desktop.runScheduled();
        else
            QFAIL(qPrintable(step));
    }

    QCOMPARE(listener.texts, texts);
    QCOMPARE(listener.endings.size(), 1);
    QCOMPARE(listener.endings.first().text, finalText);
    QCOMPARE(listener.endings.first().error,
             sentence.isEmpty() ? std::nullopt : std::optional<QString>(sentence));
    QCOMPARE(listener.events.last(), QStringLiteral("finish"));
    QVERIFY(!capture->running());
    QCOMPARE(capture->completedSessionID(), std::nullopt);
    // The microphone is stopped on every kind of ending.
    QVERIFY(!microphone->recording);

    // After the ending nothing more reaches the owner, whatever still arrives.
    const int events = listener.events.size();
    recognizer->partial(QStringLiteral("late"));
    recognizer->finalText(QStringLiteral("late"));
    desktop.runScheduled();
    // A stop after the ending must neither schedule nor call back.
    capture->stop();
    QCOMPARE(listener.events.size(), events);

    // Resources are released once the event loop turns.
    releaseDeferred();
    QVERIFY(!recognizer);
    QVERIFY(!microphone);
}

void SpeechCaptureTest::stopOnlyCountsOnceAndOnlyWhileRunning()
{
    FakeSpeech desktop;
    auto capture = desktop.makeCapture();
    Listener listener;
    listener.attach(*capture);

    // A stop before any start does nothing and schedules no fallback.
    capture->stop();
    QVERIFY(desktop.scheduled.isEmpty());

    capture->start(QStringLiteral("en-US"), false, false);
    FakeAudioInput *microphone = desktop.microphone;
    // Two stops in a row schedule once and stop the microphone once.
    capture->stop();
    capture->stop();
    QCOMPARE(desktop.scheduled.size(), 1);
    QCOMPARE(microphone->stops, 1);
    QVERIFY(capture->running());

    // cancel ends the session silently, and the fallback still queued from stop is stale, so
    // running it changes nothing.
    capture->cancel();
    QVERIFY(!capture->running());
    desktop.runScheduled();
    // Only ready ever reached the owner: cancel never calls onFinish.
    QCOMPARE(listener.events, QStringList{QStringLiteral("ready")});
}

void SpeechCaptureTest::aNewStartSilencesTheOldSession()
{
    FakeSpeech desktop;
    auto capture = desktop.makeCapture();
    Listener listener;
    listener.attach(*capture);

    capture->start(QStringLiteral("en-US"), false, false);
    QPointer<FakeSpeechRecognizer> first = desktop.recognizer;
    QPointer<FakeAudioInput> firstMicrophone = desktop.microphone;
    first->partial(QStringLiteral("first"));
    capture->stop(); // leaves a fallback of the first session waiting

    // A second start cancels the first recogniser and stops its microphone, without any finish for
    // the first session.
    capture->start(QStringLiteral("en-US"), false, false);
    QVERIFY(capture->running());
    QVERIFY(first->cancelled);
    QVERIFY(!firstMicrophone->recording);
    FakeSpeechRecognizer *second = desktop.recognizer;
    QVERIFY(second != first);

    // Everything of the first session that comes late is dropped: results, errors, its
    // microphone, its stop fallback.
    first->partial(QStringLiteral("stale"));
    first->finalText(QStringLiteral("stale"));
    first->fail(QStringLiteral("stale"));
    // Turned back on so the stale microphone really pushes a loud buffer; its level and audio must
    // still be dropped.
    firstMicrophone->recording = true;
    firstMicrophone->pushConstant(1024, 30000);
    firstMicrophone->fail(QStringLiteral("stale"));
    desktop.runScheduled();
    QCOMPARE(listener.texts, QStringList{QStringLiteral("first")});
    QVERIFY(listener.endings.isEmpty());
    QVERIFY(listener.levels.isEmpty());
    QVERIFY(second->audio.isEmpty());
    QVERIFY(capture->running());

    // The second session starts from an empty transcript and ends on its own.
    capture->stop();
    desktop.runScheduled();
    QCOMPARE(listener.endings.size(), 1);
    QCOMPARE(listener.endings.first().text, QString());
    QCOMPARE(listener.endings.first().error, noFinal);

    // A start that is refused also ends a running session silently.
    capture->start(QStringLiteral("en-US"), false, false);
    // With no microphone present the next start throws, and the running session ends without an
    // ending.
    desktop.microphonePresent = false;
    QVERIFY_THROWS_EXCEPTION(QuilFailure, capture->start(QStringLiteral("en-US"), false, false));
    QVERIFY(!capture->running());
    QCOMPARE(listener.endings.size(), 1);
}

void SpeechCaptureTest::levels_data()
{
    // Each row feeds one buffer and expects level = min(1, 8 × RMS / 32768).
    QTest::addColumn<PcmBuffer>("buffer");
    QTest::addColumn<double>("level");

    // An empty buffer gives 0 and still yields one level callback.
    QTest::newRow("no frames") << PcmBuffer{} << 0.0;
    QTest::newRow("silence") << PcmBuffer(1024, 0) << 0.0;
    QTest::newRow("quiet") << PcmBuffer(1024, 1024) << 0.25;
    QTest::newRow("negative half as loud") << PcmBuffer(1024, -2048) << 0.5;
    // A single 16384 among 1024 samples has RMS sqrt(16384² / 1024) = 512, and 512 / 32768 × 8 =
    // 0.125; a peak measure would have given a capped 1.
    QTest::newRow("one loud sample in many") << [] {
        PcmBuffer buffer(1024, 0);
        buffer[7] = 16384;
        return buffer;
    }() << 8.0 * 0.5 / 32.0;
    // 32767 / 32768 × 8 is close to 8, so the level is capped at 1.
    QTest::newRow("full scale is capped") << PcmBuffer(1024, 32767) << 1.0;
    // The magnitude of -32768 gives exactly 8, which is also capped at 1.
    QTest::newRow("negative full scale is capped") << PcmBuffer(3, -32768) << 1.0;
}

void SpeechCaptureTest::levels()
{
    QFETCH(PcmBuffer, buffer);
    QFETCH(double, level);

    FakeSpeech desktop;
    auto capture = desktop.makeCapture();
    Listener listener;
    listener.attach(*capture);
    capture->start(QStringLiteral("en-US"), false, false);
    // One buffer must yield exactly one level callback.
    desktop.microphone->push(buffer);
    QCOMPARE(listener.levels.size(), 1);
    QVERIFY2(qAbs(listener.levels.first() - level) < 1e-6,
             qPrintable(QStringLiteral("%1 instead of %2").arg(listener.levels.first()).arg(level)));
}

// callback names the handler that deletes the capture, and steps lead up to it. Each list ends
// with the step that fires that handler, so nothing after it touches the deleted capture.
void SpeechCaptureTest::theOwnerMayDeleteTheCaptureFromACallback_data()
{
    QTest::addColumn<QString>("callback");
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("ready") << "ready" << QStringList{};
    QTest::newRow("level") << "level" << QStringList{"buffer"};
    QTest::newRow("text of a final result") << "text" << QStringList{"final"};
    QTest::newRow("finish on the final result") << "finish" << QStringList{"stop", "final"};
    QTest::newRow("finish on an error") << "finish" << QStringList{"partial", "error"};
    QTest::newRow("finish on a failing device") << "finish" << QStringList{"device-fails"};
    QTest::newRow("finish on the fallback") << "finish" << QStringList{"stop", "fallback"};
}

void SpeechCaptureTest::theOwnerMayDeleteTheCaptureFromACallback()
{
    QFETCH(QString, callback);
    QFETCH(QStringList, steps);

    FakeSpeech desktop;
    std::unique_ptr<SpeechCapture> capture = desktop.makeCapture();
    int calls = 0;
    // Resets the unique_ptr from inside the callback. calls proves the deleting handler ran
    // exactly once.
    const auto drop = [&] {
        ++calls;
        capture.reset();
    };
    // Only one handler is set per row, so the capture must also cope with the other handlers left
    // unset.
    if (callback == QLatin1String("ready"))
        capture->onReady = drop;
    else if (callback == QLatin1String("level"))
        capture->onLevel = [&](double) { drop(); };
    else if (callback == QLatin1String("text"))
        capture->onText = [&](const QString &) { drop(); };
    else
        capture->onFinish = [&](const QString &, const std::optional<QString> &) { drop(); };

    // In the "ready" row, start itself deletes the capture, because ready arrives before start
    // returns.
    capture->start(QStringLiteral("en-US"), false, false);
    QPointer<FakeSpeechRecognizer> recognizer = desktop.recognizer;
    QPointer<FakeAudioInput> microphone = desktop.microphone;
    for (const QString &step : steps) {
        if (step == QLatin1String("buffer"))
            microphone->pushConstant(1024, 100);
        else if (step == QLatin1String("partial"))
            recognizer->partial(QStringLiteral("go"));
        else if (step == QLatin1String("final"))
            recognizer->finalText(QStringLiteral("go"));
        else if (step == QLatin1String("error"))
            recognizer->fail(QStringLiteral("gone"));
        else if (step == QLatin1String("device-fails"))
            microphone->fail(QStringLiteral("gone"));
        else if (step == QLatin1String("stop"))
            capture->stop();
        else if (step == QLatin1String("fallback"))
            desktop.runScheduled();
    }
    // The capture is gone, and the code that called the handler must not have touched it
    // afterwards.
    QVERIFY(!capture);
    QCOMPARE(calls, 1);

    // What the deleted capture handed out stays harmless, and is released with it.
    if (recognizer)
        recognizer->finalText(QStringLiteral("late"));
    if (microphone)
        microphone->fail(QStringLiteral("late"));
    desktop.runScheduled();
    QCOMPARE(calls, 1);
    releaseDeferred();
    QVERIFY(!recognizer);
    QVERIFY(!microphone);
}

void SpeechCaptureTest::cloudSessionsRelayAndKeepTheirIdOnlyOnACleanFinish()
{
    FakeSpeech desktop;
    desktop.onDevice = false; // not consulted on the cloud path
    SpeechPlatform platform = desktop.platform();
    QPointer<FakeDictation> dictation;
    std::optional<QString> refuse;
    // Each session the capture asks for is recorded in dictation and copies the current refuse, so
    // setting refuse later affects only the sessions made after it.
    platform.cloudDictation = [&]() -> std::unique_ptr<DictationSession> {
        auto made = std::make_unique<FakeDictation>();
        made->refuse = refuse;
        dictation = made.get();
        return made;
    };
    SpeechCapture capture(platform);
    Listener listener;
    listener.attach(capture);

    // On the cloud path no microphone is made, and ready waits until the service calls it.
    capture.start(QStringLiteral("zh-CN"), true, true);
    QVERIFY(capture.running());
    QCOMPARE(dictation->language, QStringLiteral("zh-CN"));
    QVERIFY(listener.events.isEmpty()); // ready comes from the service, later
    QCOMPARE(desktop.microphonesMade, 0);
    // The test acts as the service by calling the handlers the capture installed on the session;
    // each must be relayed to the listener in order.
    dictation->onReady();
    dictation->onText(QStringLiteral("你好"));
    dictation->onLevel(0.5);
    // stop is passed to the session and schedules no fallback of its own, as the check after it
    // shows.
    capture.stop();
    capture.stop();
    QVERIFY(dictation->stopped);
    QVERIFY(desktop.scheduled.isEmpty()); // the cloud session has its own timing
    // A clean finish keeps this session's id, and completedSessionID returns it afterwards.
    dictation->sessionID = QStringLiteral("5D1C0E1A-93B4-4C55-8C6E-2F5B9B0F0A11");
    dictation->finish(QStringLiteral("你好。"), std::nullopt);
    QCOMPARE(listener.events, (QStringList{"ready", "text", "level", "finish"}));
    QCOMPARE(listener.endings.first().text, QStringLiteral("你好。"));
    QCOMPARE(capture.completedSessionID(), dictation->sessionID);
    QVERIFY(!capture.running());

    // The next start forgets the id; an ending with a sentence never keeps one.
    QPointer<FakeDictation> previous = dictation;
    capture.start(QStringLiteral("zh-CN"), false, true);
    QCOMPARE(capture.completedSessionID(), std::nullopt);
    QVERIFY(dictation != previous);
    dictation->sessionID = QStringLiteral("5D1C0E1A-93B4-4C55-8C6E-2F5B9B0F0A12");
    // An ending with an error sentence leaves completedSessionID empty, even though the session
    // has an id.
    dictation->finish(QStringLiteral("半句"), QStringLiteral("云端听写中断。"));
    QCOMPARE(listener.endings.size(), 2);
    QCOMPARE(listener.endings.last().error, QStringLiteral("云端听写中断。"));
    QCOMPARE(capture.completedSessionID(), std::nullopt);

    // A cancelled session's relays are dead, and a refused start throws the service's sentence.
    capture.start(QStringLiteral("zh-CN"), false, true);
    QPointer<FakeDictation> cancelled = dictation;
    capture.cancel();
    QVERIFY(cancelled->cancelled);
    // The cancelled session's handlers no longer reach the listener, so endings stays at two.
    cancelled->onText(QStringLiteral("stale"));
    cancelled->finish(QStringLiteral("stale"), std::nullopt);
    QCOMPARE(listener.endings.size(), 2);
    // Set before the next start, so the session made for it throws from its start.
    refuse = QStringLiteral("云端听写暂时不可用。");
    try {
        capture.start(QStringLiteral("zh-CN"), false, true);
        QFAIL("start did not refuse");
    } catch (const QuilFailure &failure) {
        QCOMPARE(failure.description(), *refuse);
    }
    QVERIFY(!capture.running());
    // dictation now points to the refused session, which the capture cancelled after its start
    // threw.
    QVERIFY(dictation->cancelled);
}

void SpeechCaptureTest::permissionRequestCompletesOnceAndLater()
{
    int completions = 0;
    // The completion must not run inside request itself.
    SpeechPermission::request([&] { ++completions; });
    QCOMPARE(completions, 0);
    // It arrives later, through the event loop.
    QTRY_COMPARE(completions, 1);
    // Further event processing never calls it a second time.
    QCoreApplication::processEvents();
    QCOMPARE(completions, 1);
}

// The moc output is included here because the test class, with its Q_OBJECT, is declared in this
// .cpp file.
QTEST_MAIN(SpeechCaptureTest)
#include "tst_speechcapture.moc"
