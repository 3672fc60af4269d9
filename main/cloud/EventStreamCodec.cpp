/*
 * Frames outgoing audio and unwraps incoming frames in the service's event-stream encoding.
 * audio() writes a prelude of total length, header length and the CRC of those eight bytes, then
 * the fixed header block built once from stringHeader(), the payload, and a closing CRC over
 * everything before it. payload() works the other way: it checks the same fields with read() and
 * crc(), then slices out the bytes between the headers and the trailing checksum.
 */
#include "EventStreamCodec.h"

#include "store/QuilFailure.h"

#include <zlib.h>

namespace EventStreamCodec {

namespace {

void appendNumber(QByteArray &bytes, quint32 value)
{
    // Most significant byte first; char() keeps only the low eight bits of each shift, so
    // 0x00000068 is written as 00 00 00 68.
    bytes.append(char(value >> 24));
    bytes.append(char(value >> 16));
    bytes.append(char(value >> 8));
    bytes.append(char(value));
}

// The three headers of every audio event never change, so they are built once.
const QByteArray &audioHeaders()
{
    // A function-local static is built once, on first use, and is then shared by every audio()
    // call.
    static const QByteArray headers = stringHeader(QStringLiteral(":message-type"), QStringLiteral("event"))
        + stringHeader(QStringLiteral(":event-type"), QStringLiteral("AudioEvent"))
        + stringHeader(QStringLiteral(":content-type"), QStringLiteral("application/octet-stream"));
    return headers;
}

} // namespace

quint32 crc(const QByteArray &bytes)
{
    // zlib takes at most 4 GiB a call; frames are far smaller.
    return quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
}

QByteArray stringHeader(const QString &name, const QString &value)
{
    const QByteArray nameBytes = name.toUtf8();
    const QByteArray valueBytes = value.toUtf8();
    QByteArray header;
    header.reserve(4 + nameBytes.size() + valueBytes.size());
    // Only the low byte of the name length is written, so names must stay within 255 UTF-8 bytes.
    header.append(char(quint8(nameBytes.size())));
    header.append(nameBytes);
    // Type 7 marks a string value, followed by a two-byte big-endian length; "event" writes 00 05.
    header.append(char(7));
    header.append(char(quint8(valueBytes.size() >> 8)));
    header.append(char(quint8(valueBytes.size())));
    header.append(valueBytes);
    return header;
}

QByteArray audio(const QByteArray &payload)
{
    const QByteArray &headers = audioHeaders();
    QByteArray frame;
    frame.reserve(16 + headers.size() + payload.size());
    // The total counts 12 prelude bytes, the headers, the payload and the 4-byte trailing CRC. The
    // three headers take 22 + 25 + 41 = 88 bytes, so an empty payload gives 104.
    appendNumber(frame, quint32(16 + headers.size() + payload.size()));
    appendNumber(frame, quint32(headers.size()));
    // The prelude CRC is taken while the frame holds only its first eight bytes, and the final CRC
    // covers everything appended before it, so the order of these appends decides what each
    // checksum covers.
    appendNumber(frame, crc(frame));
    frame.append(headers);
    frame.append(payload);
    appendNumber(frame, crc(frame));
    return frame;
}

quint32 read(const QByteArray &bytes, qsizetype offset)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData()) + offset;
    // The bytes are read as unsigned so a byte of 0x80 or more does not sign-extend into the
    // higher bits.
    return quint32(data[0]) << 24 | quint32(data[1]) << 16 | quint32(data[2]) << 8 | quint32(data[3]);
}

QByteArray payload(const QByteArray &frame)
{
    const qsizetype length = frame.size();
    // The 16-byte floor keeps every read below inside the frame, the one at length - 4 included.
    if (length < 16 || length > maxFrameBytes)
        throw QuilFailure(checksumFailed);
    // The declared total must equal the bytes given, so a frame must be exactly one message, never
    // a prefix of one or two joined together.
    if (read(frame, 0) != quint32(length))
        throw QuilFailure(checksumFailed);
    if (read(frame, 8) != crc(frame.first(8)))
        throw QuilFailure(checksumFailed);
    if (read(frame, length - 4) != crc(frame.first(length - 4)))
        throw QuilFailure(checksumFailed);
    const quint32 headerLength = read(frame, 4);
    // Measured against length - 16, the header block must fit between the prelude and the trailing
    // CRC; a 104-byte frame allows at most 88.
    if (headerLength > quint32(length - 16))
        throw QuilFailure(lengthInvalid);
    const qsizetype start = 12 + qsizetype(headerLength);
    // The payload runs from just after the headers to just before the trailing CRC, and may be
    // empty.
    return frame.mid(start, length - 4 - start);
}

}
