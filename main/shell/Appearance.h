#pragma once

#include <QPalette>

// The application always looks light, whatever the desktop's theme: the Fusion style with a
// fixed palette drawn from the design colours, so what the pages do not colour themselves
// (scroll bars, menus, dialogs, text fields) stays light and readable.
QPalette lightPalette();
void applyLightAppearance();
