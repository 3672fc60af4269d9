#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// The one way the program opens a connection to the service. Every client of the service (the
// gateway, the chat client, the cloud dictation) makes its manager and its requests here and
// sends through send(), each with its own timeouts and caps:
//  - a redirect is never followed: a 3xx arrives as the final reply, so a bearer token can
//    never be carried to another address;
//  - no cookie is ever stored or sent, and nothing is cached;
//  - nothing answers an authentication challenge (a 401 stays a 401);
//  - an idle timeout and a total timeout, both of which end the request as a network failure;
//  - a body larger than the cap for its status is cut off, not buffered;
//  - a body is accepted only whole: shorter than its declared length, or a compressed stream
//    that stops before its end, is a failed exchange;
//  - the completion runs exactly once, always later from the event loop, never inside a
//    signal of the reply.
namespace NativeHTTPPolicy {

struct Limits {
    std::chrono::milliseconds idle{35000};  // no byte moved for this long
    std::chrono::milliseconds total{60000}; // from send to the last byte
    qint64 maxSuccessBody = 2'000'000;      // for 2xx replies
    qint64 maxErrorBody = 16'384;           // for every other status
};

// What came back, before anyone interprets it.
struct Outcome {
    int status = 0;                                       // 0 when no HTTP reply came back
    QNetworkReply::NetworkError error = QNetworkReply::NoError; // Qt's own report
    bool transportFailed = false; // the exchange itself failed (see isTransportFailure)
    bool timedOut = false;        // ended by the total or the idle timeout
    bool oversize = false;        // the body passed the cap for its status; body is then absent
    std::optional<QByteArray> body; // decoded; absent when no HTTP reply came back or the body
                                    // was cut off or did not arrive whole
    QList<QNetworkReply::RawHeaderPair> headers;
};

// Qt reports 4xx and 5xx statuses as reply errors while the status and body stay readable; those
// are answers, not failures of the exchange. The exchange failed when no status arrived, or Qt
// reports a connection, proxy or protocol-level error (a body cut short, a broken encoding).
bool isTransportFailure(QNetworkReply::NetworkError error, bool hasStatus);

// A manager configured as above. Its owner keeps it on the main thread.
std::unique_ptr<QNetworkAccessManager> makeManager();

// A request for `url` with redirects refused, cookies off, no cache and the idle timeout set.
// Callers add their own headers.
QNetworkRequest request(const QUrl &url, const Limits &limits);

// Sends `request` (from request()) with `method` and `body` (empty for none) and calls
// `completion` once. If the manager is destroyed first, the completion is dropped unrun.
void send(QNetworkAccessManager &manager, const QNetworkRequest &request, const QByteArray &method,
          const QByteArray &body, const Limits &limits, std::function<void(Outcome)> completion);

}
