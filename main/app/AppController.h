#pragma once

#include "shell/SettingsPage.h"
#include "shell/ShellServices.h"
#include "shell/StatusTray.h"
#include "shell/Toast.h"
#include "voice/InputSession.h"
#include "voice/QuilMode.h"
#include "voice/SpeechCapture.h"

#include "platform/Desktop.h"
#include "platform/Notifications.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class AccountLink;
class ClipRecorder;
class FileTranscriber;
class MemoryCommands;
class MemoryCloudCommands;
struct MemoryCloudRecord;
class CloudGateway;
class ChatPage;
class DesktopChatController;
class DesktopSubscriptionController;
class HotKeyController;
class LocalStore;
class QuilPanel;
class SpeechCapture;
class SpeechPermission;
struct TaskPageActions;
class TaskListView;
class TaskSync;
class MemoryCloudEngine;
class TokenStore;
class WorkspaceController;

// What tests may set in place of the desktop's own time and timers.
struct AppControllerOptions {
    // The steady time of the key gestures and the age of a captured field, and the delayed
    // work of the input session. Empty: std::chrono::steady_clock and Qt's timers.
    SteadyClock steady;
    DelayedWork delayedWork;
    // The wall clock of the service requests and of the session's expiry.
    Clock clock;
    // Dictation over something else than the desktop's microphone and recogniser.
    std::optional<SpeechPlatform> speech;
    // Whether the desktop has a tray for the status icon. Empty: Qt's answer.
    StatusTray::Availability trayAvailable;
    // The device session store, when one is shared with the caller (a test that pairs and
    // disconnects around the controller); it keeps the session in memory, so there must be
    // only one per keychain. Empty: one of the controller's own over the desktop's keychain.
    std::shared_ptr<TokenStore> tokens;
};

// The spine of the application: owns the desktop's services and one of each long-lived
// component, wires them together once at launch, and answers the application's own events
// (a second launch, a link, quit). The input session, the task sync and the account
// connection are their own objects; the controller forwards to them, runs the shell (tray,
// toasts, alerts, the workspace and its registered pages) and the 20-second tick.
// Everything runs on the main thread.
class AppController final : public QObject, public ShellServices {
    Q_OBJECT
public:
    AppController(LocalStore &store, Desktop desktop, AppControllerOptions options = {}, QObject *parent = nullptr);
    ~AppController() override;

    LocalStore &store() { return m_store; }
    CloudGateway &cloud() { return *m_cloud; }
    TokenStore &tokens() { return *m_tokens; }
    HotKeyController &hotKeys() { return *m_hotKeys; }
    SpeechCapture &speech() { return *m_speech; }
    InputSession &input() { return *m_input; }
    TaskSync &tasks() { return *m_tasks; }
    MemoryCloudEngine &memoryCloud() { return *m_memoryCloud; }
    AccountLink &account() { return *m_account; }
    ClipRecorder &recorder() { return *m_recorder; }
    FileTranscriber &transcriber() { return *m_transcriber; }
    MemoryCommands &memory() { return *m_memory; }
    MemoryCloudCommands &memoryCloudCommands() { return *m_memoryCloudCommands; }
    Notifications &notifications() { return *m_desktop.notifications; }
    ShellRegistry &registry() { return m_registry; }
    // Built on first use and kept for the life of the controller.
    WorkspaceController &workspace();
    bool hasWorkspace() const { return bool(m_workspace); }
    QuilPanel &panel();

    // The subscription card and the chat, each built on first use and kept for the life of
    // the controller: the card when its page is first shown, the chat at the first tick.
    DesktopSubscriptionController &subscription();
    bool hasSubscription() const { return bool(m_subscription); }
    DesktopChatController &chat();
    bool hasChat() const { return bool(m_chat); }
    // The chat's page, built with the chat the first time the page is shown or asked for.
    ChatPage &chatPage();
    // The workspace on the subscription page, then a refresh of its status.
    void openSubscription();

    // The one-time launch wiring; later calls do nothing.
    void start();
    bool launched() const { return m_launched; }

    // A later launch handed its arguments over: a pairing link is finished, anything else
    // brings the workspace back on its home page.
    void receiveHandOver(const QStringList &arguments);
    // The workspace on its home page, in front.
    void reopen();
    // The application is quitting (menu, SIGTERM, end of a snapshot run): stops what runs.
    void willTerminate();

    // Builds (or rebuilds) the status item and its menu for the recorder's current state.
    void setupMenu();
    StatusTray *statusItem() const { return m_statusItem.get(); }
    void runMenuAction(TrayAction action);
    void menuQuit();

    // ShellServices.
    void notice(const QString &text) override;
    void showError(const QString &text) override;
    bool confirm(const Confirmation &confirmation) override;
    void openLink(const QUrl &url) override;
    void openPage(const QString &key) override;
    Toaster &toaster() { return *m_toaster; }

    // Opens the input panel for typing, without listening.
    void openInput(QuilMode mode);
    // The live recorder's state, which the pages and the menu read.
    QString recorderState() const;
    bool hotKeysRegistered() const;

