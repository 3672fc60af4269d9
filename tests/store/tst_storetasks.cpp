// The rules for tasks: what a new task may hold, prepared and imported tasks, and which
// operations save when nothing matches.
#include "StoreTesting.h"

#include "store/NativeSession.h"
#include "store/RemoteTaskState.h"

#include <QtTest>

using namespace StoreTesting;

namespace {

// The exact text addTask throws when it refuses a task; addTaskLimits compares the thrown text
// with it character for character.
const QString invalidTask = QStringLiteral("任务为空或内容过长。");
// The text addPreparedTask throws in both refused rows below: an id already stored, or an empty
// requestBody.
const QString notPrepared = QStringLiteral("任务的完整请求尚未准备好。");

// Builds a valid task already in the "outbox" state; only the id and the request body vary, so
// each addPreparedTask row tests one rule.
AgentTask preparedTask(const QString &id, const QString &requestBody)
{
    AgentTask task;
    task.id = id;
    task.text = QStringLiteral("整理这段记忆");
    task.context = QStringLiteral("记忆内容");
    task.source = QStringLiteral("授权云端记忆");
    task.createdAt = Timestamp{700000000.5};
    task.state = QStringLiteral("outbox");
    task.contextType = QStringLiteral("audio_transcript");
    task.contextSourceID = QStringLiteral("memory:M:segment:a.m4a");
    task.requestBody = requestBody;
    task.memoryCloudConsentID = QStringLiteral("consent");
    task.memoryCloudAttempts = 0;
    return task;
}

} // namespace

class StoreTasksTest : public QObject {
    Q_OBJECT

private slots:
    // Empty after trimming white space and line breaks, or more than 100000 user-perceived
    // characters in text and context together, is refused.
    void addTaskLimits_data()
    {
        // One row per case: the task text, the context passed with it, and whether addTask must
        // accept them.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("context");
        QTest::addColumn<bool>("accepted");

        // Emptiness is judged on the text alone: context with content does not save an empty or
        // blank text, as this row and "white space with context" show.
        QTest::newRow("empty") << QString() << QStringLiteral("上下文") << false;
        QTest::newRow("spaces and line breaks") << QStringLiteral("  \n\t \r\n ") << QString() << false;
        // White space beyond ASCII is trimmed too: ideographic space here, and line separator,
        // paragraph separator, next line and no-break space in the next row.
        QTest::newRow("ideographic spaces") << QStringLiteral("\u3000\u3000") << QString() << false;
        QTest::newRow("line and paragraph separators") << QStringLiteral("\u2028\u2029\u0085\u00a0") << QString() << false;
        QTest::newRow("white space with context") << QStringLiteral(" ") << QStringLiteral("上下文") << false;
        QTest::newRow("one character amid white space") << QStringLiteral("\u3000 研 \n") << QString() << true;
        // Zero-width space does not count as white space, so a text made only of it is content and
        // is accepted.
        QTest::newRow("zero-width space is content") << QStringLiteral("\u200b") << QString() << true;
        // The limit is on text and context summed: 60000 + 40000 = 100000 passes, and one more in
        // the context gives 100001 and is refused.
        QTest::newRow("60000 + 40000") << repeated(thumbsUp, 60000) << repeated(thumbsUp, 40000) << true;
        QTest::newRow("60000 + 40001") << repeated(thumbsUp, 60000) << repeated(thumbsUp, 40001) << false;
        QTest::newRow("100000 + 0") << repeated(thumbsUp, 100000) << QString() << true;
        QTest::newRow("100001 + 0") << repeated(thumbsUp, 100001) << QString() << false;
        // Plain ASCII counts one per letter: 1 + 99999 = 100000 is accepted, 1 + 100000 is
        // refused.
        QTest::newRow("1 + 99999 ASCII") << QStringLiteral("a") << QString(99999, u'b') << true;
        QTest::newRow("1 + 100000 ASCII") << QStringLiteral("a") << QString(100000, u'b') << false;
        // Counted apart, a combining mark that opens the context is a character of its own.
        QTest::newRow("1 + 100000 with a leading combining mark")
            << QStringLiteral("a") << QStringLiteral("\u0301") + QString(99999, u'b') << false;
    }

