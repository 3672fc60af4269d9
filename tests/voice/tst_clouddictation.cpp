// Cloud dictation against the fake service over real TLS on loopback: what each script of the
// service ends in, what the client sends (checked by the fake server byte for byte), the
// audio that is still on its way at the stop, the pending limit, a changed account, the
// watchdog, and that the owner may delete the capture from inside the final callback.
#include "DictationTesting.h"
#include "store/QuilFailure.h"
#include "voice/SpeechCapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

const QString endedAbnormally = QStringLiteral("云端语音未正常结束，结果仅留在预览，不会自动填入。");
const QString incomplete = QStringLiteral("未收到完整的最终识别结果，请检查预览后确认。");
const QString notReady = QStringLiteral("连接尚未就绪，麦克风没有开启。请重试。");
const QString authFailed = QStringLiteral("云端语音授权失败，麦克风未开启。");
const QString ownerOnMessage = QStringLiteral("设备已断开或账号已变化，语音结果未写入。");
const QString ownerOnAudio = QStringLiteral("设备已断开或账号已变化，录音已停止。");
const QString tooSlow = QStringLiteral("网络跟不上录音速度，已停止收音。请检查预览后重试。");
const QString timedOut = QStringLiteral("云端语音连接超时，未将不完整结果自动填入。");
const QString unavailable = QStringLiteral("云端语音暂不可用，麦克风未开启。可选择系统识别后重试。");
const QString subscriptionNeeded = QStringLiteral("此云端功能需要 Tavi 月度订阅（¥35/月）。本机内容已保留。 麦克风未开启。");
const QString accountRefused = QStringLiteral("当前账号暂不能使用此云端功能。请查看订阅状态。 麦克风未开启。");
const QString micNotAllowed = QStringLiteral("请先在偏好与权限中允许麦克风。");
const QString connectFirst = QStringLiteral("先连接 Tavi 账号，再使用云端语音。也可选择系统识别。");

// Timeout in milliseconds for most waits below. It only bounds how long a failing test hangs.
constexpr int patience = 20000;

using Stream = FakeDictationStream;
using Messages = QList<FakeDictationStream::Message>;

// Everything a dictation told its owner.
struct Listener {
    QStringList texts;
    int readies = 0;
    QList<DictationEnding> endings;

    // A template so the same recorder serves both CloudDictation and SpeechCapture, which only
    // need onText, onReady and onFinish members of these shapes. Attaching overwrites those
    // callbacks, and the lambdas capture this, so the Listener must outlive the session.
    template <class Session>
    void attach(Session &session)
    {
        session.onText = [this](const QString &text) { texts.append(text); };
        session.onReady = [this] { ++readies; };
        session.onFinish = [this](const QString &text, const std::optional<QString> &error) {
            endings.append({text, error});
        };
    }
};

QByteArray bytesOf(const PcmBuffer &samples)
{
    // Two bytes per qint16 sample in host byte order, for comparing with the audio bytes the fake
    // server collected.
    return QByteArray(reinterpret_cast<const char *>(samples.constData()), samples.size() * 2);
}

PcmBuffer ramp(qsizetype frames, int from = 0)
{
    // Samples step by 13 so a dropped, doubled or reordered chunk changes the bytes. from
    // continues an earlier ramp, for example ramp(100, 2500) goes on where ramp(2500) stopped.
    // Products above the qint16 range are narrowed by the cast.
    PcmBuffer samples(frames);
    for (qsizetype i = 0; i < frames; ++i)
        samples[i] = qint16((from + i) * 13);
    return samples;
}

} // namespace

// Each test function gets a fresh rig with a fake service, a fake stream server, a fake
// microphone, a clock and tokens, plus a CloudDictation built from the rig's services.
class CloudDictationTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<DictationRig> rig;
    // cleanup resets this before rig, so the session never outlives the fakes it talks to.
    std::unique_ptr<CloudDictation> dictation;
    Listener listener;

    // Starts a session and waits until the microphone is open.
    bool streaming(const QString &language = QStringLiteral("zh-CN"))
    {
        // start returns at once. The fake microphone exists only after the session request and the
        // stream's ready, so its recording state is polled. The result is false on timeout.
        dictation->start(language);
        return QTest::qWaitFor([this] { return rig->microphone && rig->microphone->recording; }, patience);
    }
    // Callers must first make sure the fake server has accepted at least one stream.
    const Stream::Stream &lastStream() const { return rig->stream.streams().last(); }
    // The session's socket reached the server and was closed normally.
    void expectClosedNormally()
    {
        // 1000 is the WebSocket normal-closure code. violations lists whatever the fake server
        // found wrong in the client's bytes.
        QTRY_VERIFY_WITH_TIMEOUT(!rig->stream.streams().isEmpty() && lastStream().closed, patience);
        QCOMPARE(lastStream().closeCode, 1000);
        QCOMPARE(lastStream().violations, QStringList());
    }

