#include "AppController.h"

#include "Alerts.h"
#include "Appearance.h"
#include "SnapshotRequest.h"
#include "WorkspaceController.h"
#include "cloud/CloudGateway.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"
#include "platform/linux/DBusNotifications.h"
#include "platform/linux/XcbGlobalHotKeys.h"
#include "voice/AccessibilityBridge.h"
#include "voice/HotKeyController.h"
#include "voice/SpeechPermission.h"
#include "voice/QuilPanel.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace {

void printLine(const QString &text)
{
    const QByteArray line = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

bool ask(const std::function<bool()> &probe) { return probe ? probe() : false; }

}

AppController::AppController(LocalStore &store, QObject *parent) : AppController(store, AppControllerParts{}, parent) {}

AppController::AppController(LocalStore &store, std::unique_ptr<HotKeyController> hotKeys, QObject *parent)
    : AppController(store, AppControllerParts{std::move(hotKeys), nullptr}, parent)
{
}

AppController::AppController(LocalStore &store, AppControllerParts parts, QObject *parent)
    : QObject(parent), m_store(store), m_hotKeys(std::move(parts.hotKeys)), m_cloud(std::make_unique<CloudGateway>()),
      m_toaster(std::make_unique<Toaster>()), m_notifications(std::move(parts.notifications))
{
    if (!m_hotKeys)
        m_hotKeys = std::make_unique<HotKeyController>(std::make_unique<XcbGlobalHotKeys>());
    if (!m_notifications)
        m_notifications = std::make_unique<DBusNotifications>();
    connect(m_hotKeys.get(), &HotKeyController::taviHotKey, this, &AppController::hotKey);
    setUpInput(parts);
    // What the snapshot mode's platform line reports: the same answers the settings page shows.
    inputAssistanceAllowed = [this] { return m_bridge->allowed(); };
    microphoneAllowed = &SpeechPermission::microphone;
    recognitionAllowed = &SpeechPermission::recognition;
    presentError = [](const QString &text) { runErrorAlert(text); };
    presentConfirmation = [](const Confirmation &question) {
        return runConfirmation(question.message, question.informative, question.confirmTitle, question.backTitle);
    };
    // exit() rather than quit(): quit() first asks every window to close, and the
    // workspace's window only hides, which would cancel the quit.
    quitApplication = [] { QCoreApplication::exit(0); };
}

AppController::~AppController()
{
    // The store outlives the controller; its callback must not reach a controller that is gone.
    m_store.didChange = nullptr;
}

WorkspaceController &AppController::workspace()
{
    if (!m_workspace)
        m_workspace = std::make_unique<WorkspaceController>(*this);
    return *m_workspace;
}

void AppController::start()
{
    if (m_launched)
        return;
    m_launched = true;

    applyLightAppearance();
    setupMenu();

    // A snapshot run must leave the desktop's keys alone.
    const bool snapshot = SnapshotRequest::fromProcessArguments().requested;
    if (!snapshot)
        m_hotKeys->registerKeys();

    // After every successful save the workspace shows the store as it now is.
    QPointer<AppController> weak(this);
    m_store.didChange = [weak] {
        if (weak)
            weak->workspace().refresh();
    };

    // Dictation reports its text, level, readiness and end to the input session.
    wireSpeech();

    // A click on one of our notifications opens what it is about.
    m_notifications->onActivated = [weak](const QString &identifier, const NotificationUserInfo &userInfo) {
        Q_UNUSED(identifier)
        if (weak)
            weak->notificationClicked(userInfo);
    };

    // Open tasks and the event feed are kept fresh from here on; a snapshot run stays offline.
    if (!snapshot)
        startPolling();

    workspace().open(WorkspaceController::defaultPage);

    if (!hotKeysRegistered())
        notice(hotKeysTakenText);

    if (snapshot)
        runSnapshotMode();
}

void AppController::receiveHandOver(const QStringList &arguments)
{
    // A pairing link the desktop gave a second launch finishes the pairing here; any other
    // launch brings the workspace back.
    const QStringList links = linkArguments(arguments);
    if (!links.isEmpty()) {
        openURLs(links);
        return;
    }
    reopen();
}

void AppController::reopen() { workspace().open(WorkspaceController::defaultPage); }

