#pragma once

#include "platform/Accessibility.h"
#include "platform/AudioClipReader.h"
#include "platform/AudioClipWriter.h"
#include "platform/AudioPlayer.h"
#include "platform/AudioInput.h"
#include "platform/Clipboard.h"
#include "platform/GlobalHotKeys.h"
#include "platform/Notifications.h"
#include "platform/SecretStore.h"
#include "platform/SingleInstance.h"
#include "platform/SpeechRecognizer.h"
#include "platform/SyntheticPaste.h"
#include "platform/WindowManager.h"

#include <QString>
#include <functional>
#include <memory>

// Every desktop service the application uses, made in one place: the real desktop's
// backends for the program, fakes for the tests. The application hands each part to the
// component that uses it; nothing else ever picks a backend.
struct Desktop {
    std::unique_ptr<GlobalHotKeys> keys;
    std::unique_ptr<WindowManager> windows;
    std::unique_ptr<Accessibility> accessibility;
    std::unique_ptr<SyntheticPaste> paste;
    std::unique_ptr<Clipboard> clipboard;
    // Shared: the device session's store and the tools that inspect it use the same one.
    std::shared_ptr<SecretStore> secrets;
    std::unique_ptr<Notifications> notifications;
    // A new, unopened microphone for each dictation; and whether an input device exists.
    std::function<std::unique_ptr<AudioInput>()> audioInput;
    std::function<bool()> microphoneExists;
    // The recogniser for a language such as "en-US" (null when there is none), and whether
    // the recogniser with at least one language model is installed.
    std::function<std::unique_ptr<SpeechRecognizer>(const QString &language)> recognizer;
    std::function<bool()> recognizerInstalled;
    // Live memory: a new writer for each recorded clip, the decoder that reads clips back for
    // transcription (shared with the transcriber's worker thread), and a new player for each
    // clip played.
    std::function<std::unique_ptr<AudioClipWriter>()> clipWriter;
    std::shared_ptr<const AudioClipReader> clipReader;
    std::function<std::unique_ptr<AudioPlayer>()> audioPlayer;
    // The guard that keeps one running copy per data folder.
    std::function<std::unique_ptr<SingleInstance>(const QString &dataDirectory)> singleInstance;
};
