/*
 * Builds and drives the main window: a sidebar of page buttons beside a scrolling column that
 * shows the chosen page's blocks, taken from the registry. A local window class turns close, show
 * and activation events into callbacks that reach the controller through a guarded pointer. Every
 * change of page or store goes through render(), directly or through scheduleRender(), which
 * queues one render per event-loop turn and marks the page stale while the window is hidden.
 * holdRenders() and releaseRenders() defer render() calls while a hold is open. Views a page keeps
 * for itself are tracked in m_kept so that renders take them out of the column but never delete
 * them.
 */
#include "WorkspaceController.h"

#include "kit/ActionButton.h"
#include "kit/NativeRenderer.h"
#include "kit/Palette.h"
#include "kit/Photos.h"
#include "kit/StackView.h"
#include "kit/Surface.h"
#include "kit/ViewFactory.h"
#include "store/LocalStore.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <utility>

namespace {

// The top-level window. Closing it only hides it, and the window comes back, on the same
// page, the next time it is opened; whether the application stays is its owner's call.
class WorkspaceWindow final : public QWidget {
public:
    std::function<void()> onActivated;
    std::function<void()> onShown;
    std::function<void()> onClosed;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        // Ignoring the event keeps the window alive; it is only hidden, so its widgets and page
        // survive.
        event->ignore();
        hide();
        // The callback is copied before it runs, so it may reassign or clear onClosed without
        // destroying the function being called.
        if (const auto callback = onClosed)
            callback();
    }

    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        if (const auto callback = onShown)
            callback();
    }

    void changeEvent(QEvent *event) override
    {
        QWidget::changeEvent(event);
        // ActivationChange arrives both when the window gains and when it loses activation;
        // isActiveWindow() keeps only the gain.
        if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
            if (const auto callback = onActivated)
                callback();
        }
    }
};

}

WorkspaceController::WorkspaceController(LocalStore &store, const ShellRegistry &registry)
    : QObject(nullptr), m_store(store), m_registry(registry)
{
    build();
}

WorkspaceController::~WorkspaceController()
{
    // Kept views belong to their pages, not to the window.
    for (const QPointer<QWidget> &view : std::as_const(m_kept)) {
        if (view)
            m_content->takeView(view);
    }
    // Deleting the window deletes every widget still inside it, which is why kept views are taken
    // out first.
    delete m_window.data();
}

void WorkspaceController::recordingChanged(const QString &line)
{
    if (m_recordState)
        m_recordState->setText(line);
}

void WorkspaceController::build()
{
    auto *window = new WorkspaceWindow;
    window->setObjectName(QStringLiteral("workspace"));
    window->setWindowTitle(QStringLiteral("Tavi Quil"));
    window->setMinimumSize(minimumSize);
    window->resize(initialSize);
    QPalette windowPalette = window->palette();
    windowPalette.setColor(QPalette::Window, Palette::cream());
    window->setPalette(windowPalette);
    window->setAutoFillBackground(true);
    // The window's callbacks reach the controller only through this guarded pointer, so an event
    // after the controller is gone does nothing.
    QPointer<WorkspaceController> weak(this);
    window->onActivated = [weak] {
        if (weak)
            weak->windowActivated();
    };
    window->onShown = [weak] {
        if (weak)
            weak->windowShown();
    };
    window->onClosed = [weak] {
        // Copied before the call, so the owner may replace closed from inside it.
        if (weak && weak->closed) {
            const auto callback = weak->closed;
            callback();
        }
    };
    m_window = window;

    m_root = new Surface(Palette::cream(), 0, false);
    auto *windowLayout = new QVBoxLayout(window);
    windowLayout->setContentsMargins(0, 0, 0, 0);
    windowLayout->addWidget(m_root);
    pin(new AmbientBackdrop, m_root, 0);

    // Sidebar.
    auto *sidebar = new Surface(Palette::cream(), 0, false);
    sidebar->setFixedWidth(sidebarWidth);
    auto *mark = new FittedImageView(loadImageResource(QStringLiteral("TaviMark"), QStringLiteral("png")));
    mark->setFixedSize(52, 52);
    mark->setAccessibleName(QStringLiteral("Tavi 品牌折带标志"));
    QLabel *name = label(QStringLiteral("Tavi Quil"), 24);
    name->setFont(Palette::italic(24));
    name->setWordWrap(false);
    StackView *brand = stack({mark, name}, false, 6);
    m_nav = stack({}, true, 8);
    // The status line starts idle and changes only through recordingChanged().
    m_recordState = label(idleStatus, 11, Palette::muted());
    QLabel *hint = label(QStringLiteral("Ctrl+Alt+Space  输入\nCtrl+Alt+Return  交给 Tavi"), 11, Palette::muted());
    hint->setFont(Palette::monospace(11, QFont::Medium));
    StackView *sideColumn = stack({brand, spacer(24), m_nav, flexibleSpace(), m_recordState, hint}, true, 16);
    sideColumn->setEdgeInsets(56, 20, 24, 20);
    pin(sideColumn, sidebar, 0);

    auto *separator = new QFrame;
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Plain);
    separator->setLineWidth(1);
    separator->setFixedWidth(1);
    QPalette separatorPalette = separator->palette();
    separatorPalette.setColor(QPalette::WindowText, Palette::withAlpha(Palette::forest(), 0.12));
    separator->setPalette(separatorPalette);

    // Page column.
    m_content = new DocumentStack(22);
    m_content->setEdgeInsets(58, 38, 32, 38);
    QScrollArea *scroller = documentScroller(m_content);
    scroller->setObjectName(QStringLiteral("workspace-scroller"));

    StackView *row = stack({sidebar, separator, scroller}, false, 0);
    // Every part of the row takes the window's full height.
    row->setCrossAlignment(Qt::Alignment());
    pin(row, m_root, 0);

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centres the initial size on the available area: for an area at (0,0) of 1920×1040,
        // center() is (959,519), and the window goes to (409,129).
        window->move(area.center() - QPoint(initialSize.width() / 2, initialSize.height() / 2));
    }
}

