// The Qt Multimedia microphone where no sound server runs (the test points the sound client
// at a socket that does not exist): it says there is no microphone, refuses to start, and a
// speech capture on it refuses with the user's sentence, all without hanging or crashing.
#include "LinuxSpeech.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "platform/linux/QtAudioInput.h"
#include "store/QuilFailure.h"
#include "voice/SpeechCapture.h"
#include "voice/SpeechPermission.h"

#include <QtTest>

namespace {

QString refusal(SpeechCapture &capture)
{
    try {
        capture.start(QStringLiteral("en-US"), true, false);
    } catch (const QuilFailure &failure) {
        return failure.description();
    }
    return {};
}

} // namespace

class QtAudioInputUnavailableTest final : public QObject {
    Q_OBJECT
private slots:
    void noMicrophoneIsReported();
    void captureRefusesWithoutCallingBack();
};

void QtAudioInputUnavailableTest::noMicrophoneIsReported()
{
    QVERIFY(!QtAudioInput::deviceExists());
    QVERIFY(!QtAudioInput::deviceExists());
    QtAudioInput input;
    int calls = 0;
    input.onBuffer = [&](const PcmBuffer &) { ++calls; };
    input.onFailure = [&](const QString &) { ++calls; };
    QVERIFY(!input.available());
    QVERIFY(!input.start());
    input.stop();
    QCoreApplication::processEvents();
    QCOMPARE(calls, 0);
}

void QtAudioInputUnavailableTest::captureRefusesWithoutCallingBack()
{
    // As the desktop is: no device, so no permission answer either; the user is told the
    // microphone is missing rather than sent to settings.
    int calls = 0;
    SpeechCapture capture(linuxSpeechPlatform());
    capture.onReady = [&] { ++calls; };
    capture.onFinish = [&](const QString &, const std::optional<QString> &) { ++calls; };
    QCOMPARE(refusal(capture), QStringLiteral("未找到可用麦克风。"));
    QVERIFY(!capture.running());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(calls, 0);
}

QTEST_MAIN(QtAudioInputUnavailableTest)
#include "tst_qtaudioinput_unavailable.moc"
