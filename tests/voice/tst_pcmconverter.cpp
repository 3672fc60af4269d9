// The microphone's conversion to what the recogniser takes: 16 kHz, first channel only,
// 16-bit, with no seam wherever the device's reads happen to split.
#include "platform/linux/QtAudioInput.h"

#include <QtEndian>
#include <QtTest>
#include <cmath>

// Registering the sample format as a metatype lets it be a column of the data table and be read
// back with QFETCH.
Q_DECLARE_METATYPE(QAudioFormat::SampleFormat)

namespace {

constexpr double pi = 3.14159265358979323846;

QAudioFormat makeFormat(int rate, int channels, QAudioFormat::SampleFormat sampleFormat)
{
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(channels);
    format.setSampleFormat(sampleFormat);
    return format;
}

// Encodes one value as a single little-endian sample of the given format and appends it. Integer
// formats take the value clipped to [-1, 1] and scaled to their range. For example, 0.5 becomes
// 192 in UInt8 (64 + 128) and 16384 in Int16.
void appendSample(QByteArray &bytes, QAudioFormat::SampleFormat sampleFormat, double value)
{
    const double clipped = std::clamp(value, -1.0, 1.0);
    char buffer[4];
    switch (sampleFormat) {
    case QAudioFormat::UInt8:
        // UInt8 is offset by 128, so -1.0 gives 0. 1.0 would give 256, which the clamp brings down
        // to 255.
        bytes.append(char(quint8(std::clamp(std::lround(clipped * 128.0) + 128, 0L, 255L))));
        return;
    case QAudioFormat::Int16:
        // 1.0 × 32768 overflows qint16, so the clamp turns full positive scale into 32767.
        qToLittleEndian<qint16>(qint16(std::clamp(std::lround(clipped * 32768.0), -32768L, 32767L)), buffer);
        bytes.append(buffer, 2);
        return;
    case QAudioFormat::Int32:
        // The clamp is done in double, so 1.0 × 2^31 becomes 2147483647 before it is narrowed to
        // qint32.
        qToLittleEndian<qint32>(qint32(std::clamp<double>(std::llround(clipped * 2147483648.0), -2147483648.0, 2147483647.0)), buffer);
        bytes.append(buffer, 4);
        return;
    case QAudioFormat::Float:
        qToLittleEndian<float>(float(value), buffer); // floats are not clipped on the way in
        bytes.append(buffer, 4);
        return;
    default:
        // Any format not handled above fails the test here and appends nothing.
        QTest::qFail("unknown sample format", __FILE__, __LINE__);
    }
}

// `seconds` of a sine of `frequency` and `amplitude` on the first channel; the other
// channels carry a loud square wave that must not reach the output.
QByteArray sine(const QAudioFormat &format, double frequency, double amplitude, double seconds)
{
    QByteArray bytes;
    // The frame count is truncated. For example, 0.5 s at 44100 Hz gives 22050 frames.
    const int frames = int(seconds * format.sampleRate());
    for (int i = 0; i < frames; ++i) {
        // The phase uses the frame index over the source rate, so every format carries the same
        // wave in time whatever its rate.
        appendSample(bytes, format.sampleFormat(), amplitude * std::sin(2 * pi * frequency * i / format.sampleRate()));
        for (int channel = 1; channel < format.channelCount(); ++channel)
            appendSample(bytes, format.sampleFormat(), (i / 7) % 2 ? 0.9 : -0.9);
    }
    return bytes;
}

// One converter and one output buffer are used for every slice. The result can therefore only
// equal a single-call conversion if partial frames and resampling state carry over from one
// convert() call to the next.
PcmBuffer convertInPieces(const QAudioFormat &format, const QByteArray &bytes, const QList<int> &pieces)
{
    PcmConverter converter(format);
    PcmBuffer out;
    qsizetype at = 0;
    for (int i = 0; at < bytes.size(); ++i) {
        // An empty list feeds everything in one call. Otherwise the sizes are reused in a cycle,
        // e.g. {1, 7} gives 1, 7, 1, 7, … bytes. mid() shortens the last slice to whatever
        // remains.
        const int size = pieces.isEmpty() ? int(bytes.size()) : pieces[i % pieces.size()];
        converter.convert(bytes.mid(at, size), out);
        at += size;
    }
    return out;
}

} // namespace

