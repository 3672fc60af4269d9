#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// The names applications give themselves in their desktop entries (the .desktop files of
// the menus), found by the identifiers a window carries. Read once, on first use.
class DesktopEntries final {
public:
    // The folders holding "applications/" folders; by default the desktop's data folders.
    explicit DesktopEntries(QStringList dataFolders = {});

    // The Chinese name of the first identifier that has an entry (a window class, an
    // application id or a program name, compared without case against the entry's file
    // name and its StartupWMClass), else its plain name; empty when none has one.
    QString name(const QStringList &identifiers);

private:
    void load();

    QStringList m_folders;
    bool m_loaded = false;
    QHash<QString, QString> m_names;
};
