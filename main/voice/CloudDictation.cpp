#include "CloudDictation.h"

#include "SpeechPermission.h"
#include "cloud/CloudGateway.h"
#include "cloud/DictationTranscript.h"
#include "cloud/EventStreamCodec.h"
#include "cloud/TokenStore.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>
#include <QtEndian>
#include <utility>

namespace {

const QString microphoneNotAllowed = QStringLiteral("请先在偏好与权限中允许麦克风。");
const QString connectAccount = QStringLiteral("先连接 Tavi 账号，再使用云端语音。也可选择系统识别。");
const QString cannotConnect = QStringLiteral("无法建立云端语音连接。");
const QString authFailed = QStringLiteral("云端语音授权失败，麦克风未开启。");
const QString ownerChangedOnMessage = QStringLiteral("设备已断开或账号已变化，语音结果未写入。");
const QString endedAbnormally = QStringLiteral("云端语音未正常结束，结果仅留在预览，不会自动填入。");
const QString ownerChangedOnAudio = QStringLiteral("设备已断开或账号已变化，录音已停止。");
const QString tooSlow = QStringLiteral("网络跟不上录音速度，已停止收音。请检查预览后重试。");
const QString uploadInterrupted = QStringLiteral("语音上传中断，结果仅留在预览。");
const QString notReady = QStringLiteral("连接尚未就绪，麦克风没有开启。请重试。");
const QString timedOut = QStringLiteral("云端语音连接超时，未将不完整结果自动填入。");
const QString incomplete = QStringLiteral("未收到完整的最终识别结果，请检查预览后确认。");

// How long a closed socket may take to finish its closing handshake before it is dropped.
constexpr int closingGrace = 5000;

// The bytes a client WebSocket message of `payload` bytes takes on the wire: the frame
// header, the extended length and the mask key, then the payload.
qint64 wireBytes(qsizetype payload)
{
    const qint64 length = payload <= 125 ? 0 : payload <= 65535 ? 2 : 8;
    return 2 + length + 4 + payload;
}

QByteArray littleEndian(const PcmBuffer &buffer)
{
    // An empty buffer may have no storage at all, and the conversion copies from it.
    if (buffer.isEmpty())
        return {};
    QByteArray bytes(buffer.size() * 2, Qt::Uninitialized);
    qToLittleEndian<qint16>(buffer.constData(), buffer.size(), bytes.data());
    return bytes;
}

// The object at `key`, or an empty one when it is missing or something else.
QJsonObject objectAt(const QJsonObject &object, const QString &key)
{
    return object.value(key).toObject();
}

// Our own objects may be in the middle of calling us back, so they are never deleted on the spot.
template <class T>
void release(std::unique_ptr<T> &object)
{
    if (object)
        object.release()->deleteLater();
}

} // namespace

CloudDictationServices CloudDictationServices::desktop(CloudGateway &gateway, const Desktop &desktop)
{
    CloudDictationServices services;
    services.requestStream = [&gateway](const NativeSession &owner, const QString &runID, const QString &language,
                                        std::function<void(Result<DictationStreamSession>)> completion) {
        gateway.streamSession(owner, runID, language, std::move(completion));
    };
    services.session = [&gateway] { return gateway.tokens().session(); };
    services.clock = gateway.clock();
    services.microphoneAllowed = desktop.microphoneExists;
    services.microphone = desktop.audioInput;
    services.schedule = [](int milliseconds, std::function<void()> task) {
        QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(task));
    };
    return services;
}

CloudDictation::CloudDictation(CloudDictationServices services, QObject *parent)
    : DictationSession(parent), m_services(std::move(services))
{
}

CloudDictation::~CloudDictation()
{
    cancel();
}

std::function<std::unique_ptr<DictationSession>()> CloudDictation::factory(CloudDictationServices services)
{
    return [services = std::move(services)]() -> std::unique_ptr<DictationSession> {
        return std::make_unique<CloudDictation>(services);
    };
}

QString CloudDictation::text() const
{
    QStringList texts;
    texts.reserve(m_order.size());
    for (const QString &id : m_order)
        texts.append(m_results.value(id));
    return DictationTranscript::join(texts, m_language);
}

