#pragma once

#include "platform/SpeechRecognizer.h"

#include <QString>
#include <optional>

// Speech recognition on this computer with PocketSphinx. Only English has a model on this
// desktop; any other language reports itself unavailable, never another language's model.
// Every recognition running at the same moment decodes on a thread and a decoder of its own
// (a dictation and a clip transcribed in the background never share one), and decoders are
// kept for the next task; results come back to the main thread tagged with their task, and a
// result of a task that was cancelled is dropped. The library's own logging is switched off
// so that nothing heard is ever written out.
class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(const QString &language, QObject *parent = nullptr);
    ~PocketSphinxRecognizer() override;

    // The folder of the acoustic model, language model and dictionary for a language
    // identifier such as "en-US", "en_us" or "EN"; absent when there is no model for it.
    static std::optional<QString> modelFolder(const QString &language);
    // Whether the library and at least one model are installed.
    static bool installed();

    bool available() const override;
    bool supportsOnDevice() const override;
    void start(bool partialResults, bool requireOnDevice) override;
    void append(const PcmBuffer &buffer) override;
    void endAudio() override;
    void cancel() override;

    // Called by the decoding thread's mailbox on the main thread.
    void deliver(quint64 task, const std::optional<SpeechResult> &result, const std::optional<QString> &error);

private:
    std::optional<QString> m_model;
    quint64 m_task = 0;
};
