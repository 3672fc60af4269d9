/*
 * Decodes the AAC audio of an MP4 clip into mono signed 16-bit samples at AudioInput::sampleRate.
 * A Decoding object owns every FFmpeg object for one run. open sets up the input and the decoder,
 * run feeds the chosen stream's packets to the decoder, receive drains decoded frames into the
 * resampler, and convert appends its output to the buffer. Failures are thrown as QString
 * descriptions, and read turns them into an empty clip that carries the error.
 */
#include "FfmpegClipReader.h"

#include "platform/linux/FfmpegFileIO.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace {

// Upper limit on output samples: maximumSeconds times the output rate.
constexpr qsizetype maximumSamples = FfmpegClipReader::maximumSeconds * AudioInput::sampleRate;

QString failure(const char *what, int code)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + ffmpegError(code);
}

// One decoding: every FFmpeg object it needs, freed together.
class Decoding final {
public:
    ~Decoding()
    {
        swr_free(&m_resampler);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_codec);
        if (m_format) {
            // The I/O context belongs to m_io, which is declared first and so destroyed after this
            // body runs; detaching it keeps avformat_close_input from touching it.
            m_format->pb = nullptr; // ours, closed by m_io
            avformat_close_input(&m_format);
        }
    }

    // The samples, or throws the description of the failure.
    PcmBuffer run(const QString &path)
    {
        open(path);
        int code = 0;
        // Packets from other streams are only unreferenced, and code is reused, so the loop ends
        // on the first negative result.
        while ((code = av_read_frame(m_format, m_packet)) >= 0) {
            if (m_packet->stream_index == m_stream)
                code = avcodec_send_packet(m_codec, m_packet);
            av_packet_unref(m_packet);
            if (code < 0)
                throw failure("decode", code);
            receive();
        }
        // Only AVERROR_EOF counts as a normal end of the input; any other negative code is a read
        // failure.
        if (code != AVERROR_EOF)
            throw failure("read", code);
        // A null packet starts draining, so the following receive takes the frames the decoder
        // still holds until it reports AVERROR_EOF.
        if ((code = avcodec_send_packet(m_codec, nullptr)) < 0)
            throw failure("decode", code);
        receive();
        // Flushes the samples the resampler still buffers.
        convert(nullptr, 0);
        return std::move(m_samples);
    }

private:
    void open(const QString &path)
    {
        if (const QString failed = m_io.open(path, FfmpegFileIO::Mode::Read); !failed.isEmpty())
            throw failed;
        m_format = avformat_alloc_context();
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
        if (!m_format || !m_packet || !m_frame)
            throw QStringLiteral("Out of memory.");
        m_format->pb = m_io.context();
        // Tells FFmpeg that pb was supplied by the caller rather than opened by it.
        m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
        // The format is forced to MP4 rather than probed, and the empty URL is unused because
        // reading goes through pb.
        int code = avformat_open_input(&m_format, "", av_find_input_format("mp4"), nullptr);
        if (code < 0) {
            // Cleared because the destructor would otherwise free the context a second time.
            m_format = nullptr; // freed by avformat_open_input
            throw failure("open", code);
        }
        if ((code = avformat_find_stream_info(m_format, nullptr)) < 0)
            throw failure("stream info", code);
        m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (m_stream < 0)
            throw failure("audio stream", m_stream);
        const AVCodecParameters *parameters = m_format->streams[m_stream]->codecpar;
        if (parameters->codec_id != AV_CODEC_ID_AAC)
            throw QStringLiteral("The clip's audio is not AAC.");
        const AVCodec *decoder = avcodec_find_decoder(parameters->codec_id);
        m_codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
        if (!m_codec)
            throw QStringLiteral("No AAC decoder is available.");
        if ((code = avcodec_parameters_to_context(m_codec, parameters)) < 0 || (code = avcodec_open2(m_codec, decoder, nullptr)) < 0)
            throw failure("decoder", code);
    }

    void receive()
    {
        for (;;) {
            const int code = avcodec_receive_frame(m_codec, m_frame);
            // EAGAIN means the decoder wants more packets; EOF arrives only after draining.
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF)
                return;
            if (code < 0)
                throw failure("decode", code);
            // The resampler is configured from the first frame, so every later frame must have the
            // same rate, format and channel count.
            if (!m_resampler)
                openResampler();
            else if (m_frame->sample_rate != m_inputRate || m_frame->format != m_inputFormat
                     || m_frame->ch_layout.nb_channels != m_inputChannels)
                throw QStringLiteral("The clip's audio format changes midway.");
            convert(const_cast<const uint8_t **>(m_frame->extended_data), m_frame->nb_samples);
            av_frame_unref(m_frame);
        }
    }

    void openResampler()
    {
        AVChannelLayout mono;
        av_channel_layout_default(&mono, 1);
        int code = swr_alloc_set_opts2(&m_resampler, &mono, AV_SAMPLE_FMT_S16, AudioInput::sampleRate, &m_frame->ch_layout,
                                       AVSampleFormat(m_frame->format), m_frame->sample_rate, 0, nullptr);
        if (code >= 0)
            code = swr_init(m_resampler);
        if (code < 0)
            throw failure("resample", code);
        m_inputRate = m_frame->sample_rate;
        m_inputFormat = m_frame->format;
        m_inputChannels = m_frame->ch_layout.nb_channels;
    }

    // Appends the resampled input; with no input, what the resampler still holds.
    void convert(const uint8_t **input, int count)
    {
        if (!m_resampler)
            return;
        // An upper bound on the output for count input samples plus whatever is buffered; the
        // buffer grows by this much first, then shrinks back to what was actually made.
        const int room = swr_get_out_samples(m_resampler, count);
        if (room < 0)
            throw failure("resample", room);
        // Checked against the bound before converting, so a clip close to the limit can fail even
        // though the real output would have fit.
        if (m_samples.size() + room > maximumSamples)
            throw QStringLiteral("The clip is too long.");
        const qsizetype start = m_samples.size();
        m_samples.resize(start + room);
        // The output is packed mono, so one plane, addressed in bytes as swr_convert expects.
        auto *out = reinterpret_cast<uint8_t *>(m_samples.data() + start);
        const int made = swr_convert(m_resampler, &out, room, input, count);
        if (made < 0)
            throw failure("resample", made);
        m_samples.resize(start + made);
    }

    FfmpegFileIO m_io;
    AVFormatContext *m_format = nullptr;
    AVCodecContext *m_codec = nullptr;
    AVPacket *m_packet = nullptr;
    AVFrame *m_frame = nullptr;
    SwrContext *m_resampler = nullptr;
    int m_stream = -1;
    int m_inputRate = 0;
    int m_inputFormat = -1;
    int m_inputChannels = 0;
    PcmBuffer m_samples;
};

} // namespace

DecodedClip FfmpegClipReader::read(const QString &path) const
{
    DecodedClip clip;
    try {
        // The temporary Decoding is destroyed at the end of this statement, which frees every
        // FFmpeg object whether run returns or throws.
        clip.samples = Decoding().run(path);
    } catch (const QString &description) {
        // On failure the clip holds no samples, only the error text.
        clip.samples.clear();
        clip.error = description;
    }
    return clip;
}
