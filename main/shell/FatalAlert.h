#pragma once

#include <QString>

// Shows a blocking alert for an error that ends the program, before anything else of the
// application exists. Without an application object (no display could be reached) the text
// goes to standard error instead: the message on the first line, the details after it.
void showFatalAlert(const QString &message, const QString &details);

// True when a graphical session is reachable (an X11 or Wayland display, or a Qt platform
// plugin that needs none, such as offscreen).
bool displayAvailable();
