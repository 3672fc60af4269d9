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
        swr_free(&resampler_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        if (format_) {
            format_->pb = nullptr; // ours, closed by io_
            avformat_close_input(&format_);
        }
    }

    // The samples, or throws the description of the failure.
    PcmBuffer run(const QString &path)
    {
        open(path);
        int code = 0;
        while ((code = av_read_frame(format_, packet_)) >= 0) {
            if (packet_->stream_index == stream_)
                code = avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
            if (code < 0)
                throw failure("decode", code);
            receive();
        }
        if (code != AVERROR_EOF)
            throw failure("read", code);
        if ((code = avcodec_send_packet(codec_, nullptr)) < 0)
            throw failure("decode", code);
        receive();
        convert(nullptr, 0);
        return std::move(samples_);
    }

private:
    void open(const QString &path)
    {
        if (const QString failed = io_.open(path, FfmpegFileIO::Mode::Read); !failed.isEmpty())
            throw failed;
        format_ = avformat_alloc_context();
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!format_ || !packet_ || !frame_)
            throw QStringLiteral("Out of memory.");
        format_->pb = io_.context();
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        int code = avformat_open_input(&format_, "", av_find_input_format("mp4"), nullptr);
        if (code < 0) {
            format_ = nullptr; // freed by avformat_open_input
            throw failure("open", code);
        }
        if ((code = avformat_find_stream_info(format_, nullptr)) < 0)
            throw failure("stream info", code);
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream_ < 0)
            throw failure("audio stream", stream_);
        const AVCodecParameters *parameters = format_->streams[stream_]->codecpar;
        if (parameters->codec_id != AV_CODEC_ID_AAC)
            throw QStringLiteral("The clip's audio is not AAC.");
        const AVCodec *decoder = avcodec_find_decoder(parameters->codec_id);
        codec_ = decoder ? avcodec_alloc_context3(decoder) : nullptr;
        if (!codec_)
            throw QStringLiteral("No AAC decoder is available.");
        if ((code = avcodec_parameters_to_context(codec_, parameters)) < 0 || (code = avcodec_open2(codec_, decoder, nullptr)) < 0)
            throw failure("decoder", code);
    }

    void receive()
    {
        for (;;) {
            const int code = avcodec_receive_frame(codec_, frame_);
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF)
                return;
            if (code < 0)
                throw failure("decode", code);
            if (!resampler_)
                openResampler();
            else if (frame_->sample_rate != inputRate_ || frame_->format != inputFormat_
                     || frame_->ch_layout.nb_channels != inputChannels_)
                throw QStringLiteral("The clip's audio format changes midway.");
            convert(const_cast<const uint8_t **>(frame_->extended_data), frame_->nb_samples);
            av_frame_unref(frame_);
        }
    }

    void openResampler()
    {
        AVChannelLayout mono;
        av_channel_layout_default(&mono, 1);
        int code = swr_alloc_set_opts2(&resampler_, &mono, AV_SAMPLE_FMT_S16, AudioInput::sampleRate, &frame_->ch_layout,
                                       AVSampleFormat(frame_->format), frame_->sample_rate, 0, nullptr);
        if (code >= 0)
            code = swr_init(resampler_);
        if (code < 0)
            throw failure("resample", code);
        inputRate_ = frame_->sample_rate;
        inputFormat_ = frame_->format;
        inputChannels_ = frame_->ch_layout.nb_channels;
    }

    // Appends the resampled input; with no input, what the resampler still holds.
    void convert(const uint8_t **input, int count)
    {
        if (!resampler_)
            return;
        const int room = swr_get_out_samples(resampler_, count);
        if (room < 0)
            throw failure("resample", room);
        if (samples_.size() + room > maximumSamples)
            throw QStringLiteral("The clip is too long.");
        const qsizetype start = samples_.size();
        samples_.resize(start + room);
        auto *out = reinterpret_cast<uint8_t *>(samples_.data() + start);
        const int made = swr_convert(resampler_, &out, room, input, count);
        if (made < 0)
            throw failure("resample", made);
        samples_.resize(start + made);
    }

    FfmpegFileIO io_;
    AVFormatContext *format_ = nullptr;
    AVCodecContext *codec_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVFrame *frame_ = nullptr;
    SwrContext *resampler_ = nullptr;
    int stream_ = -1;
    int inputRate_ = 0;
    int inputFormat_ = -1;
    int inputChannels_ = 0;
    PcmBuffer samples_;
};

} // namespace

DecodedClip FfmpegClipReader::read(const QString &path) const
{
    DecodedClip clip;
    try {
        clip.samples = Decoding().run(path);
    } catch (const QString &description) {
        clip.samples.clear();
        clip.error = description;
    }
    return clip;
}