    // thrownBy yields "(nothing)" when the call returns and the thrown message otherwise, so one
    // comparison checks both outcomes.
    void addTaskLimits()
    {
        QFETCH(QString, text);
        QFETCH(QString, context);
        QFETCH(bool, accepted);

        StoreFixture f;
        LocalStore &store = f.open();
        const QString thrown = thrownBy([&] { store.addTask(text, context, QStringLiteral("测试")); });
        QCOMPARE(thrown, accepted ? QStringLiteral("(nothing)") : invalidTask);
        // An accepted task is stored and saved exactly once; a refused one leaves the list empty
        // and counts no change.
        QCOMPARE(store.state().tasks.size(), accepted ? 1 : 0);
        QCOMPARE(f.changes, accepted ? 1 : 0);
        if (accepted) {
            // Kept exactly as given, surrounding white space included.
            QCOMPARE(store.state().tasks.first().text, text);
            QCOMPARE(store.state().tasks.first().context, context);
        } else {
            // A freshly opened store has not saved yet, so a refusal leaves no state file behind.
            QVERIFY(!QFileInfo::exists(f.stateFile()));
        }
    }

    // Two adds 30 seconds apart show that a new task takes its time from the fixture's clock and
    // goes in front of older ones.
    void addTaskMakesADraft()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        const AgentTask older = store.addTask(QStringLiteral("早先"), QString(), QStringLiteral("测试"));
        f.now = f.now.addingSeconds(30);
        const AgentTask task =
            store.addTask(QStringLiteral(" 研究一下 \n"), QStringLiteral("上下文"), QStringLiteral("输入面板"));

        // Ids are fresh upper-case UUIDs, different for each add.
        QVERIFY(isUpperCaseUuid(task.id));
        QVERIFY(task.id != older.id);
        QCOMPARE(task.text, QStringLiteral(" 研究一下 \n"));
        QCOMPARE(task.context, QStringLiteral("上下文"));
        QCOMPARE(task.source, QStringLiteral("输入面板"));
        QCOMPARE(task.createdAt, f.now);
        QCOMPARE(task.state, QStringLiteral("draft"));
        // Without other input a new task is a draft of context type "shared_text" with no remote
        // id, consent, attempts, version, request body or sources.
        QCOMPARE(task.contextType, QStringLiteral("shared_text"));
        QVERIFY(!task.remoteID);
        QVERIFY(!task.memoryCloudConsentID);
        QVERIFY(!task.memoryCloudAttempts);
        QCOMPARE(task.version, qint64(0));
        QCOMPARE(task.requestBody, QString());
        QVERIFY(task.sources.isEmpty());

