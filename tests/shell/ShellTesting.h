#pragma once

#include "FakeDesktop.h"
#include "TestTokens.h"
#include "InputTesting.h"
#include "TempStore.h"
#include "app/AppController.h"
#include "shell/WorkspaceController.h"
#include "store/LocalStore.h"
#include "voice/HotKeyController.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QStyleFactory>
#include <QWidget>
#include <memory>

// A controller over a store in a private folder, with the alert and the quit replaced by
// recorders so that nothing blocks and nothing ends the test run, and a fake keyboard in
// place of the desktop's global keys (by default another application holds them all).
struct ShellFixture : TempStore {
    FakeDesktop fakes;
    FakeGlobalHotKeys *keyboard = nullptr; // owned by the controller's hot keys
    FakeNotifications *notifier = nullptr;  // owned by the controller
    InputDesk desk;                         // the input session's desktop and clock
    std::unique_ptr<AppController> app;
    QStringList alerts;
    int quits = 0;
    // Whether the desktop has a tray; none, as offscreen, unless a test says otherwise.
    bool tray = false;

    // `stateJson`, when given, is written as state.json before the store opens. `desktop`,
    // when given, is the notification service instead of the fake (`notifier` stays null).
    explicit ShellFixture(const QByteArray &stateJson = QByteArray(), bool keysFree = false,
                          std::unique_ptr<Notifications> desktop = nullptr)
        : TempStore(stateJson)
    {
        Desktop parts = fakes.make(keysFree);
        // The keychain the test chose, so that its own token calls see what the app sees.
        if (testKeychain())
            parts.secrets = testKeychain();
        keyboard = fakes.keys;
        notifier = fakes.notifications;
        if (desktop) {
            parts.notifications = std::move(desktop);
            notifier = nullptr;
        }
        // The session's desktop, speech and time are the desk's.
        desk.use(fakes);
        AppControllerOptions options;
        options.speech = desk.platform();
        options.steady = FakeTimeline::clock(desk.time);
        options.delayedWork = FakeTimeline::work(desk.time);
        options.trayAvailable = [this] { return tray; };
        // The test's own session store: it keeps the session in memory, so the test's pairing
        // and disconnecting must go through the one the controller reads.
        if (testKeychain())
            options.tokens = testTokenStore();
        app = std::make_unique<AppController>(*store, std::move(parts), std::move(options));
        app->presentError = [this](const QString &text) { alerts << text; };
        app->quitApplication = [this] { ++quits; };
    }

    ~ShellFixture()
    {
        app.reset();
        // Whatever was scheduled for deletion goes now, before the next test builds anew.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    WorkspaceController &workspace() { return app->workspace(); }
};

namespace ShellTesting {

// Puts a page of the test's own in place of the one registered under `key`, keeping its row.
inline void replacePage(AppController &app, const QString &key, std::function<QList<QWidget *>()> blocks,
                        std::function<QWidget *()> keptView = {}, std::function<void()> opened = {})
{
    const PageContribution *registered = app.registry().page(key);
    PageContribution page = registered ? *registered : PageContribution{};
    page.key = key;
    page.blocks = std::move(blocks);
    page.keptView = std::move(keptView);
    page.opened = std::move(opened);
    app.registry().addPage(std::move(page));
}

// Lays out everything pending, as a shown window would before it is painted; a render the
// workspace has scheduled for this turn of the event loop runs first.
inline void settle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// Labels under `root` whose text is exactly `text`.
inline QList<QLabel *> labelsWithText(QWidget *root, const QString &text)
{
    QList<QLabel *> found;
    for (QLabel *label : root->findChildren<QLabel *>()) {
        if (label->text() == text)
            found << label;
    }
    return found;
}

template <typename T>
T *childNamed(QWidget *root, const QString &accessibleName)
{
    for (T *child : root->findChildren<T *>()) {
        if (child->accessibleName() == accessibleName)
            return child;
    }
    return nullptr;
}

}
