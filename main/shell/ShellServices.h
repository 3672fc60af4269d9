#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>

// What a subsystem's pages and commands ask of the application shell. The pages and the
// subsystems receive this, never the application controller.
class ShellServices {
public:
    virtual ~ShellServices() = default;

    // The toast: returns at once, the toast goes away by itself.
    virtual void notice(const QString &text) = 0;
    // The modal alert for a failed explicit command; returns once it is dismissed.
    virtual void showError(const QString &text) = 0;
    // A modal question with two buttons; true when the first (confirming) one was chosen.
    struct Confirmation {
        QString message;
        QString informative;
        QString confirmTitle;
        QString backTitle;
    };
    virtual bool confirm(const Confirmation &confirmation) = 0;
    // An address in the user's default browser; only https addresses with a host are opened.
    virtual void openLink(const QUrl &url) = 0;
    // The workspace on the page with this key, in front.
    virtual void openPage(const QString &key) = 0;
};

// A page of the workspace that a subsystem adds: its row in the sidebar and how its content
// is made. A page either builds its blocks anew on every render, or keeps one view of its own
// across renders (its thread, draft and scroll position stay); the workspace never deletes a
// kept view.
struct PageContribution {
    QString key;
    QString title;
    QString symbol;
    // Rows are shown by ascending order.
    int order = 0;
    std::function<QList<QWidget *>()> blocks;
    std::function<QWidget *()> keptView;
    // Run after the sidebar or the status menu has opened the page.
    std::function<void()> opened;
    // Run whenever the window becomes active while the page is shown.
    std::function<void()> activated;
    // Whether a change of the stored records renders the page again; a page that holds what
    // the user is typing says no.
    bool followsStore = true;
};

// What subsystems register with the shell at launch: pages, the work of the 20-second tick
// and what to do when the connected account is dropped. Each is run in registration order.
class ShellRegistry final {
public:
    // A page with the key of one already registered takes its place.
    void addPage(PageContribution page)
    {
        for (PageContribution &registered : m_pages) {
            if (registered.key == page.key) {
                registered = std::move(page);
                return;
            }
        }
        m_pages.append(std::move(page));
    }
    void addTick(std::function<void()> work) { m_ticks.append(std::move(work)); }
    void addAccountDropped(std::function<void(const QString &reason)> work) { m_drops.append(std::move(work)); }

    const QList<PageContribution> &pages() const { return m_pages; }
    const PageContribution *page(const QString &key) const
    {
        for (const PageContribution &page : m_pages) {
            if (page.key == key)
                return &page;
        }
        return nullptr;
    }
    // Copies are run, so a piece of work may register more without upsetting the walk.
    void tick() const
    {
        const auto ticks = m_ticks;
        for (const auto &work : ticks)
            work();
    }
    void accountDropped(const QString &reason) const
    {
        const auto drops = m_drops;
        for (const auto &work : drops)
            work(reason);
    }

private:
    QList<PageContribution> m_pages;
    QList<std::function<void()>> m_ticks;
    QList<std::function<void(const QString &)>> m_drops;
};
