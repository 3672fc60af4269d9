#include "AudioInput.h"

AudioInput::~AudioInput() = default;
