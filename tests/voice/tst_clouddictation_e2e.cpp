// Cloud dictation end to end on a private desktop (Xvfb, Openbox, a D-Bus session and the
// accessibility bus, started by private-desktop.sh): a recording played as the microphone
// streams through the speech capture and the cloud dictation to the fake stream server over
// TLS, whose scripted transcript is then written into a Qt application's text field.
#include "DictationTesting.h"
#include "FieldsApp.h"
#include "RawFileAudioInput.h"
#include "voice/AccessibilityBridge.h"
#include "voice/SpeechCapture.h"

#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/QtClipboard.h"
#include "platform/linux/XTestPaste.h"
#include "platform/linux/XcbWindowManager.h"

#include <QFile>
#include <QtTest>

#include <unistd.h>

namespace {

// The raw recording played as the microphone; initTestCase requires it to exist, and its bytes are
// later compared with the audio the fake service received.
const QString recording = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");

} // namespace

class CloudDictationEndToEnd final : public QObject {
    Q_OBJECT

    XcbWindowManager m_windows;
    AtspiAccessibility m_accessibility;
    XTestPaste m_paste;
    QtClipboard m_clipboard;
    // The bridge gets the four platform pieces and this process's own id with an application
    // identifier; initTestCase asks it for permission before any test uses it.
    AccessibilityBridge m_bridge{{m_windows, m_accessibility, m_paste, m_clipboard},
                                 {getpid(), QStringLiteral("ai.tavi.quil")}};

private slots:
    void initTestCase()
    {
        // Outside the desktop started by private-desktop.sh there is no display or accessibility
        // bus, so the whole case is skipped rather than failed.
        if (qgetenv("TAVI_PRIVATE_DESKTOP") != "1")
            QSKIP("runs only on the private desktop of private-desktop.sh");
        QVERIFY(QFile::exists(recording));
        QVERIFY(testAuthority());
        m_bridge.request();
        // The permission can arrive asynchronously, so it is polled for up to 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(m_bridge.allowed(), 10000);
    }

    void theSpokenTranscriptLandsInTheField()
    {
        DictationRig rig;
        QVERIFY(rig.ready());
        // Three scripted groups: first ready, then "你好" for r1, then a revised r1 "你好，" plus r2
        // "世界" and the end. The expected live text is only "你好", and the expected final text
        // "你好，世界" is the last r1 text followed by r2.
        rig.stream.setScript({{FakeDictationStream::ready()},
                              {FakeDictationStream::result("r1", "你好", true)},
                              {FakeDictationStream::result("r1", "你好，", false, 0.1),
                               FakeDictationStream::result("r2", "世界", false, 1.4), FakeDictationStream::ended()}});
        bool played = false;
        // Capture takes its audio from this factory, and onEnd marks when the file has been fully
        // played.
        rig.audioInput = [&played]() -> std::unique_ptr<AudioInput> {
            auto input = std::make_unique<RawFileAudioInput>(recording);
            input->onEnd = [&played] { played = true; };
            return input;
        };
        SpeechPlatform platform;
        platform.cloudDictation = CloudDictation::factory(rig.services());
        SpeechCapture capture(platform);
        QStringList live;
        std::optional<DictationEnding> ending;
        capture.onText = [&](const QString &text) { live.append(text); };
        capture.onFinish = [&](const QString &text, const std::optional<QString> &error) { ending = {text, error}; };

        FieldsApp fields(QStringLiteral("qt"));
        QVERIFY(fields.ready());
        QVERIFY(fields.focus("line"));
        std::optional<InputTarget> target;
        // Polls until the bridge's captured target belongs to the fields app's pid, so the text is
        // inserted into that app and not into whichever window had focus before.
        QVERIFY(QTest::qWaitFor(
            [&] {
                target = m_bridge.capture();
                return target && target->application.pid == fields.pid();
            },
            10000));

        capture.start(QStringLiteral("zh-CN"), false, true);
        // The order matters: stop only after the whole recording has played and the live text has
        // arrived, so the service has heard all of the audio.
        QTRY_VERIFY_WITH_TIMEOUT(played, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(live, QStringList{"你好"}, 20000);
        capture.stop();
        QTRY_VERIFY_WITH_TIMEOUT(ending.has_value(), 20000);
        QCOMPARE(ending->text, QStringLiteral("你好，世界"));
        QCOMPARE(ending->error, std::nullopt);
        QVERIFY(capture.completedSessionID());

        // The service heard the whole recording, in 100 ms frames, then the end of audio.
        QFile file(recording);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const FakeDictationStream::Stream &stream = rig.stream.streams().last();
        // startsWith lets the stream hold more bytes after the recording, as long as the recording
        // comes first and complete.
        QVERIFY(stream.audio.startsWith(file.readAll()));
        QCOMPARE(stream.payloadSizes.last(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.stream.streams().last().closed, 20000);
        QCOMPARE(rig.stream.streams().last().closeCode, 1000);
        QCOMPARE(rig.stream.streams().last().violations, QStringList());

        QString sentence;
        m_bridge.insert(ending->text, target, [&](const QString &s) { sentence = s; });
        QTRY_VERIFY_WITH_TIMEOUT(!sentence.isEmpty(), 10000);
        // The spoken confirmation sentence must start with "已填入 ", the prefix that comes before an
        // application's name.
        QVERIFY2(sentence.startsWith(QStringLiteral("已填入 ")), qPrintable(sentence));
        QCOMPARE(fields.get("line").first, QStringLiteral("你好，世界"));
    }
};

QTEST_MAIN(CloudDictationEndToEnd)
#include "tst_clouddictation_e2e.moc"
