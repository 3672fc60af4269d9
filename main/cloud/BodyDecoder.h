#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

// Turns the bytes of a reply body, as they come off the wire, into the body itself. Service
// clients ask for gzip and inflate it here rather than leave it to Qt, whose decoder takes a
// stream that stops early for a complete one: a compressed reply cut short must read as a
// failed exchange, never as a shorter body. The decoded body is capped as it grows, so a small
// compressed reply cannot inflate to more than the cap in memory.
class BodyDecoder final {
public:
    enum class State {
        Reading,  // more bytes may come
        Complete, // finish() found the body whole
        Broken,   // cut short, corrupt, or in an encoding this client did not ask for
        TooLarge, // the decoded body passed the cap; it is not kept
    };

    // `contentEncoding` is the reply's Content-Encoding header (empty for none); `cap` is the
    // largest decoded body kept.
    BodyDecoder(const QByteArray &contentEncoding, qint64 cap);
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder &) = delete;
    BodyDecoder &operator=(const BodyDecoder &) = delete;

    // The Accept-Encoding value that goes with this decoder.
    static QByteArray acceptEncoding();

    // Adds bytes as they arrived. Ignored once the state is no longer Reading.
    State feed(QByteArrayView bytes);
    // No more bytes will come: a compressed body is whole only if its stream ended.
    State finish();

    State state() const { return m_state; }
    qint64 wireBytes() const { return m_wireBytes; }
    // The decoded body; meaningful once finish() says Complete.
    QByteArray takeBody();

private:
    struct Inflater;
    void fail(State state);

    std::unique_ptr<Inflater> m_inflater; // null for a body sent as is
    qint64 m_cap;
    qint64 m_wireBytes = 0;
    QByteArray m_body;
    State m_state = State::Reading;
};
