#pragma once

#include "platform/Desktop.h"
#include "cloud/DictationStream.h"
#include "store/NativeSession.h"
#include "store/Result.h"
#include "store/Timestamp.h"
#include "voice/SpeechCapture.h"

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class AudioInput;
class CloudGateway;
class QWebSocket;

// What a cloud dictation takes from the rest of the program, replaceable by tests.
struct CloudDictationServices {
    // Sends the stream-session request (CloudGateway::streamSession).
    std::function<void(const NativeSession &owner, const QString &runID, const QString &language,
                       std::function<void(Result<DictationStreamSession>)> completion)>
        requestStream;
    // The device session in the keychain now (TokenStore::session).
    std::function<std::optional<NativeSession>()> session;
    Clock clock;
    std::function<bool()> microphoneAllowed;
    // A new, unopened microphone.
    std::function<std::unique_ptr<AudioInput>()> microphone;
    // Runs `task` on the main thread after `milliseconds` (the watchdog).
    std::function<void(int milliseconds, std::function<void()> task)> schedule;
    // The TLS settings of the stream; the platform's defaults when absent. Tests trust only the
    // certificate authority they made.
    std::optional<QSslConfiguration> tls;

    // The gateway's stream sessions and its keychain, the desktop's microphone and Qt's
    // timers. The gateway must outlive every dictation made with these.
    static CloudDictationServices desktop(CloudGateway &gateway, const Desktop &desktop);
};

// The service's streaming dictation: a stream-session request, then a WebSocket that is sent
// 100 ms event-stream audio frames once the service is ready, and answers with transcript
// events and a final "ended". The microphone opens only after the service said "ready"; every
// session belongs to the device session it was opened for and ends at the first sign that the
// keychain holds another; a watchdog ends any session 75 s after its start.
//
// Main thread only. Every ending releases the request, the microphone and the socket (closed
// with code 1000, and deleted later, never inside its own signal), and calls onFinish last,
// from a copy, so that the receiver may release this object.
class CloudDictation final : public DictationSession {
public:
    explicit CloudDictation(CloudDictationServices services, QObject *parent = nullptr);
    ~CloudDictation() override;

    // SpeechCapture's factory of cloud sessions over these services.
    static std::function<std::unique_ptr<DictationSession>()> factory(CloudDictationServices services);

    void start(const QString &language) override;
    void stop() override;
    void cancel() override;
    std::optional<QString> completedSessionID() const override { return completedSessionID_; }

    // The latest transcript of every result, in the order they first arrived.
    QString text() const;

    static constexpr int watchdogMilliseconds = 75000;
    // 100 ms of 16 kHz mono 16-bit audio per frame, and at most two seconds waiting.
    static constexpr qsizetype frameBytes = 3200;
    static constexpr qsizetype maxPendingBytes = 64000;
    static constexpr qint64 maxMessageBytes = 1'000'000;

private:
    bool current(qint64 run) const { return run == generation_; }
    bool validOwner() const;
    void fail(const QString &sentence);
    void opened(qint64 run, const Result<DictationStreamSession> &reply);
    void connected(qint64 run, const QByteArray &auth);
    void lost(qint64 run);
    // The run is current and the keychain still holds its owner; otherwise the session ended.
    bool receiving(qint64 run);
    void textMessage(qint64 run, const QString &message);
    void binaryMessage(qint64 run, const QByteArray &message);
    void readTranscript(const QJsonObject &event);
    void finalResult();
    void openMicrophone(qint64 run);
    void audio(qint64 run, const PcmBuffer &buffer);
    void flush(qint64 run);
    void send(const QByteArray &frame);
    void written(qint64 run, qint64 bytes);

    CloudDictationServices services_;
    std::optional<QString> completedSessionID_;
    std::optional<QString> sessionID_;
    std::unique_ptr<QWebSocket> socket_;
    std::unique_ptr<AudioInput> engine_;
    qint64 generation_ = 0;
    QByteArray pending_;
    bool sending_ = false;
    // Bytes of the binary message in flight that the socket has not reported written yet.
    qint64 unwritten_ = 0;
    bool ended_ = false;
    bool stopping_ = false;
    bool ready_ = false;
    // The handshake is done and the auth message is out: messages count from here on.
    bool authorized_ = false;
    QStringList order_;
    QHash<QString, QString> results_;
    QSet<QString> finalized_;
    QHash<QString, double> finalStarts_;
    QString language_ = QStringLiteral("zh-CN");
    std::optional<NativeSession> owner_;
};