bool CloudDictation::validOwner() const
{
    if (!m_owner || !m_services.session)
        return false;
    const std::optional<NativeSession> now = m_services.session();
    return now && now->userID == m_owner->userID && now->workspaceID == m_owner->workspaceID
        && now->deviceID == m_owner->deviceID && now->accessToken == m_owner->accessToken
        && m_services.clock() < now->expiresAt;
}

void CloudDictation::start(const QString &language)
{
    cancel();
    if (!m_services.microphoneAllowed || !m_services.microphoneAllowed())
        throw QuilFailure(microphoneNotAllowed);
    m_language = language;
    const std::optional<NativeSession> session = m_services.session ? m_services.session() : std::nullopt;
    if (!session || !(m_services.clock() < session->expiresAt))
        throw QuilFailure(connectAccount);
    m_owner = session;
    const qint64 run = m_generation;
    const QPointer<CloudDictation> weak(this);
    m_services.requestStream(*m_owner, Identifiers::newUuid(), language,
                            [weak, run](Result<DictationStreamSession> reply) {
                                // Always later, even when the request was refused at once.
                                if (!weak)
                                    return;
                                QMetaObject::invokeMethod(
                                    weak.data(),
                                    [weak, run, reply = std::move(reply)] {
                                        if (weak)
                                            weak->opened(run, reply);
                                    },
                                    Qt::QueuedConnection);
                            });
    m_services.schedule(watchdogMilliseconds, [weak, run] {
        if (weak && weak->current(run))
            weak->fail(timedOut);
    });
}

void CloudDictation::opened(qint64 run, const Result<DictationStreamSession> &reply)
{
    if (!current(run) || m_stopping)
        return;
    if (!reply.ok()) {
        fail(reply.error());
        return;
    }
    const DictationStreamSession &stream = reply.value();
    m_sessionID = stream.sessionID;
    // A text that cannot become UTF-8 (a lone surrogate from a JSON escape) cannot be sent.
    if (!stream.ticket.isValidUtf16() || !m_owner->userID.isValidUtf16() || !m_owner->workspaceID.isValidUtf16()) {
        fail(cannotConnect);
        return;
    }
    const QByteArray auth = DictationStream::authMessage(stream.ticket, *m_owner);

    m_socket = std::make_unique<QWebSocket>();
    m_socket->setMaxAllowedIncomingMessageSize(maxMessageBytes);
    if (m_services.tls)
        m_socket->setSslConfiguration(*m_services.tls);
    QWebSocket *socket = m_socket.get();
    QObject::connect(socket, &QWebSocket::connected, this, [this, run, auth] { connected(run, auth); });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, run] { lost(run); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, run] { lost(run); });
    QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                     [this, run](const QString &message) { textMessage(run, message); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this,
                     [this, run](const QByteArray &message) { binaryMessage(run, message); });
    QObject::connect(socket, &QWebSocket::bytesWritten, this, [this, run](qint64 bytes) { written(run, bytes); });

    QNetworkRequest request(stream.websocketURL);
    request.setTransferTimeout(60000);
    DictationStream::authorize(request, *m_owner);
    socket->open(request);
    // The WebSocket answers every ping on its own and says nothing of it. A server that keeps
    // pinging and never reads the answers would grow what waits to be written here without
    // end; the connection under the WebSocket tells, after each read, how much that is. The
    // check is queued behind the WebSocket's own handling of what was read.
    if (QAbstractSocket *connection = socket->findChild<QAbstractSocket *>(QString(), Qt::FindDirectChildrenOnly))
        QObject::connect(connection, &QAbstractSocket::readyRead, this, [this, run] { checkBacklog(run); },
                         Qt::QueuedConnection);
}

qint64 CloudDictation::waitingToBeWritten() const
{
    const QAbstractSocket *connection = m_socket ? m_socket->findChild<QAbstractSocket *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!connection)
        return 0;
    qint64 waiting = connection->bytesToWrite();
    if (const auto *secure = qobject_cast<const QSslSocket *>(connection))
        waiting += secure->encryptedBytesToWrite();
    return waiting;
}

void CloudDictation::checkBacklog(qint64 run)
{
    if (current(run) && waitingToBeWritten() > maxUnwrittenBytes)
        fail(endedAbnormally);
}

void CloudDictation::connected(qint64 run, const QByteArray &auth)
{
    if (!current(run) || !m_socket)
        return;
    // Only now: a message given to a socket still shaking hands is not reliably sent.
    const QString message = QString::fromUtf8(auth);
    if (m_socket->sendTextMessage(message) != auth.size()) {
        fail(authFailed);
        return;
    }
    m_authorized = true;
}

