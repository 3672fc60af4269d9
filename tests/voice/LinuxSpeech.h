#pragma once

// Dictation over the desktop's own microphone and recogniser, for the tests of those backends.

#include "platform/linux/LinuxDesktop.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "platform/linux/QtAudioInput.h"
#include "voice/SpeechCapture.h"

inline SpeechPlatform linuxSpeechPlatform()
{
    Desktop desktop;
    addLinuxSpeech(desktop);
    return SpeechPlatform::from(desktop);
}
