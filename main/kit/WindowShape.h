#pragma once

#include <QRegion>
#include <QSize>

class QWidget;

// Floating windows with rounded corners paint on a see-through background, and only a
// compositing manager makes those corners show what lies below: without one they come out
// black and square. There the window is cut to its rounded shape instead.
namespace WindowShape {

// Whether the desktop draws see-through windows: on X11, whether a compositing manager owns
// the screen's _NET_WM_CM_S<n> selection. Elsewhere true: Wayland always composites, and the
// offscreen platform shows nothing.
bool desktopComposites();
// The area of a rectangle of `size` whose corners are rounded with `radius`.
QRegion rounded(const QSize &size, int radius);
// Cuts `window` to its rounded shape when the desktop does not composite, and removes such a
// cut when it does.
void fit(QWidget &window, int radius, bool composited);

}
