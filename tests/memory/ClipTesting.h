#pragma once

// Real clips: sound to write, and what libavformat finds in a written file.

#include "platform/AudioInput.h"

#include <QFile>
#include <QString>
#include <cmath>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace ClipTesting {

inline const QString speechSample = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");
inline const QString speechSampleWords = QStringLiteral("go forward ten meters");

// `seconds` of a 400 Hz tone at `amplitude`.
inline PcmBuffer tone(double seconds, double amplitude = 8000)
{
    PcmBuffer samples(qsizetype(seconds * AudioInput::sampleRate));
    for (qsizetype i = 0; i < samples.size(); ++i)
        samples[i] = qint16(std::lround(amplitude * std::sin(2 * M_PI * 400.0 * double(i) / AudioInput::sampleRate)));
    return samples;
}

inline double rms(const PcmBuffer &samples)
{
    double sum = 0;
    for (const qint16 sample : samples)
        sum += double(sample) * double(sample);
    return samples.isEmpty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// The project's speech sample: 16 kHz mono 16-bit little-endian.
inline PcmBuffer speech()
{
    QFile file(speechSample);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    PcmBuffer samples(bytes.size() / 2);
    memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * 2);
    return samples;
}

struct ClipFacts {
    QString container;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int profile = 0;
    int sampleRate = 0;
    int channels = 0;
    double seconds = 0;
};

// What libavformat reads from the file's header and index, or nothing when it cannot open it.
inline std::optional<ClipFacts> probe(const QString &path)
{
    AVFormatContext *format = nullptr;
    const QByteArray name = QFile::encodeName(QStringLiteral("file:") + path);
    if (avformat_open_input(&format, name.constData(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::optional<ClipFacts> facts;
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1) {
        const AVStream *stream = format->streams[0];
        facts = ClipFacts{QString::fromLatin1(format->iformat->name), stream->codecpar->codec_id,
                          stream->codecpar->profile, stream->codecpar->sample_rate,
                          stream->codecpar->ch_layout.nb_channels,
                          double(stream->duration) * av_q2d(stream->time_base)};
    }
    avformat_close_input(&format);
    return facts;
}

} // namespace ClipTesting
