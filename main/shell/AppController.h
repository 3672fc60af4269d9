#pragma once

#include "voice/QuilMode.h"
#include "StatusTray.h"
#include "Toast.h"

#include "cloud/CloudGateway.h"
#include "platform/Notifications.h"
#include "voice/InputTarget.h"
#include "voice/QuilPanelHost.h"
#include "voice/SpeechCapture.h"
#include "platform/Accessibility.h"
#include "platform/Clipboard.h"
#include "platform/SyntheticPaste.h"
#include "platform/WindowManager.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AccessibilityBridge;
class HotKeyController;
class LocalStore;
class QuilPanel;
class WorkspaceController;

// Runs `job` once, on the main thread, `delay` from now, unless the returned function is
// called first (calling it later does nothing).
using DelayedWork = std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> job)>;

// The platform-facing collaborators the controller owns. Any left empty is made for the
// real desktop; tests hand in fakes.
struct AppControllerParts {
    std::unique_ptr<HotKeyController> hotKeys;
    std::unique_ptr<Notifications> notifications;
    // The input session: dictation, and the desktop that the text is written into.
    std::unique_ptr<SpeechCapture> speech;
    std::unique_ptr<WindowManager> windows;
    std::unique_ptr<Accessibility> accessibility;
    std::unique_ptr<SyntheticPaste> paste;
    std::unique_ptr<Clipboard> clipboard;
    // The steady time of the key gestures and the age of a captured field, and the delayed
    // work of the session (the finish after a tap, the dictation limit, the wait before
    // writing). Empty: std::chrono::steady_clock and Qt's single-shot timers.
    SteadyClock steady;
    DelayedWork delayedWork;
};

// The spine of the application: owns every long-lived component, wires their callbacks
// together once at launch, and answers the application's own events (a second launch,
// quit). Everything runs on the main thread.
//
// Components of features that are not part of this build (live recording, cloud memory,
// chat, subscription) are not created; the menu entries and pages
// that lead to them say plainly that the feature is not available yet.
class AppController final : public QObject, public QuilPanelHost {
    Q_OBJECT
public:
    explicit AppController(LocalStore &store, QObject *parent = nullptr);
    // With the global keys of the given controller instead of the desktop's (tests).
    AppController(LocalStore &store, std::unique_ptr<HotKeyController> hotKeys, QObject *parent = nullptr);
    AppController(LocalStore &store, AppControllerParts parts, QObject *parent = nullptr);
    ~AppController() override;

    LocalStore &store() { return m_store; }
    CloudGateway &cloud() { return *m_cloud; }
    HotKeyController &hotKeys() { return *m_hotKeys; }
    // Built on first use and kept for the life of the controller.
    WorkspaceController &workspace();
    bool hasWorkspace() const { return bool(m_workspace); }

    // The one-time launch wiring; later calls do nothing.
    void start();
    bool launched() const { return m_launched; }

    // A later launch handed its arguments over: the workspace comes back on its home page.
    void receiveHandOver(const QStringList &arguments);
    // The workspace on its home page, in front.
    void reopen();
    // The application is quitting (menu, SIGTERM, end of a snapshot run): stops what runs.
    void willTerminate();
    // Renders the workspace again (after a change the store does not announce).
    void refresh();

    // Builds (or rebuilds) the status item and its menu for the recorder's current state.
    void setupMenu();
    StatusTray *statusItem() const { return m_statusItem.get(); }
    void runMenuAction(TrayAction action);
    void menuInput();
    void menuAgent();
    void menuWorkspace();
    void menuMemory();
    void menuChat();
    void menuSubscription();
    void menuSettings();
    void menuQuit();
    void openSubscription();

    // The toast: returns at once, the toast goes away by itself.
    void notice(const QString &text);
    // The modal alert for a failed explicit command; returns once it is dismissed.
    void showError(const QString &text);
    // A modal question with two buttons; true when the first (confirming) one was chosen.
    struct Confirmation {
        QString message;
        QString informative;
        QString confirmTitle;
        QString backTitle;
    };
    bool confirm(const Confirmation &confirmation);
    Toaster &toaster() { return *m_toaster; }