        QCOMPARE(store.state().tasks.size(), 2);
        // Newest first: the second add sits at index 0, the first at 1.
        QCOMPARE(store.state().tasks.at(0), task);
        QCOMPARE(store.state().tasks.at(1), older);
        // A second f.open() reads the saved state back, so the draft was written to disk as well
        // as kept in memory.
        QCOMPARE(f.open().state().tasks.at(0), task);
    }

    void addPreparedTask_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("requestBody");
        QTest::addColumn<QString>("thrown");
        const QString stored = QStringLiteral("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
        QTest::newRow("complete") << QStringLiteral("9F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9") << QStringLiteral("{\"a\":1}")
                                  << QStringLiteral("(nothing)");
        QTest::newRow("same id as a stored task") << stored << QStringLiteral("{\"a\":1}") << notPrepared;
        // A prepared task without a request body is refused with the same text as a duplicate id.
        QTest::newRow("no frozen request") << QStringLiteral("9F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9") << QString()
                                           << notPrepared;
    }

    void addPreparedTask()
    {
        QFETCH(QString, id);
        QFETCH(QString, requestBody);
        QFETCH(QString, thrown);

        StoreFixture f;
        LocalStore &store = f.open();
        // Seeds one prepared task with body "{}", then snapshots the file and zeroes changes so
        // the checks see only the call under test.
        store.addPreparedTask(preparedTask(QStringLiteral("7C9E6679-7425-40DE-944B-E07FC1F90AE7"), QStringLiteral("{}")));
        const QByteArray bytes = f.fileBytes();
        f.changes = 0;

        const AgentTask task = preparedTask(id, requestBody);
        QCOMPARE(thrownBy([&] { store.addPreparedTask(task); }), thrown);
        if (thrown == QLatin1String("(nothing)")) {
            QCOMPARE(f.changes, 1);
            QCOMPARE(store.state().tasks.size(), 2);
            // Stored unchanged, in front.
            QCOMPARE(store.state().tasks.first(), task);
            QCOMPARE(f.open().state().tasks.first(), task);
        } else {
            // Refused: no save, the seeded task alone, and the file unchanged byte for byte.
            QCOMPARE(f.changes, 0);
            QCOMPARE(store.state().tasks.size(), 1);
            QCOMPARE(f.fileBytes(), bytes);
        }
    }

    // A delegation the service reports that is already here, by id or by remote id and in
    // any letter case, is that task: returned as it is and nothing saved.
    void importTaskFindsAKnownTask_data()
    {
        QTest::addColumn<QString>("remoteId");
        // index points into the list before the import: 0 is the task added second, with the
        // remote id; 1 the task whose id is rewritten.
        QTest::addColumn<int>("index");
        QTest::newRow("id, same case") << QStringLiteral("5B3C6F0A-1D2E-4F3A-8B9C-0D1E2F3A4B5C") << 1;
        QTest::newRow("id, other case") << QStringLiteral("5b3c6f0a-1d2e-4f3a-8b9c-0d1e2f3a4b5c") << 1;
        // Here the stored remoteID is lower case and the reported id upper case, the opposite
        // direction.
        QTest::newRow("remote id, other case") << QStringLiteral("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D") << 0;
    }

    void importTaskFindsAKnownTask()
    {
        QFETCH(QString, remoteId);
        QFETCH(int, index);

        StoreFixture f;
        LocalStore &store = f.open();
        store.addTask(QStringLiteral("本机任务"), QString(), QStringLiteral("测试"));
        // Rewrites the first task's id to a known value so rows can match on it.
        store.updateTask(store.state().tasks.first().id, [](AgentTask &task) {
            task.id = QStringLiteral("5B3C6F0A-1D2E-4F3A-8B9C-0D1E2F3A4B5C");
        });
        store.addTask(QStringLiteral("已提交的任务"), QString(), QStringLiteral("测试"));
        // The second task now sits first; it gets a lower-case remote id and a state other than
        // draft.
        store.updateTask(store.state().tasks.first().id, [](AgentTask &task) {
            task.remoteID = QStringLiteral("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
            task.state = QStringLiteral("running");
        });
        // Snapshots of state and file, with changes zeroed, let the checks below show the import
        // altered nothing.
        const DiskState before = store.state();
        const QByteArray bytes = f.fileBytes();
        f.changes = 0;

        RemoteTaskState remote;
        remote.id = remoteId;
        remote.instruction = QStringLiteral("服务端的说法");
        // A foreign owner and a different instruction do not alter the returned task, which equals
        // the stored one.
        NativeSession owner;
        owner.userID = QStringLiteral("someone-else");
        const AgentTask found = store.importTask(remote, owner);

        QCOMPARE(found, before.tasks.at(index));
        QVERIFY(store.state() == before);
        QCOMPARE(f.changes, 0);
        QCOMPARE(f.fileBytes(), bytes);
    }

    void importTaskAddsANewTask_data()
    {
        // Rows show that a present instruction becomes the text untrimmed, and a missing one is
        // replaced by a fixed fallback text.
        QTest::addColumn<QString>("instruction");
        QTest::addColumn<QString>("text");
        QTest::newRow("with an instruction") << QStringLiteral("  查一下天气 ") << QStringLiteral("  查一下天气 ");
        QTest::newRow("without an instruction") << QString() << QStringLiteral("从 Tavi 同步的任务");
    }

    void importTaskAddsANewTask()
    {
        QFETCH(QString, instruction);
        QFETCH(QString, text);

        StoreFixture f;
        LocalStore &store = f.open();
        const AgentTask local = store.addTask(QStringLiteral("本机任务"), QString(), QStringLiteral("测试"));
        // Later clock: the new task's createdAt is the import time, and it lands in front of the
        // local task.
        f.now = f.now.addingSeconds(60);
        f.changes = 0;

        RemoteTaskState remote;
        // A lower-case id, used as given for both id and remoteID.
        remote.id = QStringLiteral("0b7d2c1e-5f8a-4e3b-9c6d-1a2b3c4d5e6f");
        remote.instruction = instruction;
        // State, result, version and sources are filled so the checks below can show none of them
        // reaches the new task.
        remote.state = QStringLiteral("completed");
        remote.result = QStringLiteral("结果");
        remote.version = 9;
        remote.sources = {TaskSource{QStringLiteral("t"), QStringLiteral("u"), QStringLiteral("i")}};
        NativeSession owner;
        owner.userID = QStringLiteral("user-7");
        owner.workspaceID = QStringLiteral("workspace-7");
        owner.accessToken = QStringLiteral("token");

        const AgentTask task = store.importTask(remote, owner);
        QCOMPARE(task.id, remote.id);
        QCOMPARE(task.remoteID, std::optional(remote.id));
        QCOMPARE(task.text, text);
        QCOMPARE(task.context, QString());
        QCOMPARE(task.source, QStringLiteral("Tavi 云端"));
        QCOMPARE(task.createdAt, f.now);
        QCOMPARE(task.ownerUserID, QStringLiteral("user-7"));
        QCOMPARE(task.ownerWorkspaceID, QStringLiteral("workspace-7"));
        QCOMPARE(task.contextType, QStringLiteral("shared_text"));
        // The caller applies the service's state afterwards; nothing of it is copied here.
        QCOMPARE(task.state, QStringLiteral("draft"));
        QCOMPARE(task.result, QString());
        QCOMPARE(task.version, qint64(0));
        QVERIFY(task.sources.isEmpty());

        // Exactly one save, the new task at index 0 ahead of the local one, and the same task read
        // back from disk.
        QCOMPARE(f.changes, 1);
        QCOMPARE(store.state().tasks.size(), 2);
        QCOMPARE(store.state().tasks.at(0), task);
        QCOMPARE(store.state().tasks.at(1), local);
        QCOMPARE(f.open().state().tasks.at(0), task);
    }

    // Removing what is not there changes nothing, so nothing is written.
    void removeTaskWithoutMatchWritesNothing()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        const AgentTask task = store.addTask(QStringLiteral("留下"), QString(), QStringLiteral("测试"));
        f.changes = 0;
        // Deleting the state file makes any save visible: a write would bring it back.
        QVERIFY(QFile::remove(f.stateFile()));

        // An id no task has: no change counted, the task kept, and the file still absent.
        store.removeTask(QStringLiteral("00000000-0000-0000-0000-000000000000"));
        QCOMPARE(f.changes, 0);
        QCOMPARE(store.state().tasks.size(), 1);
        QVERIFY(!QFile::exists(f.stateFile()));
        store.removeTask(task.id);
        QCOMPARE(f.changes, 1);
        QVERIFY(f.open().state().tasks.isEmpty());
    }

    void updateTaskWithoutMatchDoesNothing()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        store.addTask(QStringLiteral("留下"), QString(), QStringLiteral("测试"));
        const QByteArray bytes = f.fileBytes();
        f.changes = 0;
        bool called = false;

        // With no task of that id the callback is never called, nothing is counted and the file
        // keeps its bytes.
        store.updateTask(QStringLiteral("00000000-0000-0000-0000-000000000000"), [&](AgentTask &) { called = true; });
        QVERIFY(!called);
        QCOMPARE(f.changes, 0);
        QCOMPARE(f.fileBytes(), bytes);
    }

    void updateTaskChangesOnlyItsTask()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        // a is added first, so after b it sits at index 1 and b at index 0.
        const AgentTask a = store.addTask(QStringLiteral("甲"), QString(), QStringLiteral("测试"));
        const AgentTask b = store.addTask(QStringLiteral("乙"), QString(), QStringLiteral("测试"));
        f.changes = 0;

        // Only a is edited: b compares equal to its earlier copy, a shows the new state, and
        // commandVersion 4 survives a reload.
        store.updateTask(a.id, [](AgentTask &task) {
            task.state = QStringLiteral("blocked");
            task.error = QStringLiteral("失败了。");
            task.commandVersion = 4;
        });
        QCOMPARE(f.changes, 1);
        QCOMPARE(store.state().tasks.at(0), b);
        QCOMPARE(store.state().tasks.at(1).state, QStringLiteral("blocked"));
        QCOMPARE(f.open().state().tasks.at(1).commandVersion, qint64(4));
    }

    // A document may hold one task twice; removing it removes both, also when the id is
    // taken straight from the list that the removal rearranges.
    void removeTaskRemovesEveryCopy()
    {
        StoreFixture f;
        // fullDocument and fullTask build a stored document whose tasks list is A, B, A, B, each
        // id appearing twice.
        QJsonObject document = fullDocument();
        const QJsonObject a = fullTask(QStringLiteral("A"));
        const QJsonObject b = fullTask(QStringLiteral("B"));
        document.insert(QStringLiteral("tasks"), QJsonArray{a, b, a, b});
        LocalStore &store = f.openWith(compact(document));
        QVERIFY(!store.readError());

        // The argument is A's id as held by the first entry of the store's own list; afterwards
        // only the two copies of B remain.
        store.removeTask(store.state().tasks.first().id);
        QCOMPARE(store.state().tasks.size(), 2);
        for (const AgentTask &task : store.state().tasks)
            QCOMPARE(task.id, QStringLiteral("B"));
    }
};

QTEST_GUILESS_MAIN(StoreTasksTest)
#include "tst_storetasks.moc"
