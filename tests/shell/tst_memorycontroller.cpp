// Live memory in the application: the memory page in place of the unavailable card, the
// tray's recording entries and the sidebar line following the recorder, quitting keeping
// the open clip, and interrupted transcriptions repaired at launch.
#include "ShellTesting.h"

#include "kit/ActionButton.h"
#include "memory/ClipRecorder.h"
#include "memory/MemoryCommands.h"
#include "store/ProcessArguments.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QtTest>

using namespace ShellTesting;

namespace {

QStringList menuTitles(AppController &app)
{
    QStringList titles;
    for (QAction *action : app.statusItem()->menu()->actions()) {
        if (!action->isSeparator())
            titles << action->text();
    }
    return titles;
}

QString toastText(AppController &app)
{
    const ToastPanel *toast = app.toaster().current();
    return toast ? toast->text() : QString();
}

}

class MemoryControllerTest : public QObject {
    Q_OBJECT

private slots:
    void init() { ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")}); }

    void theMemoryPageIsBuilt()
    {
        ShellFixture fixture;
        fixture.app->start();
        fixture.workspace().open(QStringLiteral("memory"));
        settle();
        QWidget *root = fixture.workspace().contentView();
        QCOMPARE(labelsWithText(root, QStringLiteral("此功能尚未在本版本提供。")).size(), 0);
        QCOMPARE(labelsWithText(root, QStringLiteral("只记你想记住的。")).size(), 1);
    }

    void trayAndSidebarFollowTheRecording()
    {
        ShellFixture fixture;
        QStringList questions;
        fixture.app->presentConfirmation = [&questions](const ShellServices::Confirmation &question) {
            questions << question.message;
            return true;
        };
        fixture.app->start();
        QVERIFY(!menuTitles(*fixture.app).contains(QStringLiteral("暂停现场录音")));

        fixture.app->memory().beginMemory();
        QCOMPARE(questions, QStringList{QStringLiteral("开始留下一段现场声音？")});
        QCOMPARE(fixture.app->recorderState(), QStringLiteral("recording"));
        QCOMPARE(fixture.workspace().page(), QStringLiteral("memory"));
        QCOMPARE(fixture.workspace().recordState()->text(), QStringLiteral("● 正在留下现场声音"));
        QVERIFY(menuTitles(*fixture.app).contains(QStringLiteral("暂停现场录音")));
        QVERIFY(menuTitles(*fixture.app).contains(QStringLiteral("停止录音并保存")));
        settle();
        // The sidebar's line and the page's recording card.
        QCOMPARE(labelsWithText(fixture.workspace().contentView(), QStringLiteral("● 正在留下现场声音")).size(), 2);

        fixture.app->runMenuAction(TrayAction::pause);
        QCOMPARE(fixture.app->recorderState(), QStringLiteral("paused"));
        QCOMPARE(fixture.workspace().recordState()->text(), QStringLiteral("Ⅱ 现场记忆已暂停"));
        QVERIFY(menuTitles(*fixture.app).contains(QStringLiteral("继续现场录音")));

        fixture.app->runMenuAction(TrayAction::pause);
        QCOMPARE(fixture.app->recorderState(), QStringLiteral("recording"));

        fixture.app->runMenuAction(TrayAction::stop);
        QCOMPARE(fixture.app->recorderState(), QStringLiteral("idle"));
        QCOMPARE(toastText(*fixture.app), QStringLiteral("已有现场片段已保存在本机。"));
        QCOMPARE(fixture.workspace().recordState()->text(), QStringLiteral("在你身边，随时可用。"));
        QVERIFY(!menuTitles(*fixture.app).contains(QStringLiteral("停止录音并保存")));
    }

    // With no microphone at all, nothing in the settings would help.
    void withoutAMicrophoneBeginSaysSo()
    {
        ShellFixture fixture;
        fixture.fakes.microphone = false;
        int questions = 0;
        fixture.app->presentConfirmation = [&questions](const ShellServices::Confirmation &) {
            ++questions;
            return true;
        };
        fixture.app->start();
        fixture.app->memory().beginMemory();
        QCOMPARE(fixture.alerts, QStringList{QStringLiteral("未找到可用麦克风。")});
        QCOMPARE(questions, 0);
        QCOMPARE(fixture.app->recorderState(), QStringLiteral("idle"));
        QVERIFY(!fixture.app->hasWorkspace() || fixture.workspace().page() != QStringLiteral("settings"));
    }

    // The question before a recording and the recording card speak of the tray only where
    // the desktop has one.
    void theTrayIsPromisedOnlyWhereThereIsOne_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::newRow("tray") << true;
        QTest::newRow("no tray") << false;
    }

