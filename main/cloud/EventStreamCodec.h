#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The binary message encoding of the service's streaming dictation: a 12-byte prelude (total
// length, header block length, CRC-32 of those eight bytes), typed headers, a payload and a
// CRC-32 of everything before it. All integers are unsigned and big-endian. Stateless.
namespace EventStreamCodec {

// Received messages, and so frames, are never larger than this.
inline constexpr qsizetype maxFrameBytes = 1'000'000;

inline const QString checksumFailed = QStringLiteral("云端语音帧校验失败，未把不完整结果填入输入框。");
inline const QString lengthInvalid = QStringLiteral("云端语音帧长度无效。");

// The standard CRC-32 (the one of zlib and IEEE 802.3); 0 for no bytes.
quint32 crc(const QByteArray &bytes);

// One string header: name length (1 byte), name, the type 7, value length (2 bytes), value.
// Names are at most 255 UTF-8 bytes and values at most 65,535.
QByteArray stringHeader(const QString &name, const QString &value);

// One complete audio event around `payload` (which may be empty): 104 bytes plus the payload.
QByteArray audio(const QByteArray &payload);

// The four bytes at `offset` as a big-endian number; `offset` + 4 must be inside `bytes`.
quint32 read(const QByteArray &bytes, qsizetype offset);

// The payload of a received frame, after checking its length, both checksums and its header
// block length, in that order. The headers are skipped, not read. Throws QuilFailure with
// checksumFailed or lengthInvalid.
QByteArray payload(const QByteArray &frame);

}