    // Opens the input panel for typing, without listening.
    void openInput(QuilMode mode);

    // State the pages and the menu read. Without a live recorder the state is "idle".
    QString recorderState() const;
    bool hotKeysRegistered() const;

    // A press or release of one of the global keys.
    void hotKey(quint32 id, bool down);

    // ---- The input session: opening, gestures, dictation, its result ----
    // Opens a new session of the input panel, capturing the focused field first; with
    // `start`, dictation begins at once.
    void showQuil(QuilMode mode, bool start, const QString &prefill = {}, const QString &context = {},
                  const QString &sourceID = {}, const QString &contextType = RecordValues::contextSharedText,
                  const QString &sourceLabel = {});
    // Ends the session without a result and hides the panel.
    void cancelQuil() override;
    // The panel switches between input and agent: the dictation is dropped, the panel stays.
    void modeChanged() override;
    // The user edited the panel's text: a wording polish still on its way is dropped.
    void editorChanged() override;
    // Starts dictation for the open panel, at most until speechLimit.
    void startSpeechFromPanel() override;
    // Asks the running dictation to end; its text arrives in speechFinished().
    void finishSpeech() override;
    bool speechRunning() const override;
    // The end of a dictation: its final (or last live) text, and the user sentence when it
    // did not end normally. Reviews the text, polishes it first, or writes it at once.
    void speechFinished(const QString &text, const std::optional<QString> &error);
    // Ends the session and delivers the text: into the captured field (mode input) or as a
    // new task for Tavi (mode agent).
    void commit(const QString &text, QuilMode mode, const std::optional<InputTarget> &target, const QString &context,
                const QString &sourceID, const QString &contextType, const QString &sourceLabel,
                bool allowPublicResearch) override;

    // Built with the first session and kept for the life of the controller.
    QuilPanel &panel();
    bool hasPanel() const { return bool(m_panel); }
    SpeechCapture &speech() { return *m_speech; }
    AccessibilityBridge &accessibilityBridge() { return *m_bridge; }
    // Raised by every change of session; a late result made under another value is dropped.
    quint64 quilGeneration() const { return m_quilGeneration; }
    // Listening was locked by a double press: releases do not finish it.
    bool listeningLocked() const { return m_locked; }

    // A press held at least this long is push-to-talk: its release finishes at once.
    static constexpr std::chrono::milliseconds holdThreshold{220};
    // After a shorter tap, dictation finishes this long after the release.
    static constexpr std::chrono::milliseconds tapFinishDelay{300};
    // A second press sooner than this after the previous one locks listening.
    static constexpr std::chrono::milliseconds doublePressWindow{480};
    // Dictation finishes by itself this long after it started.
    static constexpr std::chrono::milliseconds speechLimit{60000};

    static inline const QString microphoneBusyText =
        QStringLiteral("现场记忆正在使用麦克风。请先从菜单栏暂停，再开始输入。");
    static inline const QString cloudSpeechStartingText = QStringLiteral("正在连接云端语音 · 就绪前麦克风保持关闭");
    static inline const QString systemSpeechStartingText = QStringLiteral("正在准备系统语音…");
    static inline const QString finishingText = QStringLiteral("正在整理刚才的话…");
    static inline const QString noSpeechText = QStringLiteral("没有收到清楚的语音。可再说一次，或手动输入。");
    static inline const QString polishingText = QStringLiteral("正在整理措辞 · 原话已保留 · 整理后由你确认");
    static inline const QString polishFailedSuffix = QStringLiteral(" 原话已保留，请检查后填入。");

