// The cloud memory's commands over a real engine and store, with scripted dialogs and a shell
// that records what the user would see: the session checks around the consent dialog, the
// scope and duration it grants, stop, the three requests with their toasts and alerts, and
// the text of the sources window for sources kept, edited, deleted and long.
#include "CloudMemoryRig.h"
#include "FakeShellServices.h"
#include "memorycloud/MemoryCloudCommands.h"
#include "store/TextUnits.h"

#include <QtTest>

namespace {

// Adds a fake shell, scripted dialog answers and a log of every dialog and sources window to the
// engine rig.
struct CommandsRig : CloudMemoryRig {
    FakeShellServices shell;
    // The fields are accepted, microphone, manual and duration index, as the tests below assign
    // them. The default accepts microphone only, with index 0, which gives 24 hours.
    MemoryCloudConsentChoice choice{true, true, false, 0};
    // An empty value stands for the user cancelling the question dialog.
    std::optional<QString> question;
    QStringList dialogs; // every dialog's message and informative text
    QList<QPair<QString, QString>> sourceWindows;
    // Runs while the consent dialog is open.
    std::function<void()> duringConsent;
    std::unique_ptr<MemoryCloudCommands> commands;

    CommandsRig()
    {
        MemoryCloudCommandPorts ports;
        // The session is read live, so changes the tests make to `rig.session`, even mid-dialog,
        // are what the commands see.
        ports.session = [this] { return session; };
        // Logs both texts, runs the mid-dialog hook, then returns the scripted choice.
        ports.consentDialog = [this](const QString &message, const QString &informative) {
            dialogs << message << informative;
            if (duringConsent)
                duringConsent();
            return choice;
        };
        ports.questionDialog = [this](const QString &message, const QString &informative) {
            dialogs << message << informative;
            return question;
        };
        ports.sourcesDialog = [this](const QString &title, const QString &text) { sourceWindows << qMakePair(title, text); };
        // A fixed date text keeps the sources-window comparisons exact.
        ports.sourceDate = [](Timestamp) { return QStringLiteral("1/5/24 6:00 PM"); };
        commands = std::make_unique<MemoryCloudCommands>(*engine, *store, shell, std::move(ports), clock());
    }
};

}