void CloudDictation::lost(qint64 run)
{
    if (!current(run))
        return;
    // Before the handshake finished, the auth message never went out.
    if (!m_authorized) {
        fail(authFailed);
        return;
    }
    if (!validOwner()) {
        fail(ownerChangedOnMessage);
        return;
    }
    fail(endedAbnormally);
}

bool CloudDictation::receiving(qint64 run)
{
    if (!current(run))
        return false;
    if (!validOwner()) {
        fail(ownerChangedOnMessage);
        return false;
    }
    return true;
}

void CloudDictation::textMessage(qint64 run, const QString &message)
{
    if (!receiving(run))
        return;
    std::optional<QJsonObject> object;
    try {
        object = JsonText::parseObject(message.toUtf8());
    } catch (const Failure &) {
        fail(endedAbnormally);
        return;
    }
    const QJsonValue typeValue = object->value(QLatin1String("type"));
    const QString type = typeValue.isString() ? typeValue.toString() : QString();
    if (type == QLatin1String("ready")) {
        if (m_stopping)
            return;
        try {
            openMicrophone(run);
        } catch (const Failure &) {
            fail(endedAbnormally);
            return;
        }
        m_ready = true;
        if (const auto callback = onReady)
            callback();
    } else if (type == QLatin1String("ended")) {
        if (object->value(QLatin1String("status")) == QJsonValue(QStringLiteral("done")))
            finalResult();
        else
            fail(endedAbnormally);
    } else if (type == QLatin1String("error")) {
        fail(endedAbnormally);
    }
}

void CloudDictation::binaryMessage(qint64 run, const QByteArray &message)
{
    if (!receiving(run))
        return;
    QJsonObject event;
    try {
        event = JsonText::parseObject(EventStreamCodec::payload(message));
    } catch (const Failure &) {
        // The frame's own sentence is not shown: every broken stream reads the same.
        fail(endedAbnormally);
        return;
    }
    readTranscript(event);
    if (const auto callback = onText)
        callback(text());
}

void CloudDictation::readTranscript(const QJsonObject &event)
{
    const QJsonArray results = objectAt(event, QStringLiteral("Transcript")).value(QLatin1String("Results")).toArray();
    for (const QJsonValue &value : results) {
        const QJsonObject result = value.toObject();
        const QJsonValue id = result.value(QLatin1String("ResultId"));
        const QJsonArray alternatives = result.value(QLatin1String("Alternatives")).toArray();
        if (!id.isString() || alternatives.isEmpty() || !alternatives.first().isObject())
            continue;
        const QJsonValue transcript = alternatives.first().toObject().value(QLatin1String("Transcript"));
        if (!transcript.isString())
            continue;
        const QString key = id.toString();
        // Looked up in the table, not the list: a stream of new ids must cost each id once.
        if (!m_results.contains(key))
            m_order.append(key);
        m_results.insert(key, transcript.toString());
        const QJsonValue partial = result.value(QLatin1String("IsPartial"));
        if (partial.isBool() && !partial.toBool()) {
            m_finalized.insert(key);
            const QJsonValue start = result.value(QLatin1String("StartTime"));
            m_finalStarts.insert(key, start.isDouble() ? start.toDouble() : 0.0);
        }
    }
}

void CloudDictation::finalResult()
{
    const QString live = text();
    bool complete = true;
    for (const QString &id : std::as_const(m_order))
        if (!m_finalized.contains(id) && !m_results.value(id).isEmpty())
            complete = false;
    QList<DictationTranscript::Pair> pairs;
    for (const QString &id : std::as_const(m_finalized))
        pairs.append({m_finalStarts.value(id, 0.0), m_results.value(id)});
    const QString finalText = DictationTranscript::canonical(pairs, m_language);
    const std::optional<QString> keep = complete && !finalText.isEmpty() ? m_sessionID : std::nullopt;
    cancel();
    m_completedSessionID = keep;
    const auto callback = onFinish;
    if (!callback)
        return;
    if (complete)
        callback(finalText, std::nullopt);
    else
        callback(live, incomplete);
}