    // The input session's named operations.
    void hotKey(quint32 id, bool down) { m_input->hotKey(id, down); }
    void showQuil(QuilMode mode, bool start, const QuilOpening &opening = {}) { m_input->showQuil(mode, start, opening); }
    void cancelQuil() { m_input->cancelQuil(); }
    // The chat's dictation into its draft (the chat page's "说一句", through the chat).
    void startChatVoice() { m_input->startChatVoice(); }

    // The task sync's named operations.
    void syncTask(const QString &id);
    void taskCommand(const QString &id, const std::optional<QString> &decision);
    // One tick of the 20-second poll: every registered tick, in order.
    void pollTasks();
    QTimer *pollTimer() const { return m_polling; }
    static constexpr int pollIntervalMs = 20000;

    // The cloud memory's commands: the memory page's panel and the tasks page's sources.
    void enableMemoryCloud();
    void stopMemoryCloud();
    void summarizeMemoryNow();
    void reviewMemoryDay();
    void askMemory();
    void showMemorySources(const MemoryCloudRecord &record);

    // Account connection and notifications.
    void connectCloud();
    void disconnectCloud();
    void openURLs(const QStringList &urls);
    // Asks for permission to show task notifications and stores the answer.
    void allowNotifications();
    // A click on one of our notifications.
    void notificationClicked(const NotificationUserInfo &userInfo);
    // The service's web workspace in the browser (https only).
    void openWeb();
    // The buttons of the tasks and settings pages, and what the settings page asks of the
    // desktop.
    TaskPageActions taskPageActions();
    SettingsActions settingsActions();
    SettingsDesktop settingsDesktop();

    // Opens an address in the user's default browser; the result is not looked at. Tests
    // replace it to see what would open.
    std::function<void(const QUrl &)> openInBrowser;
    static inline const QString notificationsAllowedText = QStringLiteral("任务通知已允许。");
    static inline const QString notificationsOffText = QStringLiteral("通知未开启，结果仍保存在任务中。");

    // How the modal alert is shown and how the application quits; tests replace them so
    // that nothing blocks and nothing ends the test run.
    std::function<void(const QString &)> presentError;
    std::function<bool(const Confirmation &)> presentConfirmation;
    std::function<void()> quitApplication;

    static inline const QString hotKeysTakenText = QStringLiteral("快捷键被系统占用。仍可从系统托盘或工作台唤起。");
    static inline const QString snapshotDoneLine = QStringLiteral("Native snapshot rendered");
    static inline const QString snapshotFailedLine = QStringLiteral("Snapshot failed");
    // Delay between launch and the snapshot, so the first layout and paint have settled.
    static constexpr int snapshotDelayMs = 1500;

    static inline const QString recoveryFailedText =
        QStringLiteral("已有原音仍保留；未完成的转写状态暂时无法保存，请在记忆页核查。");

private:
    void registerPages();
    void buildMemory();
    void registerMemoryPage();
    void buildMemoryCloudCommands();
    void addMemorySourceActions(TaskPageActions &actions);
    void repairInterruptedTranscriptions();
    void registerChatAndSubscriptionWork();
    PageContribution subscriptionPage();
    void dropAccount(const QString &reason);
    void startPolling();
    void pollTick();
    void runSnapshotMode();
    void holdWorkspaceRenders();
    void releaseWorkspaceRenders();
    void takeSnapshot(const QString &page, const QString &path);
    void watchWorkspaceWindow();

    LocalStore &m_store;
    Desktop m_desktop;
    std::shared_ptr<TokenStore> m_tokens;
    std::unique_ptr<CloudGateway> m_cloud;
    std::unique_ptr<HotKeyController> m_hotKeys;
    std::unique_ptr<SpeechPermission> m_permission;
    std::unique_ptr<SpeechCapture> m_speech;
    std::unique_ptr<InputSession> m_input;
    std::unique_ptr<TaskSync> m_tasks;
    std::unique_ptr<MemoryCloudEngine> m_memoryCloud;
    int m_memoryCloudListener = 0;
    std::unique_ptr<MemoryCloudCommands> m_memoryCloudCommands;
    std::unique_ptr<AccountLink> m_account;
    // Live memory; the commands go before the recorder and transcriber they use.
    std::unique_ptr<ClipRecorder> m_recorder;
    std::unique_ptr<FileTranscriber> m_transcriber;
    std::unique_ptr<MemoryCommands> m_memory;
    ShellRegistry m_registry;
    // The tasks page, kept across renders; it outlives the workspace, which only borrows it.
    std::unique_ptr<TaskListView> m_taskList;
    std::unique_ptr<WorkspaceController> m_workspace;
    std::unique_ptr<DesktopSubscriptionController> m_subscription;
    std::unique_ptr<DesktopChatController> m_chat;
    // Goes before the chat it shows.
    std::unique_ptr<ChatPage> m_chatPage;
    std::unique_ptr<StatusTray> m_statusItem;
    StatusTray::Availability m_trayAvailable;
    std::unique_ptr<Toaster> m_toaster;
    int m_storeListener = 0;
    bool m_launched = false;
    // Holds taken while no workspace existed yet (its alert then guards nothing).
    int m_heldRenders = 0;
    // The 20-second poll; a child of the controller, so it stops with it.
    QTimer *m_polling = nullptr;

signals:
    // The connected account was dropped (connecting, disconnecting, or a pairing link about
    // to be exchanged); `reason` is what the cloud memory is told.
    void accountDropped(const QString &reason);
};
