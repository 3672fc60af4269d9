#include "NativeHTTPPolicy.h"

#include "BodyDecoder.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>
#include <QTimer>

namespace NativeHTTPPolicy {

namespace {

// Forgets every cookie it is given and offers none: a service session is identified by its
// bearer token alone, and a cookie set by any reply must never ride along on a later request.
class NoCookies final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

// The errors Qt derives from an HTTP error status by itself (the status and the body are still
// there to read). Anything else that comes with a status means the exchange broke.
bool derivedFromStatus(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply;
    if (error == E::ContentReSendError)
        return false;
    return (error >= E::ContentAccessDenied && error <= E::UnknownContentError)
        || (error >= E::InternalServerError && error <= E::UnknownServerError)
        || error == E::ProtocolInvalidOperationError; // Qt's reading of 400
}

struct Exchange {
    Limits limits;
    std::function<void(Outcome)> completion;
    std::unique_ptr<BodyDecoder> decoder; // made once the reply's headers are known
    bool done = false;
    bool oversize = false;
    bool timedOut = false;
};

int statusOf(const QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

qint64 capFor(const QNetworkReply *reply, const Limits &limits)
{
    const int status = statusOf(reply);
    return status >= 200 && status <= 299 ? limits.maxSuccessBody : limits.maxErrorBody;
}

BodyDecoder &decoderFor(Exchange &state, const QNetworkReply *reply)
{
    if (!state.decoder)
        state.decoder = std::make_unique<BodyDecoder>(reply->rawHeader("Content-Encoding"), capFor(reply, state.limits));
    return *state.decoder;
}

} // namespace

bool isTransportFailure(QNetworkReply::NetworkError error, bool hasStatus)
{
    if (!hasStatus)
        return true;
    return error != QNetworkReply::NoError && !derivedFromStatus(error);
}

std::unique_ptr<QNetworkAccessManager> makeManager()
{
    auto manager = std::make_unique<QNetworkAccessManager>();
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setCookieJar(new NoCookies(manager.get()));
    manager->setCache(nullptr);
    manager->setStrictTransportSecurityEnabled(false);
    // authenticationRequired and proxyAuthenticationRequired stay unconnected on purpose: an
    // answer to a challenge would resend the request with credentials.
    return manager;
}

QNetworkRequest request(const QUrl &url, const Limits &limits)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(int(limits.idle.count()));
    // Naming the encoding ourselves keeps Qt from inflating the body: send() does it, and
    // notices a compressed body that stops before its end.
    request.setRawHeader("Accept-Encoding", BodyDecoder::acceptEncoding());
    return request;
}

namespace {

// Fewer bytes than the declared length came off the wire: the body was cut off on the way,
// compressed or not. Qt does not always say so: on a reply whose status already carries an
// error (a 500, say) the connection's close may leave that status error in place, which would
// read a partial body as a complete one.
bool cutShort(const QNetworkReply *reply, qint64 wireBytes)
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() && wireBytes < length.toLongLong();
}

// Ends the exchange once: records what came back, lets the reply go and queues the completion.
// A reply ended here before Qt finished it (cut off, or out of time) is simply deleted, which
// drops its connection; calling abort() instead would emit finished() from inside the handler
// that called it and report a second error on a reply that already carries an HTTP error.
void finish(const std::shared_ptr<Exchange> &state, QNetworkReply *reply, const QPointer<QNetworkAccessManager> &owner)
{
    if (state->done)
        return;
    state->done = true;

    Outcome outcome;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    outcome.status = status.isValid() ? status.toInt() : 0;
    outcome.error = reply->error();
    outcome.headers = reply->rawHeaderPairs();
    outcome.timedOut = state->timedOut || (!state->oversize && outcome.error == QNetworkReply::OperationCanceledError);
    bool broken = false;
    if (!state->oversize && !outcome.timedOut && status.isValid()) {
        BodyDecoder &decoder = decoderFor(*state, reply);
        decoder.feed(reply->readAll());
        switch (decoder.finish()) {
        case BodyDecoder::State::Complete:
            broken = cutShort(reply, decoder.wireBytes());
            if (!broken)
                outcome.body = decoder.takeBody();
            break;
        case BodyDecoder::State::TooLarge:
            state->oversize = true;
            break;
        case BodyDecoder::State::Reading:
        case BodyDecoder::State::Broken:
            broken = true;
            break;
        }
    }
    outcome.oversize = state->oversize;
    outcome.transportFailed = !outcome.oversize
        && (outcome.timedOut || broken || isTransportFailure(outcome.error, status.isValid()));
    state->decoder.reset();
    reply->deleteLater();

    // Never run the caller inside a signal of the reply: it may destroy the manager.
    if (!owner)
        return;
    QMetaObject::invokeMethod(
        owner.data(),
        [completion = std::move(state->completion), outcome = std::move(outcome)] { completion(outcome); },
        Qt::QueuedConnection);
}

} // namespace

void send(QNetworkAccessManager &manager, const QNetworkRequest &request, const QByteArray &method,
          const QByteArray &body, const Limits &limits, std::function<void(Outcome)> completion)
{
    auto state = std::make_shared<Exchange>();
    state->limits = limits;
    state->completion = std::move(completion);
    const QPointer<QNetworkAccessManager> owner(&manager);

    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    auto *total = new QTimer(reply);
    total->setSingleShot(true);
    total->setInterval(limits.total);

    auto cutOff = [state, reply, owner] {
        state->oversize = true;
        finish(state, reply, owner);
    };

    QObject::connect(total, &QTimer::timeout, reply, [state, reply, owner] {
        state->timedOut = true;
        finish(state, reply, owner);
    });

    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [state, reply, cutOff] {
        if (state->done)
            return;
        // The declared length is the length on the wire; a compressed body is judged by what
        // it inflates to, as it is read.
        const QByteArray encoding = reply->rawHeader("Content-Encoding");
        if (!encoding.isEmpty() && encoding.compare("identity", Qt::CaseInsensitive) != 0)
            return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > capFor(reply, state->limits))
            cutOff();
    });

    QObject::connect(reply, &QNetworkReply::readyRead, reply, [state, reply, cutOff] {
        if (state->done)
            return;
        if (decoderFor(*state, reply).feed(reply->readAll()) == BodyDecoder::State::TooLarge)
            cutOff();
    });

    QObject::connect(reply, &QNetworkReply::finished, reply, [state, reply, owner] { finish(state, reply, owner); });

    total->start();
}

}
