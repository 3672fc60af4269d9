/*
 * Defines the clipboard interface's virtual destructor out of line.
 */
#include "Clipboard.h"

Clipboard::~Clipboard() = default;