QList<ActionButton *> WorkspaceController::navigationButtons() const
{
    QList<ActionButton *> buttons;
    for (QWidget *view : m_nav->arrangedViews()) {
        // Only ActionButtons count; any other view in the sidebar column is skipped.
        if (auto *button = qobject_cast<ActionButton *>(view))
            buttons << button;
    }
    return buttons;
}

void WorkspaceController::show(const QString &page)
{
    // Compared before m_page is overwritten, so a repeated key keeps the scroll position.
    const bool changed = page != m_page;
    m_page = page;
    render();
    // Another page starts at its top; the same page rendered again keeps the reader's place.
    if (changed) {
        // Found by the object name build() gave the scroller.
        if (auto *scroller = m_root->findChild<QScrollArea *>(QStringLiteral("workspace-scroller")))
            scroller->verticalScrollBar()->setValue(0);
    }
}

void WorkspaceController::open(const QString &page)
{
    show(page);
    if (!m_window)
        return;
    // Only the minimized bit is cleared, so a maximized or full-screen window stays that way.
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void WorkspaceController::openAndRefresh(const QString &page)
{
    open(page);
    // Looks up the raw key: an unregistered key shows the home page but runs no opened step.
    if (const PageContribution *shown = m_registry.page(page); shown && shown->opened) {
        const auto opened = shown->opened;
        opened();
    }
}

void WorkspaceController::navigate(const QString &key)
{
    // Used by the sidebar buttons; unlike open() it neither shows nor raises the window.
    show(key);
    if (const PageContribution *shown = m_registry.page(key); shown && shown->opened) {
        const auto opened = shown->opened;
        opened();
    }
}

void WorkspaceController::windowActivated()
{
    if (const auto callback = cameForward)
        callback();
    // Uses m_page as stored, not shownPage(), so a fallback to the home page runs no activated
    // step.
    if (const PageContribution *shown = m_registry.page(m_page); shown && shown->activated) {
        const auto activated = shown->activated;
        activated();
    }
}

void WorkspaceController::windowShown()
{
    if (const auto callback = cameForward)
        callback();
    // Queued rather than rendered here, so it coalesces with any other render asked for in this
    // turn.
    if (m_stale)
        scheduleRender();
}

void WorkspaceController::refresh()
{
    // When no page is found, not even the home page, the render is still scheduled.
    if (const PageContribution *shown = shownPage(); shown && !shown->followsStore)
        return;
    scheduleRender();
}

void WorkspaceController::scheduleRender()
{
    if (!m_window || !m_window->isVisible()) {
        m_stale = true;
        return;
    }
    // A render is already queued for this turn; further requests join it.
    if (m_renderScheduled)
        return;
    m_renderScheduled = true;
    QPointer<WorkspaceController> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak] {
            // A direct render() in the meantime clears m_renderScheduled, so this queued call then
            // does nothing instead of rendering twice.
            if (!weak || !weak->m_renderScheduled)
                return;
            weak->m_renderScheduled = false;
            // The window may have been hidden after the render was queued; then it waits for the
            // next show.
            if (weak->m_window && weak->m_window->isVisible())
                weak->render();
            else
                weak->m_stale = true;
        },
        Qt::QueuedConnection);
}

