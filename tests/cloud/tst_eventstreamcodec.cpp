// The event-stream frames of cloud dictation against byte vectors computed independently
// (Python's zlib), the order in which a received frame is refused, and the final text's
// order and joins.
#include "cloud/DictationTranscript.h"
#include "cloud/EventStreamCodec.h"
#include "store/QuilFailure.h"

#include <QtTest>

namespace {

// Exercises EventStreamCodec in both directions: crc is checked against fixed values, audio must
// build frames equal to written-out vectors, and payload must return the bytes between headers and
// trailer or throw a QuilFailure whose sentence the refusal rows compare. A frame here is a
// 12-byte prelude of total length, header length and a checksum of those eight bytes, then the
// header block, the payload and a 4-byte checksum of everything before it. reseal rebuilds both
// checksums after a field is changed, so a row can get past the checksums to the length checks.
// DictationTranscript::canonical is tested last for how it orders and joins timed pieces.
const QString checksumFailed = QStringLiteral("云端语音帧校验失败，未把不完整结果填入输入框。");
const QString lengthInvalid = QStringLiteral("云端语音帧长度无效。");

// Lets vectors be written with spaces and bars between fields; both are stripped before the hex is
// parsed.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', "").replace('|', ""));
}

// Writes value big-endian into four existing bytes at offset, the order the prelude and trailer
// fields use.
void putNumber(QByteArray &bytes, qsizetype offset, quint32 value)
{
    bytes[offset] = char(value >> 24);
    bytes[offset + 1] = char(value >> 16);
    bytes[offset + 2] = char(value >> 8);
    bytes[offset + 3] = char(value);
}

// Recomputes both checksums after a field was changed on purpose.
void reseal(QByteArray &frame)
{
    // The prelude checksum must be written first, because the trailer checksum covers every byte
    // before it, including that field.
    putNumber(frame, 8, EventStreamCodec::crc(frame.first(8)));
    putNumber(frame, frame.size() - 4, EventStreamCodec::crc(frame.first(frame.size() - 4)));
}

// "" when the frame is accepted, otherwise the sentence it is refused with.
QString refusal(const QByteArray &frame)
{
    // The returned payload is ignored; success is the absence of a QuilFailure.
    try {
        EventStreamCodec::payload(frame);
        return {};
    } catch (const QuilFailure &failure) {
        return failure.description();
    }
}

using Pairs = QList<DictationTranscript::Pair>;

} // namespace

