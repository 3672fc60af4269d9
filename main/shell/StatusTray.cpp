/*
 * Derives the status menu's entries, title and tooltip from the recorder's state, and keeps the
 * tray icon and its menu in step with them. update() stores the title, tooltip and a newly built
 * menu, then showIcon() puts them on the icon. The icon may not exist yet: reachable() creates it
 * once the desktop has a tray and shows whatever update() last stored. hide() sets a flag that
 * stops both later updates and reachable() from putting the icon up again.
 */
#include "StatusTray.h"

#include "kit/Palette.h"

#include <QAction>
#include <QCursor>
#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

QString trayTitle(const QString &recorderState)
{
    // Only "recording" yields the recording title; iconImage compares against this same return to
    // choose the dot icon.
    return recorderState == QLatin1String("recording") ? QStringLiteral("● Tavi") : QStringLiteral("T·");
}

QList<TrayEntry> trayEntries(const QString &recorderState)
{
    // An entry with an empty title and no action becomes a separator.
    QList<TrayEntry> entries{
        {QStringLiteral("唤起输入  Ctrl+Alt+Space"), TrayAction::input},
        {QStringLiteral("交给 Tavi  Ctrl+Alt+Return"), TrayAction::agent},
        {QString(), std::nullopt},
        {QStringLiteral("打开工作台"), TrayAction::workspace},
        {QStringLiteral("我的记忆"), TrayAction::memory},
        {QStringLiteral("与 Tavi 对话"), TrayAction::chat},
        {QStringLiteral("查看订阅"), TrayAction::subscription},
    };
    // Any state other than "idle" counts as an open recording: "paused" offers to resume, any
    // other state (e.g. "recording") offers to pause, and both get the stop entry.
    if (recorderState != QLatin1String("idle")) {
        entries.append({recorderState == QLatin1String("paused") ? QStringLiteral("继续现场录音")
                                                                 : QStringLiteral("暂停现场录音"),
                        TrayAction::pause});
        entries.append({QStringLiteral("停止录音并保存"), TrayAction::stop});
    }
    entries.append({QString(), std::nullopt});
    entries.append({QStringLiteral("偏好与权限"), TrayAction::settings});
    entries.append({QStringLiteral("退出 Tavi Quil"), TrayAction::quit});
    return entries;
}

QString trayTooltip(const QString &recorderState)
{
    if (recorderState == QLatin1String("recording"))
        return QStringLiteral("Tavi Quil · 现场录音中");
    if (recorderState == QLatin1String("paused"))
        return QStringLiteral("Tavi Quil · 现场录音已暂停");
    return QStringLiteral("Tavi Quil");
}

QImage StatusTray::titleImage(const QString &title, int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QPainterPath badge;
    // The half-pixel inset keeps the antialiased edge inside the image; the corner radius is 22%
    // of the side, 3.52 at 16.
    badge.addRoundedRect(QRectF(0.5, 0.5, side - 1, side - 1), side * 0.22, side * 0.22);
    painter.fillPath(badge, Palette::forest());
    // The largest serif size at which the title fits the badge with a small margin.
    const qreal room = side * 0.86;
    // Starts at 70% of the side and shrinks by one point until the title fits 86% of it: at side
    // 16, from 11 against a room of 13.76. At size 6 the loop stops and the text is drawn even if
    // wider.
    int size = int(side * 0.7);
    QFont font = Palette::serif(size);
    while (size > 6 && QFontMetricsF(font).horizontalAdvance(title) > room) {
        --size;
        font = Palette::serif(size);
    }
    painter.setFont(font);
    painter.setPen(Palette::cream());
    painter.drawText(QRectF(0, 0, side, side), Qt::AlignCenter | Qt::TextSingleLine, title);
    painter.end();
    return image;
}

QImage StatusTray::recordingImage(int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath badge;
    badge.addRoundedRect(QRectF(0.5, 0.5, side - 1, side - 1), side * 0.22, side * 0.22);
    painter.fillPath(badge, Palette::forest());
    // The recording dot: large, red and ringed in cream, so it reads at 16 pixels as well as
    // at 64, where text could not.
    const QPointF centre(side / 2.0, side / 2.0);
    // At side 16 the cream disc has radius 5.44 and the red one 4.24, leaving a ring of about 1.2
    // pixels.
    const qreal radius = side * 0.34;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::cream());
    painter.drawEllipse(centre, radius, radius);
    painter.setBrush(recordingRed);
    painter.drawEllipse(centre, radius * 0.78, radius * 0.78);
    painter.end();
    return image;
}

QImage StatusTray::iconImage(const QString &title, int side)
{
    // The choice rests on the title string, not on the recorder's state.
    return title == trayTitle(QStringLiteral("recording")) ? recordingImage(side) : titleImage(title, side);
}

StatusTray::StatusTray(Availability available, QObject *parent) : QObject(parent), m_available(std::move(available))
{
    // Filling in the default keeps m_available callable for reachable() later.
    if (!m_available)
        m_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (m_available())
        createIcon();
}

StatusTray::~StatusTray()
{
    if (m_icon)
        m_icon->hide();
    // The menu has no parent and the tray icon does not own it, so it is deleted here.
    delete m_menu.data();
}

void StatusTray::createIcon()
{
    m_icon = new QSystemTrayIcon(this);
    // A click opens the menu, as the status item does; the context menu covers right clicks.
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A Trigger is a plain click; before the first update() there is no menu to pop up.
        if (reason == QSystemTrayIcon::Trigger && m_menu)
            m_menu->popup(QCursor::pos());
    });
}

void StatusTray::update(const QString &title, const QString &tooltip, const QList<TrayEntry> &entries,
                        std::function<void(TrayAction)> run)
{
    auto *menu = new QMenu;
    for (const TrayEntry &entry : entries) {
        if (entry.isSeparator()) {
            menu->addSeparator();
            continue;
        }
        // "&" in a title is text, not a keyboard mnemonic.
        QAction *action = menu->addAction(QString(entry.title).replace(QLatin1Char('&'), QStringLiteral("&&")));
        // Separators were skipped above, so the action is set here. The connection's context is
        // the menu, so it goes away with that menu.
        const TrayAction what = *entry.action;
        connect(action, &QAction::triggered, menu, [run, what] {
            if (run)
                run(what);
        });
    }
    if (m_menu)
        m_menu->deleteLater();
    m_menu = menu;
    m_title = title;
    m_tooltip = tooltip;
    // Without an icon the title, tooltip and menu are only stored, and reachable() shows them once
    // it creates the icon.
    showIcon();
}

void StatusTray::showIcon()
{
    if (!m_icon || m_hidden || !m_menu)
        return;
    QIcon icon;
    // One pixmap per common tray size lets the desktop pick the closest instead of scaling a
    // single image.
    for (const int side : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(iconImage(m_title, side)));
    m_icon->setIcon(icon);
    m_icon->setToolTip(m_tooltip);
    m_icon->setContextMenu(m_menu);
    m_icon->show();
}

bool StatusTray::reachable()
{
    // A tray that went away takes the menu with it, even though the icon object remains.
    if (!m_available())
        return false;
    // An existing icon is reused; after hide() none is created, so the answer is false if no icon
    // existed before.
    if (!m_icon && !m_hidden) {
        createIcon();
        showIcon();
    }
    return m_icon != nullptr;
}

void StatusTray::hide()
{
    m_hidden = true;
    if (m_icon)
        m_icon->hide();
}
