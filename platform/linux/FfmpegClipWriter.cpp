#include "FfmpegClipWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <QFile>

#include <algorithm>
#include <cstring>

namespace {

QString failure(const char *what, int code)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + ffmpegError(code);
}

} // namespace

FfmpegClipWriter::FfmpegClipWriter() = default;

FfmpegClipWriter::~FfmpegClipWriter()
{
    release();
}

QString FfmpegClipWriter::release()
{
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    if (format_) {
        format_->pb = nullptr; // ours, closed by io_
        avformat_free_context(format_);
        format_ = nullptr;
    }
    stream_ = nullptr;
    return io_.close();
}

std::optional<QString> FfmpegClipWriter::open(const QString &path)
{
    const std::optional<QString> failed = start(path);
    if (failed) {
        release();
        io_.removeCreated();
        failed_ = true;
    }
    return failed;
}

std::optional<QString> FfmpegClipWriter::start(const QString &path)
{
    const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!encoder)
        return QStringLiteral("No AAC encoder is available.");
    if (const QString failed = io_.open(path, FfmpegFileIO::Mode::CreateNew); !failed.isEmpty())
        return failed;

    int code = avformat_alloc_output_context2(&format_, nullptr, "ipod", nullptr);
    if (code < 0 || !format_)
        return failure("output format", code);
    format_->pb = io_.context();
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Only read for its extension; the file itself goes through io_.
    format_->url = av_strdup(QFile::encodeName(path).constData());

    codec_ = avcodec_alloc_context3(encoder);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    stream_ = avformat_new_stream(format_, nullptr);
    if (!codec_ || !frame_ || !packet_ || !stream_)
        return QStringLiteral("Out of memory.");
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = AudioInput::sampleRate;
    av_channel_layout_default(&codec_->ch_layout, 1);
    codec_->bit_rate = bitRate;
    codec_->profile = FF_PROFILE_AAC_LOW;
    codec_->time_base = AVRational{1, AudioInput::sampleRate};
    if (format_->oformat->flags & AVFMT_GLOBALHEADER)
        codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((code = avcodec_open2(codec_, encoder, nullptr)) < 0)
        return failure("encoder", code);
    if ((code = avcodec_parameters_from_context(stream_->codecpar, codec_)) < 0)
        return failure("stream", code);
    stream_->time_base = codec_->time_base;
    if ((code = avformat_write_header(format_, nullptr)) < 0)
        return failure("header", code);
    headerWritten_ = true;
    return std::nullopt;
}

std::optional<QString> FfmpegClipWriter::write(const PcmBuffer &samples)
{
    if (!headerWritten_ || failed_)
        return QStringLiteral("The clip is not open.");
    const qsizetype start = pending_.size();
    pending_.resize(start + samples.size());
    std::transform(samples.cbegin(), samples.cend(), pending_.begin() + start,
                   [](qint16 sample) { return float(sample) / 32768.0f; });
    while (pending_.size() >= codec_->frame_size) {
        if (const auto failed = encode(codec_->frame_size)) {
            failed_ = true;
            return failed;
        }
    }
    return std::nullopt;
}

std::optional<QString> FfmpegClipWriter::encode(qsizetype count)
{
    if (count == 0) {
        const int code = avcodec_send_frame(codec_, nullptr);
        if (code < 0)
            return failure("flush", code);
        return drain();
    }
    // The encoder takes a shorter last frame when it says so; otherwise it is padded with
    // silence.
    const bool shortAllowed = codec_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    const int frameSamples = count < codec_->frame_size && shortAllowed ? int(count) : codec_->frame_size;
    av_frame_unref(frame_);
    frame_->nb_samples = frameSamples;
    frame_->format = codec_->sample_fmt;
    frame_->sample_rate = codec_->sample_rate;
    int code = av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    if (code >= 0)
        code = av_frame_get_buffer(frame_, 0);
    if (code < 0)
        return failure("frame", code);
    auto *plane = reinterpret_cast<float *>(frame_->data[0]);
    std::fill(plane, plane + frameSamples, 0.0f);
    std::copy(pending_.cbegin(), pending_.cbegin() + count, plane);
    pending_.remove(0, count);
    frame_->pts = samplesSent_;
    samplesSent_ += count;
    if ((code = avcodec_send_frame(codec_, frame_)) < 0)
        return failure("encode", code);
    return drain();
}

std::optional<QString> FfmpegClipWriter::drain()
{
    for (;;) {
        int code = avcodec_receive_packet(codec_, packet_);
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF)
            return std::nullopt;
        if (code < 0)
            return failure("encode", code);
        av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        code = av_interleaved_write_frame(format_, packet_);
        av_packet_unref(packet_);
        if (code < 0)
            return failure("write", code);
    }
}

std::optional<QString> FfmpegClipWriter::finish()
{
    if (!headerWritten_) {
        release();
        return QStringLiteral("The clip is not open.");
    }
    std::optional<QString> failed;
    if (failed_)
        failed = QStringLiteral("The clip could not be written completely.");
    if (!failed && !pending_.isEmpty())
        failed = encode(pending_.size());
    if (!failed)
        failed = encode(0);
    if (const int code = av_write_trailer(format_); code < 0 && !failed)
        failed = failure("trailer", code);
    headerWritten_ = false;
    if (const QString closed = release(); !closed.isEmpty() && !failed)
        failed = closed;
    return failed;
}
