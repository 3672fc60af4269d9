#pragma once

// A Desktop made of fakes, each kept reachable for the test after the bundle has been handed
// to the application (which owns them from then on).

#include "FakeAccessibility.h"
#include "FakeAudioInput.h"
#include "FakeAudioPlayer.h"
#include "FakeClipReader.h"
#include "FakeClipWriter.h"
#include "FakeClipboard.h"
#include "FakeGlobalHotKeys.h"
#include "FakeNotifications.h"
#include "FakeSecretStore.h"
#include "FakeSpeechRecognizer.h"
#include "FakeSyntheticPaste.h"
#include "FakeWindowManager.h"
#include "platform/Desktop.h"

#include <memory>

struct FakeDesktop {
    FakeGlobalHotKeys *keys = nullptr;
    FakeWindowManager *windows = nullptr;
    FakeAccessibility *accessibility = nullptr;
    FakeSyntheticPaste *paste = nullptr;
    FakeClipboard *clipboard = nullptr;
    FakeNotifications *notifications = nullptr;
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    bool microphone = true;
    bool recognizer = true;
    // The clips the recorder writes, what the transcriber reads and what was played.
    std::shared_ptr<FakeClipLog> clips = std::make_shared<FakeClipLog>();
    std::shared_ptr<FakeClipReader> clipReader = std::make_shared<FakeClipReader>();
    std::shared_ptr<FakePlaybackLog> playback = std::make_shared<FakePlaybackLog>();

    // The bundle to hand over. By default another application holds both global keys.
    Desktop make(bool keysFree = false)
    {
        Desktop desktop;
        auto ownedKeys = std::make_unique<FakeGlobalHotKeys>();
        if (!keysFree)
            ownedKeys->takenElsewhere = {GlobalHotKeys::Key::Space, GlobalHotKeys::Key::Return};
        keys = ownedKeys.get();
        desktop.keys = std::move(ownedKeys);
        desktop.windows = own(windows);
        desktop.accessibility = own(accessibility);
        desktop.paste = own(paste);
        desktop.clipboard = own(clipboard);
        desktop.notifications = own(notifications);
        desktop.secrets = secrets;
        desktop.audioInput = [] { return std::make_unique<FakeAudioInput>(); };
        desktop.microphoneExists = [this] { return microphone; };
        desktop.recognizer = [](const QString &) -> std::unique_ptr<SpeechRecognizer> { return nullptr; };
        desktop.recognizerInstalled = [this] { return recognizer; };
        desktop.clipWriter = [log = clips] { return std::make_unique<FakeClipWriter>(log); };
        desktop.clipReader = clipReader;
        desktop.audioPlayer = [log = playback] { return std::make_unique<FakeAudioPlayer>(log); };
        return desktop;
    }

private:
    template <typename T>
    static std::unique_ptr<T> own(T *&keep)
    {
        auto owned = std::make_unique<T>();
        keep = owned.get();
        return owned;
    }
};
