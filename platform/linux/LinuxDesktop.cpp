/*
 * Builds the Linux Desktop by filling each of its slots with a concrete backend. Some slots get
 * one object made here at once (the secret store and the clip reader as shared pointers, the rest
 * as unique ones), while others get factories that build a fresh backend on every call.
 * addLinuxSpeech fills the dictation slots and can also be called on its own, and
 * watchTerminationSignals only wraps TerminationSignals around the caller's handler.
 */
#include "platform/linux/LinuxDesktop.h"

#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/DBusNotifications.h"
#include "platform/linux/FfmpegClipReader.h"
#include "platform/linux/FfmpegClipWriter.h"
#include "platform/linux/LibsecretStore.h"
#include "platform/linux/LocalSocketSingleInstance.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "platform/linux/QtAudioInput.h"
#include "platform/linux/QtAudioPlayer.h"
#include "platform/linux/QtClipboard.h"
#include "platform/linux/TerminationSignals.h"
#include "platform/linux/XTestPaste.h"
#include "platform/linux/XcbGlobalHotKeys.h"
#include "platform/linux/XcbWindowManager.h"

Desktop linuxDesktop()
{
    Desktop desktop;
    desktop.keys = std::make_unique<XcbGlobalHotKeys>();
    desktop.windows = std::make_unique<XcbWindowManager>();
    desktop.accessibility = std::make_unique<AtspiAccessibility>();
    desktop.paste = std::make_unique<XTestPaste>();
    desktop.clipboard = std::make_unique<QtClipboard>();
    desktop.secrets = std::make_shared<LibsecretStore>();
    desktop.notifications = std::make_unique<DBusNotifications>();
    addLinuxSpeech(desktop);
    // Clip writers, audio players and single instances are made anew by each call of these
    // factories; the clip reader above is one object that every holder shares.
    desktop.clipWriter = [] { return std::make_unique<FfmpegClipWriter>(); };
    desktop.clipReader = std::make_shared<FfmpegClipReader>();
    desktop.audioPlayer = [] { return std::make_unique<QtAudioPlayer>(); };
    desktop.singleInstance = [](const QString &directory) -> std::unique_ptr<SingleInstance> {
        return std::make_unique<LocalSocketSingleInstance>(directory);
    };
    return desktop;
}

void addLinuxSpeech(Desktop &desktop)
{
    desktop.audioInput = [] { return std::make_unique<QtAudioInput>(); };
    // These two slots hold plain function pointers to static checks, so asking whether a
    // microphone or the model exists builds no backend.
    desktop.microphoneExists = &QtAudioInput::deviceExists;
    desktop.recognizer = [](const QString &language) -> std::unique_ptr<SpeechRecognizer> {
        return std::make_unique<PocketSphinxRecognizer>(language);
    };
    desktop.recognizerInstalled = &PocketSphinxRecognizer::installed;
}

std::unique_ptr<QObject> watchTerminationSignals(std::function<void(int signalNumber)> onSignal)
{
    return std::make_unique<TerminationSignals>(std::move(onSignal));
}
