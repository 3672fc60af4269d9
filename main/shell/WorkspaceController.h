#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "shell/ShellServices.h"

class ActionButton;
class LocalStore;
class QLabel;
class StackView;

// The workspace: the application's main window, with a fixed sidebar (brand, one button per
// registered page, a status line and the hot-key hint) and a scrolling column that shows one
// page at a time. Pages come from the subsystems through the shell's registry; the workspace
// knows none of them. A page either builds its blocks anew on every render or keeps a view of
// its own.
//
// Renders are coalesced: any number of changes in one turn of the event loop render once,
// after it, and only while the window is shown; a hidden window renders when it is shown
// again. Closing the window only hides it and tells the owner.
class WorkspaceController final : public QObject {
    Q_OBJECT
public:
    // Builds the window; the first render() is the owner's, once its pages are registered.
    WorkspaceController(LocalStore &store, const ShellRegistry &registry);
    ~WorkspaceController() override;

    static constexpr QSize initialSize{1100, 780};
    static constexpr QSize minimumSize{960, 680};
    static constexpr int sidebarWidth = 210;
    // The column's left and right insets together: every page block is this much narrower
    // than the column.
    static constexpr int columnInsets = 76;
    static inline const QString defaultPage = QStringLiteral("quil");
    static inline const QString unavailableText = QStringLiteral("此功能尚未在本版本提供。");
    static inline const QString idleStatus = QStringLiteral("在你身边，随时可用。");

    // Stores the key, renders, shows the window and brings it to the front.
    void open(const QString &page = defaultPage);
    // Switches the shown page in place, neither raising nor activating the window.
    void showPage(const QString &page) { show(page); }
    // open(), then the page's own "opened" step (the status menu's chat and subscription).
    void openAndRefresh(const QString &page);
    // The stored records changed: renders again, after this turn of the event loop, unless
    // the page keeps what the user is typing.
    void refresh();
    // Renders the window's content into a PNG at twice its size. Throws what the renderer
    // throws; without a window it does nothing.
    void snapshot(const QString &path) const;

    QString page() const { return m_page; }
    QWidget *window() const { return m_window; }
    // The window's content: what the snapshot renders.
    QWidget *contentView() const { return m_root; }
    StackView *content() const { return m_content; }
    StackView *nav() const { return m_nav; }
    QLabel *recordState() const { return m_recordState; }
    // The sidebar's status line under the pages (the live recording's state).
    void recordingChanged(const QString &line);
    QList<ActionButton *> navigationButtons() const;
    // How many times the page has been built (for the benchmarks and tests of coalescing).
    int renderCount() const { return m_renders; }

    // The card of a page whose feature this build does not have.
    static QWidget *unavailableCard(const QString &title);

    // The user closed the window, which is hidden now.
    std::function<void()> closed;
    // The window was shown or activated.
    std::function<void()> cameForward;

    // Builds the page now (a shown window's first frame, tests).
    void render();

    // While a modal alert is open the page is not rebuilt: the click that opened the alert
    // may belong to a button of the page, still on the stack under the alert. A render asked
    // for meanwhile runs when the last hold is released.
    void holdRenders();
    void releaseRenders();

private:
    void build();
    // Switches the page and renders it, without touching the window.
    void show(const QString &page);
    void navigate(const QString &key);
    void windowActivated();
    void windowShown();
    void scheduleRender();
    const PageContribution *shownPage() const;
    QList<QWidget *> pageBlocks();
    void renderNavigation();

    LocalStore &m_store;
    const ShellRegistry &m_registry;
    QString m_page = defaultPage;
    QPointer<QWidget> m_window;
    QWidget *m_root = nullptr;
    StackView *m_content = nullptr;
    StackView *m_nav = nullptr;
    QLabel *m_recordState = nullptr;
    // What the sidebar's buttons show: key, title, symbol and whether chosen, per row.
    QStringList m_navRows;
    int m_renderHolds = 0;
    bool m_renderPending = false;
    bool m_renderScheduled = false;
    // The window was hidden when a render was due: it renders when shown.
    bool m_stale = false;
    int m_renders = 0;
    // Kept views currently in the column; taken out, never deleted, on the next render.
    QList<QPointer<QWidget>> m_kept;
};
