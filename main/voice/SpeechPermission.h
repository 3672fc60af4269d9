#pragma once

#include <functional>

// Whether dictation may use the microphone and the speech recogniser. The desktop asks no
// permission for either, so each answer says whether the thing is there at all.
namespace SpeechPermission {

// An audio input device exists.
bool microphone();

// The recogniser and at least one language model are installed.
bool recognition();

// Nothing to ask the user on this desktop: the completion runs once, later, on the main
// thread, and the caller reads microphone() and recognition() again there.
void request(std::function<void()> completion);

} // namespace SpeechPermission