    // ---- Agent tasks: hand-over, refresh, the event feed, commands ----
    // Submits a stored task that has no remote id, or refreshes one that has. Never throws;
    // outcomes are written into the task.
    void syncTask(const QString &id);
    // One step of the 20-second poll.
    void pollTasks();
    // Writes what the service reports into the stored task with this local id. Throws
    // QuilFailure for a reply about another delegation, or when saving fails.
    void apply(const RemoteTaskState &state, const QString &id);
    // Handles the event at `index` and, one after another, the ones after it.
    void handleEvents(const QList<CloudEvent> &events, int index, const NativeSession &owner);
    // A desktop notification about a task, or the title as a toast when notifications are off.
    void notify(const QString &title, const QString &body);
    // Approve ("approve"), reject ("reject") or cancel (no decision), after a confirmation.
    void taskCommand(const QString &id, const std::optional<QString> &decision);
    // What the pages and tests may read of the sync: a request for this task is in flight;
    // an event-feed walk is running; the poll timer (absent before start() and in a snapshot run).
    bool taskRequestInFlight(const QString &id) const { return m_requests.contains(id); }
    bool processingEvents() const { return m_processingEvents; }
    QTimer *pollTimer() const { return m_polling; }
    static constexpr int pollIntervalMs = 20000;

    // ---- Account connection and notifications ----
    // Drops the current account and opens the pairing page in the browser.
    void connectCloud();
    // Disconnects this machine after a confirmation.
    void disconnectCloud();
    // Links handed to the application ("tavi-quil://pair?code=…"); only the first is read.
    void openURLs(const QStringList &urls);
    // Asks for permission to show task notifications and stores the answer.
    void allowNotifications();
    // A click on one of our notifications.
    void notificationClicked(const NotificationUserInfo &userInfo);
    // The service's web workspace in the browser (https only).
    void openWeb();
    Notifications &notifications() { return *m_notifications; }
    // The launch arguments that are links of our scheme, in any letter case: they go to
    // openURLs() rather than being read as an ordinary launch.
    static QStringList linkArguments(const QStringList &arguments);
    // Opens an address in the user's default browser; the result is not looked at. Tests
    // replace it to see what would open.
    std::function<void(const QUrl &)> openInBrowser = &AppController::openInDefaultBrowser;
    static void openInDefaultBrowser(const QUrl &url);
    static inline const QString connectedText = QStringLiteral("这台 Mac 已连接 Tavi。");
    static inline const QString disconnectedText = QStringLiteral("这台 Mac 已断开 Tavi。");
    static inline const QString revocationUnconfirmedText =
        QStringLiteral("本机授权已清除；服务端撤销尚未确认，请稍后在账号中检查。");
    static inline const QString notificationsAllowedText = QStringLiteral("任务通知已允许。");
    static inline const QString notificationsOffText = QStringLiteral("通知未开启，结果仍保存在任务中。");

    // How the modal alert is shown and how the application quits; tests replace them so
    // that nothing blocks and nothing ends the test run.
    std::function<void(const QString &)> presentError;
    std::function<bool(const Confirmation &)> presentConfirmation;
    std::function<void()> quitApplication;
    // Answers reported by the snapshot mode's platform line (by default the desktop's own;
    // tests replace them). A probe that is not set reports false.
    std::function<bool()> inputAssistanceAllowed;
    std::function<bool()> microphoneAllowed;
    std::function<bool()> recognitionAllowed;

    static inline const QString hotKeysTakenText = QStringLiteral("快捷键被系统占用。仍可从菜单栏或工作台唤起。");
    static inline const QString unavailableText = QStringLiteral("此功能尚未在本版本提供。");
    static inline const QString snapshotDoneLine = QStringLiteral("Native snapshot rendered");
    static inline const QString snapshotFailedLine = QStringLiteral("Snapshot failed");
    // Delay between launch and the snapshot, so the first layout and paint have settled.
    static constexpr int snapshotDelayMs = 1500;

private:
    void runSnapshotMode();
    void holdWorkspaceRenders();
    void releaseWorkspaceRenders();
    void takeSnapshot(const QString &page, const QString &path);

