#include "app/AppController.h"

#include "account/AccountLink.h"
#include "account/PairingLink.h"
#include "billing/DesktopSubscriptionController.h"
#include "chat/DesktopChatController.h"
#include "chatpage/ChatPage.h"
#include "cloud/CloudGateway.h"
#include "cloud/HttpsLink.h"
#include "cloud/TokenStore.h"
#include "kit/ViewFactory.h"
#include "memory/ClipRecorder.h"
#include "memory/FileTranscriber.h"
#include "memory/MemoryCommands.h"
#include "shell/Alerts.h"
#include "shell/Appearance.h"
#include "shell/HomePage.h"
#include "shell/SettingsPage.h"
#include "shell/SnapshotRequest.h"
#include "shell/WorkspaceController.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"
#include "memorycloud/MemoryCloudCommands.h"
#include "memorycloud/MemoryCloudEngine.h"
#include "tasks/TaskListView.h"
#include "tasks/TaskSync.h"
#include "tasks/TasksPage.h"
#include "voice/AccessibilityBridge.h"
#include "voice/CloudDictation.h"
#include "voice/HotKeyController.h"
#include "voice/QuilPanel.h"
#include "voice/SpeechCapture.h"
#include "voice/SpeechPermission.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <variant>

namespace {

void printLine(const QString &text)
{
    const QByteArray line = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

// A text value of a notification's user info; anything else (missing, a number, a boolean)
// reads as "".
QString textValue(const NotificationUserInfo &userInfo, const QString &key)
{
    const auto it = userInfo.constFind(key);
    if (it == userInfo.constEnd() || !std::holds_alternative<QString>(*it))
        return QString();
    return std::get<QString>(*it);
}

// True only for a real boolean true: the text "true" or the number 1 is not a chat suggestion.
bool boolValue(const NotificationUserInfo &userInfo, const QString &key)
{
    const auto it = userInfo.constFind(key);
    return it != userInfo.constEnd() && std::holds_alternative<bool>(*it) && std::get<bool>(*it);
}

}

AppController::AppController(LocalStore &store, Desktop desktop, AppControllerOptions options, QObject *parent)
    : QObject(parent), m_store(store), m_desktop(std::move(desktop)),
      m_tokens(options.tokens ? options.tokens : std::make_shared<TokenStore>(m_desktop.secrets)),
      m_cloud(std::make_unique<CloudGateway>(m_tokens, options.clock ? options.clock : systemClock())),
      m_hotKeys(std::make_unique<HotKeyController>(std::move(m_desktop.keys))),
      m_permission(std::make_unique<SpeechPermission>(m_desktop.microphoneExists, m_desktop.recognizerInstalled)),
      m_toaster(std::make_unique<Toaster>())
{
    m_trayAvailable = std::move(options.trayAvailable);
    // Dictation on this computer, or streamed to the service when the user chose that.
    SpeechPlatform speech = options.speech ? *options.speech : SpeechPlatform::from(m_desktop);
    if (!options.speech)
        speech.cloudDictation = CloudDictation::factory(CloudDictationServices::desktop(*m_cloud, m_desktop));
    m_speech = std::make_unique<SpeechCapture>(std::move(speech));
    m_input = std::make_unique<InputSession>(
        InputSession::Parts{m_store, *m_cloud, *m_hotKeys, *m_speech, *this, *m_desktop.windows,
                            *m_desktop.accessibility, *m_desktop.paste, *m_desktop.clipboard,
                            std::move(options.steady), std::move(options.delayedWork)},
        this);
    m_tasks = std::make_unique<TaskSync>(m_store, *m_cloud, *m_desktop.notifications, *this, this);
    m_account = std::make_unique<AccountLink>(m_store, *m_cloud, *this, this);
    buildMemory();

    QPointer<AppController> weak(this);
    m_input->recorderState = [weak] { return weak ? weak->recorderState() : QStringLiteral("idle"); };
    m_input->taskCreated = [weak](const QString &id) {
        if (weak)
            weak->syncTask(id);
    };
    m_input->connectCloud = [weak] {
        if (weak)
            weak->connectCloud();
    };
    // A confirmed chat dictation fills the chat's draft, and the chat's page comes forward.
    m_input->chatVoiceReturned = [weak](const QString &text, const std::optional<QString> &sessionID,
                                        const std::optional<QString> &raw) {
        if (!weak)
            return;
        weak->chat().receiveVoice(text, sessionID, raw);
        if (weak)
            weak->workspace().open(QStringLiteral("chat"));
    };
    m_account->dropAccount = [weak](const QString &reason) {
        if (weak)
            weak->dropAccount(reason);
    };
    m_account->openConnectPage = [weak](const QUrl &page) {
        if (weak && weak->openInBrowser)
            weak->openInBrowser(page);
    };
    m_account->paired = [weak](const NativeSession &session) {
        if (weak)
            weak->m_tasks->accountConnected(session);
    };
    connect(m_hotKeys.get(), &HotKeyController::taviHotKey, this, &AppController::hotKey);

    // ---- The cloud memory ----------------------------------------------------------------
    // The engine reads its document now; from here on every store save lets it drop the
    // proofs whose sources changed, before the workspace shows the store. Its tasks go out
    // through the task sync, which checks each one with the engine around every send.
    m_memoryCloud = std::make_unique<MemoryCloudEngine>(
        m_store, [tokens = m_tokens] { return tokens->session(); }, m_cloud->clock());
    m_memoryCloud->onDispatch = [weak](const QString &id) {
        if (weak)
            weak->syncTask(id);
    };
    m_memoryCloud->onChange = [weak] {
        if (weak && weak->m_workspace)
            weak->m_workspace->refresh();
    };
    m_memoryCloudListener = m_store.addChangeListener([weak] {
        if (weak)
            weak->m_memoryCloud->sourcesChanged();
    });
    m_tasks->memoryCloud.preflight = [weak](const AgentTask &task) {
        if (weak)
            weak->m_memoryCloud->preflight(task);
    };
    m_tasks->memoryCloud.didAttempt = [weak](const QString &id) {
        if (weak)
            weak->m_memoryCloud->didAttempt(id);
    };
    m_tasks->memoryCloud.didUpdate = [weak](const QString &id) {
        if (weak)
            weak->m_memoryCloud->didUpdate(id);
    };
    m_registry.addTick([weak] {
        if (weak)
            weak->m_memoryCloud->tick();
    });
    m_registry.addAccountDropped([weak](const QString &reason) {
        if (weak)
            weak->m_memoryCloud->stop(reason);
    });
    buildMemoryCloudCommands();
    // ---------------------------------------------------------------------------------------

    // The work of each 20-second tick, in order: the cloud memory (above), the tasks, then
    // the chat's background poll once it exists.
    m_registry.addTick([weak] {
        if (weak)
            weak->m_tasks->pollTasks();
    });

    registerChatAndSubscriptionWork();
    registerPages();

    openInBrowser = [](const QUrl &url) { QDesktopServices::openUrl(url); };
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
    // The store outlives the controller; its listener must not reach a controller that is gone.
    if (m_storeListener)
        m_store.removeChangeListener(m_storeListener);
    if (m_memoryCloudListener)
        m_store.removeChangeListener(m_memoryCloudListener);
    // The session's panel and bridge go before the desktop services they use.
    m_input.reset();
}

WorkspaceController &AppController::workspace()
{
    if (!m_workspace) {
        m_workspace = std::make_unique<WorkspaceController>(m_store, m_registry);
        watchWorkspaceWindow();
        m_workspace->render();
    }
    return *m_workspace;
}

QuilPanel &AppController::panel() { return m_input->panel(); }


void AppController::registerPages()
{
    QPointer<AppController> weak(this);
    PageContribution home;
    home.key = WorkspaceController::defaultPage;
    home.title = QStringLiteral("随手交代");
    home.symbol = QStringLiteral("waveform");
    home.order = 0;
    home.blocks = [weak]() -> QList<QWidget *> {
        if (!weak)
            return {};
        HomeActions actions;
        actions.openInput = [weak] {
            if (weak)
                weak->openInput(QuilMode::input);
        };
        actions.openAgent = [weak] {
            if (weak)
                weak->openInput(QuilMode::agent);
        };
        // Switches the page in place: unlike open(), it neither raises nor activates.
        actions.openMemory = [weak] {
            if (weak)
                weak->workspace().showPage(QStringLiteral("memory"));
        };
        return homeBlocks(weak->m_store.state().memories.size(), weak->recorderState(), actions);
    };
    m_registry.addPage(home);

    // The chat keeps its one page view across renders.
    m_registry.addPage(ChatPage::contribution([weak]() -> ChatPage * { return weak ? &weak->chatPage() : nullptr; }));
    registerMemoryPage();

    PageContribution tasks;
    tasks.key = QStringLiteral("tasks");
    tasks.title = QStringLiteral("进行中的事");
    tasks.symbol = QStringLiteral("tray.full");
    tasks.order = 30;
    // One view kept across renders: a store change rebuilds only the cards whose task changed.
    tasks.keptView = [weak]() -> QWidget * {
        if (!weak)
            return nullptr;
        if (!weak->m_taskList)
            weak->m_taskList = std::make_unique<TaskListView>(weak->taskPageActions());
        weak->m_taskList->showTasks(weak->m_store.state().tasks);
        return weak->m_taskList.get();
    };
    m_registry.addPage(tasks);

    m_registry.addPage(subscriptionPage());

    m_registry.addPage(SettingsPage::page(
        m_store, *this, *this, [weak]() -> WorkspaceController * { return weak ? &weak->workspace() : nullptr; },
        settingsActions(), settingsDesktop()));
}

SettingsActions AppController::settingsActions()
{
    QPointer<AppController> weak(this);
    SettingsActions settings;
    settings.session = [weak]() -> std::optional<NativeSession> {
        return weak ? weak->m_tokens->session() : std::nullopt;
    };
    settings.endInput = [weak] {
        if (weak)
            weak->cancelQuil();
    };
    settings.connectCloud = [weak] {
        if (weak)
            weak->connectCloud();
    };
    settings.disconnectCloud = [weak] {
        if (weak)
            weak->disconnectCloud();
    };
    settings.openWeb = [weak] {
        if (weak)
            weak->openWeb();
    };
    settings.allowNotifications = [weak] {
        if (weak)
            weak->allowNotifications();
    };
    return settings;
}

SettingsDesktop AppController::settingsDesktop()
{
    QPointer<AppController> weak(this);
    SettingsDesktop desktop;
    desktop.microphoneAllowed = [weak] { return weak && weak->m_permission->microphone(); };
    desktop.recognitionAllowed = [weak] { return weak && weak->m_permission->recognition(); };
    desktop.requestSpeech = [](std::function<void()> completion) { SpeechPermission::request(std::move(completion)); };
    desktop.inputAssistanceAllowed = [weak] { return weak && weak->m_input->bridge().allowed(); };
    desktop.requestInputAssistance = [weak] {
        if (weak)
            weak->m_input->bridge().request();
    };
    // The page completes the rest (save dialog, file manager, clock) with the desktop's own.
    return desktop;
}

TaskPageActions AppController::taskPageActions()
{
    QPointer<AppController> weak(this);
    TaskPageActions result;
    result.sync = [weak](const QString &id) {
        if (weak)
            weak->syncTask(id);
    };
    result.command = [weak](const QString &id, const std::optional<QString> &decision) {
        if (weak)
            weak->taskCommand(id, decision);
    };
    result.remove = [weak](const QString &id) {
        if (!weak)
            return;
        try {
            weak->m_store.removeTask(id);
        } catch (const std::exception &) {
            // The record stays and the page keeps showing it; nothing else to tell the user.
        }
    };
    result.openSubscription = [weak] {
        if (weak)
            weak->openSubscription();
    };
    result.handOver = [weak] {
        if (weak)
            weak->showQuil(QuilMode::agent, false);
    };
    // Through the session's bridge, the one way text reaches the clipboard; a page left
    // behind by a controller that is gone still copies, straight to the desktop's clipboard.
    result.copy = [weak](const QString &text) {
        if (weak)
            weak->m_input->bridge().copy(text);
        else if (QClipboard *clipboard = QGuiApplication::clipboard())
            clipboard->setText(text);
    };
    result.notice = [weak](const QString &text) {
        if (weak)
            weak->notice(text);
    };
    result.openURL = [weak](const QUrl &url) {
        if (weak)
            weak->openLink(url);
    };
    addMemorySourceActions(result);
    return result;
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

    // The first dictation after launch is as good as any later one only if the accessibility
    // service's focus events are followed from now on: while the hot key is held, toolkits
    // report their field as no longer focused, and only the focus that was seen arriving
    // still tells which field it was. Asked in the background; a snapshot run stays offline.
    if (!snapshot)
        m_desktop.accessibility->followFocus();

    repairInterruptedTranscriptions();

    // After every successful save the workspace shows the store as it now is.
    QPointer<AppController> weak(this);
    m_storeListener = m_store.addChangeListener([weak] {
        if (weak && weak->m_workspace)
            weak->m_workspace->refresh();
    });

    // A click on one of our notifications opens what it is about.
    m_desktop.notifications->onActivated = [weak](const QString &identifier, const NotificationUserInfo &userInfo) {
        Q_UNUSED(identifier)
        if (weak)
            weak->notificationClicked(userInfo);
    };

    // The recorder's state reports and finished clips.
    m_memory->attach();

    // Open tasks and the event feed are kept fresh from here on; a snapshot run stays offline.
    // The device session is read now, once, so that no poll waits on the keychain.
    if (!snapshot) {
        m_tokens->session();
        startPolling();
        // Clips a crash left without a memory get one, before anything can record.
        m_memory->adoptUnclaimedClips();
    }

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
    const QStringList links = AccountLink::linkArguments(arguments);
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
    m_input->end();
    // The open clip is finished and kept; its transcription is repaired at the next launch.
    m_recorder->stop();
    // The chat's last keystrokes may still wait for their delayed save.
    if (m_chat)
        m_chat->flushDraft();
    if (m_polling)
        m_polling->stop();
    if (m_statusItem)
        m_statusItem->hide();
    if (ToastPanel *toast = m_toaster->current())
        toast->hide();
}

QString AppController::recorderState() const { return m_recorder->state(); }

bool AppController::hotKeysRegistered() const { return m_hotKeys->registered(); }

void AppController::setupMenu()
{
    if (!m_statusItem)
        m_statusItem = std::make_unique<StatusTray>(m_trayAvailable);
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
    case TrayAction::input: openInput(QuilMode::input); break;
    case TrayAction::agent: openInput(QuilMode::agent); break;
    case TrayAction::workspace: workspace().open(WorkspaceController::defaultPage); break;
    case TrayAction::memory: workspace().open(QStringLiteral("memory")); break;
    case TrayAction::chat: workspace().openAndRefresh(QStringLiteral("chat")); break;
    case TrayAction::subscription: openSubscription(); break;
    case TrayAction::settings: workspace().open(QStringLiteral("settings")); break;
    case TrayAction::quit: menuQuit(); break;
    case TrayAction::pause: m_memory->toggleMemoryPause(); break;
    case TrayAction::stop: m_memory->endMemory(); break;
    }
}

