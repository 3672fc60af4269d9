/*
 * Maps lowercased desktop-entry file names and StartupWMClass values to application names. The
 * first name() call reads every .desktop file in each folder's applications directory. Only the
 * [Desktop Entry] group is read, and a zh_CN name is preferred over a zh name, which is preferred
 * over the plain Name. Keys are inserted only when absent, so the first folder that names an
 * identifier keeps it.
 */
#include "DesktopEntries.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

DesktopEntries::DesktopEntries(QStringList dataFolders) : m_folders(std::move(dataFolders))
{
    // With no folders given, the standard generic data locations are searched.
    if (m_folders.isEmpty())
        m_folders = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
}

void DesktopEntries::load()
{
    // Set before reading, so a later call never reads again, even when no entry was found.
    m_loaded = true;
    // Earlier folders take precedence, as for the menus themselves.
    for (const QString &folder : std::as_const(m_folders)) {
        const QDir applications(folder + QStringLiteral("/applications"));
        const QStringList files = applications.entryList({QStringLiteral("*.desktop")}, QDir::Files);
        for (const QString &file : files) {
            QFile entry(applications.filePath(file));
            // Files over 256 KiB, or files that cannot be opened, are skipped.
            if (entry.size() > 256 * 1024 || !entry.open(QIODevice::ReadOnly))
                continue;
            QString plain, chinese, chineseShort, windowClass;
            bool inMainGroup = false;
            const QList<QByteArray> lines = entry.readAll().split('\n');
            for (const QByteArray &raw : lines) {
                const QByteArray line = raw.trimmed();
                if (line.startsWith('[')) {
                    // Any other group header ends the main group, so names in later groups, such
                    // as actions, are ignored.
                    inMainGroup = line == "[Desktop Entry]";
                    continue;
                }
                const qsizetype equals = line.indexOf('=');
                // equals <= 0 drops lines that have no '=' and lines that begin with '=', which
                // have an empty key.
                if (!inMainGroup || equals <= 0)
                    continue;
                const QByteArray key = line.left(equals).trimmed();
                const QString value = QString::fromUtf8(line.mid(equals + 1).trimmed());
                if (key == "Name")
                    plain = value;
                else if (key == "Name[zh_CN]")
                    chinese = value;
                else if (key == "Name[zh]")
                    chineseShort = value;
                else if (key == "StartupWMClass")
                    windowClass = value;
            }
            const QString name = !chinese.isEmpty() ? chinese : !chineseShort.isEmpty() ? chineseShort : plain;
            if (name.isEmpty())
                continue;
            // For example "org.Foo.App.desktop" gives the key "org.foo.app".
            const QString id = file.chopped(int(qstrlen(".desktop"))).toLower();
            if (!m_names.contains(id))
                m_names.insert(id, name);
            if (!windowClass.isEmpty() && !m_names.contains(windowClass.toLower()))
                m_names.insert(windowClass.toLower(), name);
        }
    }
}

QString DesktopEntries::name(const QStringList &identifiers)
{
    if (!m_loaded)
        load();
    for (const QString &identifier : identifiers) {
        // Identifiers are tried in the given order, and the first one that has an entry decides
        // the name.
        if (identifier.isEmpty())
            continue;
        const auto found = m_names.constFind(identifier.toLower());
        if (found != m_names.constEnd())
            return *found;
    }
    return QString();
}
