#pragma once

#include <functional>

// Whether dictation may use the microphone and the speech recogniser. The desktop asks no
// permission for either, so each answer says whether the thing is there at all.
class SpeechPermission final {
public:
    // The desktop's two answers: an audio input device exists; the recogniser and at least
    // one language model are installed. A probe left empty answers false.
    SpeechPermission(std::function<bool()> microphone, std::function<bool()> recognition)
        : m_microphone(std::move(microphone)), m_recognition(std::move(recognition))
    {
    }

    bool microphone() const { return m_microphone && m_microphone(); }
    bool recognition() const { return m_recognition && m_recognition(); }

    // Nothing to ask the user on this desktop: the completion runs once, later, on the main
    // thread, and the caller reads microphone() and recognition() again there.
    static void request(std::function<void()> completion);

private:
    std::function<bool()> m_microphone;
    std::function<bool()> m_recognition;
};
