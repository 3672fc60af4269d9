#pragma once

// The memory commands over a store in a private folder, a recorder over a pretend
// microphone and clock, a transcriber over a pretend recogniser and decoder, pretend
// players, and a shell that records what the user would have seen.

#include "FakeAudioPlayer.h"
#include "FakeClipReader.h"
#include "FakeSpeechRecognizer.h"
#include "RecorderTesting.h"
#include "memory/FileTranscriber.h"
#include "memory/MemoryCommands.h"
#include "shell/ShellServices.h"
#include "store/LocalStore.h"

#include <QFile>
#include <QPointer>
#include <QtTest>

namespace MemoryTesting {

// The shell's services, answered by the test: every toast, alert, question and page opened.
struct FakeShell final : ShellServices {
    QStringList notices;
    QStringList alerts;
    QStringList pages;
    QList<Confirmation> questions;
    bool answer = true;
    // Run while a question is open, as another part of the application might.
    std::function<void()> whileAsking;

    void notice(const QString &text) override { notices << text; }
    void showError(const QString &text) override { alerts << text; }
    bool confirm(const Confirmation &confirmation) override
    {
        questions << confirmation;
        if (whileAsking)
            whileAsking();
        return answer;
    }
    void openLink(const QUrl &) override {}
    void openPage(const QString &key) override { pages << key; }
};

struct MemoryFixture {
    RecorderTesting::RecorderFixture recording;
    QTemporaryDir data;
    std::unique_ptr<LocalStore> store;
    FakeShell shell;
    bool dictating = false;
    bool microphonePresent = true;
    bool microphone = true;
    bool recognition = true;
    bool tray = true;
    std::shared_ptr<FakeClipReader> reader = std::make_shared<FakeClipReader>();
    QList<QPointer<FakeSpeechRecognizer>> recognizers;
    std::unique_ptr<FileTranscriber> transcriber;
    std::shared_ptr<FakePlaybackLog> playback = std::make_shared<FakePlaybackLog>();
    QStringList statusLines;
    int stateChanges = 0;
    int refreshes = 0;
    QList<MemoryHandOver> handOvers;
    // What the edit dialog answers, and what it was shown.
    MemoryEditResult editAnswer;
    std::function<void()> whileEditing;
    QStringList editorTexts;
    QStringList editorInformative;
    std::unique_ptr<MemoryCommands> commands;

    // `stateJson`, when given, is written as state.json before the store opens.
    explicit MemoryFixture(const QByteArray &stateJson = QByteArray())
    {
        if (!stateJson.isNull()) {
            QFile file(data.path() + QStringLiteral("/state.json"));
            if (file.open(QIODevice::WriteOnly))
                file.write(stateJson);
        }
        store = std::make_unique<LocalStore>(data.path());

        TranscriberPlatform platform;
        platform.recognitionAllowed = [this] { return recognition; };
        platform.recognizer = [this](const QString &language) -> std::unique_ptr<SpeechRecognizer> {
            auto made = std::make_unique<FakeSpeechRecognizer>(language);
            recognizers.append(made.get());
            return made;
        };
        platform.reader = reader;
        transcriber = std::make_unique<FileTranscriber>(platform);

        MemoryCommandPorts ports;
        ports.dictating = [this] { return dictating; };
        ports.microphonePresent = [this] { return microphonePresent; };
        ports.microphoneAllowed = [this] { return microphone; };
        ports.trayAvailable = [this] { return tray; };
        ports.recognitionAllowed = [this] { return recognition; };
        ports.showStatus = [this](const QString &line) { statusLines << line; };
        ports.stateChanged = [this] { ++stateChanges; };
        ports.player = [this] { return std::make_unique<FakeAudioPlayer>(playback); };
        ports.editDialog = [this](const QString &message, const QString &informative, const QString &text) {
            Q_UNUSED(message)
            editorInformative << informative;
            editorTexts << text;
            if (whileEditing)
                whileEditing();
            return editAnswer;
        };
        ports.handOver = [this](const MemoryHandOver &opening) { handOvers << opening; };
        ports.refresh = [this] { ++refreshes; };
        commands = std::make_unique<MemoryCommands>(*store, *recording.recorder, *transcriber, shell, ports);
        commands->attach();
    }

    ClipRecorder &recorder() { return *recording.recorder; }
    QList<MemoryEntry> memories() const { return store->state().memories; }

    // The recogniser of the n-th transcription, once its clip has been decoded.
    FakeSpeechRecognizer *recognizer(int index)
    {
        // Decoding runs on a worker thread: on a loaded machine it may take a while.
        const auto started = [&] { return recognizers.size() > index && recognizers[index] && recognizers[index]->started; };
        if (!QTest::qWaitFor(started, 30000))
            return nullptr;
        return recognizers[index].data();
    }

    // A clip with sound in the store's audio folder.
    void writeClip(const QString &name, const QByteArray &bytes = QByteArray("clip"))
    {
        QFile file(store->audioDirectory() + QLatin1Char('/') + name);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    }

    MemoryEntry remember(const QString &text, const QStringList &audio, const QString &state,
                         std::optional<Timestamp> at = std::nullopt)
    {
        RememberOptions options;
        options.audio = audio;
        options.state = state;
        options.at = at;
        return store->remember(text, QStringLiteral("电脑麦克风 · 现场记录"), options);
    }
};

} // namespace MemoryTesting