void AppController::watchWorkspaceWindow()
{
    // Qt tells nobody when a tray appears: the window coming forward is a moment to look.
    QPointer<AppController> weak(this);
    m_workspace->cameForward = [weak] {
        if (weak && weak->m_statusItem)
            weak->m_statusItem->reachable();
    };
    // Without a tray nothing could bring a hidden window back or quit: closing it quits.
    m_workspace->closed = [weak] {
        if (weak && !(weak->m_statusItem && weak->m_statusItem->reachable()))
            weak->menuQuit();
    };
}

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

void AppController::openLink(const QUrl &url)
{
    // Anything but an https address with a host, as written, opens nothing.
    if (!httpsLink(url.toString(QUrl::FullyEncoded)))
        return;
    if (const auto open = openInBrowser)
        open(url);
}

// Every way into a page (the status menu, a page's button, the input panel) opens it the
// same way: a page that asks the service for what it shows asks again, even when the
// workspace already stood on it.
void AppController::openPage(const QString &key) { workspace().openAndRefresh(key); }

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

void AppController::syncTask(const QString &id) { m_tasks->syncTask(id); }

void AppController::taskCommand(const QString &id, const std::optional<QString> &decision)
{
    m_tasks->taskCommand(id, decision);
}

void AppController::startPolling()
{
    if (m_polling)
        return;
    m_polling = new QTimer(this);
    m_polling->setInterval(pollIntervalMs);
    m_polling->setSingleShot(false);
    QPointer<AppController> weak(this);
    connect(m_polling, &QTimer::timeout, this, [weak] {
        if (!weak)
            return;
        // The poll runs as its own turn of the event loop, not inside the timer's.
        QMetaObject::invokeMethod(
            weak.data(),
            [weak] {
                if (weak)
                    weak->pollTick();
            },
            Qt::QueuedConnection);
    });
    m_polling->start();
}

