#pragma once

#include "platform/AudioClipWriter.h"
#include "platform/linux/FfmpegFileIO.h"

#include <QList>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

// AAC-LC at 16 kHz, one channel, in an MPEG-4 audio file (".m4a"), with FFmpeg's own AAC
// encoder. The file is fragmented, and each fragment goes to the file as soon as it is
// complete, so that a clip the program never finished (a crash) keeps what was recorded up to
// about a second before. The file is written through FfmpegFileIO, so it is created with
// mode 0600 and never replaces an existing file.
class FfmpegClipWriter final : public AudioClipWriter {
public:
    // The encoder's bit rate: ample for speech at 16 kHz.
    static constexpr int bitRate = 48000;
    // The longest stretch of sound that is held back before it goes to the file.
    static constexpr int fragmentMicroseconds = 1000000;

    FfmpegClipWriter();
    ~FfmpegClipWriter() override;

    std::optional<QString> open(const QString &path) override;
    std::optional<QString> write(const PcmBuffer &samples) override;
    std::optional<QString> finish() override;

private:
    std::optional<QString> start(const QString &path);
    // Encodes `count` samples of m_pending (fewer than a frame only at the end), or flushes the
    // encoder when count is 0.
    std::optional<QString> encode(qsizetype count);
    std::optional<QString> drain();
    std::optional<QString> flush();
    // Frees the encoder and closes the file; the close's failure, or an empty text.
    QString release();

    FfmpegFileIO m_io;
    AVFormatContext *m_format = nullptr;
    AVCodecContext *m_codec = nullptr;
    AVStream *m_stream = nullptr;
    AVFrame *m_frame = nullptr;
    AVPacket *m_packet = nullptr;
    QList<float> m_pending;
    qint64 m_samplesSent = 0;
    bool m_headerWritten = false;
    bool m_failed = false;
};
