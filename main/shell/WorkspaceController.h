#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>

class ActionButton;
class AppController;
class QLabel;
class StackView;

// A page that a subsystem adds to the workspace. A page either builds its blocks anew on
// every render, or keeps one view of its own across renders (the chat keeps its thread,
// draft and scroll position); the workspace never deletes a kept view.
struct WorkspacePage {
    std::function<QList<QWidget *>()> blocks;
    std::function<QWidget *()> keptView;
    // Run after the sidebar or the status menu has opened the page (the chat and the
    // subscription card fetch anew then).
    std::function<void()> opened;
    // Run whenever the window becomes active while the page is shown.
    std::function<void()> activated;
};

// One row of the sidebar: the page key, the button's title and its symbol.
struct WorkspaceRow {
    QString key;
    QString title;
    QString symbol;
};

// The workspace: the application's main window, with a fixed sidebar (brand, the six page
// buttons, a status line and the hot-key hint) and a scrolling column that shows one page at
// a time. Pages keep no views between renders: every render empties the column and builds
// the page again from the stored records, so the window always shows the store as it is.
//
// Closing the window only hides it; the controller and its window live as long as the
// application.
class WorkspaceController final : public QObject {
    Q_OBJECT
public:
    explicit WorkspaceController(AppController &app);
    ~WorkspaceController() override;

    static const QList<WorkspaceRow> &navigation();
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
    // open(), then the page's own "opened" step (the status menu's chat and subscription).
    void openAndRefresh(const QString &page);
    // Renders again, except on the chat and settings pages, which keep what the user is
    // typing.
    void refresh();
    // Renders again only while the subscription page is shown.
    void refreshSubscription();
    // Sets the sidebar's status line.
    void recordingChanged(const QString &text);
    // Renders the window's content into a PNG at twice its size. Throws what the renderer
    // throws; without a window it does nothing.
    void snapshot(const QString &path) const;

    // Adds (or replaces) the page for a key of the navigation table.
    void setPage(const QString &key, WorkspacePage page);
    bool hasPage(const QString &key) const { return m_pages.contains(key); }

    QString page() const { return m_page; }
    QWidget *window() const { return m_window; }
    // The window's content: what the snapshot renders.
    QWidget *contentView() const { return m_root; }
    StackView *content() const { return m_content; }
    StackView *nav() const { return m_nav; }
    QLabel *recordState() const { return m_recordState; }
    QList<ActionButton *> navigationButtons() const;

    // The heading block that the memory, tasks and settings pages start with.
    static QWidget *heading(const QString &kicker, const QString &title, const QString &subtitle);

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
    QList<QWidget *> pageBlocks();
    QWidget *unavailableCard(const QString &key) const;

    AppController &m_app;
    QString m_page = defaultPage;
    QPointer<QWidget> m_window;
    QWidget *m_root = nullptr;
    StackView *m_content = nullptr;
    StackView *m_nav = nullptr;
    QLabel *m_recordState = nullptr;
    QHash<QString, WorkspacePage> m_pages;
    int m_renderHolds = 0;
    bool m_renderPending = false;
    // Kept views currently in the column; taken out, never deleted, on the next render.
    QList<QPointer<QWidget>> m_kept;
};
