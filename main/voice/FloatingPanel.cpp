#include "FloatingPanel.h"

#include "kit/WindowShape.h"

#include <QEvent>
#include <QGuiApplication>
#include <QVBoxLayout>
#include <QWindow>

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <cstdlib>

FloatingPanel::FloatingPanel(QWidget *content, int cornerRadius, QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      m_cornerRadius(cornerRadius)
{
    // Showing must not take the focus from the application the text is meant for: on X11
    // this also tells the window manager not to focus the window when it maps.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Only the content's rounded surface is painted; its corners show what lies below.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral("Tavi Quil"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content)
        layout->addWidget(content);
    // The native window exists from here on, so its focus hint can change while it is shown
    // without the window being re-created.
    winId();
    stickToAllDesktops();
}

QPoint FloatingPanel::bottomLeft() const { return QPoint(x(), y() + height()); }

void FloatingPanel::placeBottomLeft(const QPoint &point) { move(point.x(), point.y() - height()); }

void FloatingPanel::setContentSize(const QSize &size)
{
    const QPoint anchor = bottomLeft();
    setMinimumSize(size);
    setMaximumSize(size);
    setGeometry(QRect(QPoint(anchor.x(), anchor.y() - size.height()), size));
}

void FloatingPanel::orderFront()
{
    show();
    raise();
}

void FloatingPanel::orderOut() { hide(); }

void FloatingPanel::showEvent(QShowEvent *event)
{
    m_composited = WindowShape::desktopComposites();
    WindowShape::fit(*this, m_cornerRadius, m_composited);
    QWidget::showEvent(event);
}

void FloatingPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (!m_composited)
        WindowShape::fit(*this, m_cornerRadius, false);
}

bool FloatingPanel::acceptsFocus() const
{
    const Qt::WindowFlags flags = windowHandle() ? windowHandle()->flags() : windowFlags();
    return !(flags & Qt::WindowDoesNotAcceptFocus);
}

void FloatingPanel::refuseFocus() { setAcceptsFocus(false); }

void FloatingPanel::allowFocus() { setAcceptsFocus(true); }

void FloatingPanel::setAcceptsFocus(bool accepts)
{
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowDoesNotAcceptFocus, !accepts);
    // QWidget::setWindowFlags() would hide and re-create a shown window; the hint is
    // changed on the native window instead, and the widget's own record kept in step.
    overrideWindowFlags(flags);
    if (QWindow *handle = windowHandle())
        handle->setFlag(Qt::WindowDoesNotAcceptFocus, !accepts);
}

void FloatingPanel::takeFocusOnClick(QWidget *area)
{
    if (area)
        area->installEventFilter(this);
}

bool FloatingPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress && !acceptsFocus()) {
        // The user means to type here. The field the text is for was captured before the
        // panel showed, so taking the focus now changes nothing about where it goes.
        allowFocus();
        activateWindow();
    }
    return QWidget::eventFilter(watched, event);
}

void FloatingPanel::stickToAllDesktops()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    // A desktop number set before the window is first mapped is taken by the window
    // manager as where the window lives; all bits set means every desktop.
    const char name[] = "_NET_WM_DESKTOP";
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    if (!atom)
        return;
    const quint32 everyDesktop = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(winId()), atom->atom, XCB_ATOM_CARDINAL, 32,
                        1, &everyDesktop);
    xcb_flush(connection);
    std::free(atom);
}