void AppController::willTerminate()
{
    // A dictation in progress ends without a result, and its limit with it.
    m_speech->cancel();
    cancelWork(m_speechLimit);
    if (m_statusItem)
        m_statusItem->hide();
    if (ToastPanel *toast = m_toaster->current())
        toast->hide();
}

void AppController::refresh()
{
    if (m_workspace)
        m_workspace->refresh();
}

QString AppController::recorderState() const { return QStringLiteral("idle"); }

bool AppController::hotKeysRegistered() const { return m_hotKeys->registered(); }

void AppController::setupMenu()
{
    if (!m_statusItem)
        m_statusItem = std::make_unique<StatusTray>();
    const QString state = recorderState();
    QPointer<AppController> weak(this);
    m_statusItem->update(trayTitle(state), trayTooltip(state), trayEntries(state), [weak](TrayAction action) {
        if (weak)
            weak->runMenuAction(action);
    });
}

void AppController::runMenuAction(TrayAction action)
{
    switch (action) {
    case TrayAction::input: menuInput(); break;
    case TrayAction::agent: menuAgent(); break;
    case TrayAction::workspace: menuWorkspace(); break;
    case TrayAction::memory: menuMemory(); break;
    case TrayAction::chat: menuChat(); break;
    case TrayAction::subscription: menuSubscription(); break;
    case TrayAction::settings: menuSettings(); break;
    case TrayAction::quit: menuQuit(); break;
    // Shown only while a live recording is open, which this build cannot start.
    case TrayAction::pause:
    case TrayAction::stop: notice(unavailableText); break;
    }
}

void AppController::menuInput() { openInput(QuilMode::input); }
void AppController::menuAgent() { openInput(QuilMode::agent); }
void AppController::menuWorkspace() { workspace().open(WorkspaceController::defaultPage); }
void AppController::menuMemory() { workspace().open(QStringLiteral("memory")); }
void AppController::menuChat() { workspace().openAndRefresh(QStringLiteral("chat")); }
void AppController::menuSubscription() { openSubscription(); }
void AppController::menuSettings() { workspace().open(QStringLiteral("settings")); }
void AppController::openSubscription() { workspace().openAndRefresh(QStringLiteral("subscription")); }

void AppController::menuQuit()
{
    if (const auto quit = quitApplication)
        quit();
}

void AppController::openInput(QuilMode mode) { showQuil(mode, false); }

void AppController::notice(const QString &text) { m_toaster->show(text); }

void AppController::showError(const QString &text)
{
    if (const auto present = presentError) {
        holdWorkspaceRenders();
        present(text);
        releaseWorkspaceRenders();
    }
}

bool AppController::confirm(const Confirmation &confirmation)
{
    const auto present = presentConfirmation;
    if (!present)
        return false;
    holdWorkspaceRenders();
    const bool confirmed = present(confirmation);
    releaseWorkspaceRenders();
    return confirmed;
}

void AppController::holdWorkspaceRenders()
{
    if (m_workspace)
        m_workspace->holdRenders();
    else
        ++m_heldRenders;
}

void AppController::releaseWorkspaceRenders()
{
    if (m_heldRenders > 0)
        --m_heldRenders;
    else if (m_workspace)
        m_workspace->releaseRenders();
}

void AppController::runSnapshotMode()
{
    printLine(snapshotPlatformLine(hotKeysRegistered(), ask(inputAssistanceAllowed), ask(microphoneAllowed),
                                   ask(recognitionAllowed)));
    const SnapshotRequest request = SnapshotRequest::fromProcessArguments();
    if (!request.path)
        return;
    // The panel is shown as the menu's hand-over to Tavi opens it.
    if (request.page == QLatin1String("panel"))
        showQuil(QuilMode::agent, false);
    else
        workspace().open(request.page);
    QPointer<AppController> weak(this);
    const QString page = request.page;
    const QString path = *request.path;
    QTimer::singleShot(snapshotDelayMs, this, [weak, page, path] {
        if (weak)
            weak->takeSnapshot(page, path);
    });
}

void AppController::takeSnapshot(const QString &page, const QString &path)
{
    bool rendered = false;
    try {
        if (page == QLatin1String("panel"))
            panel().snapshot(path);
        else
            workspace().snapshot(path);
        rendered = true;
    } catch (const std::exception &) {
        // QuilFailure from the renderer, or the file system's error: the line says it.
        rendered = false;
    }
    printLine(rendered ? snapshotDoneLine : snapshotFailedLine);
    if (const auto quit = quitApplication)
        quit();
}