class EventStreamCodecTest final : public QObject {
    Q_OBJECT
private slots:
    void checksums_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<quint32>("expected");
        // 0xCBF43926 is the standard CRC-32 check value for the digits 1 to 9, and empty input
        // gives 0, which pins both the polynomial and the initial and final XOR.
        QTest::newRow("no bytes") << QByteArray() << quint32(0);
        QTest::newRow("check value") << QByteArray("123456789") << quint32(0xCBF43926);
        // The first eight bytes of an empty audio frame; this checksum reappears as the third
        // prelude field of the end-of-audio row.
        QTest::newRow("empty audio prelude") << hex("00000068 00000058") << quint32(0xa9d03a23);
    }
    void checksums()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(quint32, expected);
        QCOMPARE(EventStreamCodec::crc(bytes), expected);
    }

    void audioFrames_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("prelude");
        QTest::addColumn<QByteArray>("trailer");
        // Total 0x68 is 104 bytes: 12 of prelude, 88 of headers, no payload, 4 of trailer. 3200
        // bytes of payload give 0xce8, 3304, and four give 0x6c, 108, while the header length 0x58
        // stays 88.
        QTest::newRow("end of audio") << QByteArray() << hex("00000068 00000058 a9d03a23") << hex("74aaddd7");
        QTest::newRow("100 ms of silence") << QByteArray(3200, '\0') << hex("00000ce8 00000058 6ff44aca")
                                           << hex("ddddde38");
        QTest::newRow("four bytes") << hex("01020304") << hex("0000006c 00000058 5c509ce3") << hex("4c67b50e");
    }
    void audioFrames()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, prelude);
        QFETCH(QByteArray, trailer);
        // The fixed headers of every audio frame in their sent order; the size check ties them to
        // the 0x58 in each prelude.
        const QByteArray headers =
            hex("0d3a6d6573736167652d74797065 07 0005 6576656e74 | 0b3a6576656e742d74797065 07 000a 417564696f4576656e74"
                "| 0d3a636f6e74656e742d74797065 07 0018 6170706c69636174696f6e2f6f637465742d73747265616d");
        QCOMPARE(headers.size(), 88);
        QCOMPARE(EventStreamCodec::audio(payload), prelude + headers + payload + trailer);
        // And it reads back.
        QCOMPARE(EventStreamCodec::payload(EventStreamCodec::audio(payload)), payload);
    }

    void roundTrips_data()
    {
        QTest::addColumn<int>("size");
        // 3200 is the size of the 100 ms silence row, with one byte below it, a single byte and 64
        // KiB.
        for (const int size : {1, 3199, 3200, 65536})
            QTest::addRow("%d bytes", size) << size;
    }
    void roundTrips()
    {
        QFETCH(int, size);
        // i*7+3 wraps modulo 256 and, 7 being odd, runs through all 256 byte values before
        // repeating, so an offset slip of fewer than 256 bytes would change the result.
        QByteArray payload(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            payload[i] = char(i * 7 + 3);
        QCOMPARE(EventStreamCodec::payload(EventStreamCodec::audio(payload)), payload);
    }

    void receivedTranscriptEvent()
    {
        // A transcript event as the service sends it: its own headers, a JSON payload.
        const QByteArray json = R"({"Transcript":{"Results":[{"ResultId":"r1","IsPartial":false,"StartTime":0.5,)"
                                R"("Alternatives":[{"Transcript":"你好"}]}]}})";
        // The prelude adds up: 12 + 85 + 121 + 4 = 222, 0xde, with header length 0x55, 85.
        QCOMPARE(json.size(), 121);
        const QByteArray headers = EventStreamCodec::stringHeader(":message-type", "event")
            + EventStreamCodec::stringHeader(":event-type", "TranscriptEvent")
            + EventStreamCodec::stringHeader(":content-type", "application/json");
        QCOMPARE(headers.size(), 85);
        QByteArray frame = hex("000000de 00000055 48e6bb2a") + headers + json + hex("d6b0744e");
        QCOMPARE(EventStreamCodec::payload(frame), json);
        // The headers are skipped, never read: others with the same lengths change nothing.
        frame.replace(frame.indexOf("TranscriptEvent"), 15, "SomethingElse!!");
        reseal(frame);
        QCOMPARE(EventStreamCodec::payload(frame), json);
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QString>("sentence"); // "" accepted
        // Sixteen bytes with header length 0: prelude plus trailer, the smallest frame, accepted.
        const QByteArray minimal = hex("00000010 00000000 05c248eb 7d98c8ff");
        const QByteArray good = EventStreamCodec::audio(hex("01020304"));

        QTest::newRow("16 bytes, no headers") << minimal << QString();
        // Frames under 16 bytes, none included, are refused with the checksum sentence rather than
        // the length one.
        QTest::newRow("15 bytes") << minimal.first(15) << checksumFailed;
        QTest::newRow("empty") << QByteArray() << checksumFailed;
        // Both checksums are valid, yet this 1,000,001-byte frame is refused while the
        // 1,000,000-byte one passes, so 1,000,000 is the largest frame taken, and the size refusal
        // reuses the checksum sentence.
        QByteArray huge = EventStreamCodec::audio(QByteArray(1'000'001 - 104, 'x'));
        QCOMPARE(huge.size(), 1'000'001);
        QTest::newRow("1,000,001 bytes, sealed") << huge << checksumFailed;
        QByteArray largest = EventStreamCodec::audio(QByteArray(1'000'000 - 104, 'x'));
        QTest::newRow("1,000,000 bytes") << largest << QString();

        QByteArray total = good;
        // Single flipped bits in total length, prelude checksum, header length or payload each
        // break a checksum; the same header-length flip resealed below gives the length sentence,
        // so checksums are checked before lengths.
        total[3] = char(total[3] ^ 0x01);
        QTest::newRow("total length bit") << total << checksumFailed;
        QByteArray prelude = good;
        prelude[9] = char(prelude[9] ^ 0x10);
        QTest::newRow("prelude checksum bit") << prelude << checksumFailed;
        QByteArray headerLength = good;
        headerLength[7] = char(headerLength[7] ^ 0x01);
        QTest::newRow("header length bit, checksum not resealed") << headerLength << checksumFailed;
        QByteArray body = good;
        // good is 108 bytes with its payload at bytes 100 to 103, so index 102 is payload and only
        // the trailer checksum catches it.
        body[good.size() - 6] = char(body[good.size() - 6] ^ 0x01);
        QTest::newRow("payload bit") << body << checksumFailed;

        QByteArray allHeaders = good;
        // A header length of size - 16 runs the header block up to the trailer, leaving an empty
        // payload, which is accepted; one byte more crosses into the trailer.
        putNumber(allHeaders, 4, quint32(good.size() - 16));
        reseal(allHeaders);
        QTest::newRow("header block fills the frame") << allHeaders << QString();
        QByteArray tooLong = good;
        putNumber(tooLong, 4, quint32(good.size() - 15));
        reseal(tooLong);
        QTest::newRow("header block one past the frame") << tooLong << lengthInvalid;
        QByteArray wrapped = good;
        // 0xFFFFFFFF plus the 12-byte prelude exceeds 32 bits, so the bound must hold without
        // wrapping.
        putNumber(wrapped, 4, 0xFFFFFFFFu);
        reseal(wrapped);
        QTest::newRow("header length near 4 GiB") << wrapped << lengthInvalid;
    }
    void refusals()
    {
        QFETCH(QByteArray, frame);
        QFETCH(QString, sentence);
        QCOMPARE(refusal(frame), sentence);
    }

    void edgesOfThePayload()
    {
        QByteArray allHeaders = EventStreamCodec::audio(hex("01020304"));
        putNumber(allHeaders, 4, quint32(allHeaders.size() - 16));
        reseal(allHeaders);
        // An empty payload comes back as an empty array, not an error, both when headers fill the
        // frame and for the minimal frame.
        QCOMPARE(EventStreamCodec::payload(allHeaders), QByteArray());
        QCOMPARE(EventStreamCodec::payload(hex("00000010 00000000 05c248eb 7d98c8ff")), QByteArray());
    }

    void canonicalText_data()
    {
        QTest::addColumn<Pairs>("pairs");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << Pairs{} << "zh-CN" << "";
        // Pieces are sorted by start time whatever their input order and joined with single spaces
        // under en-US.
        QTest::newRow("by start time") << Pairs{{2.0, "c"}, {0.5, "a"}, {1.0, "b"}} << "en-US" << "a b c";
        QTest::newRow("by start time, other input order") << Pairs{{1.0, "b"}, {2.0, "c"}, {0.5, "a"}} << "en-US"
                                                           << "a b c";
        // Equal start times fall back to the text, a prefix before its longer string.
        QTest::newRow("ties by text, prefix first") << Pairs{{1, "b"}, {1, "ab"}, {1, "a"}} << "en-US" << "a ab b";
        // U+FF21 sorts before U+1F600 by scalar value, though not by UTF-16 unit.
        QTest::newRow("ties by scalar value") << Pairs{{0, QString::fromUtf8("\xF0\x9F\x98\x80")}, {0, QString(QChar(0xFF21))}}
                                              << "en-US" << QString(QChar(0xFF21)) + " " + QString::fromUtf8("\xF0\x9F\x98\x80");
        // Only zh-CN and zh join with nothing; the match is case-sensitive, so ZH-cn gets spaces.
        QTest::newRow("Chinese joins with nothing") << Pairs{{0, "你好"}, {1, "世界"}} << "zh-CN" << "你好世界";
        QTest::newRow("zh alone") << Pairs{{0, "你"}, {1, "好"}} << "zh" << "你好";
        QTest::newRow("upper-case ZH gets spaces") << Pairs{{0, "你"}, {1, "好"}} << "ZH-cn" << "你 好";
        // An empty piece is kept, so its joins on both sides leave a double space.
        QTest::newRow("empty text stays") << Pairs{{0, "a"}, {1, ""}, {2, "b"}} << "en-US" << "a  b";
    }
    void canonicalText()
    {
        QFETCH(Pairs, pairs);
        QFETCH(QString, language);
        QFETCH(QString, text);
        QCOMPARE(DictationTranscript::canonical(pairs, language), text);
    }
};

// Runs the slots under a QCoreApplication with no GUI; the moc include is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(EventStreamCodecTest)
#include "tst_eventstreamcodec.moc"
