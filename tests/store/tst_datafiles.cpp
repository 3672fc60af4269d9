// Private folders, atomic writes and their modes: what keeps state.json readable by its
// owner only and whole after any failed write.
#include "store/DataFiles.h"
#include "store/QuilFailure.h"

#include "FileTrapTesting.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets the process umask for one test and puts the old one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// Caps the size of any file this process writes, which makes a write fail even for root
// (EFBIG), the way a full disk would. SIGXFSZ is ignored so the write reports the error.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_old;
        limited.rlim_cur = bytes;
        m_ok = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~ScopedFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};

int modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

void writeFile(const QString &path, const QByteArray &bytes, int mode)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Everything in a folder, hidden temporary files included.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

template <typename F>
std::optional<QString> platformFailureOf(F &&f)
{
    try {
        f();
    } catch (const PlatformFailure &failure) {
        return failure.description();
    }
    return std::nullopt;
}

enum class Blocker { FolderIsAFile, TargetIsAFolder, FileTooLarge };

// The syncs and renames of one write, in order: "sync <path>" and "rename <from> <to>".
// These stand in front of the C library calls, so the test sees what reaches the disk.
bool watchingDisk = false;
QStringList diskEvents;

QString pathOfDescriptor(int fd)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
}

} // namespace

extern "C" int fsync(int fd)
{
    using Real = int (*)(int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    if (watchingDisk)
        diskEvents.append(QStringLiteral("sync ") + pathOfDescriptor(fd));
    return real(fd);
}

// Bytes handed out by read() while a test watches, to see how much of a file was read.
bool watchingReads = false;
qint64 bytesRead = 0;

extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    using Real = ssize_t (*)(int, void *, size_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "read"));
    const ssize_t got = real(fd, buffer, count);
    if (watchingReads && got > 0)
        bytesRead += got;
    return got;
}

extern "C" int rename(const char *from, const char *to) noexcept
{
    using Real = int (*)(const char *, const char *);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
    const int result = real(from, to);
    if (watchingDisk && result == 0)
        diskEvents.append(QStringLiteral("rename %1 %2").arg(QFile::decodeName(from), QFile::decodeName(to)));
    return result;
}

Q_DECLARE_METATYPE(Blocker)

class DataFilesTest : public QObject {
    Q_OBJECT

private slots:
    // ---- folders ----

    void newFoldersArePrivate_data()
    {
        QTest::addColumn<int>("umask");
        QTest::newRow("umask 022") << 022;
        QTest::newRow("umask 0") << 0;
        QTest::newRow("umask 077") << 077;
        QTest::newRow("umask 0277") << 0277; // mkdir alone would give 0500
    }

