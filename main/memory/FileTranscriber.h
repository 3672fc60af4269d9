#pragma once

#include "platform/AudioClipReader.h"
#include "platform/SpeechRecognizer.h"
#include "store/Records.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// Everything the transcriber takes from the desktop, replaceable by tests.
struct TranscriberPlatform {
    // Whether speech recognition may be used at all.
    std::function<bool()> recognitionAllowed;
    // The recogniser for a language identifier such as "en-US"; null or unavailable when
    // there is no model for it. Never another language's model in its place.
    std::function<std::unique_ptr<SpeechRecognizer>(const QString &language)> recognizer;
    // Decodes clips; runs on a worker thread, so it is shared with the work in flight.
    std::shared_ptr<const AudioClipReader> reader;
};

// Transcribes saved clips on this computer: the clip is decoded on a worker thread, then
// recognised by the recogniser dictation uses, one clip at a time so that clips never take
// the recogniser from each other. Every call is answered exactly once, on the main thread:
// with the text, or with no text and one sentence for the user. A transcriber that is gone
// answers nothing more.
class FileTranscriber final {
public:
    // The text, or no text and the sentence for the user.
    using Completion = std::function<void(const std::optional<QString> &text, const std::optional<QString> &message)>;

    explicit FileTranscriber(TranscriberPlatform platform);
    ~FileTranscriber();
    FileTranscriber(const FileTranscriber &) = delete;
    FileTranscriber &operator=(const FileTranscriber &) = delete;

    // Transcribes the clip at `file` in settings.language, on this computer only when
    // settings.preferOnDevice is set. A refusal is answered before this returns; everything
    // else later.
    void transcribe(const QString &file, const DesktopSettings &settings, Completion completion);

    // Calls not answered yet.
    qsizetype running() const;

private:
    struct Job;

    void pump();
    void decoded(const QString &key, const DecodedClip &clip);
    void recognised(const QString &key, const std::optional<SpeechResult> &result, const std::optional<QString> &error);
    void answer(const QString &key, const std::optional<QString> &text, const std::optional<QString> &message);

    TranscriberPlatform m_platform;
    // Jobs by their key, in the order they came; the first one is the one being worked on.
    QList<std::shared_ptr<Job>> m_tasks;
    bool m_working = false;
    // Handed weakly to the work in flight, so that a transcriber that is gone is not reached.
    std::shared_ptr<FileTranscriber *> m_self;
};
