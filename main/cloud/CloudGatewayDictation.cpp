// The stream-session request that opens a cloud dictation.
#include "CloudGateway.h"

#include "cloud/DictationStream.h"
#include "cloud/NativeHTTPPolicy.h"

// DictationStream supplies the limits, authorization, body and reply reading. Only the address,
// the method, Content-Type and the network manager come from the gateway.
void CloudGateway::streamSession(const NativeSession &owner, const QString &runID, const QString &language,
                                 Completion<DictationStreamSession> completion)
{
    // With no usable address the completion fails at once and nothing is sent.
    const std::optional<QUrl> url = address(DictationStream::path);
    if (!url) {
        completion(Result<DictationStreamSession>::failure(DictationStream::unavailable));
        return;
    }
    const NativeHTTPPolicy::Limits limits = DictationStream::limits();
    QNetworkRequest request = NativeHTTPPolicy::request(*url, limits);
    DictationStream::authorize(request, owner);
    request.setRawHeader("Content-Type", "application/json");
    // The origin is read at send time and passed with the outcome to readReply.
    const QString serviceOrigin = origin();
    NativeHTTPPolicy::send(*m_network, request, "POST", DictationStream::requestBody(runID, language), limits,
                           [serviceOrigin, completion = std::move(completion)](const NativeHTTPPolicy::Outcome &outcome) {
                               const auto deliver = completion;
                               deliver(DictationStream::readReply(outcome, serviceOrigin));
                           });
}
