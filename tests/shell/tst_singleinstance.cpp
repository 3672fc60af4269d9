// One instance per user and data directory: a later launch hands its arguments over a
// user-only local socket and the running one receives them.
#include "platform/linux/LocalSocketSingleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <sys/stat.h>

namespace {

// A later launch runs in its own process; here in its own thread, so that the running
// instance's event loop (this thread) can answer while the launch blocks.
SingleInstance::Outcome claimFromAnotherThread(const QString &dataDir, const QString &runtimeDir,
                                               const QStringList &arguments, int timeoutMs = 10000)
{
    // The lambda writes outcome by reference on the worker thread, and it is read here only after
    // the thread has been waited for; Unguarded is just the starting value.
    SingleInstance::Outcome outcome = SingleInstance::Outcome::Unguarded;
    QThread *thread = QThread::create([&] {
        LocalSocketSingleInstanceOptions options;
        options.runtimeDirectory = runtimeDir;
        options.handOverTimeout = std::chrono::milliseconds(timeoutMs);
        // The later instance is built, claimed and released entirely inside the worker thread, so
        // its socket lives on that thread and not on the test thread's event loop.
        LocalSocketSingleInstance later(dataDir, options);
        outcome = later.claim(arguments);
        later.release();
    });
    thread->start();
    // The QTRY macro spins this thread's event loop while polling, which is what lets the running
    // instance accept and read the hand-over. It sits in a lambda because the macro returns on
    // failure, which this value-returning function cannot do. For example, a timeoutMs of 300
    // waits up to 5300 ms.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), timeoutMs + 5000); }();
    delete thread;
    return outcome;
}

mode_t modeOf(const QString &path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    // Callers mask the result; for example, & 077 keeps only the group and other bits, which must
    // all be zero for a user-only channel.
    return info.st_mode;
}

}

