// The Qt Multimedia microphone against a real sound server whose microphone plays what the
// test writes into a pipe: a recording goes through the sound server, the microphone and
// PocketSphinx and comes out as its words; a microphone that disappears mid-session ends
// the session with the interruption sentence; a microphone slow to deliver its first buffer
// is waited for. Run by private-sound-server.sh.
#include "LinuxSpeech.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "platform/linux/QtAudioInput.h"
#include "voice/SpeechCapture.h"
#include "voice/SpeechPermission.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QString recording = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");

// Writes into the server's microphone pipe from a thread of its own, since the pipe blocks
// until the server reads.
class PipeWriter final {
public:
    explicit PipeWriter(QByteArray audio) : audio_(std::move(audio))
    {
        thread_ = std::thread([this] {
            const QByteArray path = qgetenv("TAVI_TEST_MICROPHONE_PIPE");
            const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            qsizetype at = 0;
            while (at < audio_.size()) {
                const ssize_t written = ::write(fd, audio_.constData() + at, size_t(audio_.size() - at));
                if (written <= 0)
                    break;
                at += written;
            }
            ::close(fd);
        });
    }
    ~PipeWriter() { thread_.join(); }

private:
    QByteArray audio_;
    std::thread thread_;
};

struct Session {
    int buffers = 0;
    int finishes = 0;
    QString text;
    std::optional<QString> error;

    void attach(SpeechCapture &capture)
    {
        capture.onLevel = [this](double) { ++buffers; };
        capture.onFinish = [this](const QString &finalText, const std::optional<QString> &sentence) {
            ++finishes;
            text = finalText;
            error = sentence;
        };
    }
};

SpeechPlatform platformWithoutFallback()
{
    // Decoding may lag behind a pipe that plays faster than real time, so the stop
    // fallback is kept from firing: the final result is what is under test here.
    SpeechPlatform platform = linuxSpeechPlatform();
    platform.schedule = [](int, std::function<void()>) {};
    return platform;
}

} // namespace

class QtAudioInputE2eTest final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void aRecordingThroughTheSoundServerBecomesItsWords();
    void theStallIsCountedFromTheFirstBuffer();
    // Last: it unloads the microphone of the sound server.
    void aMicrophoneThatDisappearsEndsTheSession();
};

void QtAudioInputE2eTest::initTestCase()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("TAVI_TEST_MICROPHONE_PIPE"));
    QVERIFY(QtAudioInput::deviceExists());
    QVERIFY(QtAudioInput::deviceExists());
    QVERIFY(PocketSphinxRecognizer::installed());
}

void QtAudioInputE2eTest::aRecordingThroughTheSoundServerBecomesItsWords()
{
    QFile file(recording);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray speech = file.readAll();
    const QByteArray silence(AudioInput::sampleRate * 2, '\0'); // one second

    SpeechCapture capture(platformWithoutFallback());
    Session session;
    session.attach(capture);
    capture.start(QStringLiteral("en-US"), true, false);
    QVERIFY(capture.running());
    {
        PipeWriter writer(speech + silence);
        const int expected = int((speech.size() + silence.size()) / 2 / AudioInput::framesPerBuffer) - 2;
        QTRY_VERIFY_WITH_TIMEOUT(session.buffers >= expected, 30000);
    }
    capture.stop();
    QTRY_COMPARE_WITH_TIMEOUT(session.finishes, 1, 60000);
    QCOMPARE(session.error, std::nullopt);
    QCOMPARE(session.text, QStringLiteral("go forward ten meters"));
}

// A device may take seconds to deliver its first buffer (a Bluetooth headset switching to its
// microphone profile): until then a silent wire is waited for. Once audio has flowed, the same
// silence means the stream died, and the session ends with the device's sentence.
void QtAudioInputE2eTest::theStallIsCountedFromTheFirstBuffer()
{
    constexpr auto stall = 300ms;
    SpeechPlatform platform = platformWithoutFallback();
    platform.audioInput = [] { return std::make_unique<QtAudioInput>(QtAudioInput::Timing{10min, stall}); };
    SpeechCapture capture(platform);
    Session session;
    session.attach(capture);
    capture.start(QStringLiteral("en-US"), false, false);

    // Nothing is written yet: many stall periods go by with the session still listening.
    QElapsedTimer silent;
    silent.start();
    QTRY_VERIFY_WITH_TIMEOUT(silent.elapsed() >= 10 * stall.count(), 60000);
    QCOMPARE(session.buffers, 0);
    QCOMPARE(session.finishes, 0);
    QVERIFY(capture.running());

    {
        PipeWriter writer(QByteArray(AudioInput::sampleRate, '\0')); // half a second
        QTRY_VERIFY_WITH_TIMEOUT(session.buffers > 0, 30000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(session.finishes, 1, 30000);
    QCOMPARE(session.error, std::optional(QStringLiteral("语音识别中断：音频设备停止传送声音。")));
    QVERIFY(!capture.running());
}

void QtAudioInputE2eTest::aMicrophoneThatDisappearsEndsTheSession()
{
    SpeechCapture capture(platformWithoutFallback());
    Session session;
    session.attach(capture);
    capture.start(QStringLiteral("en-US"), false, false);
    {
        PipeWriter writer(QByteArray(AudioInput::sampleRate, '\0'));
        QTRY_VERIFY_WITH_TIMEOUT(session.buffers > 0, 30000);
    }
    QCOMPARE(QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QStringLiteral("module-pipe-source")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(session.finishes, 1, 30000);
    QVERIFY(session.error);
    QVERIFY2(session.error->startsWith(QStringLiteral("语音识别中断：")), qPrintable(*session.error));
    QVERIFY(!capture.running());
}

QTEST_MAIN(QtAudioInputE2eTest)
#include "tst_qtaudioinput_e2e.moc"
