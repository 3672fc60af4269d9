// The store's folder and document: private modes, where the data folder is, a document
// that cannot be read is never overwritten, a failed save keeps the change in memory,
// the export is a byte copy, and the change callback may come back into the store.
#include "StoreTesting.h"
#include "FileTrapTesting.h"

#include "store/NativeSession.h"
#include "store/RemoteTaskState.h"
#include "store/ProcessArguments.h"
#include "store/RecordCoding.h"

#include <QtTest>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

using namespace StoreTesting;

// The mode a file has at the moment it appears under its name. The atomic writer makes
// a file elsewhere and then links or renames it into place; these stand in front of the C
// library calls that do that, so the test can look at the file in that instant.
namespace {
// One name that came into being during a watched operation, with its permission bits only (st_mode
// & 07777, file type bits dropped).
struct Appearance {
    QString path;
    int mode;
};
// Only while appearancesDuring runs an operation are names recorded, so links and renames made by
// anything else in the run are ignored.
bool watchingAppearances = false;
// Filled by noteAppearance and cleared at the start of each appearancesDuring call.
QList<Appearance> appearances;

// Stats the new name relative to the directory descriptor the call used, without following a
// symlink; a name that cannot be stat'ed is simply not recorded.
void noteAppearance(int directory, const char *path)
{
    if (!watchingAppearances)
        return;
    struct stat st {};
    if (::fstatat(directory, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
        appearances.append({QFile::decodeName(path), int(st.st_mode & 07777)});
}
} // namespace

// With C linkage and the C library's name, this definition takes the place of linkat for calls
// that bind to it; the real function is found with dlsym(RTLD_NEXT) and called first, so behaviour
// is unchanged.
extern "C" int linkat(int fromDirectory, const char *from, int toDirectory, const char *to, int flags) noexcept
{
    using Real = int (*)(int, const char *, int, const char *, int);
    // The lookup runs once, on the first call, and is kept in a function-local static.
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "linkat"));
    const int result = real(fromDirectory, from, toDirectory, to, flags);
    // Only a link that succeeded puts a file under the new name, so failures are not recorded.
    if (result == 0)
        noteAppearance(toDirectory, to);
    return result;
}

// The same watch for rename, whose paths are relative to the current directory, hence AT_FDCWD in
// the stat.
extern "C" int rename(const char *from, const char *to) noexcept
{
    using Real = int (*)(const char *, const char *);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
    const int result = real(from, to);
    if (result == 0)
        noteAppearance(AT_FDCWD, to);
    return result;
}

namespace {

// Runs the operation with recording switched on and returns only the names that start with the
// prefix: the document's path and any name made by adding to it.
QList<Appearance> appearancesDuring(const std::function<void()> &operation, const QString &prefix)
{
    appearances.clear();
    watchingAppearances = true;
    operation();
    watchingAppearances = false;
    QList<Appearance> out;
    for (const Appearance &a : std::as_const(appearances)) {
        if (a.path.startsWith(prefix))
            out.append(a);
    }
    return out;
}

// Replaces $DEFAULT, $TMP and $CWD in that order; with temp /t and cwd /t/cwd, "$TMP/a" becomes
// "/t/a" and "$CWD/rel/data" becomes "/t/cwd/rel/data".
QString expandPlaceholders(QString text, const QString &temp, const QString &cwd)
{
    return text.replace(QLatin1String("$DEFAULT"), LocalStore::defaultDirectory())
        .replace(QLatin1String("$TMP"), temp)
        .replace(QLatin1String("$CWD"), cwd);
}

// What identifies one written version of a file: a save replaces the file, so its inode
// changes, and its modification time with it.
QString versionOf(const QString &path)
{
    struct stat st {};
    // A path that cannot be stat'ed gives "missing", which differs from every real version.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    // Inode, then modification seconds and nanoseconds, for example "1234/1700000000.5": equal
    // strings mean the file was not replaced or touched.
    return QStringLiteral("%1/%2.%3").arg(st.st_ino).arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec);
}

// One operation on a store that holds one memory and one task, given their ids.
using StoreOperation = std::function<void(LocalStore &, const QString &memory, const QString &task)>;

// canonicalFilePath resolves symlinks and gives an empty string for a path that does not exist, so
// two paths reaching the same folder compare equal.
QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

// Registers StoreOperation with Qt's metatype system so it can be a column in a QTest data table.
Q_DECLARE_METATYPE(StoreOperation)

class LocalStoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // The working directory at start; cleanup returns to it after tests such as dataFolderChoice
    // change it.
    QString m_startDirectory;