    LocalStore &m_store;
    std::unique_ptr<HotKeyController> m_hotKeys;
    std::unique_ptr<CloudGateway> m_cloud;
    std::unique_ptr<WorkspaceController> m_workspace;
    std::unique_ptr<StatusTray> m_statusItem;
    std::unique_ptr<Toaster> m_toaster;
    std::unique_ptr<Notifications> m_notifications;
    bool m_launched = false;
    // Holds taken while no workspace existed yet (its alert then guards nothing).
    int m_heldRenders = 0;

    // ---- Input session state ----
    void setUpInput(AppControllerParts &parts);
    void wireSpeech();
    void clearChatVoice();
    static void cancelWork(std::function<void()> &work);

    std::unique_ptr<SpeechCapture> m_speech;
    // Declared before the bridge, which uses them until it is gone.
    std::unique_ptr<WindowManager> m_windows;
    std::unique_ptr<Accessibility> m_accessibility;
    std::unique_ptr<SyntheticPaste> m_paste;
    std::unique_ptr<Clipboard> m_clipboard;
    std::unique_ptr<AccessibilityBridge> m_bridge;
    std::unique_ptr<QuilPanel> m_panel;
    SteadyClock m_steady;
    DelayedWork m_delayedWork;
    // Listening was locked by a double press.
    bool m_locked = false;
    // The last press and the one before it; absent stands for the distant past, so the
    // first press of a run is never a double press.
    std::optional<std::chrono::steady_clock::time_point> m_pressedAt;
    std::optional<std::chrono::steady_clock::time_point> m_lastPress;
    // Cancels the finish scheduled after the last short tap (earlier taps' finishes still run).
    std::function<void()> m_pendingRelease;
    // Cancels the running dictation's limit.
    std::function<void()> m_speechLimit;
    // The chat's dictation, which returns its text to the chat's draft. The chat is not part
    // of this build, so nothing sets these; every change of session still clears them.
    bool m_returningChatVoice = false;
    std::optional<NativeSession> m_chatVoiceOwner;
    std::optional<QString> m_chatVoiceRaw;
    std::optional<QString> m_chatVoiceSession;
    quint64 m_quilGeneration = 0;

    // ---- Agent task state ----
    // Ids of stored tasks with a submit or fetch in flight: at most one request per task.
    QSet<QString> m_requests;
    // An event-feed walk is running.
    bool m_processingEvents = false;
    // The 20-second poll; a child of the controller, so it stops with it.
    QTimer *m_polling = nullptr;

    void startPolling();
    void pollTick();
    void finishSync(const QString &id, bool submitted, bool memoryCloudTask, const Result<RemoteTaskState> &reply);
    void recordSyncFailure(const QString &id, const QString &message);
    void continueEvents(const QList<CloudEvent> &events, int index, const NativeSession &owner,
                        const Result<RemoteTaskState> &reply);
    void endEventWalk() { m_processingEvents = false; }
    // Saves the event cursor; false (and the walk ended) when it cannot be saved.
    bool moveEventCursor(qint64 cursor);
    // Hooks of the cloud memory engine and the chat, which are not part of this build: every
    // task passes the proof check and the attempt count, and nobody listens for task changes
    // or the background poll yet. The calls stay where they belong so the engine and the chat
    // can be put behind them.
    void memoryCloudPreflight(const AgentTask &task) { Q_UNUSED(task) }
    void memoryCloudDidAttempt(const QString &id) { Q_UNUSED(id) }
    void memoryCloudDidUpdate(const QString &id) { Q_UNUSED(id) }
    void memoryCloudTick() {}
    void chatBackgroundPoll() {}

    // ---- Account state ----
    // Ends everything bound to the connected account: the input session, the subscription
    // card, the chat and the cloud memory (the last three are not part of this build).
    void dropAccount(const QString &reason);
    void pairingFinished(const NativeSession &session);
    void importListedTasks(const QList<RemoteTaskState> &states, const NativeSession &owner);

signals:
    // The connected account was dropped (connecting, disconnecting, or a pairing link about
    // to be exchanged); `reason` is what the cloud memory is told.
    void accountDropped(const QString &reason);
};
