// The executable's own verdicts: the built-in self-test and a data folder that cannot be
// opened, run as a user would run them.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Each test starts the built executable as a child process and judges it only by exit code,
// standard output and standard error.
class SelfTestProcess : public QObject {
    Q_OBJECT

    struct Outcome {
        // Stays -1 when the child did not finish in time or did not exit normally, so tests that
        // expect 0 or 1 fail in those cases.
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };

    // Waits up to 60 seconds; on timeout the default Outcome comes back, with exit code -1 and
    // both outputs empty.
    static Outcome run(const QStringList &arguments, const QProcessEnvironment &env)
    {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TAVI_QUIL_BINARY), arguments);
        if (!process.waitForFinished(60000))
            return {};
        // The exit code is used only after a normal exit; a crash reports -1 but keeps whatever
        // output was captured.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
                process.readAllStandardError()};
    }

    // No display, a private temporary folder and a private home, so nothing of the user's
    // can be touched.
    static QProcessEnvironment isolated(const QString &tmp, const QString &home)
    {
        // Starts from the runner's own environment so that variables such as PATH still reach the
        // child.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // The tests inspect this folder afterwards, so anything the child leaves in its temporary
        // folder shows up there.
        env.insert(QStringLiteral("TMPDIR"), tmp);
        env.insert(QStringLiteral("HOME"), home);
        // passesAndLeavesNothingBehind checks that this folder is never created.
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        return env;
    }

private slots:
    // The whole PASS line is compared exactly, so adding, renaming or reordering a check also
    // changes this test.
    void passesAndLeavesNothingBehind()
    {
        QTemporaryDir tmp, home;
        const Outcome o = run({QStringLiteral("--self-test")}, isolated(tmp.path(), home.path()));
        QCOMPARE(o.exitCode, 0);
        QCOMPARE(QString::fromUtf8(o.out),
                 QStringLiteral("PASS local persistence, immutable original transcript, manual edit preservation, "
                                "source preservation, draft tasks, deletion, UTF-16 insertion and invalid range\n"));
        // Hidden entries are listed too, so a leftover dotfile also fails the test.
        QVERIFY(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        // The user's data folder is never created.
        QVERIFY(!QDir(home.path() + QStringLiteral("/data")).exists());
    }

    void selfTestWinsOverEveryOtherArgument()
    {
        QTemporaryDir tmp, home;
        // A plain file stands where a folder is expected, so bogus + "/x" can never become a data
        // folder.
        const QString bogus = home.path() + QStringLiteral("/not-a-folder");
        QFile file(bogus);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // --self-test comes last, after a data folder that cannot work, and the run must still
        // pass.
        const Outcome o = run({QStringLiteral("--qa-data-dir"), bogus + QStringLiteral("/x"), QStringLiteral("--self-test")},
                              isolated(tmp.path(), home.path()));
        QCOMPARE(o.exitCode, 0);
        QVERIFY(o.out.startsWith("PASS "));
    }

    void failsWithOneLineWhenItsFolderCannotBeMade()
    {
        QTemporaryDir home;
        const QString blocker = home.path() + QStringLiteral("/plain-file");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // TMPDIR is a plain file here, so the self-test cannot make its temporary folder.
        const Outcome o = run({QStringLiteral("--self-test")}, isolated(blocker, home.path()));
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.out.startsWith("FAIL self-test: "), o.out.constData());
        // One newline that is also the last byte means the output is exactly one line.
        QCOMPARE(o.out.count('\n'), 1);
        QVERIFY(o.out.endsWith('\n'));
    }

    void unopenableDataFolderEndsWithTheAlertText()
    {
        QTemporaryDir tmp, home;
        const QString blocker = home.path() + QStringLiteral("/plain-file");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The data folder would have to sit inside a plain file, so it cannot be opened.
        const Outcome o = run({QStringLiteral("--qa-data-dir"), blocker + QStringLiteral("/data")},
                              isolated(tmp.path(), home.path()));
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(QString::fromUtf8(o.err).startsWith(QStringLiteral("Tavi Quil 无法打开本机数据\n")), o.err.constData());
        // Something must follow the heading line, namely the detail after the alert title.
        QVERIFY(o.err.size() > QByteArray("Tavi Quil 无法打开本机数据\n").size());
        // The failure is reported only on standard error.
        QVERIFY(o.out.isEmpty());
    }
};

QTEST_GUILESS_MAIN(SelfTestProcess)
#include "tst_selftest.moc"