    void newFoldersArePrivate()
    {
        QFETCH(int, umask);
        QTemporaryDir base;
        QVERIFY(base.isValid());
        const QString shared = base.filePath(QStringLiteral("shared"));
        const QString kept = shared + QStringLiteral("/kept");
        QVERIFY(QDir().mkpath(kept));
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(kept).constData(), 0750), 0);

        const ScopedUmask mask{mode_t(umask)};
        const QString data = kept + QStringLiteral("/数据 folder");
        const QString audio = data + QStringLiteral("/Audio");
        DataFiles::ensureDirectory(audio);

        QCOMPARE(modeOf(data), 0700);
        QCOMPARE(modeOf(audio), 0700);
        // Folders that were already there keep their modes.
        QCOMPARE(modeOf(shared), 0755);
        QCOMPARE(modeOf(kept), 0750);

        // Asking again changes nothing, also for an existing folder with another mode.
        QCOMPARE(::chmod(QFile::encodeName(audio).constData(), 0750), 0);
        DataFiles::ensureDirectory(audio);
        DataFiles::ensureDirectory(kept);
        QCOMPARE(modeOf(audio), 0750);
        QCOMPARE(modeOf(kept), 0750);
        QVERIFY(entries(audio).isEmpty());
    }

    void folderUnderAFileFails_data()
    {
        QTest::addColumn<QString>("below");
        QTest::newRow("the file itself") << QString();
        QTest::newRow("one level below") << QStringLiteral("/data");
        QTest::newRow("two levels below") << QStringLiteral("/data/Audio");
    }

    void folderUnderAFileFails()
    {
        QFETCH(QString, below);
        QTemporaryDir base;
        const QString blocker = base.filePath(QStringLiteral("plain"));
        writeFile(blocker, "kept", 0644);

        const auto failure = platformFailureOf([&] { DataFiles::ensureDirectory(blocker + below); });
        QVERIFY(failure);
        QVERIFY(!failure->isEmpty());
        QCOMPARE(contents(blocker), QByteArray("kept"));
        QCOMPARE(entries(base.path()), QStringList{QStringLiteral("plain")});
    }

    // ---- atomic writes ----

    void writtenFileMode_data()
    {
        QTest::addColumn<int>("umask");
        QTest::addColumn<int>("existingMode");  // -1: no file yet
        QTest::addColumn<int>("requestedMode"); // -1: none asked for
        QTest::addColumn<int>("expectedMode");

        QTest::newRow("new file, umask 022") << 022 << -1 << 0600 << 0600;
        QTest::newRow("new file, umask 0") << 0 << -1 << 0600 << 0600;
        QTest::newRow("replaces a 0644 file") << 022 << 0644 << 0600 << 0600;
        QTest::newRow("replaces a 0666 file") << 0 << 0666 << 0600 << 0600;
        QTest::newRow("no mode, umask 022") << 022 << -1 << -1 << 0644;
        QTest::newRow("no mode, umask 027") << 027 << -1 << -1 << 0640;
    }

    void writtenFileMode()
    {
        QFETCH(int, umask);
        QFETCH(int, existingMode);
        QFETCH(int, requestedMode);
        QFETCH(int, expectedMode);

        QTemporaryDir base;
        const QString path = base.filePath(QStringLiteral("state.json"));
        if (existingMode >= 0)
            writeFile(path, "old contents that are longer than the new ones", existingMode);

        const ScopedUmask mask{mode_t(umask)};
        const QByteArray bytes = QStringLiteral("{\"text\":\"新的内容\"}").toUtf8();
        if (requestedMode >= 0)
            DataFiles::writeAtomically(path, bytes, mode_t(requestedMode));
        else
            DataFiles::writeAtomically(path, bytes, std::nullopt);

        QCOMPARE(contents(path), bytes);
        QCOMPARE(modeOf(path), expectedMode);
        QCOMPARE(entries(base.path()), QStringList{QStringLiteral("state.json")});
    }

    void defaultModeIsPrivate()
    {
        QTemporaryDir base;
        const QString path = base.filePath(QStringLiteral("state.json"));
        const ScopedUmask mask{022};
        DataFiles::writeAtomically(path, "{}");
        QCOMPARE(modeOf(path), 0600);
    }

    void failedWriteKeepsTheOldFile_data()
    {
        QTest::addColumn<Blocker>("blocker");
        QTest::newRow("target folder is a regular file") << Blocker::FolderIsAFile;
        QTest::newRow("target is a folder") << Blocker::TargetIsAFolder;
        QTest::newRow("file too large to write") << Blocker::FileTooLarge;
    }

    void failedWriteKeepsTheOldFile()
    {
        QFETCH(Blocker, blocker);
        QTemporaryDir base;
        const QByteArray old = "{\"old\":true}";
        const QByteArray replacement(1 << 20, 'x');
        QString target;
        QString survivor; // the file whose bytes must not change
        switch (blocker) {
        case Blocker::FolderIsAFile:
            survivor = base.filePath(QStringLiteral("plain"));
            target = survivor + QStringLiteral("/state.json");
            break;
        case Blocker::TargetIsAFolder:
            target = base.filePath(QStringLiteral("state.json"));
            QVERIFY(QDir().mkdir(target));
            survivor = target + QStringLiteral("/inside");
            break;
        case Blocker::FileTooLarge:
            target = survivor = base.filePath(QStringLiteral("state.json"));
            break;
        }
        writeFile(survivor, old, 0600);
        const QStringList before = entries(base.path());

        std::optional<QString> failure;
        {
            ScopedFileSizeLimit limit(blocker == Blocker::FileTooLarge ? 4096 : RLIM_INFINITY);
            if (blocker == Blocker::FileTooLarge)
                QVERIFY(limit.ok());
            failure = platformFailureOf([&] { DataFiles::writeAtomically(target, replacement); });
        }
        QVERIFY2(failure, "the write did not report its failure");
        QVERIFY(!failure->isEmpty());
        QCOMPARE(contents(survivor), old);
        QCOMPARE(modeOf(survivor), 0600);
        // No temporary file left beside it.
        QCOMPARE(entries(base.path()), before);
        if (blocker == Blocker::TargetIsAFolder)
            QCOMPARE(entries(target), QStringList{QStringLiteral("inside")});
    }

    // The data reaches the disk before it takes the document's name, and the new name
    // reaches it too: without the folder's sync a power loss can bring the old one back.
    // The temporary copy is named so that removeStaleTemporaries finds it after a crash.
    void writeSyncsTheDataThenTheFolder()
    {
        QTemporaryDir base;
        const QString folder = QFileInfo(base.path()).canonicalFilePath();
        const QString path = folder + QStringLiteral("/state.json");
        diskEvents.clear();
        watchingDisk = true;
        DataFiles::writeAtomically(path, "{}");
        watchingDisk = false;

        QCOMPARE(diskEvents.size(), 3);
        const QString temporary = diskEvents.at(0).mid(QStringLiteral("sync ").size());
        QCOMPARE(diskEvents.at(1), QStringLiteral("rename %1 %2").arg(temporary, path));
        QCOMPARE(diskEvents.at(2), QStringLiteral("sync ") + folder);
        QVERIFY2(QFileInfo(temporary).fileName().contains(QRegularExpression(QStringLiteral("^state\\.json\\.tmp-[A-Za-z0-9]{6}$"))),
                 qPrintable(temporary));

        // A crash between the write and the rename would have left it; the next opening removes it.
        writeFile(temporary, "{\"memories\":[\"deleted since\"]}", 0600);
        DataFiles::removeStaleTemporaries(path);
        QCOMPARE(entries(folder), QStringList{QStringLiteral("state.json")});
        QCOMPARE(contents(path), QByteArray("{}"));
    }

    // Only what the writer itself leaves behind goes: a user's backup, another document's
    // copy, a link (and what it points at) and a folder stay, whatever their names.
    void staleTemporariesOnlyOfTheDocumentAreRemoved()
    {
        QTemporaryDir base;
        QTemporaryDir elsewhere;
        const QString path = base.filePath(QStringLiteral("state.json"));
        writeFile(path, "current", 0600);
        const QStringList stale{QStringLiteral("state.json.tmp-Ab12Cd"), QStringLiteral("state.json.tmp-000000"),
                                QStringLiteral("state.json.tmp-zzzzzz")};
        const QStringList kept{
            QStringLiteral("state.json.backup"),       // a user's copy: never ours to remove
            QStringLiteral("state.json.Ab12Cd"),       // no marker: could be anybody's
            QStringLiteral("state.json.tmp-Ab12C"),    // one letter short
            QStringLiteral("state.json.tmp-Ab12Cde"),  // one letter too many
            QStringLiteral("state.json.tmp-Ab_2Cd"),   // not a letter or digit
            QStringLiteral("state.json.tmp-Ab12Cd~"),
            QStringLiteral("xstate.json.tmp-Ab12Cd"),  // another document
            QStringLiteral("chat.json.tmp-Ab12Cd"),
            QStringLiteral("state.json.tmp-"),
        };
        for (const QString &name : stale + kept)
            writeFile(base.filePath(name), "copy", 0600);
        // A link with the exact name, and the file it points at; a folder with the exact name.
        const QString target = elsewhere.filePath(QStringLiteral("precious"));
        writeFile(target, "precious", 0600);
        QVERIFY(QFile::link(target, base.filePath(QStringLiteral("state.json.tmp-Link01"))));
        QVERIFY(QDir().mkdir(base.filePath(QStringLiteral("state.json.tmp-Fold01"))));
        writeFile(base.filePath(QStringLiteral("state.json.tmp-Fold01/inside")), "inside", 0600);

        DataFiles::removeStaleTemporaries(path);

        QStringList expected = kept;
        expected << QStringLiteral("state.json") << QStringLiteral("state.json.tmp-Fold01")
                 << QStringLiteral("state.json.tmp-Link01");
        expected.sort();
        QStringList actual = entries(base.path());
        actual.sort();
        QCOMPARE(actual, expected);
        QCOMPARE(contents(path), QByteArray("current"));
        QCOMPARE(contents(target), QByteArray("precious"));
        QCOMPARE(contents(base.filePath(QStringLiteral("state.json.tmp-Fold01/inside"))), QByteArray("inside"));

        // A folder that cannot be listed (or is gone) is not an error: there is nothing to tidy.
        DataFiles::removeStaleTemporaries(base.filePath(QStringLiteral("missing/state.json")));
    }

    // ---- reading and names ----

    void fileKinds()
    {
        QTemporaryDir base;
        const QString file = base.filePath(QStringLiteral("file"));
        writeFile(file, "bytes", 0600);
        const QString folder = base.filePath(QStringLiteral("folder"));
        QVERIFY(QDir().mkdir(folder));
        const QString dangling = base.filePath(QStringLiteral("dangling"));
        QVERIFY(QFile::link(base.filePath(QStringLiteral("nowhere")), dangling));
        const QString linkToFile = base.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(file, linkToFile));
        const QString missing = base.filePath(QStringLiteral("missing"));

        QVERIFY(DataFiles::exists(file) && DataFiles::isRegularFile(file));
        QVERIFY(DataFiles::exists(linkToFile) && DataFiles::isRegularFile(linkToFile));
        QVERIFY(DataFiles::exists(folder) && !DataFiles::isRegularFile(folder));
        // A dangling link is still something in the way.
        QVERIFY(DataFiles::exists(dangling) && !DataFiles::isRegularFile(dangling));
        QVERIFY(!DataFiles::exists(missing) && !DataFiles::isRegularFile(missing));

        QCOMPARE(DataFiles::readAll(file), QByteArray("bytes"));
        QVERIFY(platformFailureOf([&] { DataFiles::readAll(missing); }));
        QVERIFY(platformFailureOf([&] { DataFiles::readAll(dangling); }));
    }

    // A document is read only from a regular file (a link to one counts), and never more
    // of it than its cap and one byte: a huge file is refused without being loaded.
    void readRegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("read");
        QTest::newRow("empty") << "file" << qint64(0) << true;
        QTest::newRow("under the cap") << "file" << qint64(99) << true;
        QTest::newRow("exactly the cap") << "file" << qint64(100) << true;
        QTest::newRow("one byte over") << "file" << qint64(101) << false;
        QTest::newRow("4 GiB, sparse") << "file" << (qint64(4) << 30) << false;
        QTest::newRow("link to a file") << "link" << qint64(100) << true;
        QTest::newRow("link to a device") << "device" << qint64(0) << false;
        QTest::newRow("folder") << "folder" << qint64(0) << false;
        QTest::newRow("missing") << "missing" << qint64(0) << false;
    }

    void readRegularFile()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, size);
        QFETCH(bool, read);
        QTemporaryDir base;
        const QString path = base.filePath(QStringLiteral("document.json"));
        const QString target = base.filePath(QStringLiteral("target"));
        QByteArray bytes(qsizetype(std::min<qint64>(size, 1000)), 'x');
        if (kind == QLatin1String("file") || kind == QLatin1String("link")) {
            const QString file = kind == QLatin1String("file") ? path : target;
            writeFile(file, bytes, 0600);
            if (size > bytes.size())
                QCOMPARE(::truncate(QFile::encodeName(file).constData(), off_t(size)), 0);
            if (kind == QLatin1String("link"))
                QVERIFY(QFile::link(target, path));
        } else if (kind == QLatin1String("device")) {
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(path));
        }

        bytesRead = 0;
        watchingReads = true;
        std::optional<QByteArray> got;
        const auto failure = platformFailureOf([&] { got = DataFiles::readRegularFile(path, 100); });
        watchingReads = false;
        QCOMPARE(bool(got), read);
        QCOMPARE(bool(failure), !read);
        if (read) {
            QCOMPARE(*got, bytes);
            QCOMPARE(bytesRead, qint64(bytes.size()));
        }
        QVERIFY2(bytesRead <= 101, qPrintable(QString::number(bytesRead)));
    }

    // A pipe planted under a document's name is refused at once: opened as a file, it would
    // wait for a writer for ever.
    void pipeIsRefusedWithoutWaiting()
    {
        QTemporaryDir base;
        const QString pipe = base.filePath(QStringLiteral("document.json"));
        QVERIFY(FileTraps::plantPipe(pipe));
        std::optional<QString> capped;
        std::optional<QString> whole;
        QVERIFY(FileTraps::returnsWithoutBlocking(pipe, [&] {
            capped = platformFailureOf([&] { DataFiles::readRegularFile(pipe, 100); });
            whole = platformFailureOf([&] { DataFiles::readAll(pipe); });
        }));
        QVERIFY(capped && capped->contains(QStringLiteral("not a regular file")));
        QVERIFY(whole && whole->contains(QStringLiteral("not a regular file")));
    }

    // In a folder of many documents, the temporaries of the documents the caller names as
    // its own go, by the same rules as for one document; another program's stay.
    void staleTemporariesInAFolder()
    {
        QTemporaryDir base;
        QTemporaryDir elsewhere;
        const QString ours = base.filePath(QStringLiteral("doc-1.json"));
        writeFile(ours, "current", 0600);
        const FileTraps::Leftovers left = FileTraps::plantLeftovers(ours, elsewhere.path());
        const QString second = base.filePath(QStringLiteral("doc-2.json.tmp-000000"));
        const QString foreign = base.filePath(QStringLiteral("notes.txt.tmp-Ab12Cd"));
        writeFile(second, "copy", 0600);
        writeFile(foreign, "copy", 0600);

        DataFiles::removeStaleTemporariesIn(base.path(), [](const QByteArray &name) {
            return name.startsWith("doc-") && name.endsWith(".json");
        });
        QVERIFY(FileTraps::onlyTheTemporaryRemoved(left));
        QVERIFY(!QFileInfo::exists(second));
        QVERIFY(QFileInfo::exists(foreign));
        QCOMPARE(contents(ours), QByteArray("current"));
        DataFiles::removeStaleTemporariesIn(base.filePath(QStringLiteral("missing")), [](const QByteArray &) { return true; });
    }

    void isBareFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("bare");
        QTest::newRow("clip") << QStringLiteral("A1B2.m4a") << true;
        QTest::newRow("chinese") << QStringLiteral("录音 1.m4a") << true;
        QTest::newRow("leading dots") << QStringLiteral("..clip") << true;
        QTest::newRow("hidden") << QStringLiteral(".clip") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        QTest::newRow("parent path") << QStringLiteral("../b.m4a") << false;
        QTest::newRow("sub folder") << QStringLiteral("c/d.m4a") << false;
        QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << false;
        QTest::newRow("trailing slash") << QStringLiteral("clip/") << false;
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b") << false;
    }

    void isBareFileName()
    {
        QFETCH(QString, name);
        QFETCH(bool, bare);
        QCOMPARE(DataFiles::isBareFileName(name), bare);
    }
};

QTEST_GUILESS_MAIN(DataFilesTest)
#include "tst_datafiles.moc"