// The two temporary folders live for the whole run and are shared by every slot, so a slot's
// instances can meet socket or lock files that an earlier slot left there.
class SingleInstanceTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_runtime;
    QTemporaryDir m_data;

    // Every instance built through this puts its channel under m_runtime, so tests can compare
    // server paths against that folder; the timeout bounds how long a hand-over waits.
    LocalSocketSingleInstanceOptions options(int timeoutMs = 10000) const
    {
        LocalSocketSingleInstanceOptions result;
        result.runtimeDirectory = m_runtime.path();
        result.handOverTimeout = std::chrono::milliseconds(timeoutMs);
        return result;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid() && m_data.isValid());
        // Owner-only (0700) permissions: as the rows of sharedRuntimeFolderIsNeverUsed show, a
        // runtime folder readable by group or others is passed over for the data folder.
        QVERIFY(QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::setPermissions(m_data.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void laterLaunchHandsItsArgumentsOver()
    {
        LocalSocketSingleInstance running(m_data.path(), options());
        QList<QStringList> received;
        running.onArguments = [&received](const QStringList &arguments) { received << arguments; };
        // With no other holder, the first claim is Primary and starts listening; its own empty
        // argument list is not delivered to onArguments.
        QCOMPARE(running.claim({}), SingleInstance::Outcome::Primary);
        QVERIFY(running.isListening());
        // The channel is this user's alone.
        QCOMPARE(modeOf(running.serverPath()) & 077, mode_t(0));
        QVERIFY(running.serverPath().startsWith(m_runtime.path() + QLatin1Char('/')));

        // The list holds a URL with reserved characters, an empty string, non-ASCII text with a
        // space, and quotes and backslashes. The round trip must keep each element exactly, and
        // keep the empty element in place.
        const QStringList arguments{QStringLiteral("tavi-quil://pair?code=a+b%20c&x"), QString(),
                                    QStringLiteral("--qa-data-dir"), QStringLiteral("/tmp/测试 数据"),
                                    QStringLiteral("\"quoted\" \\ back")};
        QCOMPARE(claimFromAnotherThread(m_data.path(), m_runtime.path(), arguments),
                 SingleInstance::Outcome::HandedOver);
        // QTRY_COMPARE spins the event loop until the running instance's onArguments has been
        // called.
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first(), arguments);

        // A launch without arguments hands over too (it reopens the workspace).
        QCOMPARE(claimFromAnotherThread(m_data.path(), m_runtime.path(), {}), SingleInstance::Outcome::HandedOver);
        QTRY_COMPARE(received.size(), 2);
        // An empty launch still produces one call, with an empty list, rather than no call.
        QVERIFY(received.last().isEmpty());
    }

    void otherDataDirectoryIsAnotherInstance()
    {
        QTemporaryDir other;
        LocalSocketSingleInstance first(m_data.path(), options());
        LocalSocketSingleInstance second(other.path(), options());
        QCOMPARE(first.claim({}), SingleInstance::Outcome::Primary);
        QCOMPARE(second.claim({}), SingleInstance::Outcome::Primary);
        // Different data folders give different channel paths, so both claims can be Primary at
        // the same time.
        QVERIFY(first.serverPath() != second.serverPath());
    }

    void sameDirectoryByAnotherPathMeetsTheSameInstance()
    {
        QTemporaryDir links;
        const QString link = links.path() + QStringLiteral("/link");
        QVERIFY(QFile::link(m_data.path(), link));
        // A symlink and a trailing "/./" both give the same key as the real folder, while the
        // folder holding the link is a different folder with a different key.
        QCOMPARE(LocalSocketSingleInstance::channelKey(link), LocalSocketSingleInstance::channelKey(m_data.path()));
        QCOMPARE(LocalSocketSingleInstance::channelKey(m_data.path() + QStringLiteral("/./")),
                 LocalSocketSingleInstance::channelKey(m_data.path()));
        QVERIFY(LocalSocketSingleInstance::channelKey(links.path())
                != LocalSocketSingleInstance::channelKey(m_data.path()));
    }

    void releaseLetsTheNextLaunchRun()
    {
        auto running = std::make_unique<LocalSocketSingleInstance>(m_data.path(), options());
        QCOMPARE(running->claim({}), SingleInstance::Outcome::Primary);
        const QString socket = running->serverPath();
        // release removes the socket file, so the next instance for the same data folder becomes
        // Primary.
        running->release();
        QVERIFY(!QFile::exists(socket));
        LocalSocketSingleInstance next(m_data.path(), options());
        QCOMPARE(next.claim({}), SingleInstance::Outcome::Primary);
    }

    // A killed instance leaves its socket file and lock file behind; neither may block or
    // hijack the next launch.
    void leftoversOfAKilledInstanceDoNotBlock()
    {
        LocalSocketSingleInstance probe(m_data.path(), options());
        QProcess finished;
        finished.start(QStringLiteral("true"));
        QVERIFY(finished.waitForFinished());
        // This is the pid of a process that has already exited, so the lock names an owner that no
        // longer runs; 999999 takes its place when processId reports 0.
        const qint64 deadPid = finished.processId() ? finished.processId() : 999999;
        QFile lock(probe.lockPath());
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // The lock file is written in QLockFile's layout of pid, application name and host name,
        // one per line.
        lock.write(QByteArray::number(deadPid) + "\ntavi-quil\n" + QSysInfo::machineHostName().toUtf8() + "\n");
        lock.close();
        // An ordinary empty file sits at the socket path; the next claim must still become Primary
        // and listen there.
        QFile socket(probe.serverPath());
        QVERIFY(socket.open(QIODevice::WriteOnly));
        socket.close();

        LocalSocketSingleInstance next(m_data.path(), options());
        QCOMPARE(next.claim({}), SingleInstance::Outcome::Primary);
        QVERIFY(next.isListening());
    }

    void holderThatNeverAnswersIsUnreachable()
    {
        LocalSocketSingleInstance probe(m_data.path(), options());
        QLockFile holder(probe.lockPath());
        // The lock is held here with no server behind it, so the later launch can neither take the
        // lock nor deliver its arguments; after its 300 ms it reports Unreachable.
        QVERIFY(holder.tryLock(0));
        QCOMPARE(claimFromAnotherThread(m_data.path(), m_runtime.path(), {QStringLiteral("x")}, 300),
                 SingleInstance::Outcome::Unreachable);
    }

    void malformedHandOversAreDropped_data()
    {
        QTest::addColumn<QByteArray>("frame");
        // Each frame is a 4-byte big-endian length followed by the body; for example, "[1,2]" gets
        // the prefix bytes 00 00 00 05.
        const auto framed = [](const QByteArray &body, quint32 length) {
            QByteArray frame(4, Qt::Uninitialized);
            qToBigEndian(length, frame.data());
            return frame + body;
        };
        // Only the length field exceeds messageLimit, since the body is 16 bytes. The frame must
        // therefore be dropped on the prefix alone, without waiting for that many bytes.
        QTest::newRow("longer than the limit")
            << framed(QByteArray(16, 'x'), quint32(LocalSocketSingleInstance::messageLimit + 1));
        // These four bytes are a truncated JSON array whose length matches the prefix, so only the
        // parse fails.
        QTest::newRow("not JSON") << framed("[\"a\"", 4);
        QTest::newRow("not an array") << framed("{\"a\":1}", 7);
        // This is valid JSON and an array, but its elements are not strings.
        QTest::newRow("array of numbers") << framed("[1,2]", 5);
    }

    void malformedHandOversAreDropped()
    {
        QFETCH(QByteArray, frame);
        LocalSocketSingleInstance running(m_data.path(), options());
        int calls = 0;
        running.onArguments = [&calls](const QStringList &) { ++calls; };
        QCOMPARE(running.claim({}), SingleInstance::Outcome::Primary);

        QLocalSocket client;
        client.connectToServer(running.serverPath());
        QTRY_COMPARE(client.state(), QLocalSocket::ConnectedState);
        client.write(frame);
        // The running instance closes the connection without writing anything back.
        QTRY_COMPARE(client.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(client.readAll(), QByteArray());
        QCOMPARE(calls, 0);

        // The running instance still takes a proper hand-over afterwards.
        QCOMPARE(claimFromAnotherThread(m_data.path(), m_runtime.path(), {QStringLiteral("ok")}),
                 SingleInstance::Outcome::HandedOver);
        QTRY_COMPARE(calls, 1);
    }

    void sharedRuntimeFolderIsNeverUsed_data()
    {
        QTest::addColumn<int>("runtimeMode");
        QTest::addColumn<int>("dataMode");
        QTest::addColumn<QString>("expected");
        QTest::newRow("private runtime folder") << 0700 << 0700 << QStringLiteral("runtime");
        QTest::newRow("runtime folder open to others") << 0777 << 0700 << QStringLiteral("data");
        QTest::newRow("runtime folder readable by the group") << 0750 << 0700 << QStringLiteral("data");
        // Here the runtime folder is sticky and world-writable and the data folder is readable by
        // others, so neither is private. channelDirectory is then empty and claim reports
        // Unguarded.
        QTest::newRow("nothing private") << 01777 << 0755 << QString();
    }

    void sharedRuntimeFolderIsNeverUsed()
    {
        QFETCH(int, runtimeMode);
        QFETCH(int, dataMode);
        QFETCH(QString, expected);
        // Fresh folders are used so that each row's chmod leaves the shared m_runtime and m_data
        // untouched.
        QTemporaryDir runtime, data;
        QCOMPARE(::chmod(QFile::encodeName(runtime.path()).constData(), mode_t(runtimeMode)), 0);
        QCOMPARE(::chmod(QFile::encodeName(data.path()).constData(), mode_t(dataMode)), 0);
        LocalSocketSingleInstanceOptions choice;
        choice.runtimeDirectory = runtime.path();
        LocalSocketSingleInstance instance(data.path(), choice);
        const QString directory = expected == QLatin1String("runtime") ? runtime.path()
            : expected == QLatin1String("data")                         ? data.path()
                                                                        : QString();
        // channelDirectory is checked before any claim; the claim then confirms that an empty
        // choice means Unguarded and any other choice means Primary.
        QCOMPARE(instance.channelDirectory(), directory);
        if (directory.isEmpty())
            QCOMPARE(instance.claim({}), SingleInstance::Outcome::Unguarded);
        else
            QCOMPARE(instance.claim({}), SingleInstance::Outcome::Primary);
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, whose event loop the QTRY macros
// spin.
QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "tst_singleinstance.moc"
