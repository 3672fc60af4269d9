/*
 * Encodes 16-bit mono samples into a fragmented AAC MPEG-4 file through FFmpeg. open runs start,
 * which opens the file through FfmpegFileIO, sets up the "ipod" muxer on that descriptor's I/O
 * context, opens the AAC encoder and writes the header. When start fails, open frees what was
 * built and removes the new file. write converts samples to float in m_pending and encodes whole
 * encoder frames: encode hands one frame to the encoder, drain moves each ready packet to the
 * muxer, and flush pushes the muxer's bytes to the file after each packet. finish encodes the
 * remainder, drains the encoder, writes the trailer and releases everything.
 */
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

// Names the step that failed ahead of FFmpeg's text for `code`, as in "encoder: " followed by that
// text.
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

// The format context's pb is cleared before freeing so that avformat_free_context leaves alone the
// AVIO context that m_io frees. Each free call nulls its pointer, so release may run twice: after
// a failed open, then again in the destructor.
QString FfmpegClipWriter::release()
{
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_codec);
    if (m_format) {
        m_format->pb = nullptr; // ours, closed by m_io
        avformat_free_context(m_format);
        m_format = nullptr;
    }
    m_stream = nullptr;
    return m_io.close();
}

// m_failed is set on failure, so write refuses to run on a half-built writer.
std::optional<QString> FfmpegClipWriter::open(const QString &path)
{
    const std::optional<QString> failed = start(path);
    if (failed) {
        release();
        m_io.removeCreated();
        m_failed = true;
    }
    return failed;
}

std::optional<QString> FfmpegClipWriter::start(const QString &path)
{
    const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!encoder)
        return QStringLiteral("No AAC encoder is available.");
    if (const QString failed = m_io.open(path, FfmpegFileIO::Mode::CreateNew); !failed.isEmpty())
        return failed;

    // The muxer is chosen by name, so the path's extension never picks the format.
    int code = avformat_alloc_output_context2(&m_format, nullptr, "ipod", nullptr);
    if (code < 0 || !m_format)
        return failure("output format", code);
    m_format->pb = m_io.context();
    // Tells libavformat that pb belongs to the caller, so it neither opens nor closes a file of
    // its own.
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Only read for its extension; the file itself goes through m_io.
    m_format->url = av_strdup(QFile::encodeName(path).constData());

    m_codec = avcodec_alloc_context3(encoder);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    m_stream = avformat_new_stream(m_format, nullptr);
    if (!m_codec || !m_frame || !m_packet || !m_stream)
        return QStringLiteral("Out of memory.");
    m_codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_codec->sample_rate = AudioInput::sampleRate;
    av_channel_layout_default(&m_codec->ch_layout, 1);
    m_codec->bit_rate = bitRate;
    m_codec->profile = FF_PROFILE_AAC_LOW;
    // Rate and time base are equal, so a pts counts samples: at 16000 Hz, pts 16000 is one second.
    m_codec->time_base = AVRational{1, AudioInput::sampleRate};
    // MP4 wants the codec setup in the container header, so the encoder must put it in extradata;
    // this has to happen before avcodec_open2.
    if (m_format->oformat->flags & AVFMT_GLOBALHEADER)
        m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((code = avcodec_open2(m_codec, encoder, nullptr)) < 0)
        return failure("encoder", code);
    if ((code = avcodec_parameters_from_context(m_stream->codecpar, m_codec)) < 0)
        return failure("stream", code);
    // The muxer may change the stream's time base in avformat_write_header, which is why drain
    // rescales each packet.
    m_stream->time_base = m_codec->time_base;
    // Fragmented: the header comes first with an empty index, then the sound in fragments of
    // about a second, each complete in itself. A clip cut off by a crash or a power cut is
    // then readable up to its last whole fragment, where a plain file, whose index is written
    // only at the end, would hold nothing readable at all.
    AVDictionary *options = nullptr;
    av_dict_set(&options, "movflags", "+empty_moov+default_base_moof", 0);
    av_dict_set_int(&options, "frag_duration", fragmentMicroseconds, 0);
    code = avformat_write_header(m_format, &options);
    av_dict_free(&options);
    if (code < 0)
        return failure("header", code);
    m_headerWritten = true;
    // Puts the header on disk before any sound arrives.
    return flush();
}

std::optional<QString> FfmpegClipWriter::flush()
{
    // Whatever the muxer has handed over (the header, a finished fragment) goes to the file
    // now rather than when FFmpeg's buffer happens to fill.
    avio_flush(m_format->pb);
    // avio_flush reports nothing, so the write failure shows up only as pb->error.
    if (m_format->pb->error < 0)
        return failure("write", m_format->pb->error);
    return std::nullopt;
}

