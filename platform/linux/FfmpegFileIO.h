#pragma once

#include <QString>

struct AVIOContext;

// FFmpeg's I/O over a file descriptor we opened ourselves. Going through our own descriptor
// keeps FFmpeg from reading a path as a protocol ("concat:", "http:", …), lets us refuse
// symbolic links and other file types, and gives new files their mode at creation.
class FfmpegFileIO final {
public:
    enum class Mode { Read, CreateNew };

    FfmpegFileIO() = default;
    ~FfmpegFileIO();
    FfmpegFileIO(const FfmpegFileIO &) = delete;
    FfmpegFileIO &operator=(const FfmpegFileIO &) = delete;

    // Opens `path` (a regular file, not through a symbolic link) for reading, or creates it
    // with mode 0600 when it does not exist yet. Returns the failure's description, or an
    // empty text.
    QString open(const QString &path, Mode mode);

    AVIOContext *context() const { return m_context; }

    // Flushes FFmpeg's buffer and closes the descriptor; the failure's description or an
    // empty text. Also reports a write that failed earlier.
    QString close();

    // Removes a file this object created (after a failed start).
    void removeCreated();

    // What FFmpeg's callbacks see.
    struct Descriptor {
        int fd = -1;
        // The first failed write (a full disk), reported when the file is closed.
        int writeErrno = 0;
    };

private:
    Descriptor m_descriptor;
    AVIOContext *m_context = nullptr;
    QString m_path;
    bool m_created = false;
};

// FFmpeg's description of one of its error codes.
QString ffmpegError(int code);
