/*
 * Decodes a reply body as its bytes arrive. The constructor picks pass-through or zlib gzip
 * inflation from the Content-Encoding header. feed() appends raw bytes or inflates them into
 * m_body piece by piece, counting what was received, and finish() decides whether the result is
 * whole. Once a failure state is set, the partial body is dropped and feed() and finish() only
 * return that state.
 */
#include "BodyDecoder.h"

#include <utility>
#include <zlib.h>

namespace {

// Output is produced in pieces of this size, so the cap is checked long before a highly
// compressed body could fill memory.
constexpr qsizetype outputStep = 16 * 1024;

enum class Encoding { Identity, Gzip, Unknown };

Encoding encodingOf(const QByteArray &header)
{
    // The name is trimmed and lower-cased first, so " GZip " reads as gzip, while a list such as
    // "gzip, identity" matches no name and is Unknown.
    const QByteArray name = header.trimmed().toLower();
    if (name.isEmpty() || name == "identity")
        return Encoding::Identity;
    if (name == "gzip" || name == "x-gzip")
        return Encoding::Gzip;
    return Encoding::Unknown;
}

} // namespace

struct BodyDecoder::Inflater {
    z_stream stream{};
    bool ready = false;
    bool ended = false;

    // If inflateInit2 fails, ready stays false and the destructor skips inflateEnd.
    Inflater() { ready = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; } // 16+: gzip framing only
    ~Inflater()
    {
        if (ready)
            inflateEnd(&stream);
    }
};

BodyDecoder::BodyDecoder(const QByteArray &contentEncoding, qint64 cap) : m_cap(cap)
{
    switch (encodingOf(contentEncoding)) {
    case Encoding::Identity:
        break;
    case Encoding::Gzip:
        m_inflater = std::make_unique<Inflater>();
        if (!m_inflater->ready)
            fail(State::Broken);
        break;
    case Encoding::Unknown:
        fail(State::Broken);
        break;
    }
}

BodyDecoder::~BodyDecoder() = default;

QByteArray BodyDecoder::acceptEncoding() { return QByteArrayLiteral("gzip"); }

void BodyDecoder::fail(State state)
{
    m_state = state;
    m_body.clear();
}

BodyDecoder::State BodyDecoder::feed(QByteArrayView bytes)
{
    if (m_state != State::Reading || bytes.isEmpty())
        return m_state;
    // Counts bytes as received, before decoding; finish() accepts an absent body only when this
    // stays zero.
    m_wireBytes += bytes.size();
    if (!m_inflater) {
        m_body.append(bytes);
        // Only going past the cap fails: with a cap of 100, 90 bytes plus 20 makes 110 and fails,
        // while exactly 100 is kept.
        if (m_body.size() > m_cap)
            fail(State::TooLarge);
        return m_state;
    }

    Inflater &in = *m_inflater;
    if (in.ended) {
        fail(State::Broken); // bytes after the end of the stream
        return m_state;
    }
    in.stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    in.stream.avail_in = uInt(bytes.size());
    while (in.stream.avail_in > 0 && !in.ended) {
        const qsizetype before = m_body.size();
        m_body.resize(before + outputStep);
        in.stream.next_out = reinterpret_cast<Bytef *>(m_body.data() + before);
        in.stream.avail_out = uInt(outputStep);
        const int status = inflate(&in.stream, Z_NO_FLUSH);
        // Shrinks to what inflate actually wrote: from a size of 1000 with 6384 bytes of room
        // left, the body becomes 1000 + 16384 - 6384 = 11000.
        m_body.resize(before + outputStep - qsizetype(in.stream.avail_out));
        if (status == Z_STREAM_END) {
            in.ended = true;
        } else if (status != Z_OK) {
            fail(State::Broken);
            return m_state;
        }
        // Checked after every piece, so at most one piece past the cap is held before the body is
        // dropped.
        if (m_body.size() > m_cap) {
            fail(State::TooLarge);
            return m_state;
        }
    }
    // Bytes left in this same chunk after the stream ended, such as a second gzip member, break
    // the body.
    if (in.ended && in.stream.avail_in > 0)
        fail(State::Broken);
    return m_state;
}

BodyDecoder::State BodyDecoder::finish()
{
    if (m_state != State::Reading)
        return m_state;
    // No body at all (a 204, a HEAD-like reply) is an empty body whatever the headers say.
    const bool whole = !m_inflater || m_inflater->ended || m_wireBytes == 0;
    m_state = whole ? State::Complete : State::Broken;
    if (!whole)
        m_body.clear();
    return m_state;
}

QByteArray BodyDecoder::takeBody()
{
    return std::exchange(m_body, QByteArray());
}
