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
// encoder. The file is written through FfmpegFileIO, so it is created with mode 0600 and
// never replaces an existing file.
class FfmpegClipWriter final : public AudioClipWriter {
public:
    // The encoder's bit rate: ample for speech at 16 kHz.
    static constexpr int bitRate = 48000;

    FfmpegClipWriter();
    ~FfmpegClipWriter() override;

    std::optional<QString> open(const QString &path) override;
    std::optional<QString> write(const PcmBuffer &samples) override;
    std::optional<QString> finish() override;

private:
    std::optional<QString> start(const QString &path);
    // Encodes `count` samples of pending_ (fewer than a frame only at the end), or flushes the
    // encoder when count is 0.
    std::optional<QString> encode(qsizetype count);
    std::optional<QString> drain();
    // Frees the encoder and closes the file; the close's failure, or an empty text.
    QString release();

    FfmpegFileIO io_;
    AVFormatContext *format_ = nullptr;
    AVCodecContext *codec_ = nullptr;
    AVStream *stream_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    QList<float> pending_;
    qint64 samplesSent_ = 0;
    bool headerWritten_ = false;
    bool failed_ = false;
};
