/*
 * Defines the clip reader interface's virtual destructor out of line.
 */
#include "AudioClipReader.h"

AudioClipReader::~AudioClipReader() = default;