class PcmConverterTest final : public QObject {
    Q_OBJECT
private slots:
    void formats_data();
    void formats();
    void sixteenBitMonoPassesThroughUnchanged();
    void outOfRangeFloatsAreClipped();
};

void PcmConverterTest::formats_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QAudioFormat::SampleFormat>("sampleFormat");
    QTest::addColumn<double>("tolerance"); // of full scale, for interpolation and quantisation

    QTest::newRow("48 kHz stereo float") << 48000 << 2 << QAudioFormat::Float << 0.002;
    QTest::newRow("44.1 kHz mono 16-bit") << 44100 << 1 << QAudioFormat::Int16 << 0.002;
    QTest::newRow("48 kHz six channels 32-bit") << 48000 << 6 << QAudioFormat::Int32 << 0.002;
    QTest::newRow("16 kHz stereo 16-bit") << 16000 << 2 << QAudioFormat::Int16 << 0.0001;
    QTest::newRow("8 kHz mono 8-bit, upsampled") << 8000 << 1 << QAudioFormat::UInt8 << 0.05;
}

void PcmConverterTest::formats()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(QAudioFormat::SampleFormat, sampleFormat);
    QFETCH(double, tolerance);

    const QAudioFormat format = makeFormat(rate, channels, sampleFormat);
    // Half a second at 16 kHz should give 8000 output samples, give or take one.
    const double seconds = 0.5;
    const QByteArray bytes = sine(format, 440.0, 0.5, seconds);
    const PcmBuffer whole = convertInPieces(format, bytes, {});

    // One sample per 1/16000 s of input, give or take the last one.
    QVERIFY2(qAbs(whole.size() - qsizetype(seconds * 16000)) <= 1, qPrintable(QString::number(whole.size())));
    double worst = 0;
    for (qsizetype n = 0; n < whole.size(); ++n) {
        // Each output sample is compared with the ideal sine sampled at n/16000 s and scaled back
        // from 16-bit. The square wave on the other channels is ±0.9, so any leak of it would push
        // `worst` far past every tolerance.
        const double expected = 0.5 * std::sin(2 * pi * 440.0 * double(n) / 16000.0);
        worst = std::max(worst, std::abs(whole[n] / 32768.0 - expected));
    }
    QVERIFY2(worst <= tolerance, qPrintable(QStringLiteral("off by %1 of full scale").arg(worst)));

    // Reads split anywhere, inside frames and samples included, give exactly the same audio.
    QCOMPARE(convertInPieces(format, bytes, {1, 7, 1000, 333, 2, 4096}), whole);
    // Slices of exactly one frame. For example, six 32-bit channels make 24-byte slices.
    QCOMPARE(convertInPieces(format, bytes, {format.bytesPerFrame()}), whole);
}

void PcmConverterTest::sixteenBitMonoPassesThroughUnchanged()
{
    const QAudioFormat format = makeFormat(16000, 1, QAudioFormat::Int16);
    // The extremes survive the round trip: 32767/32768 and -32768/32768 encode back to exactly
    // 32767 and -32768.
    const PcmBuffer samples{0, 1, -1, 32767, -32768, 12345, -54};
    QByteArray bytes;
    for (const qint16 sample : samples)
        appendSample(bytes, QAudioFormat::Int16, sample / 32768.0);
    QCOMPARE(convertInPieces(format, bytes, {}), samples);
    // Three-byte slices split a 16-bit sample in every other call.
    QCOMPARE(convertInPieces(format, bytes, {3}), samples);
}

void PcmConverterTest::outOfRangeFloatsAreClipped()
{
    const QAudioFormat format = makeFormat(16000, 1, QAudioFormat::Float);
    QByteArray bytes;
    for (const double value : {2.0, -2.0, 1.0, -1.0, 0.0})
        appendSample(bytes, QAudioFormat::Float, value);
    // Floats are clipped only by the converter. 2.0 and 1.0 both give 32767, and -2.0 and -1.0
    // give -32768.
    QCOMPARE(convertInPieces(format, bytes, {}), (PcmBuffer{32767, -32768, 32767, -32768, 0}));
}

QTEST_MAIN(PcmConverterTest)
#include "tst_pcmconverter.moc"
