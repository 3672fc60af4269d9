// Whether the application a target was captured from still runs: a process id handed on to
// a later process must not pass for it.
#include "platform/linux/XcbWindowManager.h"

#include <QProcess>
#include <QtTest>

#include <unistd.h>

class TestProcessIdentity : public QObject {
    Q_OBJECT

private slots:
    void tellsRunningFromEnded();
};

void TestProcessIdentity::tellsRunningFromEnded()
{
    XcbWindowManager windows;
    RunningApplication self;
    self.pid = getpid();
    self.startTime = XcbWindowManager::processStartTime(self.pid);
    QVERIFY(self.startTime > 0);
    QVERIFY(windows.running(self));

    // The same process id with another start time is another process.
    RunningApplication reused = self;
    reused.startTime = self.startTime + 1;
    QVERIFY(!windows.running(reused));

    QProcess child;
    child.start(QStringLiteral("/bin/cat"), {});
    QVERIFY(child.waitForStarted());
    RunningApplication ended;
    ended.pid = child.processId();
    ended.startTime = XcbWindowManager::processStartTime(ended.pid);
    QVERIFY(windows.running(ended));
    child.closeWriteChannel();
    QVERIFY(child.waitForFinished());
    QVERIFY(!windows.running(ended));
    QCOMPARE(XcbWindowManager::processStartTime(ended.pid), quint64(0));
}

QTEST_GUILESS_MAIN(TestProcessIdentity)
#include "tst_processidentity.moc"
