#include "Toast.h"

#include "kit/Palette.h"
#include "kit/Surface.h"
#include "kit/ViewFactory.h"
#include "kit/WindowShape.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

// A tool-tip kind of window: on X11 the window manager neither places, decorates nor
// focuses it, so it appears exactly where it is put and the user's window keeps the focus.
ToastPanel::ToastPanel(const QString &text)
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                           | Qt::NoDropShadowWindowHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Tavi Quil"));
    setFixedSize(panelSize);
    // Each toast is a new window, so a compositor started or stopped meanwhile is seen.
    WindowShape::fit(*this, cornerRadius, WindowShape::desktopComposites());

    auto *surface = new Surface(Palette::cream(), cornerRadius, false);
    m_label = label(text, 13, Palette::forest(), false, QFont::Normal);
    pin(m_label, surface, 20);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(surface);
}

QString ToastPanel::text() const { return m_label->text(); }

Toaster::Toaster(Scheduler scheduler) : m_schedule(std::move(scheduler))
{
    if (!m_schedule) {
        m_schedule = [](std::chrono::milliseconds delay, QObject *context, std::function<void()> work) {
            QTimer::singleShot(delay, context, std::move(work));
        };
    }
}

Toaster::~Toaster() { delete m_toast.data(); }

ToastPanel *Toaster::current() const { return m_toast && m_toast->isVisible() ? m_toast.data() : nullptr; }

QPoint Toaster::placement(const QRect &availableArea)
{
    return QPoint(availableArea.center().x() + 1 - ToastPanel::panelSize.width() / 2,
                  availableArea.bottom() + 1 - 28 - ToastPanel::panelSize.height());
}

void Toaster::show(const QString &text)
{
    if (m_toast) {
        m_toast->hide();
        m_toast->deleteLater();
    }
    auto *toast = new ToastPanel(text);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        toast->move(placement(screen->availableGeometry()));
    else
        toast->move(0, 0);
    toast->show();
    toast->raise();
    m_toast = toast;
    // Holds this panel only: when a newer toast has replaced it, the panel is gone and the
    // timer does nothing.
    m_schedule(lifetime, toast, [toast] {
        toast->hide();
        toast->deleteLater();
    });
}