private slots:
    // Runs once. Without the certificate authority no loopback TLS connection can succeed.
    void initTestCase() { QVERIFY2(testAuthority(), "openssl could not make the test certificate authority"); }

    void init()
    {
        rig = std::make_unique<DictationRig>();
        // ready() reports whether the rig's servers came up. Without them no test can run.
        QVERIFY(rig->ready());
        dictation = std::make_unique<CloudDictation>(rig->services());
        listener = {};
        listener.attach(*dictation);
    }
    void cleanup()
    {
        dictation.reset();
        rig.reset();
    }

    void scripts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<Messages>("partway"); // after the first audio frame
        QTest::addColumn<Messages>("atEnd");   // after the end of audio
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");    // "" none
        QTest::addColumn<bool>("keepsID");

        const auto ended = Stream::ended();
        // r1 arrives partial, then final at 0.1, followed by r2 final at 1.2. Chinese text is
        // joined with no separator.
        QTest::newRow("zh, partial then final") << "zh-CN" << Messages{Stream::result("r1", "你好", true)}
            << Messages{Stream::result("r1", "你好", false, 0.1), Stream::result("r2", "世界", false, 1.2), ended}
            << "你好世界" << "" << true;
        // r2 (start 1.0) arrives before r1 (start 0.2), yet the text follows start time, with
        // English words joined by a space.
        QTest::newRow("en, finals in start order") << "en-US" << Messages{}
            << Messages{Stream::result("r2", "world", false, 1.0), Stream::result("r1", "hello", false, 0.2), ended}
            << "hello world" << "" << true;
        // The final without StartTime sorts as 0, before r2 at 0.5.
        QTest::newRow("final without start time counts as 0") << "en-US" << Messages{}
            << Messages{Stream::result("r2", "b", false, 0.5), Stream::result("r1", "a", false, std::nullopt), ended}
            << "a b" << "" << true;
        // Once r1 was final, a later partial with the same id replaces its text with "b" but does
        // not make the result incomplete.
        QTest::newRow("partial update keeps a final id final") << "en-US" << Messages{}
            << Messages{Stream::result("r1", "a", false), Stream::result("r1", "b", true), ended} << "b" << "" << true;
        // A result that never became final keeps its text in the ending but adds the incomplete
        // error and drops the session ID.
        QTest::newRow("partial only is incomplete") << "zh-CN" << Messages{Stream::result("r1", "你好", true)}
            << Messages{ended} << "你好" << incomplete << false;
        // An unfinished result with empty text does not count as incomplete.
        QTest::newRow("unfinished but empty is complete") << "zh-CN" << Messages{}
            << Messages{Stream::result("r1", "好", false), Stream::result("r2", "", true), ended} << "好" << "" << true;
        // Nothing recognised gives empty text and no error, and still no session ID.
        QTest::newRow("no results") << "zh-CN" << Messages{} << Messages{ended} << "" << "" << false;
        QTest::newRow("unknown and missing types are ignored") << "zh-CN" << Messages{}
            << Messages{Stream::text({{"type", "progress"}}), Stream::text({{"status", "done"}}),
                        Stream::result("r1", "好", false), ended}
            << "好" << "" << true;
        QTest::newRow("ended with another status") << "zh-CN" << Messages{Stream::result("r1", "你好", true)}
            << Messages{Stream::ended("failed")} << "你好" << endedAbnormally << false;
        QTest::newRow("ended without status") << "zh-CN" << Messages{} << Messages{Stream::text({{"type", "ended"}})}
            << "" << endedAbnormally << false;
        QTest::newRow("error") << "zh-CN" << Messages{Stream::result("r1", "你", true)}
            << Messages{Stream::text({{"type", "error"}, {"message", "x"}})} << "你" << endedAbnormally << false;
        QByteArray corrupted = Stream::frame(R"({"Transcript":{}})");
        // Flipping the low bit of the last byte breaks the frame's trailing checksum without
        // changing its length.
        corrupted[corrupted.size() - 1] = char(corrupted[corrupted.size() - 1] ^ 1);
        QTest::newRow("frame with a bad checksum") << "zh-CN" << Messages{}
            << Messages{{true, corrupted}, ended} << "" << endedAbnormally << false;
        QTest::newRow("payload not a JSON object") << "zh-CN" << Messages{}
            << Messages{Stream::event("[1]"), ended} << "" << endedAbnormally << false;
        QTest::newRow("text not JSON") << "zh-CN" << Messages{} << Messages{{false, "not json"}, ended} << ""
                                       << endedAbnormally << false;
        // A ready after the session is already ready ends it abnormally.
        QTest::newRow("second ready") << "zh-CN" << Messages{Stream::ready()} << Messages{ended} << ""
                                      << endedAbnormally << false;
    }
    void scripts()
    {
        QFETCH(QString, language);
        QFETCH(Messages, partway);
        QFETCH(Messages, atEnd);
        QFETCH(QString, text);
        QFETCH(QString, error);
        QFETCH(bool, keepsID);

        // A script is three message lists: on connect, after the first audio frame, after end of
        // audio.
        rig->stream.setScript({{Stream::ready()}, partway, atEnd});
        QVERIFY(streaming(language));
        QCOMPARE(listener.readies, 1);
        // 1600 samples are 3200 bytes, exactly one outgoing frame.
        const PcmBuffer spoken = ramp(1600);
        QVERIFY(rig->microphone->push(spoken));
        // Partway messages come back after the first frame; stop once they were read.
        QTRY_VERIFY_WITH_TIMEOUT(!lastStream().payloadSizes.isEmpty(), patience);
        // Rows with partway messages wait until these were read. Rows whose partway message
        // already ended the session are not stopped again.
        if (!partway.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(!listener.texts.isEmpty() || !listener.endings.isEmpty(), patience);
        if (listener.endings.isEmpty())
            dictation->stop();
        QTRY_COMPARE_WITH_TIMEOUT(listener.endings.size(), 1, patience);
        QCOMPARE(listener.endings.first().text, text);
        QCOMPARE(listener.endings.first().error, error.isEmpty() ? std::nullopt : std::optional(error));
        QCOMPARE(dictation->completedSessionID().has_value(), keepsID);
        if (keepsID)
            QCOMPARE(dictation->completedSessionID()->toLower(), lastStream().path.section('/', -1));
        // The microphone is either deleted, so the QPointer is null, or no longer recording.
        QVERIFY(!rig->microphone || !rig->microphone->recording);
        expectClosedNormally();
        // What went out: the auth message first, then the audio as spoken, then the end of audio.
        QVERIFY(!lastStream().received.first().binary);
        // Only sessions that reached the end of audio sent it. Theirs is one 3200-byte frame and
        // then an empty frame marking the end.
        if (lastStream().endOfAudio) {
            QCOMPARE(lastStream().payloadSizes, (QList<int>{3200, 0}));
            QCOMPARE(lastStream().audio, bytesOf(spoken));
        }
        // Nothing further: not the watchdog, nor the stop of a session that is over.
        rig->fireWatchdogs();
        dictation->cancel();
        QCOMPARE(listener.endings.size(), 1);
    }

    void streamSessionReplies_data()
    {
        // Failed session requests end with empty text before any microphone or stream exists. A
        // 402 with subscription_required has its own message, and any other 402 code gets the
        // account message. Everything else here, including 200 where 201 is expected, a redirect
        // and a dropped connection, is reported as unavailable.
        QTest::addColumn<std::optional<FakeService::Reply>>("answer");
        QTest::addColumn<QString>("error");
        using Reply = FakeService::Reply;
        QTest::newRow("402 subscription required") << std::optional(Reply::error(402, "subscription_required"))
                                                   << subscriptionNeeded;
        QTest::newRow("402 other code") << std::optional(Reply::error(402, "wallet_insufficient_balance"))
                                        << accountRefused;
        QTest::newRow("500") << std::optional(Reply::error(500, "boom")) << unavailable;
        QTest::newRow("200 instead of 201") << std::optional(Reply::json(200, QJsonObject{})) << unavailable;
        QTest::newRow("redirect") << std::optional(Reply::redirect("https://example.invalid/")) << unavailable;
        QTest::newRow("connection dropped") << std::optional(Reply::dropConnection()) << unavailable;
    }
    void streamSessionReplies()
    {
        QFETCH(std::optional<FakeService::Reply>, answer);
        QFETCH(QString, error);
        // Always gives the same answer to every request to this path.
        rig->service.answer("POST", "/dictations/stream-sessions", *answer, FakeService::Times::Always);
        dictation->start(QStringLiteral("zh-CN"));
        QTRY_COMPARE_WITH_TIMEOUT(listener.endings.size(), 1, patience);
        QCOMPARE(listener.endings.first().text, QString());
        QCOMPARE(listener.endings.first().error, std::optional(error));
        QCOMPARE(rig->microphonesMade, 0);
        QCOMPARE(rig->stream.streams().size(), 0);
    }

    void theStreamSessionRequest()
    {
        // Empty scripts: the stream connects but the server never sends ready.
        rig->stream.setScript({{}, {}, {}});
        dictation->start(QStringLiteral("en-US"));
        QTRY_COMPARE_WITH_TIMEOUT(rig->stream.streams().size(), 1, patience);
        const FakeService::Request request = rig->service.requestsTo("/dictations/stream-sessions").first();
        QCOMPARE(request.method, QByteArray("POST"));
        QList<QByteArray> ours;
        // Only the client's own headers are kept, so headers the network stack adds do not matter.
        // The list comparison pins their order and that Accept is absent.
        for (const auto &[name, value] : request.headers)
            if (name.startsWith("X-") || name == "Authorization" || name == "Content-Type" || name == "Accept")
                ours.append(name);
        QCOMPARE(ours, (QList<QByteArray>{"X-Tavi-Client", "Authorization", "X-Expected-User-Id",
                                          "X-Expected-Workspace-Id", "Content-Type"}));
        // run_id differs per run, so only the prefix and suffix of the body are checked.
        QVERIFY(request.body.startsWith("{\"run_id\":\""));
        QVERIFY(request.body.endsWith("\",\"language_code\":\"en-US\"}"));
        QCOMPARE(rig->service.requestsWithCookie(), 0);
        QCOMPARE(lastStream().violations, QStringList());
    }

    void startRefusals_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("error");
        QTest::newRow("microphone not allowed") << "microphone" << micNotAllowed;
        QTest::newRow("no session") << "signed out" << connectFirst;
        QTest::newRow("session expired") << "expired" << connectFirst;
    }
    void startRefusals()
    {
        QFETCH(QString, setup);
        QFETCH(QString, error);
        rig->microphoneAllowed = setup != QLatin1String("microphone");
        if (setup == QLatin1String("signed out"))
            rig->tokens->clear();
        if (setup == QLatin1String("expired"))
            rig->now = rig->session.expiresAt;
        try {
            dictation->start(QStringLiteral("zh-CN"));
            QFAIL("started");
        } catch (const QuilFailure &failure) {
            QCOMPARE(failure.description(), error);
        }
        QCOMPARE(rig->service.requestCount("/dictations/stream-sessions"), 0);
        QVERIFY(rig->watchdogs.isEmpty());
        QCOMPARE(listener.endings.size(), 0);
    }

    void stopBeforeReady_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::newRow("while requesting") << false;
        QTest::newRow("connected, not ready") << true;
    }
    void stopBeforeReady()
    {
        QFETCH(bool, connected);
        rig->stream.setScript({{}, {}, {}});
        dictation->start(QStringLiteral("zh-CN"));
        // The connected row waits until the fake server has seen the client's authorization
        // message.
        if (connected)
            QTRY_VERIFY_WITH_TIMEOUT(!rig->stream.streams().isEmpty() && lastStream().authorized, patience);
        dictation->stop();
        // No wait: the ending was delivered inside stop.
        QCOMPARE(listener.endings.size(), 1);
        QCOMPARE(listener.endings.first().text, QString());
        QCOMPARE(listener.endings.first().error, std::optional(notReady));
        QCOMPARE(rig->microphonesMade, 0);
        if (connected) {
            expectClosedNormally();
            QVERIFY(lastStream().payloadSizes.isEmpty());
        }
        // A late reply or message of the stopped session changes nothing.
        QTRY_COMPARE_WITH_TIMEOUT(rig->service.requestCount("/dictations/stream-sessions"), 1, patience);
        QCOMPARE(listener.endings.size(), 1);
    }

    void theStopSendsWhatTheMicrophoneStillHeld()
    {
        QVERIFY(streaming());
        // 2500 samples are 5000 bytes: one 3200-byte frame leaves and 1800 bytes remain.
        const PcmBuffer first = ramp(2500); // 5000 bytes: one frame leaves, 1800 bytes wait
        QVERIFY(rig->microphone->push(first));
        QTRY_COMPARE_WITH_TIMEOUT(lastStream().payloadSizes.size(), 1, patience);
        // Recorded before the stop, not yet delivered: the end of the last word.
        const PcmBuffer tail = ramp(100, 2500);
        // recorded holds audio captured but not yet delivered. stop must drain it, so the 200 tail
        // bytes join the 1800 waiting ones in a 2000-byte frame before the empty end frame.
        rig->microphone->recorded = tail;
        const QPointer<FakeAudioInput> microphone = rig->microphone;
        dictation->stop();
        QTRY_COMPARE_WITH_TIMEOUT(listener.endings.size(), 1, patience);
        QCOMPARE(lastStream().payloadSizes, (QList<int>{3200, 2000, 0}));
        QCOMPARE(lastStream().audio, bytesOf(first) + bytesOf(tail));
        expectClosedNormally();
    }

    void aShortRemainderWaitsForMoreAudio()
    {
        QVERIFY(streaming());
        // 1000 bytes, then 2200 more, make 3200 bytes together.
        const PcmBuffer first = ramp(500); // 1000 bytes
        const PcmBuffer second = ramp(1100, 500);
        QVERIFY(rig->microphone->push(first));
        QVERIFY(rig->microphone->push(second));
        QTRY_COMPARE_WITH_TIMEOUT(lastStream().payloadSizes.size(), 1, patience);
        dictation->stop();
        QTRY_COMPARE_WITH_TIMEOUT(listener.endings.size(), 1, patience);
        // Had the first 1000 bytes left alone, the first frame would be 1000 bytes long.
        QCOMPARE(lastStream().payloadSizes, (QList<int>{3200, 0}));
        QCOMPARE(lastStream().audio, bytesOf(first) + bytesOf(second));
    }

    void thePendingLimit_data()
    {
        QTest::addColumn<int>("samples");
        QTest::addColumn<QString>("error");
        QTest::newRow("64,000 bytes waiting") << 32000 << "";
        QTest::newRow("64,002 bytes waiting") << 32001 << tooSlow;
    }
    void thePendingLimit()
    {
        QFETCH(int, samples);
        QFETCH(QString, error);
        QVERIFY(streaming());
        // A single push of equal samples, so the whole amount waits at once.
        QVERIFY(rig->microphone->push(PcmBuffer(samples, 1)));
        if (error.isEmpty()) {
            // Two frames sent show the session kept streaming.
            QTRY_VERIFY_WITH_TIMEOUT(lastStream().payloadSizes.size() >= 2, patience);
            QCOMPARE(listener.endings.size(), 0);
            return;
        }
        // No wait: the over-limit push ends the session synchronously.
        QCOMPARE(listener.endings.size(), 1);
        QCOMPARE(listener.endings.first().error, std::optional(error));
        QVERIFY(!rig->microphone || !rig->microphone->recording);
        expectClosedNormally();
    }

    void anotherAccountEndsTheSession_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("error");
        QTest::newRow("replaced, then audio") << "replaced" << "audio" << ownerOnAudio;
        QTest::newRow("replaced, then a message") << "replaced" << "message" << ownerOnMessage;
        QTest::newRow("expired, then audio") << "expired" << "audio" << ownerOnAudio;
        QTest::newRow("signed out, then a message") << "signed out" << "message" << ownerOnMessage;
    }
    void anotherAccountEndsTheSession()
    {
        QFETCH(QString, change);
        QFETCH(QString, next);
        QFETCH(QString, error);
        QVERIFY(streaming());
        rig->stream.send(Stream::result("r1", "你好", true));
        QTRY_COMPARE_WITH_TIMEOUT(listener.texts, QStringList{"你好"}, patience);
        if (change == QLatin1String("replaced"))
            rig->replaceSession();
        else if (change == QLatin1String("expired"))
            rig->now = rig->session.expiresAt;
        else
            rig->tokens->clear();
        if (next == QLatin1String("audio"))
            rig->microphone->push(ramp(100));
        else
            rig->stream.send(Stream::result("r1", "你好世界", false));
        QTRY_COMPARE_WITH_TIMEOUT(listener.endings.size(), 1, patience);
        QCOMPARE(listener.endings.first().text, QStringLiteral("你好"));
        QCOMPARE(listener.endings.first().error, std::optional(error));
        QCOMPARE(dictation->completedSessionID(), std::nullopt);
        expectClosedNormally();
    }

    void theWatchdogEndsASilentService()
    {
        rig->stream.setScript({{Stream::ready()}, {Stream::result("r1", "半句", true)}, {}});
        QVERIFY(streaming());
        QVERIFY(rig->microphone->push(ramp(1600)));
        QTRY_COMPARE_WITH_TIMEOUT(listener.texts, QStringList{"半句"}, patience);
        dictation->stop();
        QTRY_VERIFY_WITH_TIMEOUT(lastStream().endOfAudio, patience);
        QCOMPARE(rig->watchdogs.size(), 1);
        rig->fireWatchdogs();
        QCOMPARE(listener.endings.size(), 1);
        QCOMPARE(listener.endings.first().text, QStringLiteral("半句"));
        QCOMPARE(listener.endings.first().error, std::optional(timedOut));
        expectClosedNormally();
    }

    void anUntrustedCertificateIsRefused()
    {
        CloudDictationServices services = rig->services();
        // The session request fails its TLS handshake. This is reported as an authorization
        // failure, and no stream is opened.
        services.tls = QSslConfiguration::defaultConfiguration(); // the test authority is not in it
        dictation = std::make_unique<CloudDictation>(services);
        listener.attach(*dictation);
        dictation->start(QStringLiteral("zh-CN"));
        QTRY_COMPARE_WITH_TIMEOUT(listener.endings.size(), 1, patience);
        QCOMPARE(listener.endings.first().error, std::optional(authFailed));
        QCOMPARE(rig->microphonesMade, 0);
        QVERIFY(rig->stream.streams().isEmpty());
    }

    void anOversizeMessageEndsTheSession()
    {
        QVERIFY(streaming());
        // A payload just over one million bytes ends the session abnormally.
        rig->stream.send(Stream::event(QByteArray(1'000'001, ' ')));
        QTRY_COMPARE_WITH_TIMEOUT(listener.endings.size(), 1, patience);
        QCOMPARE(listener.endings.first().error, std::optional(endedAbnormally));
        QVERIFY(!rig->microphone || !rig->microphone->recording);
    }

    // A server that pings without end and never reads the answers: the answers pile up on our
    // side until the session ends itself, long before the watchdog would.
    void aServerThatNeverReadsEndsTheSession()
    {
        QVERIFY(streaming());
        QVERIFY(rig->stream.floodPings(100000));
        // Longer timeout: the client has to buffer many unread answers before giving up. The
        // watchdog is still armed, not fired.
        QTRY_COMPARE_WITH_TIMEOUT(listener.endings.size(), 1, 60000);
        QCOMPARE(listener.endings.first().error, std::optional(endedAbnormally));
        QVERIFY(!rig->microphone || !rig->microphone->recording);
        QVERIFY(rig->watchdogs.size() == 1);
    }

    // Thousands of results, each with an id of its own and some sent again: each id keeps the
    // place where it first came, with its latest text.
    void manyResultIdsKeepTheirFirstPlace()
    {
        QVERIFY(streaming(QStringLiteral("en-US")));
        // The first batch sends 5000 partial results. The second resends each id as final with a
        // new transcript and StartTime 5000 - i, which decreases along the list. The expected text
        // still follows the order in which the ids first arrived.
        QJsonArray results;
        QStringList expected;
        for (int i = 0; i < 5000; ++i) {
            const QString id = QStringLiteral("r%1").arg(i);
            results.append(QJsonObject{{"ResultId", id}, {"IsPartial", true},
                                       {"Alternatives", QJsonArray{QJsonObject{{"Transcript", QStringLiteral("a%1").arg(i)}}}}});
            expected.append(QStringLiteral("b%1").arg(i));
        }
        QJsonArray again;
        for (int i = 0; i < 5000; ++i)
            again.append(QJsonObject{{"ResultId", QStringLiteral("r%1").arg(i)}, {"IsPartial", false}, {"StartTime", 5000 - i},
                                     {"Alternatives", QJsonArray{QJsonObject{{"Transcript", QStringLiteral("b%1").arg(i)}}}}});
        const auto event = [](const QJsonArray &list) {
            return Stream::event(QJsonDocument(QJsonObject{{"Transcript", QJsonObject{{"Results", list}}}})
                                     .toJson(QJsonDocument::Compact));
        };
        rig->stream.send(event(results));
        rig->stream.send(event(again));
        // Two events, two onText calls, with the last holding the full text.
        QTRY_COMPARE_WITH_TIMEOUT(listener.texts.size(), 2, patience);
        QCOMPARE(listener.texts.last(), expected.join(u' '));
        QCOMPARE(dictation->text(), expected.join(u' '));
    }

    void aNewStartSilencesTheOldSession()
    {
        // A second start while streaming stops the first microphone and closes its stream
        // normally, without an ending callback. Both sessions report ready once, so readies
        // reaches 2.
        QVERIFY(streaming());
        const QPointer<FakeAudioInput> first = rig->microphone;
        QVERIFY(streaming(QStringLiteral("en-US")));
        QVERIFY(!first || !first->recording);
        QTRY_VERIFY_WITH_TIMEOUT(rig->stream.streams().first().closed, patience);
        QCOMPARE(rig->stream.streams().first().closeCode, 1000);
        QCOMPARE(listener.readies, 2);
        QCOMPARE(listener.endings.size(), 0);
        rig->microphone->push(ramp(1600));
        dictation->stop();
        QTRY_COMPARE_WITH_TIMEOUT(listener.endings.size(), 1, patience);
        QCOMPARE(listener.endings.first().error, std::nullopt);
    }

    // The capture relays a cloud session; its owner deletes it from inside the final callback
    // however the session ended. Under AddressSanitizer a touch of freed memory fails here.
    void theOwnerMayDeleteTheCaptureWhenItFinishes_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("error");
        QTest::newRow("final result") << "final" << "";
        QTest::newRow("service error") << "error" << endedAbnormally;
        QTest::newRow("stop before ready") << "early stop" << notReady;
        QTest::newRow("watchdog") << "watchdog" << timedOut;
        QTest::newRow("account changed") << "account" << ownerOnAudio;
        QTest::newRow("unreadable message") << "unreadable" << endedAbnormally;
    }
    void theOwnerMayDeleteTheCaptureWhenItFinishes()
    {
        QFETCH(QString, ending);
        QFETCH(QString, error);
        SpeechPlatform platform;
        platform.cloudDictation = CloudDictation::factory(rig->services());
        auto capture = std::make_unique<SpeechCapture>(platform);
        Listener owner;
        owner.attach(*capture);
        // The recorder's handler is copied first, because the replacement destroys the capture,
        // and with it its onFinish, before forwarding.
        const auto finish = capture->onFinish;
        capture->onFinish = [&](const QString &text, const std::optional<QString> &sentence) {
            capture.reset();
            finish(text, sentence);
        };
        if (ending == QLatin1String("error"))
            rig->stream.setScript({{Stream::ready(), Stream::text({{"type", "error"}})}, {}, {}});
        if (ending == QLatin1String("early stop"))
            rig->stream.setScript({{}, {}, {}});
        capture->start(QStringLiteral("zh-CN"), false, true);
        if (ending == QLatin1String("early stop")) {
            QTRY_VERIFY_WITH_TIMEOUT(!rig->stream.streams().isEmpty() && lastStream().authorized, patience);
            capture->stop();
        } else if (ending != QLatin1String("error")) {
            QTRY_COMPARE_WITH_TIMEOUT(owner.readies, 1, patience);
            if (ending == QLatin1String("final")) {
                capture->stop();
            } else if (ending == QLatin1String("watchdog")) {
                rig->fireWatchdogs();
            } else if (ending == QLatin1String("account")) {
                rig->replaceSession();
                rig->microphone->push(ramp(10));
            } else {
                // An empty text message, which is not JSON.
                rig->stream.send({false, ""}); // an empty text is not JSON
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(owner.endings.size(), 1, patience);
        // The capture was destroyed inside its own finish callback.
        QVERIFY(!capture);
        QCOMPARE(owner.endings.first().error, error.isEmpty() ? std::nullopt : std::optional(error));
        expectClosedNormally();
        // Runs pending deleteLater deletions now, so any use of freed objects shows up inside this
        // test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_GUILESS_MAIN(CloudDictationTest)
#include "tst_clouddictation.moc"
