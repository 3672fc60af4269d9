#include "account/AccountLink.h"
#include "app/AppController.h"
#include "chatpage/ChatRichEngine.h"
#include "cloud/ServiceEndpoints.h"
#include "kit/Photos.h"
#include "platform/linux/LinuxDesktop.h"
#include "shell/Appearance.h"
#include "shell/FatalAlert.h"
#include "store/LocalStore.h"
#include "store/ProcessArguments.h"
#include "store/QuilFailure.h"
#include "store/SelfTest.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QPointer>

#include <cstdio>
#include <memory>

namespace {

void printError(const QString &text)
{
    const QByteArray line = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

}

int main(int argc, char **argv)
{
    ProcessArguments::set(argc, argv);

    // The self-test runs alone: no application object, no store of the user's, no window,
    // and it never hands over to a running instance.
    if (ProcessArguments::has(ProcessArguments::selfTest))
        return runSelfTests() ? 0 : 1;

    // A test run may point the service at a loopback fake; say so on standard error.
    const QString endpointNote = ServiceEndpoints::applyEnvironmentOverride();
    if (!endpointNote.isEmpty())
        printError(endpointNote);

    // Without a display the application object cannot exist; the store's fatal error still
    // reaches the user, on standard error.
    // Before the application object: the web engine of rich chat replies needs shared OpenGL
    // contexts, and as root its sandbox must be off (it refuses to run there).
    ChatRichEngine::prepareProcess();
    std::unique_ptr<QApplication> application;
    if (displayAvailable()) {
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setApplicationDisplayName(QStringLiteral("Tavi Quil"));
        QGuiApplication::setDesktopFileName(QStringLiteral("tavi-quil"));
        // The application lives in the tray: closing its last window does not end it.
        QApplication::setQuitOnLastWindowClosed(false);
        const QImage mark = loadImageResource(QStringLiteral("TaviMark"), QStringLiteral("png"));
        if (!mark.isNull())
            QApplication::setWindowIcon(QIcon(QPixmap::fromImage(mark)));
        applyLightAppearance();
    }

    // Logout, shutdown and kill end the application through its ordinary quit path. Taken
    // over before anything else runs, so a signal during start-up is not a crash either: it
    // waits in the watcher and ends the event loop as soon as that runs.
    std::unique_ptr<QObject> termination;
    if (application)
        termination = watchTerminationSignals([](int) { QCoreApplication::exit(0); });

    std::unique_ptr<LocalStore> store;
    try {
        store = std::make_unique<LocalStore>();
    } catch (const Failure &failure) {
        showFatalAlert(QStringLiteral("Tavi Quil 无法打开本机数据"), failure.description());
        return 1;
    }
    if (!application) {
        printError(QStringLiteral("Tavi Quil 需要图形桌面：找不到可用的显示（DISPLAY 或 WAYLAND_DISPLAY）。"));
        return 1;
    }

    // One instance per user and data directory. A snapshot run renders by itself and never
    // hands over (the self-test has already returned above).
    Desktop desktop = linuxDesktop();
    std::unique_ptr<SingleInstance> instance;
    if (!ProcessArguments::has(ProcessArguments::snapshot)) {
        instance = desktop.singleInstance(store->directory());
        switch (instance->claim(ProcessArguments::all().mid(1))) {
        case SingleInstance::Outcome::HandedOver:
            return 0;
        case SingleInstance::Outcome::Unreachable:
            printError(QStringLiteral("Tavi Quil 已在运行，但这次启动没能交给它。请稍后再试。"));
            return 1;
        case SingleInstance::Outcome::Primary:
        case SingleInstance::Outcome::Unguarded:
            break;
        }
    }

    AppController controller(*store, std::move(desktop));
    if (instance) {
        QPointer<AppController> weak(&controller);
        instance->onArguments = [weak](const QStringList &arguments) {
            if (weak)
                weak->receiveHandOver(arguments);
        };
    }
    QObject::connect(application.get(), &QCoreApplication::aboutToQuit, &controller, &AppController::willTerminate);

    controller.start();
    // A first launch made by the desktop for a pairing link finishes the pairing as soon as
    // the event loop runs (a later launch hands the link over instead). A snapshot run never
    // touches the keychain.
    if (!ProcessArguments::has(ProcessArguments::snapshot)) {
        const QStringList links = AccountLink::linkArguments(ProcessArguments::all().mid(1));
        if (!links.isEmpty()) {
            QPointer<AppController> weak(&controller);
            QMetaObject::invokeMethod(
                &controller,
                [weak, links] {
                    if (weak)
                        weak->openURLs(links);
                },
                Qt::QueuedConnection);
        }
    }
    const int status = application->exec();
    if (instance)
        instance->release();
    return status;
}