const PageContribution *WorkspaceController::shownPage() const
{
    if (const PageContribution *shown = m_registry.page(m_page))
        return shown;
    // Null when neither the key nor the home page is registered.
    return m_registry.page(defaultPage);
}

void WorkspaceController::snapshot(const QString &path) const
{
    if (!m_window || !m_root)
        return;
    renderNativeView(m_root, path);
}

QWidget *WorkspaceController::unavailableCard(const QString &title)
{
    QWidget *view = card(stack({label(title, 23, Palette::forest(), true), label(unavailableText, 14, Palette::muted())},
                               true, 12));
    view->setAccessibleName(QStringLiteral("unavailable-page"));
    return view;
}

QList<QWidget *> WorkspaceController::pageBlocks()
{
    // A key no subsystem registered shows the home page.
    const PageContribution *shown = shownPage();
    // With no page at all the column holds only the read-error card, if there is one.
    if (!shown)
        return {};
    if (shown->keptView) {
        const auto keptView = shown->keptView;
        if (QWidget *view = keptView()) {
            // Recorded so the next render takes this view out instead of removing it.
            m_kept << QPointer<QWidget>(view);
            return {view};
        }
    } else if (shown->blocks) {
        const auto blocks = shown->blocks;
        return blocks();
    }
    // Reached when a page has neither step, or its keptView returns null.
    return {unavailableCard(shown->title)};
}

void WorkspaceController::renderNavigation()
{
    QList<PageContribution> rows = m_registry.pages();
    // A stable sort keeps the registry's order among pages of equal order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PageContribution &a, const PageContribution &b) { return a.order < b.order; });
    // The same rows with the same page chosen keep their buttons: taking a button out of a
    // window walks every widget of that window, which a long page makes costly.
    QStringList rowsShown;
    // Four strings per row, flattened into one list, so any change of key, title, symbol or choice
    // differs.
    for (const PageContribution &row : std::as_const(rows))
        rowsShown << row.key << row.title << row.symbol << QString::number(int(m_page == row.key));
    // The count is checked too, in case the sidebar column was changed elsewhere.
    if (rowsShown == m_navRows && m_nav->arrangedViews().size() == rows.size())
        return;
    m_navRows = rowsShown;
    m_nav->removeAllViews();

    QPointer<WorkspaceController> weak(this);
    for (const PageContribution &row : std::as_const(rows)) {
        const QString key = row.key;
        // The key is captured by value, so each button navigates to its own page even after rows
        // change.
        auto *button = new ActionButton(row.title, m_page == key, row.symbol, [weak, key] {
            if (weak)
                weak->navigate(key);
        });
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        m_nav->addView(button);
    }
}

void WorkspaceController::holdRenders() { ++m_renderHolds; }

void WorkspaceController::releaseRenders()
{
    // An unmatched release never drives the count below zero.
    if (m_renderHolds > 0)
        --m_renderHolds;
    // Renders only when one was asked for during the hold.
    if (m_renderHolds == 0 && m_renderPending)
        render();
}

void WorkspaceController::render()
{
    if (m_renderHolds > 0) {
        m_renderPending = true;
        return;
    }
    m_renderPending = false;
    // Clearing this makes any queued scheduleRender() call a no-op, since this render covers it.
    m_renderScheduled = false;
    m_stale = false;
    ++m_renders;
    // Old blocks go with deleteLater(): the click being handled may belong to one of them.
    // Kept views are only taken out, and only when the page no longer shows them: taking a
    // large view out and putting it back would reparent every widget inside it.
    const QList<QPointer<QWidget>> keptBefore = std::exchange(m_kept, {});
    // First pass: every view in the column that was not kept last time is removed.
    for (QWidget *view : m_content->arrangedViews()) {
        const bool kept = std::any_of(keptBefore.cbegin(), keptBefore.cend(),
                                      [view](const QPointer<QWidget> &keptView) { return keptView == view; });
        if (!kept)
            m_content->removeView(view);
    }
    renderNavigation();

    QList<QWidget *> blocks;
    // A store read error is shown as a card above the page's own blocks.
    if (const auto &readError = m_store.readError()) {
        QWidget *warning = card(label(*readError, 14));
        warning->setAccessibleName(QStringLiteral("read-error"));
        blocks << warning;
    }
    blocks << pageBlocks();
    // Second pass: kept views that this render no longer shows are taken out, never deleted.
    for (QWidget *view : m_content->arrangedViews()) {
        if (!blocks.contains(view))
            m_content->takeView(view);
    }
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        // value(i) is null past the end, so missing blocks are appended; e.g. column [K] and
        // blocks [warning, K]: i=0 inserts the warning, i=1 finds K already in place.
        if (m_content->arrangedViews().value(i) != blocks.at(i))
            m_content->insertView(int(i), blocks.at(i));
    }
}
