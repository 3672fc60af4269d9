#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include <QMenu>
class QSystemTrayIcon;

// What the status menu can ask of the application.
enum class TrayAction { input, agent, workspace, memory, chat, subscription, pause, stop, settings, quit };

// One row of the status menu: a titled action, or a separator (no action).
struct TrayEntry {
    QString title;
    std::optional<TrayAction> action;

    bool isSeparator() const { return !action; }
    friend bool operator==(const TrayEntry &, const TrayEntry &) = default;
};

// The status item's title for the live recorder's state: "● Tavi" while recording, "T·"
// otherwise (paused and idle included).
QString trayTitle(const QString &recorderState);
// The status menu for the live recorder's state, top to bottom. The two recording entries
// appear only while a recording is open (recording or paused).
QList<TrayEntry> trayEntries(const QString &recorderState);
// The icon's tooltip: the application's name and, while a recording is open, its state.
QString trayTooltip(const QString &recorderState);

// The status-area icon and its menu. A desktop tray shows icons, not text, so the short idle
// title is drawn into the icon, recording has an icon of its own, and the tooltip says it in
// words. Where the desktop offers no tray (a plain
// GNOME session, an offscreen run) there is no icon; the menu is still built, and
// reachable() looks again: a tray started after the application gets the icon then. Qt says
// nothing when a tray appears, so the owner asks on occasions that cost no wake-up.
//
// Every update() builds a fresh menu; the previous one is deleted later, as it may be the
// one whose entry is being handled.
class StatusTray final : public QObject {
    Q_OBJECT
public:
    // Whether the desktop has a tray now.
    using Availability = std::function<bool()>;

    // Empty `available`: Qt's answer for this desktop.
    explicit StatusTray(Availability available = {}, QObject *parent = nullptr);
    ~StatusTray() override;

    void update(const QString &title, const QString &tooltip, const QList<TrayEntry> &entries,
                std::function<void(TrayAction)> run);
    // Takes the icon off the desktop (quit).
    void hide();
    // Whether the menu can be reached from an icon in the tray now: asks the desktop, and
    // puts the icon up at once when a tray has appeared since there was none.
    bool reachable();

    QMenu *menu() const { return m_menu; }
    // Null while the desktop has no tray.
    QSystemTrayIcon *icon() const { return m_icon; }
    QString title() const { return m_title; }

    // The title drawn for the tray: cream text on a rounded forest badge, as large as fits.
    static QImage titleImage(const QString &title, int side);
    // The icon while recording: a red recording dot on the badge. The recording title
    // itself is too long to be legible at tray sizes; it stays in the tooltip and the menu.
    static QImage recordingImage(int side);
    // The icon for a title: the recording icon for the recording title, else the title drawn.
    static QImage iconImage(const QString &title, int side);
    // The red of the recording dot.
    static inline const QColor recordingRed = QColor(0xD9, 0x3B, 0x2F);

private:
    void createIcon();
    void showIcon();

    Availability m_available;
    QPointer<QMenu> m_menu;
    QSystemTrayIcon *m_icon = nullptr;
    QString m_title;
    QString m_tooltip;
    bool m_hidden = false;
};
