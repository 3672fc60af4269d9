/*
 * Defines the global hot key interface's virtual destructor out of line.
 */
#include "GlobalHotKeys.h"

GlobalHotKeys::~GlobalHotKeys() = default;
