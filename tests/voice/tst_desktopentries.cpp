// The names shown for applications ("已填入 <name>"), read from their desktop entries.
#include "platform/linux/DesktopEntries.h"

#include <QTemporaryDir>
#include <QtTest>

// A data-driven test: each row gives identifiers to look up and the display name expected from the
// same fixed set of desktop entries.
class TestDesktopEntries : public QObject {
    Q_OBJECT

private slots:
    void names_data();
    void names();
};

namespace {

// QVERIFY in this void helper returns only from the helper on failure; the test itself goes on,
// and a missing entry then shows up as a wrong name.
void write(const QString &folder, const QString &file, const QByteArray &text)
{
    QDir().mkpath(folder + QStringLiteral("/applications"));
    QFile entry(folder + QStringLiteral("/applications/") + file);
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.write(text);
}

}

void TestDesktopEntries::names_data()
{
    QTest::addColumn<QStringList>("identifiers");
    QTest::addColumn<QString>("name");
    // The entry's file name differs only in case, and the zh_CN name is expected even though Name
    // and Name[de] are also present.
    QTest::newRow("Chinese name by file name, any case") << QStringList{"ORG.Example.Editor"} << "文本编辑器";
    QTest::newRow("short Chinese key") << QStringList{"viewer"} << "查看器";
    QTest::newRow("plain name") << QStringList{"mail"} << "Mail";
    QTest::newRow("by window class") << QStringList{"Navigator-Window"} << "Web";
    // The empty and unknown identifiers are passed over; "mail" wins even though "viewer" later in
    // the list also has an entry.
    QTest::newRow("first identifier with an entry") << QStringList{"", "unknown", "mail", "viewer"} << "Mail";
    // The user folder comes first in the list given to DesktopEntries, so its shadowed.desktop
    // hides the system one.
    QTest::newRow("earlier folder wins") << QStringList{"shadowed"} << "User";
    QTest::newRow("actions are not the application") << QStringList{"actions"} << "Main";
    QTest::newRow("none") << QStringList{"unknown"} << "";
}

void TestDesktopEntries::names()
{
    QFETCH(QStringList, identifiers);
    QFETCH(QString, name);
    // Fresh temporary folders for each row, so no row sees another row's files.
    QTemporaryDir user, system;
    write(system.path(), "org.example.Editor.desktop", "[Desktop Entry]\nName=Editor\nName[zh_CN]=文本编辑器\nName[de]=Bearbeiter\n");
    write(system.path(), "viewer.desktop", "[Desktop Entry]\nName[zh]=查看器\nName=Viewer\n");
    // Spaces around "=" must not end up in the name, which is expected as plain "Mail".
    write(system.path(), "mail.desktop", "[Desktop Entry]\nType=Application\nName = Mail\n");
    write(system.path(), "web.desktop", "[Desktop Entry]\nName=Web\nStartupWMClass=navigator-window\n");
    write(system.path(), "shadowed.desktop", "[Desktop Entry]\nName=System\n");
    write(user.path(), "shadowed.desktop", "[Desktop Entry]\nName=User\n");
    write(system.path(), "actions.desktop", "[Desktop Entry]\nName=Main\n[Desktop Action new]\nName=New Window\n");
    DesktopEntries entries({user.path(), system.path()});
    QCOMPARE(entries.name(identifiers), name);
}

QTEST_GUILESS_MAIN(TestDesktopEntries)
#include "tst_desktopentries.moc"
