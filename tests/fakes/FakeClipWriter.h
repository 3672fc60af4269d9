#pragma once

#include "platform/AudioClipWriter.h"

#include <QFile>
#include <QHash>
#include <QStringList>
#include <memory>

// What the fake clip writers of one test did, and how the next ones behave. Shared by every
// writer the test's factory makes.
struct FakeClipLog {
    // open() fails, and nothing is created.
    bool failOpen = false;
    // Every write() fails, as on a full disk.
    bool failWrite = false;
    // Files are created but nothing is ever written into them.
    bool emptyFiles = false;

    QStringList opened;
    QStringList finished;
    // The samples each clip received, by path.
    QHash<QString, PcmBuffer> samples;

    qsizetype totalSamples() const
    {
        qsizetype total = 0;
        for (const PcmBuffer &buffer : samples)
            total += buffer.size();
        return total;
    }
};

// A clip writer that keeps the samples it is given and writes them raw into the file, so the
// file has a size but needs no encoder.
class FakeClipWriter final : public AudioClipWriter {
public:
    explicit FakeClipWriter(std::shared_ptr<FakeClipLog> log) : log_(std::move(log)) {}

    std::optional<QString> open(const QString &path) override
    {
        if (log_->failOpen)
            return QStringLiteral("No space left on device");
        file_.setFileName(path);
        if (file_.exists() || !file_.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot create ") + path;
        log_->opened.append(path);
        log_->samples.insert(path, {});
        return std::nullopt;
    }

    std::optional<QString> write(const PcmBuffer &buffer) override
    {
        if (log_->failWrite)
            return QStringLiteral("No space left on device");
        log_->samples[file_.fileName()] += buffer;
        if (!log_->emptyFiles)
            file_.write(reinterpret_cast<const char *>(buffer.constData()), buffer.size() * qsizetype(sizeof(qint16)));
        return std::nullopt;
    }

    std::optional<QString> finish() override
    {
        log_->finished.append(file_.fileName());
        file_.close();
        return std::nullopt;
    }

private:
    std::shared_ptr<FakeClipLog> log_;
    QFile file_;
};