    void theTrayIsPromisedOnlyWhereThereIsOne()
    {
        QFETCH(bool, tray);
        ShellFixture fixture;
        fixture.tray = tray;
        QStringList informative;
        fixture.app->presentConfirmation = [&informative](const ShellServices::Confirmation &question) {
            informative << question.informative;
            return true;
        };
        fixture.app->start();
        fixture.app->memory().beginMemory();
        QCOMPARE(informative.size(), 1);
        QCOMPARE(informative.first().contains(QStringLiteral("托盘")), tray);
        settle();
        QWidget *root = fixture.workspace().contentView();
        const QString trayNote = QStringLiteral("录音时系统托盘会显示状态；每 60 秒保存一段，收起窗口仍可从系统托盘停止。");
        const QString pageNote =
            QStringLiteral("录音状态显示在本页；每 60 秒保存一段，可随时在本页暂停或停止，关闭窗口会停止录音。");
        QCOMPARE(labelsWithText(root, trayNote).size(), tray ? 1 : 0);
        QCOMPARE(labelsWithText(root, pageNote).size(), tray ? 0 : 1);
        fixture.app->memory().endMemory();
    }

    // Quitting mid-recording finishes the clip: the microphone is released and the memory
    // made for its sound is kept (its transcription is repaired at the next launch).
    void quittingStopsTheRecording()
    {
        ShellFixture fixture;
        fixture.app->presentConfirmation = [](const ShellServices::Confirmation &) { return true; };
        fixture.app->start();
        fixture.app->memory().beginMemory();
        QCOMPARE(fixture.app->recorderState(), QStringLiteral("recording"));
        fixture.app->willTerminate();
        QCOMPARE(fixture.app->recorderState(), QStringLiteral("idle"));
        QVERIFY(!fixture.app->recorder().ticking());
    }

    void interruptedTranscriptionsAreRepairedAtLaunch()
    {
        // A document as the store writes it, with two memories a quit cut off.
        QByteArray state;
        {
            QTemporaryDir folder;
            LocalStore writer(folder.path());
            RememberOptions options;
            options.state = QStringLiteral("transcribing");
            options.audio = {QStringLiteral("GONE.m4a")};
            writer.remember(QString(), QStringLiteral("电脑麦克风 · 现场记录"), options);
            options.audio = {};
            options.originalText = QString();
            writer.remember(QStringLiteral("typed"), QStringLiteral("电脑麦克风 · 现场记录"), options);
            QFile file(writer.file());
            QVERIFY(file.open(QIODevice::ReadOnly));
            state = file.readAll();
        }
        ShellFixture fixture(state);
        QVERIFY2(!fixture.store->readError(), qPrintable(fixture.store->readError().value_or(QString())));
        QCOMPARE(fixture.store->state().memories.size(), 2);
        fixture.app->start();
        QStringList states;
        for (const MemoryEntry &memory : fixture.store->state().memories)
            states << memory.state;
        QCOMPARE(states, (QStringList{"saved", "audio_missing"}));
    }

    // A repair that cannot be saved does not stop the launch; the user is told.
    void aRepairThatCannotBeSavedIsToldAndLaunchGoesOn()
    {
        QByteArray state;
        {
            QTemporaryDir folder;
            LocalStore writer(folder.path());
            RememberOptions options;
            options.state = QStringLiteral("transcribing");
            writer.remember(QString(), QStringLiteral("电脑麦克风 · 现场记录"), options);
            QFile file(writer.file());
            QVERIFY(file.open(QIODevice::ReadOnly));
            state = file.readAll();
        }
        // The keys are free, so no later toast covers this one.
        ShellFixture fixture(state, true);
        // A folder where the document goes: every save fails, even for root.
        QVERIFY(QFile::remove(fixture.store->file()));
        QVERIFY(QDir().mkdir(fixture.store->file()));
        fixture.app->start();
        QVERIFY(fixture.app->launched());
        QCOMPARE(toastText(*fixture.app), QStringLiteral("已有原音仍保留；未完成的转写状态暂时无法保存，请在记忆页核查。"));
        QVERIFY(fixture.app->hasWorkspace());
    }
};

QTEST_MAIN(MemoryControllerTest)
#include "tst_memorycontroller.moc"
