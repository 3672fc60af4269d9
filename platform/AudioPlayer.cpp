/*
 * Defines the audio player interface's virtual destructor out of line.
 */
#include "AudioPlayer.h"

AudioPlayer::~AudioPlayer() = default;
