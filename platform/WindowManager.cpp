/*
 * Defines the window manager interface's virtual destructor out of line.
 */
#include "WindowManager.h"

WindowManager::~WindowManager() = default;
