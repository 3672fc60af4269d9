/*
 * Defines the clip writer interface's virtual destructor out of line.
 */
#include "AudioClipWriter.h"

AudioClipWriter::~AudioClipWriter() = default;
