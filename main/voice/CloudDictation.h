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
    std::optional<QString> completedSessionID() const override { return m_completedSessionID; }

    // The latest transcript of every result, in the order they first arrived.
    QString text() const;

    static constexpr int watchdogMilliseconds = 75000;
    // 100 ms of 16 kHz mono 16-bit audio per frame, and at most two seconds waiting.
    static constexpr qsizetype frameBytes = 3200;
    static constexpr qsizetype maxPendingBytes = 64000;
    static constexpr qint64 maxMessageBytes = 1'000'000;
    // What may wait to be written on the connection: one audio message and the auth message
    // take a few kilobytes; more means the server stopped reading (its pings still answered).
    static constexpr qint64 maxUnwrittenBytes = 256 * 1024;

private:
    bool current(qint64 run) const { return run == m_generation; }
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
    qint64 waitingToBeWritten() const;
    void checkBacklog(qint64 run);

    CloudDictationServices m_services;
    std::optional<QString> m_completedSessionID;
    std::optional<QString> m_sessionID;
    std::unique_ptr<QWebSocket> m_socket;
    std::unique_ptr<AudioInput> m_engine;
    qint64 m_generation = 0;
    QByteArray m_pending;
    bool m_sending = false;
    // Bytes of the binary message in flight that the socket has not reported written yet.
    qint64 m_unwritten = 0;
    bool m_ended = false;
    bool m_stopping = false;
    bool m_ready = false;
    // The handshake is done and the auth message is out: messages count from here on.
    bool m_authorized = false;
    QStringList m_order;
    QHash<QString, QString> m_results;
    QSet<QString> m_finalized;
    QHash<QString, double> m_finalStarts;
    QString m_language = QStringLiteral("zh-CN");
    std::optional<NativeSession> m_owner;
};
