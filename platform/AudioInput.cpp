/*
 * Supplies the microphone's destructor and a takeRecorded() default that holds nothing back.
 */
#include "AudioInput.h"

AudioInput::~AudioInput() = default;

PcmBuffer AudioInput::takeRecorded()
{
    return {};
}
