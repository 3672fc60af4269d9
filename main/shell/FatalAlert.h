#pragma once

#include <QString>

// Shows a blocking alert before the application exists, for errors that end the program.
// Where no display can be reached the text goes to standard error instead.
void showFatalAlert(int &argc, char **argv, const QString &message, const QString &details);

// True when a graphical session is reachable (an X11 or Wayland display, or a Qt platform
// plugin that needs none, such as offscreen).
bool displayAvailable();
