#pragma once

#include "QuilMode.h"
#include "StatusTray.h"
#include "Toast.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class CloudGateway;
class HotKeyController;
class LocalStore;
class WorkspaceController;

// The spine of the application: owns every long-lived component, wires their callbacks
// together once at launch, and answers the application's own events (a second launch,
// quit). Everything runs on the main thread.
//
// Components of features that are not part of this build (voice input, hot keys, live
// recording, cloud memory, chat, subscription) are not created; the menu entries and pages
// that lead to them say plainly that the feature is not available yet.
class AppController final : public QObject {
    Q_OBJECT
public:
    explicit AppController(LocalStore &store, QObject *parent = nullptr);
    // With the global keys of the given controller instead of the desktop's (tests).
    AppController(LocalStore &store, std::unique_ptr<HotKeyController> hotKeys, QObject *parent = nullptr);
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
    Toaster &toaster() { return *m_toaster; }

    // Opens the input panel for typing, without listening.
    void openInput(QuilMode mode);

    // State the pages and the menu read. Without a live recorder the state is "idle".
    QString recorderState() const;
    bool hotKeysRegistered() const;

    // A press or release of one of the global keys.
    void hotKey(quint32 id, bool down);

    // How the modal alert is shown and how the application quits; tests replace them so
    // that nothing blocks and nothing ends the test run.
    std::function<void(const QString &)> presentError;
    std::function<void()> quitApplication;
    // Answers reported by the snapshot mode's platform line. A probe that is not set (its
    // feature is not built) reports false.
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
    void takeSnapshot(const QString &page, const QString &path);

    LocalStore &m_store;
    std::unique_ptr<HotKeyController> m_hotKeys;
    std::unique_ptr<CloudGateway> m_cloud;
    std::unique_ptr<WorkspaceController> m_workspace;
    std::unique_ptr<StatusTray> m_statusItem;
    std::unique_ptr<Toaster> m_toaster;
    bool m_launched = false;
};
