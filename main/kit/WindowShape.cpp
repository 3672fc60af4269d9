/*
 * Keeps rounded floating windows looking right on desktops with and without compositing.
 * desktopComposites asks the X server whether the screen's compositing-manager selection has an
 * owner, rounded paints a one-bit mask of a rounded rectangle, and fit either applies that mask or
 * clears it, depending on the answer the caller passes in.
 */
#include "WindowShape.h"

#include <QBitmap>
#include <QByteArray>
#include <QGuiApplication>
#include <QPainter>
#include <QWidget>

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <cstdlib>
#include <memory>

namespace {

// xcb reply structures are allocated with malloc, so the unique_ptrs below release them with free.
struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};

}

namespace WindowShape {

bool desktopComposites()
{
    // Without an application object or an X11 connection, the function reports compositing.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return true;
    // The window manager's screen is the default one of the display Qt opened.
    const QByteArray display = qgetenv("DISPLAY");
    int screen = 0;
    // ":0.1" has its last dot (2) after its last colon (0), so the screen is 1; "my.host:0" has
    // its dot before the colon, so the screen stays 0.
    if (const int dot = display.lastIndexOf('.'); dot > display.lastIndexOf(':'))
        screen = display.mid(dot + 1).toInt();
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    const std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, quint16(name.size()), name.constData()), nullptr));
    if (!atom)
        return false;
    const std::unique_ptr<xcb_get_selection_owner_reply_t, FreeReply> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr));
    return owner && owner->owner != XCB_NONE;
}

QRegion rounded(const QSize &size, int radius)
{
    if (size.isEmpty())
        return QRegion();
    // Bits left at color0 fall outside the region and bits painted color1 fall inside it, so the
    // corners drop out of the mask.
    QBitmap shape(size);
    shape.fill(Qt::color0);
    QPainter painter(&shape);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(QRect(QPoint(0, 0), size), radius, radius);
    painter.end();
    return QRegion(shape);
}

void fit(QWidget &window, int radius, bool composited)
{
    // The mask is recomputed from the current size, so fit must run again after each resize.
    if (composited)
        window.clearMask();
    else
        window.setMask(rounded(window.size(), radius));
}

}
