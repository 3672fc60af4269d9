/*
 * Defines the synthetic paste interface's virtual destructor out of line.
 */
#include "SyntheticPaste.h"

SyntheticPaste::~SyntheticPaste() = default;