class MemoryCloudCommandsTest final : public QObject {
    Q_OBJECT

private slots:
    // An expiry equal to the current time already counts as no live session.
    void enableWithoutLiveSession_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("no session") << false;
        QTest::newRow("expired session") << true;
    }
    void enableWithoutLiveSession()
    {
        QFETCH(bool, stored);
        CommandsRig rig;
        if (stored)
            rig.session->expiresAt = rig.clockValue;
        else
            rig.session.reset();
        // Without a live session, enabling opens the settings page and shows a notice. No dialog
        // opens and no consent is stored.
        rig.commands->enableMemoryCloud();
        QCOMPARE(rig.shell.pages, QStringList{QStringLiteral("settings")});
        QCOMPARE(rig.shell.notices, QStringList{QStringLiteral("先连接 Tavi 账号，再单独授权云记忆。")});
        QVERIFY(rig.dialogs.isEmpty());
        QVERIFY(!rig.engine->consent());
    }

    // Duration index 0 gives 24 hours and 1 gives 168. The scope text follows which of microphone
    // and manual is chosen.
    void enableGrantsChosenScope_data()
    {
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<int>("segment");
        QTest::addColumn<QString>("scope");
        QTest::addColumn<int>("hours");
        QTest::newRow("microphone, 24 hours") << true << false << 0 << "microphone" << 24;
        QTest::newRow("manual, 7 days") << false << true << 1 << "manual" << 168;
        QTest::newRow("both") << true << true << 0 << "both" << 24;
    }
    void enableGrantsChosenScope()
    {
        QFETCH(bool, microphone);
        QFETCH(bool, manual);
        QFETCH(int, segment);
        QFETCH(QString, scope);
        QFETCH(int, hours);
        CommandsRig rig;
        // The dialog names the workspace by its first eight characters only.
        rig.session->workspaceID = QStringLiteral("abcdefgh-1234-workspace");
        rig.choice = {true, microphone, manual, segment};
        rig.commands->enableMemoryCloud();

        QCOMPARE(rig.dialogs.value(0), QStringLiteral("让 Tavi 整理接下来产生的新记忆？"));
        QCOMPARE(rig.dialogs.value(1),
                 QStringLiteral("仅上传你选定范围内、从现在起新产生且已转写或手动保存的文字。原音留在本机；不会自动开启录音。"
                                "Tavi 每 15 分钟整理一次，并可生成每日回顾、回答记忆问题。\n\n授权绑定当前账号与工作区 abcdefgh"
                                "，到期自动停止。公开检索关闭。停止、改删只阻止后续外发；已经发出或被云端接受的内容不会因此撤回。"));
        QVERIFY(rig.engine->consent());
        QVERIFY(rig.engine->consent()->active);
        QCOMPARE(MemoryCloudScopes::text(rig.engine->consent()->scope), scope);
        // The grant lasts exactly the chosen hours; for example, index 1 gives 168 × 3600 = 604800
        // seconds.
        QCOMPARE(rig.engine->consent()->expiresAt.sinceReference - rig.engine->consent()->startedAt.sinceReference,
                 hours * 3600.0);
        QCOMPARE(rig.shell.notices, QStringList{QStringLiteral("云记忆已开启，仅处理这次授权之后的新资料。")});
        QVERIFY(rig.shell.errors.isEmpty());
    }

    // Nothing is granted when the user goes back, chooses no source, or the account changed
    // while the dialog was open.
    void enableGrantsNothing_data()
    {
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("anySource");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("toast");
        QTest::newRow("not now") << false << true << "" << "";
        QTest::newRow("no source") << true << false << "" << "请至少选择一种来源；云记忆尚未开启。";
        QTest::newRow("other device") << true << true << "device" << "设备连接已变化，请重新核对账号与记忆授权。";
        QTest::newRow("other user") << true << true << "user" << "设备连接已变化，请重新核对账号与记忆授权。";
        QTest::newRow("disconnected") << true << true << "gone" << "设备连接已变化，请重新核对账号与记忆授权。";
        QTest::newRow("expired meanwhile") << true << true << "expired" << "设备连接已变化，请重新核对账号与记忆授权。";
    }
    // The session is changed while the dialog is open, so the commands must check it again after
    // the dialog. "expired" moves the clock 31 days, past the rig session's 30-day expiry. Going
    // back shows no notice at all.
    void enableGrantsNothing()
    {
        QFETCH(bool, accepted);
        QFETCH(bool, anySource);
        QFETCH(QString, change);
        QFETCH(QString, toast);
        CommandsRig rig;
        // `anySource` only sets the microphone flag and manual is always false, so the "no source"
        // row has both sources off.
        rig.choice = {accepted, anySource, false, 1};
        rig.duringConsent = [&] {
            if (change == QLatin1String("device"))
                rig.session->deviceID = QStringLiteral("DEVICE-2");
            else if (change == QLatin1String("user"))
                rig.session->userID = QStringLiteral("user-2");
            else if (change == QLatin1String("gone"))
                rig.session.reset();
            else if (change == QLatin1String("expired"))
                rig.advance(31 * 86400);
        };
        rig.commands->enableMemoryCloud();
        QVERIFY(!rig.engine->consent());
        QCOMPARE(rig.shell.notices, toast.isEmpty() ? QStringList() : QStringList{toast});
        QVERIFY(rig.shell.errors.isEmpty());
    }

    // Stopping keeps the consent record but marks it inactive, and writes a revocation file.
    void stopRevokesAndSaysSo()
    {
        CommandsRig rig;
        rig.grant();
        rig.commands->stopMemoryCloud();
        QVERIFY(!rig.engine->consent()->active);
        QVERIFY(QFile::exists(rig.engine->revocationFile()));
        QCOMPARE(rig.shell.notices,
                 QStringList{QStringLiteral("已停止后续外发。已发出或被云端接受的结果仍会保留；本地录音独立控制。")});
    }

    // A new task shows nothing (the page shows it); nothing to do is a toast; a refusal is
    // the alert with the engine's sentence.
    void summarizeAndReview()
    {
        CommandsRig rig;
        rig.commands->summarizeMemoryNow();
        // Before any grant, summarizing raises the alert rather than a notice.
        QCOMPARE(rig.shell.errors, QStringList{QStringLiteral("云端记忆授权已关闭、到期或设备连接变化，请重新核对范围。")});

        rig.grant();
        rig.commands->summarizeMemoryNow();
        // A grant with no new material gives a notice, and a review needs a summary that has
        // really finished.
        QCOMPARE(rig.shell.notices.value(0), QStringLiteral("本次授权期内还没有可整理的新转写或手动记忆。"));
        rig.commands->reviewMemoryDay();
        QCOMPARE(rig.shell.notices.value(1), QStringLiteral("先等本次授权的摘要真实完成，才能生成今日回顾。"));

        rig.outcome = CloudMemoryRig::Outcome::Accept;
        // The note is dated 50 seconds after the grant, so it falls inside the consent window.
        rig.advance(60);
        rig.note(QStringLiteral("客户下周二付款"), -10);
        rig.commands->summarizeMemoryNow();
        QCOMPARE(rig.engine->records().size(), 1);
        QCOMPARE(rig.handedOver.size(), 1);
        // Once the summary is finished, the review creates a daily record, and no further notices
        // or alerts appear.
        rig.finish(rig.engine->records().first().taskID);
        rig.commands->reviewMemoryDay();
        QCOMPARE(rig.engine->records().size(), 2);
        QCOMPARE(rig.engine->records().last().kind, QStringLiteral("daily"));
        QCOMPARE(rig.shell.notices.size(), 2);
        QCOMPARE(rig.shell.errors.size(), 1);
    }

    // A cancelled question does nothing, blank text raises an alert, and no matching memory gives
    // a notice. Text surrounded by white space still matches and creates one record.
    void ask_data()
    {
        QTest::addColumn<std::optional<QString>>("typed");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<QString>("alert");
        QTest::addColumn<int>("records");
        QTest::newRow("cancelled") << std::optional<QString>() << "" << "" << 0;
        QTest::newRow("blank") << std::optional<QString>(QStringLiteral(" \n ")) << "" << "请输入 1–500 字的问题。" << 0;
        QTest::newRow("no match") << std::optional<QString>(QStringLiteral("天气怎么样")) << "当前授权范围里没有匹配的记忆，请先保存或完成转写。"
                                  << "" << 0;
        QTest::newRow("match") << std::optional<QString>(QStringLiteral("  客户什么时候付款？\n")) << "" << "" << 1;
    }
    void ask()
    {
        QFETCH(std::optional<QString>, typed);
        QFETCH(QString, toast);
        QFETCH(QString, alert);
        QFETCH(int, records);
        CommandsRig rig;
        // Holding keeps the question's task with the sender, undelivered; the record is still
        // counted.
        rig.outcome = CloudMemoryRig::Outcome::Hold;
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("客户说下周二付款"), -10);
        rig.question = typed;
        rig.commands->askMemory();
        // Only the question dialog appears, because the grant went to the engine directly rather
        // than through the consent dialog.
        QCOMPARE(rig.dialogs, QStringList({QStringLiteral("问问这段记忆"),
                                           QStringLiteral("只选择当前授权范围内相关的实际来源。没有资料时不会编造答案。")}));
        QCOMPARE(rig.shell.notices, toast.isEmpty() ? QStringList() : QStringList{toast});
        QCOMPARE(rig.shell.errors, alert.isEmpty() ? QStringList() : QStringList{alert});
        QCOMPARE(rig.engine->records().size(), records);
    }

    // A record with no sources and no parents shows a placeholder line under its title.
    void sourcesWithoutAnything()
    {
        CommandsRig rig;
        MemoryCloudRecord record;
        record.title = QStringLiteral("空的整理");
        rig.commands->showMemorySources(record);
        QCOMPARE(rig.sourceWindows.size(), 1);
        QCOMPARE(rig.sourceWindows.first().first, QStringLiteral("空的整理"));
        QCOMPARE(rig.sourceWindows.first().second, QStringLiteral("没有可展示的本机来源。"));
    }

    // Kept, edited and deleted sources, a long one cut to 9000 characters, and a review's
    // parents, one of them gone.
    void sourcesText()
    {
        CommandsRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Hold;
        rig.grant();
        rig.advance(60);
        // The expected text keeps exactly 9000 copies. The cut counts each emoji with its modifier
        // as one character and never splits one.
        const QString long20k = repeated(QStringLiteral("👍🏽"), 20000);
        const MemoryEntry kept = rig.note(QStringLiteral("保留的记录"), -30);
        const MemoryEntry edited = rig.note(QStringLiteral("之后改过的记录"), -20);
        const MemoryEntry removed = rig.note(QStringLiteral("之后删掉的记录"), -10);
        const MemoryEntry longOne = rig.note(long20k, -5);
        // Forces a summary over the four notes and returns its task id.
        const QString summary = *rig.engine->forceBatch();
        const MemoryCloudRecord record = *rig.record(summary);
        QCOMPARE(record.sourceRefs.size(), 4);
        // The edit and the deletion come after the batch, so the window reports each change rather
        // than showing the current text.
        MemoryUpdate update;
        update.text = QStringLiteral("新的文字");
        update.userEdited = true;
        rig.store->updateMemory(edited.id, update);
        rig.store->deleteMemory(removed.id);

        // Each source shows its label, date and version, and sources are separated by a rule line.
        const QString head = QStringLiteral(" · 1/5/24 6:00 PM · 版本 ");
        const QString expected = record.sourceRefs[0].label + head + QStringLiteral("1\n保留的记录")
            + QStringLiteral("\n\n————\n\n") + record.sourceRefs[1].label + head
            + QStringLiteral("1\n原记录已经修改。此处不把当前版本当作当时提交的版本；旧结论保留为历史，不会因此重新上传旧来源。")
            + QStringLiteral("\n\n————\n\n") + record.sourceRefs[2].label + head
            + QStringLiteral("1\n原记录已经删除。已经被云端接受的结果不会因此自动撤回。") + QStringLiteral("\n\n————\n\n")
            + record.sourceRefs[3].label + head + QStringLiteral("1\n") + repeated(QStringLiteral("👍🏽"), 9000);
        QCOMPARE(rig.commands->sourcesText(record), expected);
        Q_UNUSED(kept);
        Q_UNUSED(longOne);

        MemoryCloudRecord review;
        // One parent is the real summary and the other is an id that no record has. The count line
        // counts both, and the missing one is reported as deleted.
        review.parentTaskIDs = {summary, QStringLiteral("00000000-0000-0000-0000-000000000000")};
        QCOMPARE(rig.commands->sourcesText(review),
                 QStringLiteral("这份回顾来自 2 条实际完成的整理。\n") + record.title
                     + QStringLiteral("\n关联摘要记录已删除"));
    }

    // The tasks page's button finds the record by its task id; a task without one has none.
    void taskSources()
    {
        CommandsRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Hold;
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("记录"), -10);
        const QString summary = *rig.engine->forceBatch();
        // A task has sources only when a record carries its task id.
        QVERIFY(rig.commands->hasSources(summary));
        QVERIFY(!rig.commands->hasSources(QStringLiteral("other")));
        // An unknown task id opens no window.
        rig.commands->showTaskSources(QStringLiteral("other"));
        QVERIFY(rig.sourceWindows.isEmpty());
        rig.commands->showTaskSources(summary);
        QCOMPARE(rig.sourceWindows.size(), 1);
        QCOMPARE(rig.sourceWindows.first().first, rig.record(summary)->title);
    }
};

QTEST_GUILESS_MAIN(MemoryCloudCommandsTest)
#include "tst_memorycloudcommands.moc"
