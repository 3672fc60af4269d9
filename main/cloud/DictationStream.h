#pragma once

#include "cloud/NativeHTTPPolicy.h"
#include "store/NativeSession.h"
#include "store/Result.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

// The service's side of cloud dictation that is plain HTTP and JSON: the stream-session
// request that opens a dictation, the check of its reply, the headers every dictation
// connection carries and the auth message that opens the stream. Stateless.
struct DictationStreamSession {
    QUrl websocketURL;
    QString ticket;
    QString sessionID;
};

namespace DictationStream {

inline const QString path = QStringLiteral("/dictations/stream-sessions");
// The audio the service takes: 16 kHz mono 16-bit.
inline constexpr int sampleRate = 16000;

inline const QString unavailable = QStringLiteral("云端语音暂不可用，麦克风未开启。可选择系统识别后重试。");
// Follows the subscription sentence of a 402.
inline const QString microphoneOff = QStringLiteral(" 麦克风未开启。");

// The stream-session request waits up to 60 s for a byte and 80 s in all.
NativeHTTPPolicy::Limits limits();

// The four headers that say who is asking, in this order: X-Tavi-Client, Authorization,
// X-Expected-User-Id, X-Expected-Workspace-Id.
void authorize(QNetworkRequest &request, const NativeSession &owner);

// {"run_id": …, "language_code": …}, members in that order.
QByteArray requestBody(const QString &runID, const QString &language);

// {"type": "auth", "ticket": …, "expected_user_id": …, "expected_workspace_id": …}, members
// in that order.
QByteArray authMessage(const QString &ticket, const NativeSession &owner);

// The reply read as the user sees it: the session, or the sentence. A 402 gives the access
// sentence of its error code followed by microphoneOff; anything but a 201 whose every member
// holds gives `unavailable`. `serviceOrigin` is the origin the request went to.
Result<DictationStreamSession> readReply(const NativeHTTPPolicy::Outcome &outcome, const QString &serviceOrigin);

// A stream address the service may hand out for `sessionID`: exactly wss, the service's own
// host, under the dictation stream path, ending in the session id (letter case aside).
bool acceptedStreamURL(const QString &text, const QString &sessionID, const QString &serviceOrigin);

}