std::optional<QString> FfmpegClipWriter::write(const PcmBuffer &samples)
{
    if (!m_headerWritten || m_failed)
        return QStringLiteral("The clip is not open.");
    // For example, 296 samples pending plus 1024 new makes 1320. Division by 32768 maps -32768 to
    // -1.0, and 32767 to just under 1.0.
    const qsizetype start = m_pending.size();
    m_pending.resize(start + samples.size());
    std::transform(samples.cbegin(), samples.cend(), m_pending.begin() + start,
                   [](qint16 sample) { return float(sample) / 32768.0f; });
    // With a frame_size of 1024, those 1320 make one frame, and 296 wait for the next write or for
    // finish.
    while (m_pending.size() >= m_codec->frame_size) {
        if (const auto failed = encode(m_codec->frame_size)) {
            // After any failure, later writes are refused and finish reports the clip as
            // incomplete.
            m_failed = true;
            return failed;
        }
    }
    return std::nullopt;
}

std::optional<QString> FfmpegClipWriter::encode(qsizetype count)
{
    // A null frame starts the encoder's draining, and drain then collects what it still holds
    // until AVERROR_EOF.
    if (count == 0) {
        const int code = avcodec_send_frame(m_codec, nullptr);
        if (code < 0)
            return failure("flush", code);
        return drain();
    }
    // The encoder takes a shorter last frame when it says so; otherwise it is padded with
    // silence.
    const bool shortAllowed = m_codec->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    // With 296 samples left and a frame_size of 1024, a capable encoder gets a 296-sample frame.
    // Otherwise it gets 1024 samples, and the fill leaves samples 296 to 1023 as silence.
    const int frameSamples = count < m_codec->frame_size && shortAllowed ? int(count) : m_codec->frame_size;
    // Drops the previous buffer, since av_frame_get_buffer needs a frame that has none.
    av_frame_unref(m_frame);
    m_frame->nb_samples = frameSamples;
    m_frame->format = m_codec->sample_fmt;
    m_frame->sample_rate = m_codec->sample_rate;
    int code = av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout);
    if (code >= 0)
        code = av_frame_get_buffer(m_frame, 0);
    if (code < 0)
        return failure("frame", code);
    auto *plane = reinterpret_cast<float *>(m_frame->data[0]);
    std::fill(plane, plane + frameSamples, 0.0f);
    std::copy(m_pending.cbegin(), m_pending.cbegin() + count, plane);
    m_pending.remove(0, count);
    // The pts is the number of real samples sent before this frame, so padding never shifts later
    // timestamps.
    m_frame->pts = m_samplesSent;
    m_samplesSent += count;
    if ((code = avcodec_send_frame(m_codec, m_frame)) < 0)
        return failure("encode", code);
    return drain();
}

std::optional<QString> FfmpegClipWriter::drain()
{
    for (;;) {
        int code = avcodec_receive_packet(m_codec, m_packet);
        // EAGAIN means the encoder needs more input, and EOF means it is empty after a flush; both
        // end this round without error.
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF)
            return std::nullopt;
        if (code < 0)
            return failure("encode", code);
        av_packet_rescale_ts(m_packet, m_codec->time_base, m_stream->time_base);
        m_packet->stream_index = m_stream->index;
        code = av_interleaved_write_frame(m_format, m_packet);
        av_packet_unref(m_packet);
        if (code < 0)
            return failure("write", code);
        // Each packet is flushed at once, so a fragment the muxer has finished reaches the file
        // without waiting.
        if (const auto failed = flush())
            return failed;
    }
}

std::optional<QString> FfmpegClipWriter::finish()
{
    if (!m_headerWritten) {
        release();
        return QStringLiteral("The clip is not open.");
    }
    std::optional<QString> failed;
    if (m_failed)
        failed = QStringLiteral("The clip could not be written completely.");
    // After an earlier failure, only the trailer and the close still run. Only the first failure
    // is reported.
    if (!failed && !m_pending.isEmpty())
        failed = encode(m_pending.size());
    if (!failed)
        failed = encode(0);
    if (const int code = av_write_trailer(m_format); code < 0 && !failed)
        failed = failure("trailer", code);
    // Cleared here, so a later write or finish finds the clip not open.
    m_headerWritten = false;
    if (const QString closed = release(); !closed.isEmpty() && !failed)
        failed = closed;
    return failed;
}