void CloudDictation::openMicrophone(qint64 run)
{
    if (m_engine || m_stopping || !validOwner() || !m_services.microphoneAllowed || !m_services.microphoneAllowed())
        throw QuilFailure(endedAbnormally);
    std::unique_ptr<AudioInput> microphone = m_services.microphone ? m_services.microphone() : nullptr;
    if (!microphone || !microphone->available()) {
        release(microphone);
        throw QuilFailure(endedAbnormally);
    }
    const QPointer<CloudDictation> weak(this);
    microphone->onBuffer = [weak, run](const PcmBuffer &buffer) {
        if (weak)
            weak->audio(run, buffer);
    };
    // A microphone that stops on its own ends the audio as a failed receive would.
    microphone->onFailure = [weak, run](const QString &) {
        if (weak && weak->current(run) && !weak->m_stopping)
            weak->fail(endedAbnormally);
    };
    m_engine = std::move(microphone);
    if (!m_engine->start()) {
        release(m_engine);
        throw QuilFailure(endedAbnormally);
    }
}

void CloudDictation::audio(qint64 run, const PcmBuffer &buffer)
{
    if (!current(run) || m_stopping)
        return;
    if (!validOwner()) {
        fail(ownerChangedOnAudio);
        return;
    }
    if (const auto callback = onLevel) {
        callback(SpeechCapture::level(buffer));
        if (!current(run))
            return;
    }
    m_pending.append(littleEndian(buffer));
    flush(run);
}

void CloudDictation::flush(qint64 run)
{
    if (!current(run))
        return;
    if (!validOwner()) {
        fail(ownerChangedOnAudio);
        return;
    }
    if (m_pending.size() > maxPendingBytes) {
        fail(tooSlow);
        return;
    }
    if (m_sending || !m_socket)
        return;
    const qsizetype waiting = m_pending.size();
    qsizetype take = 0;
    if (waiting >= frameBytes)
        take = frameBytes;
    else if (waiting > 0 && m_stopping)
        take = waiting;
    else if (waiting == 0 && m_stopping && !m_ended)
        m_ended = true;
    else
        return;
    const QByteArray payload = m_pending.first(take);
    m_pending.remove(0, take);
    send(EventStreamCodec::audio(payload));
}

void CloudDictation::send(const QByteArray &frame)
{
    if (!validOwner()) {
        fail(ownerChangedOnAudio);
        return;
    }
    m_sending = true;
    m_unwritten = wireBytes(frame.size());
    if (m_socket->sendBinaryMessage(frame) != frame.size())
        fail(uploadInterrupted);
}

void CloudDictation::written(qint64 run, qint64 bytes)
{
    if (!current(run) || !m_sending)
        return;
    // The message is sent once the socket has written all of it: one in flight at a time is
    // what keeps the audio from piling up in the socket's buffer on a slow network.
    m_unwritten -= bytes;
    if (m_unwritten > 0)
        return;
    m_sending = false;
    flush(run);
}

void CloudDictation::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    if (m_engine) {
        // What the device recorded up to now still goes out, ahead of the end of audio.
        const PcmBuffer rest = m_engine->takeRecorded();
        m_engine->stop();
        release(m_engine);
        m_pending.append(littleEndian(rest));
    }
    if (m_ready) {
        flush(m_generation);
        return;
    }
    cancel();
    if (const auto callback = onFinish)
        callback(QString(), notReady);
}

void CloudDictation::fail(const QString &sentence)
{
    const QString live = text();
    cancel();
    if (const auto callback = onFinish)
        callback(live, sentence);
}

void CloudDictation::cancel()
{
    ++m_generation;
    m_completedSessionID.reset();
    m_sessionID.reset();
    if (m_engine) {
        m_engine->stop();
        release(m_engine);
    }
    if (m_socket) {
        // Possibly inside one of its own signals: silence it, close it normally, and let it go
        // once the closing handshake is over (or the grace time is).
        QWebSocket *socket = m_socket.release();
        QObject::disconnect(socket, nullptr, this, nullptr);
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(closingGrace, socket, &QObject::deleteLater);
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
        else
            socket->close(QWebSocketProtocol::CloseCodeNormal);
    }
    m_pending.clear();
    m_order.clear();
    m_results.clear();
    m_finalized.clear();
    m_finalStarts.clear();
    m_sending = false;
    m_unwritten = 0;
    m_ended = false;
    m_stopping = false;
    m_ready = false;
    m_authorized = false;
    m_owner.reset();
}