void AppController::pollTick()
{
    // A modal alert runs its own event loop: a poll inside it could stack further alerts on
    // top of it and change the task the user is being asked about. The next tick catches up.
    if (QApplication::activeModalWidget())
        return;
    pollTasks();
}

void AppController::pollTasks() { m_registry.tick(); }

void AppController::dropAccount(const QString &reason)
{
    // One fixed sequence: the input session ends first, then each subsystem bound to the
    // account in the order it registered.
    cancelQuil();
    m_registry.accountDropped(reason);
    emit accountDropped(reason);
}

void AppController::connectCloud() { m_account->connectCloud(); }
void AppController::disconnectCloud() { m_account->disconnectCloud(); }
void AppController::openURLs(const QStringList &urls) { m_account->openURLs(urls); }

void AppController::allowNotifications()
{
    QPointer<AppController> weak(this);
    notifications().requestAuthorization([weak](bool granted) {
        if (!weak)
            return;
        try {
            weak->m_store.updateSettings([granted](DesktopSettings &settings) { settings.notifications = granted; });
        } catch (const Failure &) {
            // The answer still counts for this run.
        }
        if (weak)
            weak->notice(granted ? notificationsAllowedText : notificationsOffText);
    });
}

void AppController::notificationClicked(const NotificationUserInfo &userInfo)
{
    if (boolValue(userInfo, QStringLiteral("tavi_chat"))) {
        // The chat checks the account and opens the thread; exactly these two keys go to it.
        chat().openNotification({{QStringLiteral("thread_id"), textValue(userInfo, QStringLiteral("thread_id"))},
                                 {QStringLiteral("scope_hash"), textValue(userInfo, QStringLiteral("scope_hash"))}});
        return;
    }
    workspace().open(QStringLiteral("tasks"));
}

void AppController::openWeb()
{
    // Anything but an https address, as written, opens nothing.
    if (const std::optional<QUrl> url = httpsLink(m_store.state().settings.webURL))
        openLink(*url);
}

void AppController::runSnapshotMode()
{
    printLine(snapshotPlatformLine(hotKeysRegistered(), m_input->bridge().allowed(), m_permission->microphone(),
                                   m_permission->recognition()));
    const SnapshotRequest request = SnapshotRequest::fromProcessArguments();
    if (!request.path)
        return;
    // The panel is shown as the menu's hand-over to Tavi opens it.
    if (request.page == QLatin1String("panel"))
        showQuil(QuilMode::agent, false);
    else if (request.page == QLatin1String("subscription"))
        openSubscription();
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
