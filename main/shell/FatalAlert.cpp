/*
 * Reports an error that ends the program. With a widget application it shows a modal critical
 * message box; without one it writes UTF-8 text to standard error. displayAvailable decides from
 * environment variables alone, so it can run before any application object exists.
 */
#include "FatalAlert.h"

#include "Alerts.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <memory>

bool displayAvailable()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // These platform plugins draw without a display server, so no display variable is needed for
    // them.
    if (platform.startsWith("offscreen") || platform.startsWith("minimal") || platform.startsWith("vnc"))
        return true;
    if (platform.startsWith("wayland"))
        return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (platform.startsWith("xcb"))
        return !qEnvironmentVariableIsEmpty("DISPLAY");
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void showFatalAlert(const QString &message, const QString &details)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        const QString text = details.isEmpty() ? message : message + QLatin1Char('\n') + details;
        const QByteArray line = (text + QLatin1Char('\n')).toUtf8();
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
        return;
    }
    std::unique_ptr<QMessageBox> alert(makeAlert(message, details));
    alert->setIcon(QMessageBox::Critical);
    alert->exec();
}
