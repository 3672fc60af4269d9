/*
 * Defines the speech recogniser's virtual destructor out of line.
 */
#include "SpeechRecognizer.h"

SpeechRecognizer::~SpeechRecognizer() = default;
