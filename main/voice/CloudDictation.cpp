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
    : DictationSession(parent), services_(std::move(services))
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
    texts.reserve(order_.size());
    for (const QString &id : order_)
        texts.append(results_.value(id));
    return DictationTranscript::join(texts, language_);
}

bool CloudDictation::validOwner() const
{
    if (!owner_ || !services_.session)
        return false;
    const std::optional<NativeSession> now = services_.session();
    return now && now->userID == owner_->userID && now->workspaceID == owner_->workspaceID
        && now->deviceID == owner_->deviceID && now->accessToken == owner_->accessToken
        && services_.clock() < now->expiresAt;
}

void CloudDictation::start(const QString &language)
{
    cancel();
    if (!services_.microphoneAllowed || !services_.microphoneAllowed())
        throw QuilFailure(microphoneNotAllowed);
    language_ = language;
    const std::optional<NativeSession> session = services_.session ? services_.session() : std::nullopt;
    if (!session || !(services_.clock() < session->expiresAt))
        throw QuilFailure(connectAccount);
    owner_ = session;
    const qint64 run = generation_;
    const QPointer<CloudDictation> weak(this);
    services_.requestStream(*owner_, Identifiers::newUuid(), language,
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
    services_.schedule(watchdogMilliseconds, [weak, run] {
        if (weak && weak->current(run))
            weak->fail(timedOut);
    });
}

void CloudDictation::opened(qint64 run, const Result<DictationStreamSession> &reply)
{
    if (!current(run) || stopping_)
        return;
    if (!reply.ok()) {
        fail(reply.error());
        return;
    }
    const DictationStreamSession &stream = reply.value();
    sessionID_ = stream.sessionID;
    // A text that cannot become UTF-8 (a lone surrogate from a JSON escape) cannot be sent.
    if (!stream.ticket.isValidUtf16() || !owner_->userID.isValidUtf16() || !owner_->workspaceID.isValidUtf16()) {
        fail(cannotConnect);
        return;
    }
    const QByteArray auth = DictationStream::authMessage(stream.ticket, *owner_);

    socket_ = std::make_unique<QWebSocket>();
    socket_->setMaxAllowedIncomingMessageSize(maxMessageBytes);
    if (services_.tls)
        socket_->setSslConfiguration(*services_.tls);
    QWebSocket *socket = socket_.get();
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
    DictationStream::authorize(request, *owner_);
    socket->open(request);
}

void CloudDictation::connected(qint64 run, const QByteArray &auth)
{
    if (!current(run) || !socket_)
        return;
    // Only now: a message given to a socket still shaking hands is not reliably sent.
    const QString message = QString::fromUtf8(auth);
    if (socket_->sendTextMessage(message) != auth.size()) {
        fail(authFailed);
        return;
    }
    authorized_ = true;
}

void CloudDictation::lost(qint64 run)
{
    if (!current(run))
        return;
    // Before the handshake finished, the auth message never went out.
    if (!authorized_) {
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
        if (stopping_)
            return;
        try {
            openMicrophone(run);
        } catch (const Failure &) {
            fail(endedAbnormally);
            return;
        }
        ready_ = true;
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
        if (!order_.contains(key))
            order_.append(key);
        results_.insert(key, transcript.toString());
        const QJsonValue partial = result.value(QLatin1String("IsPartial"));
        if (partial.isBool() && !partial.toBool()) {
            finalized_.insert(key);
            const QJsonValue start = result.value(QLatin1String("StartTime"));
            finalStarts_.insert(key, start.isDouble() ? start.toDouble() : 0.0);
        }
    }
}

void CloudDictation::finalResult()
{
    const QString live = text();
    bool complete = true;
    for (const QString &id : std::as_const(order_))
        if (!finalized_.contains(id) && !results_.value(id).isEmpty())
            complete = false;
    QList<DictationTranscript::Pair> pairs;
    for (const QString &id : std::as_const(finalized_))
        pairs.append({finalStarts_.value(id, 0.0), results_.value(id)});
    const QString finalText = DictationTranscript::canonical(pairs, language_);
    const std::optional<QString> keep = complete && !finalText.isEmpty() ? sessionID_ : std::nullopt;
    cancel();
    completedSessionID_ = keep;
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
    if (engine_ || stopping_ || !validOwner() || !services_.microphoneAllowed || !services_.microphoneAllowed())
        throw QuilFailure(endedAbnormally);
    std::unique_ptr<AudioInput> microphone = services_.microphone ? services_.microphone() : nullptr;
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
        if (weak && weak->current(run) && !weak->stopping_)
            weak->fail(endedAbnormally);
    };
    engine_ = std::move(microphone);
    if (!engine_->start()) {
        release(engine_);
        throw QuilFailure(endedAbnormally);
    }
}

void CloudDictation::audio(qint64 run, const PcmBuffer &buffer)
{
    if (!current(run) || stopping_)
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
    pending_.append(littleEndian(buffer));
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
    if (pending_.size() > maxPendingBytes) {
        fail(tooSlow);
        return;
    }
    if (sending_ || !socket_)
        return;
    const qsizetype waiting = pending_.size();
    qsizetype take = 0;
    if (waiting >= frameBytes)
        take = frameBytes;
    else if (waiting > 0 && stopping_)
        take = waiting;
    else if (waiting == 0 && stopping_ && !ended_)
        ended_ = true;
    else
        return;
    const QByteArray payload = pending_.first(take);
    pending_.remove(0, take);
    send(EventStreamCodec::audio(payload));
}

void CloudDictation::send(const QByteArray &frame)
{
    if (!validOwner()) {
        fail(ownerChangedOnAudio);
        return;
    }
    sending_ = true;
    unwritten_ = wireBytes(frame.size());
    if (socket_->sendBinaryMessage(frame) != frame.size())
        fail(uploadInterrupted);
}

void CloudDictation::written(qint64 run, qint64 bytes)
{
    if (!current(run) || !sending_)
        return;
    // The message is sent once the socket has written all of it: one in flight at a time is
    // what keeps the audio from piling up in the socket's buffer on a slow network.
    unwritten_ -= bytes;
    if (unwritten_ > 0)
        return;
    sending_ = false;
    flush(run);
}

void CloudDictation::stop()
{
    if (stopping_)
        return;
    stopping_ = true;
    if (engine_) {
        // What the device recorded up to now still goes out, ahead of the end of audio.
        const PcmBuffer rest = engine_->takeRecorded();
        engine_->stop();
        release(engine_);
        pending_.append(littleEndian(rest));
    }
    if (ready_) {
        flush(generation_);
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
    ++generation_;
    completedSessionID_.reset();
    sessionID_.reset();
    if (engine_) {
        engine_->stop();
        release(engine_);
    }
    if (socket_) {
        // Possibly inside one of its own signals: silence it, close it normally, and let it go
        // once the closing handshake is over (or the grace time is).
        QWebSocket *socket = socket_.release();
        QObject::disconnect(socket, nullptr, this, nullptr);
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(closingGrace, socket, &QObject::deleteLater);
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
        else
            socket->close(QWebSocketProtocol::CloseCodeNormal);
    }
    pending_.clear();
    order_.clear();
    results_.clear();
    finalized_.clear();
    finalStarts_.clear();
    sending_ = false;
    unwritten_ = 0;
    ended_ = false;
    stopping_ = false;
    ready_ = false;
    authorized_ = false;
    owner_.reset();
}