private slots:
    void initTestCase()
    {
        // The default data folder lives in a private home for the whole run, so nothing
        // here can touch a real user's records.
        QVERIFY(m_home.isValid());
        // HOME and XDG_DATA_HOME are set before LocalStore::defaultDirectory() is first called,
        // and the check on the next line confirms the default folder landed inside the private
        // home.
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/xdg")));
        QVERIFY2(LocalStore::defaultDirectory().startsWith(m_home.path()), qPrintable(LocalStore::defaultDirectory()));
        // Arguments without --qa-data-dir, so a store opened without a folder uses the default.
        ProcessArguments::set(QStringList{QStringLiteral("tst_localstore")});
        // umask 022 makes new folders 0755 and new files 0644 by default, so the 0700 and 0600
        // modes checked below come from the store itself.
        m_startDirectory = QDir::currentPath();
        ::umask(022);
    }

    // Runs after every test function, so one test's arguments and working directory never reach
    // the next.
    void cleanup()
    {
        ProcessArguments::set(QStringList{QStringLiteral("tst_localstore")});
        QDir::setCurrent(m_startDirectory);
    }

    void freshFolderIsPrivateAndNothingIsWritten()
    {
        QTemporaryDir temp;
        // The existing parent is opened to 0755 so that the check that it is left alone means
        // something.
        QVERIFY(::chmod(QFile::encodeName(temp.path()).constData(), 0755) == 0);
        const QString data = temp.path() + QStringLiteral("/new/nested/data");

        LocalStore first(data);
        // The directory is reported as given, and the audio folder and the document sit directly
        // inside it.
        QCOMPARE(first.directory(), data);
        QCOMPARE(first.audioDirectory(), data + QStringLiteral("/Audio"));
        QCOMPARE(first.file(), data + QStringLiteral("/state.json"));
        QVERIFY(!first.readError());
        QVERIFY(first.state().memories.isEmpty());
        QVERIFY(first.state().tasks.isEmpty());

        QCOMPARE(modeOf(data + QStringLiteral("/Audio")), 0700);
        QCOMPARE(modeOf(data), 0700);
        // Every folder made on the way is private; the one that already existed is left alone.
        QCOMPARE(modeOf(temp.path() + QStringLiteral("/new")), 0700);
        QCOMPARE(modeOf(temp.path() + QStringLiteral("/new/nested")), 0700);
        QCOMPARE(modeOf(temp.path()), 0755);
        // Opening made only the Audio folder: no state.json is written until something changes.
        QCOMPARE(entriesOf(data), QStringList{QStringLiteral("Audio")});

        // Until the first save the installation identifier is drawn anew at each start.
        LocalStore second(data);
        QVERIFY(isUpperCaseUuid(first.state().settings.installationID));
        // Nothing was saved, so two stores on the same folder each draw a different identifier.
        QVERIFY(first.state().settings.installationID != second.state().settings.installationID);
        QCOMPARE(entriesOf(data), QStringList{QStringLiteral("Audio")});
    }

    void existingFolderBecomesPrivateButAudioKeepsItsMode()
    {
        QTemporaryDir temp;
        const QString data = temp.path() + QStringLiteral("/data");
        QVERIFY(QDir().mkpath(data + QStringLiteral("/Audio")));
        QVERIFY(::chmod(QFile::encodeName(data).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(data + QStringLiteral("/Audio")).constData(), 0750) == 0);

        // An existing data folder is narrowed to 0700, while an Audio folder that already exists
        // keeps its own mode (0750 here).
        LocalStore store(data);
        QCOMPARE(modeOf(data), 0700);
        QCOMPARE(modeOf(data + QStringLiteral("/Audio")), 0750);
    }

    // The document is private from the instant it appears, not only after a later chmod.
    void savedDocumentIsPrivateFromTheStart()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        // The prefix is the document's own path, so only it and names made from it are recorded.
        const QString prefix = f.stateFile();

        const auto change = [&] {
            store.updateSettings([](DesktopSettings &s) { s.language = QStringLiteral("en-US"); });
        };
        // The settings change is the first save in this folder, which makes the document appear.
        const QList<Appearance> created = appearancesDuring(change, prefix);
        QCOMPARE(modeOf(f.stateFile()), 0600);
        QCOMPARE(f.changes, 1);
        // Without any recorded appearance the mode at the instant of linking cannot be seen, so
        // the rest of the test is skipped, not passed.
        if (created.isEmpty())
            QSKIP("This platform's atomic writer links or renames by other calls than the ones watched here.");
        for (const Appearance &a : created)
            QVERIFY2(a.mode == 0600, qPrintable(QStringLiteral("%1 appeared with mode %2").arg(a.path).arg(a.mode, 0, 8)));
        // Nothing is left beside the document.
        QCOMPARE(entriesOf(f.dataDirectory()), (QStringList{QStringLiteral("Audio"), QStringLiteral("state.json")}));

        // A document someone made readable (a restored backup) is private again after the
        // next save, also in the instant it takes the old one's place.
        QVERIFY(::chmod(QFile::encodeName(f.stateFile()).constData(), 0644) == 0);
        const QList<Appearance> replaced = appearancesDuring([&] { store.save(); }, prefix);
        QCOMPARE(modeOf(f.stateFile()), 0600);
        // Here an appearance is required: the first save already showed that this platform uses
        // the watched calls.
        QVERIFY(!replaced.isEmpty());
        for (const Appearance &a : replaced)
            QVERIFY2(a.mode == 0600, qPrintable(QStringLiteral("%1 appeared with mode %2").arg(a.path).arg(a.mode, 0, 8)));
        QCOMPARE(entriesOf(f.dataDirectory()), (QStringList{QStringLiteral("Audio"), QStringLiteral("state.json")}));
    }

    // A save cut short by a crash leaves the whole document (memories deleted since
    // included) beside state.json; opening the store removes it and nothing else, also
    // when the document itself cannot be read.
    void openingRemovesACopyThatACrashLeftBehind_data()
    {
        QTest::addColumn<QByteArray>("document");
        // An empty value keeps the document the first store saved; "{" replaces it with one that
        // cannot be read.
        QTest::newRow("readable document") << QByteArray();
        QTest::newRow("unreadable document") << QByteArray("{");
    }

    void openingRemovesACopyThatACrashLeftBehind()
    {
        QFETCH(QByteArray, document);
        StoreFixture f;
        LocalStore &first = f.open();
        first.remember(QStringLiteral("留下"), QStringLiteral("测试"));
        if (!document.isEmpty())
            QVERIFY(writeBytes(f.stateFile(), document));
        // Taken after the optional overwrite, so it is whatever the second store will find.
        const QByteArray onDisk = f.fileBytes();
        // A leftover named after the document with a suffix added; its content is a memory that is
        // no longer in the document.
        const QString stale = f.stateFile() + QStringLiteral(".tmp-x7Q2pZ");
        // Another name that starts with the document's name; it must survive, showing the cleanup
        // removes only the crash leftover.
        const QString backup = f.stateFile() + QStringLiteral(".backup");
        QVERIFY(writeBytes(stale, QByteArrayLiteral("{\"memories\":[{\"text\":\"已删除\"}]}")));
        QVERIFY(writeBytes(backup, onDisk));

        LocalStore &second = f.open();
        // readError is set only in the unreadable row, while the leftover is removed in both rows.
        QCOMPARE(second.readError().has_value(), !document.isEmpty());
        QCOMPARE(entriesOf(f.dataDirectory()),
                 (QStringList{QStringLiteral("Audio"), QStringLiteral("state.json"), QStringLiteral("state.json.backup")}));
        // Opening neither rewrites the document nor touches the backup.
        QCOMPARE(f.fileBytes(), onDisk);
        QCOMPARE(readBytes(backup), onDisk);
    }

    void savedStateIsWhatTheNextStartReads()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        store.updateSettings([](DesktopSettings &s) {
            s.language = QStringLiteral("en-US");
            // Settings, a memory and a task are all saved, so the equality check below covers
            // every part of the document.
            s.eventCursor = 42;
        });
        const MemoryEntry memory = store.remember(QStringLiteral("记下"), QStringLiteral("测试"));
        const AgentTask task = store.addTask(QStringLiteral("研究"), QString(), QStringLiteral("测试"));
        const DiskState saved = store.state();

        LocalStore &reopened = f.open();
        QVERIFY(!reopened.readError());
        // The whole reopened state equals the saved one; the lines after it check the ids by name
        // as well.
        QVERIFY(reopened.state() == saved);
        QCOMPARE(reopened.state().settings.installationID, saved.settings.installationID);
        QCOMPARE(reopened.state().memories.first().id, memory.id);
        QCOMPARE(reopened.state().tasks.first().id, task.id);
    }

    // The callback runs after the document is complete on disk, and may read the store.
    void changeCallbackSeesTheWrittenDocument()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        QList<qsizetype> onDisk;
        QList<qsizetype> inMemory;
        store.addChangeListener([&] {
            // The listener decodes the file itself, so the counts 1 and 2 show the save was
            // finished before it ran.
            onDisk.append(RecordCoding::decodeDocument(readBytes(f.stateFile())).memories.size());
            inMemory.append(store.state().memories.size());
        });
        store.remember(QStringLiteral("一"), QStringLiteral("测试"));
        store.remember(QStringLiteral("二"), QStringLiteral("测试"));
        QCOMPARE(onDisk, (QList<qsizetype>{1, 2}));
        QCOMPARE(inMemory, (QList<qsizetype>{1, 2}));
    }

    void openingBelowARegularFileFails_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("data");
        // Each row leaves a regular file where a folder is needed: above the data folder, as the
        // data folder, or as Audio.
        QTest::newRow("data folder below a file") << "blocker" << "blocker/data";
        QTest::newRow("data folder is a file") << "data" << "data";
        QTest::newRow("Audio is a file") << "data/Audio" << "data";
    }

    void openingBelowARegularFileFails()
    {
        QFETCH(QString, file);
        QFETCH(QString, data);
        QTemporaryDir temp;
        QVERIFY(QDir(temp.path()).mkpath(QFileInfo(file).path()));
        QVERIFY(writeBytes(temp.filePath(file), "x"));

        // The constructor must throw PlatformFailure, and the blocking file must keep its single
        // byte "x".
        const QString thrown = thrownBy([&] { LocalStore store(temp.filePath(data)); });
        QVERIFY2(throwsPlatformFailure(thrown), qPrintable(thrown));
        QCOMPARE(readBytes(temp.filePath(file)), QByteArray("x"));
    }

    // The document the unreadable cases below are broken from reads cleanly.
    void completeDocumentReads()
    {
        StoreFixture f;
        const QByteArray bytes = compact(fullDocument());
        // This document is the base that the unreadable rows below each break in one place.
        LocalStore &store = f.openWith(bytes);
        QVERIFY(!store.readError());
        QCOMPARE(store.state().memories.size(), 1);
        QCOMPARE(store.state().tasks.size(), 1);
        QCOMPARE(store.state().settings.installationID, QStringLiteral("0F8E7A52-3B1D-4C09-9E2A-5D6B7C8D9E0F"));
        // Opening a readable document does not rewrite it; the bytes stay exactly as given.
        QCOMPARE(f.fileBytes(), bytes);
    }

    void unreadableDocumentIsNeverOverwritten_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray full = compact(fullDocument());
        const auto with = [](const char *record, const char *key, const QJsonValue &value) {
            return compact(documentWith(QLatin1String(record), QLatin1String(key), value));
        };
        // The rows named "root without …" and the like pass this Undefined value to documentWith.
        const QJsonValue missing(QJsonValue::Undefined);
        QTest::newRow("lone opening brace") << QByteArray("{");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("truncated") << full.left(full.size() / 2);
        QTest::newRow("trailing garbage") << full + "x";
        QTest::newRow("not JSON") << QByteArray("state: fine");
        QTest::newRow("array root") << QByteArray("[]");
        // {} is valid JSON but lacks the members a document needs, so it is unreadable as well.
        QTest::newRow("empty object root") << QByteArray("{}");
        QTest::newRow("root without settings") << with("root", "settings", missing);
        QTest::newRow("root without tasks") << with("root", "tasks", missing);
        QTest::newRow("task without commandVersion") << with("task", "commandVersion", missing);
        QTest::newRow("settings without customWords") << with("settings", "customWords", missing);
        QTest::newRow("memory userEdited is a string") << with("memory", "userEdited", QStringLiteral("true"));
        // 1.5 is not an exact integer, so it cannot be a revision.
        QTest::newRow("memory revision 1.5") << with("memory", "revision", 1.5);
        QTest::newRow("true as a memory date") << with("memory", "createdAt", true);
        QTest::newRow("true as a task date") << with("task", "createdAt", true);
        QTest::newRow("task source without url") << with("source", "url", missing);
        // One element of memories that is not an object makes the whole document unreadable.
        QTest::newRow("memories hold a non-object")
            << compact(documentWith(QStringLiteral("root"), QStringLiteral("memories"), QJsonArray{fullMemory(), 1}));
    }

    void unreadableDocumentIsNeverOverwritten()
    {
        QFETCH(QByteArray, bytes);
        StoreFixture f;
        LocalStore &store = f.openWith(bytes);

        QCOMPARE(store.readError(), std::optional(unreadable));
        QVERIFY(store.state().memories.isEmpty());
        QVERIFY(store.state().tasks.isEmpty());
        // The in-memory state is the default one: no records and language zh-CN.
        QCOMPARE(store.state().settings.language, QStringLiteral("zh-CN"));

        // Every save refuses with the same sentence; the change stays for this run.
        QCOMPARE(thrownBy([&] { store.remember(QStringLiteral("新内容"), QStringLiteral("测试")); }), unreadable);
        QCOMPARE(store.state().memories.size(), 1);
        QCOMPARE(store.state().memories.first().text, QStringLiteral("新内容"));
        QCOMPARE(thrownBy([&] { store.updateSettings([](DesktopSettings &s) { s.customWords = QStringLiteral("词"); }); }),
                 unreadable);
        // Even removing a task that does not exist is refused here, unlike in a readable store
        // where it writes nothing.
        QCOMPARE(thrownBy([&] { store.removeTask(QStringLiteral("nothing")); }), unreadable);
        QCOMPARE(thrownBy([&] { store.save(); }), unreadable);
        // No listener ran, because no save succeeded.
        QCOMPARE(f.changes, 0);
        QCOMPARE(store.readError(), std::optional(unreadable));

        QCOMPARE(f.fileBytes(), bytes);
        // No stray file was written beside the document either.
        QCOMPARE(entriesOf(f.dataDirectory()), (QStringList{QStringLiteral("Audio"), QStringLiteral("state.json")}));

        // The user can still take a copy of exactly what is on disk.
        const QString copy = f.temp.path() + QStringLiteral("/Tavi-Quil-records.json");
        // The export throws nothing and gives the unreadable bytes exactly as they are on disk.
        QCOMPARE(thrownBy([&] { store.exportData(copy); }), QStringLiteral("(nothing)"));
        QCOMPARE(readBytes(copy), bytes);

        // Opening again changes nothing either.
        LocalStore &again = f.open();
        // A second store on the same folder reads the same error and leaves the bytes alone.
        QCOMPARE(again.readError(), std::optional(unreadable));
        QCOMPARE(f.fileBytes(), bytes);
    }

    // A damaged document may hold any number as a date. What JSON can hold is read and
    // kept exactly, and turning it into milliseconds (for display, for requests) saturates
    // instead of overflowing; what JSON cannot hold (NaN, infinities, 1e400) is unreadable.
    void datesFarOutOfRangeAreKeptAndConvertSafely_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<qint64>("milliseconds");
        const qint64 max = std::numeric_limits<qint64>::max();
        const qint64 min = std::numeric_limits<qint64>::min();
        QTest::newRow("memory created at 1e300") << "memory" << "createdAt" << QByteArray("1e300") << true << max;
        QTest::newRow("task created at -1e300") << "task" << "createdAt" << QByteArray("-1e300") << true << min;
        QTest::newRow("largest double") << "memory" << "transcribedAt" << QByteArray("1.7976931348623157e308") << true
                                        << max;
        QTest::newRow("integer beyond 64 bits") << "memory" << "endedAt" << QByteArray("99999999999999999999999") << true
                                                << max;
        QTest::newRow("1e400") << "task" << "createdAt" << QByteArray("1e400") << false << qint64(0);
        QTest::newRow("NaN") << "memory" << "createdAt" << QByteArray("NaN") << false << qint64(0);
        QTest::newRow("Infinity") << "memory" << "createdAt" << QByteArray("-Infinity") << false << qint64(0);
    }

    void datesFarOutOfRangeAreKeptAndConvertSafely()
    {
        QFETCH(QString, record);
        QFETCH(QString, key);
        QFETCH(QByteArray, number);
        QFETCH(bool, readable);
        QFETCH(qint64, milliseconds);

        // JSON text such as NaN and 1e400 cannot come from a QJsonValue, so the document is built
        // with a string placeholder and the raw number text is put in its place.
        const QByteArray placeholder("\"@date@\"");
        QByteArray document = compact(documentWith(record, key, QStringLiteral("@date@")));
        QVERIFY(document.contains(placeholder));
        document.replace(placeholder, number);
        StoreFixture f;
        LocalStore &store = f.openWith(document);
        QCOMPARE(store.readError().has_value(), !readable);
        // Numbers JSON cannot hold make the document unreadable, and it is left exactly as
        // written.
        if (!readable) {
            QCOMPARE(f.fileBytes(), document);
            return;
        }
        // Picks the date the row names: the task's createdAt, or one of the memory's createdAt,
        // transcribedAt and endedAt.
        const auto date = [&](const LocalStore &s) {
            if (record == QLatin1String("task"))
                return s.state().tasks.first().createdAt;
            const MemoryEntry &m = s.state().memories.first();
            return key == QLatin1String("createdAt") ? m.createdAt
                : key == QLatin1String("transcribedAt") ? *m.transcribedAt : *m.endedAt;
        };
        const double expected = number.toDouble();
        QCOMPARE(date(store).sinceReference, expected);
        // Both millisecond conversions saturate: 1e300 gives qint64 max and -1e300 gives qint64
        // min.
        QCOMPARE(date(store).unixMilliseconds(), milliseconds);
        QCOMPARE(date(store).unixMillisecondsFloored(), milliseconds);

        // Saved and read again, the date is the same double.
        store.save();
        QCOMPARE(date(f.open()).sinceReference, expected);
    }

    void documentThatIsAFolderIsUnreadable()
    {
        StoreFixture f;
        // A folder in the document's place cannot be read as a document.
        QVERIFY(QDir().mkpath(f.stateFile()));
        LocalStore &store = f.open();
        QCOMPARE(store.readError(), std::optional(unreadable));
        QCOMPARE(thrownBy([&] { store.addTask(QStringLiteral("任务"), QString(), QStringLiteral("测试")); }), unreadable);
        // The refused save left the folder in place.
        QVERIFY(QFileInfo(f.stateFile()).isDir());
        // There is no file to copy, so the export fails with a platform error.
        QVERIFY(throwsPlatformFailure(thrownBy([&] { store.exportData(f.temp.path() + QStringLiteral("/copy.json")); })));
    }

    // A pipe under the document's name makes the document unreadable at once; opened as a
    // file it would hold the launch for ever. Export refuses it the same way.
    void documentThatIsAPipeIsUnreadableWithoutWaiting()
    {
        StoreFixture f;
        QVERIFY(QDir().mkpath(f.dataDirectory()));
        // A named pipe under the document's name; opening it for reading would wait for a writer
        // that never comes.
        QVERIFY(FileTraps::plantPipe(f.stateFile()));
        // returnsWithoutBlocking fails the check if the opening call does not come back.
        QVERIFY(FileTraps::returnsWithoutBlocking(f.stateFile(), [&] { f.open(); }));
        QCOMPARE(f.store->readError(), std::optional(unreadable));
        QString exported;
        QVERIFY(FileTraps::returnsWithoutBlocking(f.stateFile(), [&] {
            exported = thrownBy([&] { f.store->exportData(f.temp.path() + QStringLiteral("/copy.json")); });
        }));
        // The export of a pipe fails with a platform error and does not wait either.
        QVERIFY(throwsPlatformFailure(exported));
    }

    // A save that fails throws the platform's error, skips the callback and keeps the
    // change in memory; the next save that works writes it.
    void failedSaveKeepsTheChangeInMemory_data()
    {
        QTest::addColumn<bool>("replaceFolderByFile");
        // false puts a folder where state.json is; true moves the whole data folder aside and puts
        // a regular file in its place.
        QTest::newRow("document path taken by a folder") << false;
        QTest::newRow("data folder replaced by a file") << true;
    }

    void failedSaveKeepsTheChangeInMemory()
    {
        QFETCH(bool, replaceFolderByFile);
        StoreFixture f;
        LocalStore &store = f.open();
        store.remember(QStringLiteral("早先"), QStringLiteral("测试"));
        // The document as the first successful save left it, kept to compare after the failed
        // save.
        const QByteArray before = f.fileBytes();
        QCOMPARE(f.changes, 1);

        QDir data(f.dataDirectory());
        if (replaceFolderByFile) {
            // The folder moved aside still holds that earlier document.
            QVERIFY(QFile::rename(f.dataDirectory(), f.temp.path() + QStringLiteral("/aside")));
            QVERIFY(writeBytes(f.dataDirectory(), "not a folder"));
        } else {
            QVERIFY(QFile::remove(f.stateFile()));
            QVERIFY(data.mkdir(QStringLiteral("state.json")));
        }

        const QString thrown = thrownBy([&] { store.remember(QStringLiteral("稍后"), QStringLiteral("测试")); });
        QVERIFY2(throwsPlatformFailure(thrown), qPrintable(thrown));
        // The listener count stays 1: a failed save runs no listener.
        QCOMPARE(f.changes, 1);
        QCOMPARE(store.state().memories.size(), 2);
        // New memories go to the front, so first() is the one whose save failed.
        QCOMPARE(store.state().memories.first().text, QStringLiteral("稍后"));
        // A failed write does not put the store in the read-failed state; later saves are still
        // attempted.
        QVERIFY(!store.readError());

        if (replaceFolderByFile) {
            QVERIFY(QFile::remove(f.dataDirectory()));
            QVERIFY(QFile::rename(f.temp.path() + QStringLiteral("/aside"), f.dataDirectory()));
            // Nothing reached the moved-aside document during the failure.
            QCOMPARE(f.fileBytes(), before);
        } else {
            QVERIFY(data.rmdir(QStringLiteral("state.json")));
        }
        // This save writes the settings change together with the memory whose save failed.
        store.updateSettings([](DesktopSettings &s) { s.customWords = QStringLiteral("词"); });
        QCOMPARE(f.changes, 2);

        LocalStore &reopened = f.open();
        QCOMPARE(reopened.state().memories.size(), 2);
        QCOMPARE(reopened.state().memories.first().text, QStringLiteral("稍后"));
        QCOMPARE(reopened.state().settings.customWords, QStringLiteral("词"));
    }

    // A change that leaves the records as they were writes nothing and tells nobody:
    // the file keeps its bytes, its inode and its time, and no change listener runs.
    void equalChangesWriteNothing_data()
    {
        QTest::addColumn<StoreOperation>("operation");
        QTest::newRow("settings untouched") << StoreOperation([](LocalStore &s, auto, auto) {
            s.updateSettings([](DesktopSettings &) {});
        });
        QTest::newRow("settings set to what they hold") << StoreOperation([](LocalStore &s, auto, auto) {
            s.updateSettings([](DesktopSettings &d) {
                // 7 is the cursor the setup saved, and zh-CN the default language, so nothing
                // changes.
                d.eventCursor = 7;
                d.language = QStringLiteral("zh-CN");
            });
        });
        QTest::newRow("task untouched") << StoreOperation([](LocalStore &s, auto, const QString &task) {
            s.updateTask(task, [](AgentTask &) {});
        });
        QTest::newRow("task given its own version and state") << StoreOperation([](LocalStore &s, auto, const QString &task) {
            s.updateTask(task, [](AgentTask &t) {
                // The version and state the setup already gave the task.
                t.version = 3;
                t.state = QStringLiteral("running");
            });
        });
        QTest::newRow("memory given its own text") << StoreOperation([](LocalStore &s, const QString &memory, auto) {
            // The text the memory was remembered with in the setup.
            s.updateMemory(memory, MemoryUpdate{QStringLiteral("原文"), std::nullopt, std::nullopt, false});
        });
        QTest::newRow("memory given its own state") << StoreOperation([](LocalStore &s, const QString &memory, auto) {
            s.updateMemory(memory, MemoryUpdate{std::nullopt, std::nullopt, QStringLiteral("transcript_pending"), false});
        });
        QTest::newRow("late failure again on a pending memory") << StoreOperation([](LocalStore &s, const QString &memory, auto) {
            // The same call the setup already made, so the memory ends up in the same state.
            s.finishTranscript(memory, std::nullopt, false);
        });
        QTest::newRow("removing an unknown task") << StoreOperation([](LocalStore &s, auto, auto) {
            // An id no task has; removing it changes nothing.
            s.removeTask(QStringLiteral("00000000-0000-0000-0000-000000000000"));
        });
    }

    void equalChangesWriteNothing()
    {
        QFETCH(StoreOperation, operation);
        StoreFixture f;
        LocalStore &store = f.open();
        // The setup saves settings, a memory whose transcript has finished without one, and a task
        // given version 3 and state "running"; each row then repeats part of that.
        store.updateSettings([](DesktopSettings &d) { d.eventCursor = 7; });
        const QString memory = store.remember(QStringLiteral("原文"), QStringLiteral("测试")).id;
        store.finishTranscript(memory, std::nullopt, false);
        const QString task = store.addTask(QStringLiteral("研究"), QString(), QStringLiteral("测试")).id;
        store.updateTask(task, [](AgentTask &t) {
            t.version = 3;
            t.state = QStringLiteral("running");
        });
        const DiskState state = store.state();
        const QByteArray bytes = f.fileBytes();
        const QString version = versionOf(f.stateFile());
        // The setup's saves are not counted; only what the operation does is.
        f.changes = 0;

        operation(store, memory, task);
        QCOMPARE(f.changes, 0);
        QCOMPARE(store.state(), state);
        // Same inode and times means the file was not replaced, not merely rewritten with equal
        // bytes.
        QCOMPARE(versionOf(f.stateFile()), version);
        QCOMPARE(f.fileBytes(), bytes);
    }

    // A change whose save failed is still owed to the disk: the next operation writes it,
    // even when that operation itself changes nothing.
    void equalChangeAfterAFailedSaveWritesTheEarlierOne()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        store.remember(QStringLiteral("早先"), QStringLiteral("测试"));
        QVERIFY(QFile::remove(f.stateFile()));
        // A folder named state.json makes the next save fail.
        QVERIFY(QDir(f.dataDirectory()).mkdir(QStringLiteral("state.json")));
        const QString thrown = thrownBy([&] { store.updateSettings([](DesktopSettings &d) { d.customWords = QStringLiteral("词"); }); });
        QVERIFY2(throwsPlatformFailure(thrown), qPrintable(thrown));
        // With the folder gone, saving works again.
        QVERIFY(QDir(f.dataDirectory()).rmdir(QStringLiteral("state.json")));
        f.changes = 0;

        // This change alters nothing, yet the earlier settings change is still owed to the disk,
        // so it is written and one listener runs.
        store.updateSettings([](DesktopSettings &) {});
        QCOMPARE(f.changes, 1);
        QCOMPARE(f.open().state().settings.customWords, QStringLiteral("词"));

        // Once written, an equal change is free again.
        const QString version = versionOf(f.stateFile());
        // After that write nothing is owed, and an equal change leaves the file's version as it
        // was.
        f.store->updateSettings([](DesktopSettings &) {});
        QCOMPARE(versionOf(f.stateFile()), version);
    }

    // The read-failed store refuses every save; an equal change is refused too, so a
    // caller never takes it for a write that happened.
    void equalChangeInTheReadFailedStateStillRefuses()
    {
        StoreFixture f;
        LocalStore &store = f.openWith("{");
        // A refused save is reported as the unreadable error even when nothing changed.
        QCOMPARE(thrownBy([&] { store.updateSettings([](DesktopSettings &) {}); }), unreadable);
        QCOMPARE(f.fileBytes(), QByteArray("{"));
        QCOMPARE(f.changes, 0);
    }

    // The export copies the bytes on disk, not the document in memory.
    void exportCopiesTheFileOnDisk()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        const QString copy = f.temp.path() + QStringLiteral("/Tavi-Quil-records.json");
        // Before the first save there is no document to copy, so the export fails and makes no
        // copy.
        QVERIFY(throwsPlatformFailure(thrownBy([&] { store.exportData(copy); })));
        QVERIFY(!QFile::exists(copy));

        store.remember(QStringLiteral("记下"), QStringLiteral("测试"));
        QByteArray onDisk = f.fileBytes();
        // The document is edited on disk directly, so the file and the memory now differ; the copy
        // must match the file.
        onDisk.replace("记下", "改过");
        QVERIFY(writeBytes(f.stateFile(), onDisk));
        store.exportData(copy);
        QCOMPARE(readBytes(copy), onDisk);

        const QString blocked = f.temp.path() + QStringLiteral("/blocker");
        QVERIFY(writeBytes(blocked, "x"));
        // The copy's folder would have to be below a regular file, so the export fails with a
        // platform error.
        QVERIFY(throwsPlatformFailure(thrownBy([&] { store.exportData(blocked + QStringLiteral("/copy.json")); })));
    }

    void dataFolderChoice_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        // A QA option whose next argument names the data folder.
        const QString option = QStringLiteral("--qa-data-dir");
        const QString app = QStringLiteral("tavi-quil");
        QTest::newRow("no option") << QStringList{app} << "$DEFAULT";
        QTest::newRow("option is the last argument") << QStringList{app, QStringLiteral("--qa-page"), option}
                                                     << "$DEFAULT";
        QTest::newRow("option with a path") << QStringList{app, option, QStringLiteral("$TMP/a")} << "$TMP/a";
        QTest::newRow("given twice: the first") << QStringList{app, option, QStringLiteral("$TMP/a"), option,
                                                               QStringLiteral("$TMP/b")}
                                                << "$TMP/a";
        QTest::newRow("first is last-but-one: the next argument is the path")
            << QStringList{app, option, option} << "$CWD/--qa-data-dir";
        QTest::newRow("relative path") << QStringList{app, option, QStringLiteral("rel/data")} << "$CWD/rel/data";
        // "~" is not expanded, so "~/data" is a relative path under the working directory.
        QTest::newRow("tilde is not expanded") << QStringList{app, option, QStringLiteral("~/data")} << "$CWD/~/data";
        // The joined form "option=path" is not recognised, and the default folder is used.
        QTest::newRow("joined with =") << QStringList{app, option + QStringLiteral("=$TMP/a")} << "$DEFAULT";
    }

    void dataFolderChoice()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QTemporaryDir temp;
        const QString cwd = temp.path() + QStringLiteral("/cwd");
        QVERIFY(QDir().mkpath(cwd));
        // The working directory is a fresh folder under temp, so relative paths resolve inside it;
        // cleanup restores the original afterwards.
        QVERIFY(QDir::setCurrent(cwd));
        for (QString &argument : arguments)
            argument = expandPlaceholders(argument, temp.path(), cwd);
        expected = expandPlaceholders(expected, temp.path(), cwd);
        ProcessArguments::set(arguments);

        LocalStore store;
        // Compared through canonical paths, so a temp folder reached by way of a symlink still
        // matches.
        QCOMPARE(canonical(store.directory()), canonical(expected));
        // The chosen folder is created, Audio included.
        QVERIFY(QFileInfo(expected + QStringLiteral("/Audio")).isDir());
        QCOMPARE(canonical(store.audioDirectory()), canonical(expected + QStringLiteral("/Audio")));
    }

    void givenFolderWinsOverTheOption()
    {
        QTemporaryDir temp;
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil"), QStringLiteral("--qa-data-dir"),
                                          temp.path() + QStringLiteral("/option")});
        // A folder given to the constructor is used even though the arguments name another.
        LocalStore store(temp.path() + QStringLiteral("/given"));
        QCOMPARE(store.directory(), temp.path() + QStringLiteral("/given"));
        // The option's folder is not even created.
        QVERIFY(!QFileInfo::exists(temp.path() + QStringLiteral("/option")));
    }

    // A change listener runs inside save() and may come back into the store. Every operation
    // returns what it made, and no reference into the lists survives the callback.
    void rememberReturnsItsOwnMemoryWhenTheCallbackAddsOne()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        std::optional<MemoryEntry> inner;
        bool reentered = false;
        store.addChangeListener([&] {
            // The flag lets the listener add a memory only once; without it, each inner save would
            // run the listener again without end.
            if (!reentered) {
                reentered = true;
                inner = store.remember(QStringLiteral("内层"), QStringLiteral("回调"));
            }
        });
        // The outer save runs the listener, which remembers the inner memory before the outer call
        // returns.
        const MemoryEntry outer = store.remember(QStringLiteral("外层"), QStringLiteral("调用者"));
        QCOMPARE(outer.text, QStringLiteral("外层"));
        QVERIFY(inner && inner->id != outer.id);
        QCOMPARE(store.state().memories.size(), 2);
        // The inner memory was added last, so it is at the front and the outer one is second.
        QCOMPARE(store.state().memories.at(0).id, inner->id);
        QCOMPARE(store.state().memories.at(1).id, outer.id);

        LocalStore &reopened = f.open();
        QCOMPARE(reopened.state().memories.size(), 2);
        // The value remember returned equals the record that was saved, field by field.
        QCOMPARE(reopened.state().memories.at(1), outer);
    }

    void addAndImportReturnTheirTaskWhenTheCallbackChangesTasks()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        // The callback takes away whatever task is newest.
        const int taking = store.addChangeListener([&] {
            if (!store.state().tasks.isEmpty())
                store.removeTask(store.state().tasks.first().id);
        });
        const AgentTask added = store.addTask(QStringLiteral("研究"), QStringLiteral("上下文"), QStringLiteral("测试"));
        // The returned task keeps its text and context even though the listener has already
        // removed it from the list.
        QCOMPARE(added.text, QStringLiteral("研究"));
        QCOMPARE(added.context, QStringLiteral("上下文"));
        QVERIFY(store.state().tasks.isEmpty());

        // Now it adds a task of its own once.
        store.removeChangeListener(taking);
        bool added2 = false;
        store.addChangeListener([&] {
            if (!added2) {
                added2 = true;
                // Added during importTask's save, so it ends up in front of the imported task.
                store.addTask(QStringLiteral("回调的任务"), QString(), QStringLiteral("回调"));
            }
        });
        const RemoteTaskState remote{QStringLiteral("0b7d2c1e-5f8a-4e3b-9c6d-1a2b3c4d5e6f")};
        // The imported task keeps the remote id.
        const AgentTask imported = store.importTask(remote, NativeSession{});
        QCOMPARE(imported.id, remote.id);
        QCOMPARE(imported.source, QStringLiteral("Tavi 云端"));
        // Two tasks: the listener's task first, then the imported one, equal to what importTask
        // returned.
        QCOMPARE(store.state().tasks.size(), 2);
        QCOMPARE(store.state().tasks.at(0).text, QStringLiteral("回调的任务"));
        QCOMPARE(store.state().tasks.at(1), imported);
    }

    void taskChangeMayComeBackIntoTheStore()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        const AgentTask a = store.addTask(QStringLiteral("甲"), QString(), QStringLiteral("测试"));
        const AgentTask b = store.addTask(QStringLiteral("乙"), QString(), QStringLiteral("测试"));
        // Adding a and b saved twice; the count restarts so the change below is counted alone.
        f.changes = 0;

        // The id is passed straight from the list that the change then moves around.
        store.updateTask(store.state().tasks.at(1).id, [&](AgentTask &task) {
            // New tasks go to the front, so the list is [b, a] and index 1 is a; that is the task
            // whose state becomes queued.
            task.state = QStringLiteral("queued");
            for (int i = 0; i < 20; ++i)
                store.addTask(QStringLiteral("新%1").arg(i), QString(), QStringLiteral("回调"));
            store.removeTask(b.id);
        });
        // 20 adds and one remove save inside the change, and the change's own save makes 22; the
        // list holds 2 + 20 − 1 = 21 tasks.
        QCOMPARE(f.changes, 22);
        QCOMPARE(store.state().tasks.size(), 21);
        QCOMPARE(store.state().tasks.last().id, a.id);
        QCOMPARE(store.state().tasks.last().state, QStringLiteral("queued"));
        // Every task but a, the last one, has the state a new task starts with, "draft".
        for (qsizetype i = 0; i + 1 < store.state().tasks.size(); ++i)
            QCOMPARE(store.state().tasks.at(i).state, QStringLiteral("draft"));

        // A change that removes its own task leaves it removed.
        store.updateTask(a.id, [&](AgentTask &task) {
            task.error = QStringLiteral("失败");
            store.removeTask(a.id);
        });
        QCOMPARE(store.state().tasks.size(), 20);
        for (const AgentTask &task : store.state().tasks)
            QVERIFY(task.id != a.id);

        // The callback itself may update a task inside another operation's save.
        bool once = false;
        // The oldest task, at the end of the list, is the one the listener will change.
        const QString target = store.state().tasks.last().id;
        store.addChangeListener([&] {
            if (!once) {
                once = true;
                store.updateTask(target, [](AgentTask &task) { task.stage = QStringLiteral("回调"); });
            }
        });
        // addTask's save runs the listener once, which updates the target inside that save.
        const AgentTask fresh = store.addTask(QStringLiteral("最后"), QString(), QStringLiteral("测试"));
        QCOMPARE(store.state().tasks.first(), fresh);
        QCOMPARE(store.state().tasks.last().stage, QStringLiteral("回调"));
        // The listener's update reached the disk as well, as a fresh open shows.
        QCOMPARE(f.open().state().tasks.last().stage, QStringLiteral("回调"));
    }

    void settingsChangeIsSaved()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        // The installation identifier must not change when other settings are saved.
        const QString installation = store.state().settings.installationID;
        store.updateSettings([](DesktopSettings &s) {
            s.cloudSpeech = true;
            s.dictationStyle = QStringLiteral("formal");
        });
        QCOMPARE(f.changes, 1);
        QCOMPARE(store.state().settings.cloudSpeech, true);
        // A fresh open reads both settings back from the file, with the identifier unchanged.
        const DesktopSettings reread = f.open().state().settings;
        QCOMPARE(reread.cloudSpeech, true);
        QCOMPARE(reread.dictationStyle, QStringLiteral("formal"));
        QCOMPARE(reread.installationID, installation);
    }
};

QTEST_GUILESS_MAIN(LocalStoreTest)
#include "tst_localstore.moc"
