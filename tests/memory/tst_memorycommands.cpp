// The memory commands over a pretend recorder platform, transcriber and shell: the guards of
// starting a recording, one memory per clip with its recording's group, the transcription's
// outcome, a clip that cannot be saved, the recorder's reports, retries, the edit dialog,
// the hand-over to Tavi and playback.
#include "MemoryTesting.h"

#include <QDir>

using namespace MemoryTesting;

namespace {

// The question beginMemory asks before any recording starts.
const QString consentMessage = QStringLiteral("开始留下一段现场声音？");
// The same retry sentence the transcriber answers with when it fails; here it appears as a notice.
const QString pendingText = QStringLiteral("片段转写未完成，原音仍保留，可重试");

}

class MemoryCommandsTest final : public QObject {
    Q_OBJECT
private slots:
    void beginIsGuarded_data();
    void beginIsGuarded();
    void consentPromisesTheTrayOnlyWhereThereIsOne_data();
    void consentPromisesTheTrayOnlyWhereThereIsOne();
    void eachClipBecomesAMemoryOfItsRecording();
    void transcriptionOutcome_data();
    void transcriptionOutcome();
    void aClipThatCannotBeSavedStopsTheRecordingOnce();
    void pauseResumeAndEnd();
    void recorderReports_data();
    void recorderReports();
    void retryTakesTheFirstUsableClip_data();
    void retryTakesTheFirstUsableClip();
    void retryWithoutRecognitionOpensSettings();
    void unclaimedClipsAreAdoptedOrRemovedAtLaunch();
    void noClipIsTouchedWhileTheStoreCannotBeRead();
    void editDialog_data();
    void editDialog();
    void savingTheTextAsShownWritesNothing();
    void handOver_data();
    void handOver();
    void playOnlyPlaysBareNames_data();
    void playOnlyPlaysBareNames();
    void playbackFailuresAreShownAndPlayersReplaced();
};

void MemoryCommandsTest::beginIsGuarded_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QStringList>("alerts");
    QTest::addColumn<QStringList>("pages");
    QTest::addColumn<int>("questions");
    QTest::addColumn<QString>("state");

    // Each row gives the alerts, the pages opened, the number of consent questions and the
    // recorder's state after one beginMemory.
    QTest::newRow("dictating") << "dictating" << QStringList{QStringLiteral("请先结束当前语音输入，再开始现场记忆。")}
                               << QStringList{} << 0 << "idle";
    QTest::newRow("already paused") << "paused" << QStringList{} << QStringList{"memory"} << 0 << "paused";
    QTest::newRow("microphone not allowed") << "microphone" << QStringList{QStringLiteral("先允许麦克风权限，再主动开始录音。")}
                                            << QStringList{"settings"} << 0 << "idle";
    // Nothing in the settings would help: the user is told what dictation tells them.
    QTest::newRow("no microphone at all") << "absent" << QStringList{QStringLiteral("未找到可用麦克风。")}
                                          << QStringList{} << 0 << "idle";
    QTest::newRow("declined") << "declined" << QStringList{} << QStringList{} << 1 << "idle";
    QTest::newRow("disk full") << "full" << QStringList{QStringLiteral("存储空间不足，录音未开启。")} << QStringList{} << 1
                               << "idle";
    QTest::newRow("started elsewhere while asking") << "raced" << QStringList{} << QStringList{"memory"} << 1
                                                    << "recording";
    QTest::newRow("starts") << "starts" << QStringList{} << QStringList{"memory"} << 1 << "recording";
}

void MemoryCommandsTest::beginIsGuarded()
{
    QFETCH(QString, situation);
    QFETCH(QStringList, alerts);
    QFETCH(QStringList, pages);
    QFETCH(int, questions);
    QFETCH(QString, state);

    MemoryFixture f;
    f.dictating = situation == QLatin1String("dictating");
    // "microphone" and "absent" both take away permission, but only "absent" also has no device;
    // the first opens the settings page and the second only alerts.
    f.microphone = situation != QLatin1String("microphone") && situation != QLatin1String("absent");
    f.microphonePresent = situation != QLatin1String("absent");
    // Only "declined" answers the consent question with no.
    f.shell.answer = situation != QLatin1String("declined");
    if (situation == QLatin1String("full"))
        f.recording.freeBytes = ClipRecorder::minimumFreeBytes - 1;
    // A paused recording is not started again; beginMemory only opens the memory page, without
    // asking.
    if (situation == QLatin1String("paused")) {
        f.recorder().start(f.store->audioDirectory());
        f.recorder().pause();
    }
    if (situation == QLatin1String("raced"))
        f.shell.whileAsking = [&f] { f.recorder().start(f.store->audioDirectory()); };
    // Compared afterwards, to tell whether this call made a new group.
    const QString groupBefore = f.commands->recordingGroup();

    f.commands->beginMemory();

    QCOMPARE(f.shell.alerts, alerts);
    QCOMPARE(f.shell.pages, pages);
    QCOMPARE(f.shell.questions.size(), questions);
    QCOMPARE(f.recorder().state(), state);
    if (questions) {
        QCOMPARE(f.shell.questions.first().message, consentMessage);
        QCOMPARE(f.shell.questions.first().confirmTitle, QStringLiteral("开始记录"));
        QCOMPARE(f.shell.questions.first().backTitle, QStringLiteral("暂不"));
    }
    // Only a recording this command started has a new group.
    if (situation == QLatin1String("starts") || situation == QLatin1String("full"))
        QVERIFY(f.commands->recordingGroup() != groupBefore);
    else
        QCOMPARE(f.commands->recordingGroup(), groupBefore);
}

void MemoryCommandsTest::consentPromisesTheTrayOnlyWhereThereIsOne_data()
{
    QTest::addColumn<bool>("tray");
    QTest::addColumn<QString>("informative");
    // The consent text promises a tray only when the fixture reports one; otherwise it points to
    // the memory page.
    QTest::newRow("tray") << true
                          << QStringLiteral("原音每 60 秒保存一段。录音时系统托盘显示状态，可随时暂停或停止。"
                                            "请先取得谈话参与者的同意。转写会遵循你的本机语音设置，不会自动交给云端。");
    QTest::newRow("no tray") << false
                             << QStringLiteral("原音每 60 秒保存一段。录音时可在“我的记忆”页查看状态，随时暂停或停止。"
                                               "请先取得谈话参与者的同意。转写会遵循你的本机语音设置，不会自动交给云端。");
}

void MemoryCommandsTest::consentPromisesTheTrayOnlyWhereThereIsOne()
{
    QFETCH(bool, tray);
    QFETCH(QString, informative);
    MemoryFixture f;
    f.tray = tray;
    // Declining keeps the test at the question, which is all it looks at.
    f.shell.answer = false;
    f.commands->beginMemory();
    QCOMPARE(f.shell.questions.size(), 1);
    QCOMPARE(f.shell.questions.first().informative, informative);
}

void MemoryCommandsTest::eachClipBecomesAMemoryOfItsRecording()
{
    MemoryFixture f;
    const Timestamp began = f.recording.now;
    f.commands->beginMemory();
    const QString group = f.commands->recordingGroup();
    // A group is 36 characters in upper case, the same shape as the clip names adopted at launch.
    QCOMPARE(group.size(), 36);
    QCOMPARE(group, group.toUpper());

    // 150 seconds with a clip every 60 seconds gives clips of 60, 60 and 30 seconds: three
    // memories, created at began + 0, + 60 and + 120 seconds.
    f.recording.play(150 * 1000);
    f.commands->endMemory();
    QCOMPARE(f.shell.notices, QStringList{QStringLiteral("已有现场片段已保存在本机。")});
    QCOMPARE(f.recorder().state(), ClipRecorder::idle);

    QList<MemoryEntry> memories = f.memories();
    QCOMPARE(memories.size(), 3);
    // The store keeps the newest first.
    std::reverse(memories.begin(), memories.end());
    for (int i = 0; i < memories.size(); ++i) {
        const MemoryEntry &memory = memories[i];
        QCOMPARE(memory.text, QString());
        QCOMPARE(memory.source, QStringLiteral("电脑麦克风 · 现场记录"));
        QCOMPARE(memory.origin, QStringLiteral("microphone:") + group);
        QCOMPARE(memory.state, QStringLiteral("transcribing"));
        QCOMPARE(memory.audioFiles.size(), 1);
        // Only a bare file name is stored, and it resolves inside the store's audio directory.
        QVERIFY(!memory.audioFiles.first().contains(QLatin1Char('/')));
        QVERIFY(QFileInfo::exists(f.store->audioDirectory() + QLatin1Char('/') + memory.audioFiles.first()));
        QCOMPARE(memory.createdAt.sinceReference, began.sinceReference + 60.0 * i);
    }

    // A second recording has a group of its own; the toast shows even with nothing running.
    f.commands->beginMemory();
    QVERIFY(f.commands->recordingGroup() != group);
    f.commands->endMemory();
    // The second endMemory finds nothing running yet still shows the notice: three notices across
    // the two recordings.
    f.commands->endMemory();
    QCOMPARE(f.shell.notices.size(), 3);
}

void MemoryCommandsTest::transcriptionOutcome_data()
{
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("notices");
    QTest::newRow("recognised") << true << "saved" << "hello there" << QStringList{};
    QTest::newRow("failed") << false << "transcript_pending" << "" << QStringList{pendingText};
}

void MemoryCommandsTest::transcriptionOutcome()
{
    QFETCH(bool, succeeds);
    QFETCH(QString, state);
    QFETCH(QString, text);
    QFETCH(QStringList, notices);

    MemoryFixture f;
    f.commands->beginMemory();
    // 61 seconds finishes one 60-second clip, so exactly one memory exists and its recogniser has
    // been made.
    f.recording.play(61 * 1000);
    QCOMPARE(f.memories().size(), 1);
    FakeSpeechRecognizer *recognizer = f.recognizer(0);
    QVERIFY(recognizer);
    if (succeeds)
        recognizer->finalText(QStringLiteral("hello there"));
    else
        recognizer->fail(QStringLiteral("no speech"));
    // Polled, because the memory's state is written after the transcriber answers.
    QTRY_COMPARE(f.memories().first().state, state);
    QCOMPARE(f.memories().first().text, text);
    QCOMPARE(f.shell.notices, notices);
    QVERIFY(f.shell.alerts.isEmpty());
}

// A store that refuses every save: the recorder used to hand the same clip over again from
// inside the failed save, forever. Now: one alert, the recorder idle with the microphone
// off, the clip handed over once and left on disk.
void MemoryCommandsTest::aClipThatCannotBeSavedStopsTheRecordingOnce()
{
    // The store file is not valid JSON, so the store reports a read error and refuses every save.
    MemoryFixture f(QByteArray("{\"memories\": [ not json"));
    QVERIFY(f.store->readError());
    f.commands->beginMemory();
    QCOMPARE(f.recorder().state(), ClipRecorder::recording);
    f.recording.play(61 * 1000);

    QCOMPARE(f.shell.alerts, QStringList{QStringLiteral("录音已停止：片段元数据保存失败，已有原音仍留在数据目录。")});
    QCOMPARE(f.recorder().state(), ClipRecorder::idle);
    QVERIFY(!f.recording.listening());
    QVERIFY(!f.recorder().ticking());
    // The clip was finished exactly once and is still on disk, even though no memory names it.
    QCOMPARE(f.recording.clips->finished.size(), 1);
    QVERIFY(QFileInfo::exists(f.recording.clips->finished.first()));
    // Nothing is transcribed for a memory that was never saved.
    QCOMPARE(f.transcriber->running(), 0);
    QVERIFY(f.recognizers.isEmpty());
}

void MemoryCommandsTest::pauseResumeAndEnd()
{
    MemoryFixture f;
    // Toggling with no recording does nothing.
    f.commands->toggleMemoryPause();
    QCOMPARE(f.recorder().state(), ClipRecorder::idle);

    f.commands->beginMemory();
    const QString group = f.commands->recordingGroup();
    f.recording.play(10 * 1000);
    f.commands->toggleMemoryPause();
    QCOMPARE(f.recorder().state(), ClipRecorder::paused);
    QVERIFY(!f.recording.listening());

    // Resuming on a full disk is refused with the recorder's sentence.
    f.recording.freeBytes = 0;
    f.commands->toggleMemoryPause();
    QCOMPARE(f.recorder().state(), ClipRecorder::paused);
    QCOMPARE(f.shell.alerts.size(), 1);

    // 2^40 bytes is far above any minimum, so resuming goes ahead.
    f.recording.freeBytes = qint64(1) << 40;
    f.commands->toggleMemoryPause();
    QCOMPARE(f.recorder().state(), ClipRecorder::recording);
    f.recording.play(10 * 1000);
    f.commands->endMemory();
    // Both halves belong to the same recording.
    QCOMPARE(f.memories().size(), 2);
    for (const MemoryEntry &memory : f.memories())
        QCOMPARE(memory.origin, QStringLiteral("microphone:") + group);
}

void MemoryCommandsTest::recorderReports_data()
{
    QTest::addColumn<QStringList>("reports");
    QTest::addColumn<QStringList>("notices");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("changes");

    const QString recordingLine = QStringLiteral("● 正在留下现场声音");
    const QString pausedLine = QStringLiteral("Ⅱ 现场记忆已暂停");
    const QString idleLine = QStringLiteral("在你身边，随时可用。");
    const QString interrupted = QStringLiteral("录音已中断，已有片段保留");

    // Repeating "recording" rewrites the status line each time but counts as a state change only
    // once.
    QTest::newRow("a repeated state changes only the line")
        << QStringList{"recording", "recording", "recording"} << QStringList{}
        << QStringList{recordingLine, recordingLine, recordingLine} << 1;
    QTest::newRow("pause") << QStringList{"recording", "paused"} << QStringList{} << QStringList{recordingLine, pausedLine}
                           << 2;
    // A report that is neither a state nor repeated is shown as a notice, leaves the line at idle,
    // and still counts as a change: three changes in all.
    QTest::newRow("an encoder error after idle")
        << QStringList{"recording", "idle", interrupted} << QStringList{interrupted}
        << QStringList{recordingLine, idleLine, idleLine} << 3;
    // The state starts as idle, so a first report of idle changes nothing.
    QTest::newRow("idle at first is no change") << QStringList{"idle"} << QStringList{} << QStringList{idleLine} << 0;
}

void MemoryCommandsTest::recorderReports()
{
    QFETCH(QStringList, reports);
    QFETCH(QStringList, notices);
    QFETCH(QStringList, lines);
    QFETCH(int, changes);

    MemoryFixture f;
    for (const QString &report : reports)
        f.commands->recorderStateChanged(report, 0.5);
    QCOMPARE(f.shell.notices, notices);
    QCOMPARE(f.statusLines, lines);
    QCOMPARE(f.stateChanges, changes);
    // previousRecordState keeps the last report as it came, even when that report was the
    // interruption sentence.
    QCOMPARE(f.commands->previousRecordState(), reports.last());
}

void MemoryCommandsTest::retryTakesTheFirstUsableClip_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("transcribed");

    QTest::newRow("all missing") << QStringList{"A.m4a", "B.m4a"} << "";
    QTest::newRow("first missing") << QStringList{"A.m4a", "real.m4a"} << "real.m4a";
    // Names with a path separator, ".", ".." and the empty name are passed over, never resolved
    // against the audio directory.
    QTest::newRow("paths and dots skipped") << QStringList{"../state.json", ".", "..", "", "real.m4a"} << "real.m4a";
    QTest::newRow("folder, link and empty file skipped")
        << QStringList{"folder.m4a", "link.m4a", "empty.m4a", "real.m4a"} << "real.m4a";
    QTest::newRow("two usable, first wins") << QStringList{"real.m4a", "other.m4a"} << "real.m4a";
}

void MemoryCommandsTest::retryTakesTheFirstUsableClip()
{
    QFETCH(QStringList, names);
    QFETCH(QString, transcribed);

    MemoryFixture f;
    const QString audio = f.store->audioDirectory();
    f.writeClip(QStringLiteral("real.m4a"));
    f.writeClip(QStringLiteral("other.m4a"));
    f.writeClip(QStringLiteral("empty.m4a"), QByteArray());
    QVERIFY(QDir(audio).mkdir(QStringLiteral("folder.m4a")));
    // The link points at a usable clip, yet it is skipped for being a link.
    QVERIFY(QFile::link(audio + QStringLiteral("/real.m4a"), audio + QStringLiteral("/link.m4a")));
    const MemoryEntry memory = f.remember(QString(), names, QStringLiteral("transcript_pending"));

    f.commands->retryMemory(memory);
    QVERIFY(f.shell.notices.isEmpty());
    QVERIFY(f.shell.pages.isEmpty());
    // With no usable clip, the memory stays pending, nothing starts, and no notice or page
    // appears.
    if (transcribed.isEmpty()) {
        QCOMPARE(f.memories().first().state, QStringLiteral("transcript_pending"));
        QCOMPARE(f.transcriber->running(), 0);
        return;
    }
    QCOMPARE(f.memories().first().state, QStringLiteral("transcribing"));
    FakeSpeechRecognizer *recognizer = f.recognizer(0);
    QVERIFY(recognizer);
    recognizer->finalText(QStringLiteral("again"));
    QTRY_COMPARE(f.memories().first().state, QStringLiteral("saved"));
    QCOMPARE(f.memories().first().text, QStringLiteral("again"));
    // Only the first usable clip is transcribed, even when a second one would work.
    QCOMPARE(f.recognizers.size(), 1);
}

void MemoryCommandsTest::retryWithoutRecognitionOpensSettings()
{
    MemoryFixture f;
    // Without recognition, retrying opens settings with a notice and leaves the memory pending.
    f.recognition = false;
    f.writeClip(QStringLiteral("real.m4a"));
    const MemoryEntry memory = f.remember(QString(), {QStringLiteral("real.m4a")}, QStringLiteral("transcript_pending"));
    f.commands->retryMemory(memory);
    QCOMPARE(f.shell.pages, QStringList{"settings"});
    QCOMPARE(f.shell.notices, QStringList{QStringLiteral("允许语音识别后，可回来继续整理原音。")});
    QCOMPARE(f.memories().first().state, QStringLiteral("transcript_pending"));
}

// At launch, a clip no memory names (the one a crash left open) gets a memory of its own and
// is transcribed when it holds sound, and goes when it holds none; anything that is not
// plainly one of our clips, or cannot be read, is left alone.
void MemoryCommandsTest::unclaimedClipsAreAdoptedOrRemovedAtLaunch()
{
    MemoryFixture f;
    const QString audio = f.store->audioDirectory();
    // Adopted names are 36 upper-case characters plus ".m4a"; the lower-case and "notes" names do
    // not have that shape and are left alone.
    const QString claimed = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001.m4a");
    const QString sound = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000002.m4a");
    const QString header = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000003.m4a");
    const QString empty = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000004.m4a");
    const QString unreadable = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000005.m4a");
    const QString link = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000006.m4a");
    const QString lowerCase = QStringLiteral("0a1b2c3d-0000-4000-8000-000000000007.m4a");
    const QString other = QStringLiteral("notes.m4a");
    for (const QString &name : {claimed, sound, header, unreadable, lowerCase, other})
        f.writeClip(name);
    f.writeClip(empty, QByteArray());
    QVERIFY(QFile::link(audio + QLatin1Char('/') + sound, audio + QLatin1Char('/') + link));
    const MemoryEntry kept = f.remember(QStringLiteral("kept"), {claimed}, QStringLiteral("saved"));
    // By default the reader returns samples; header has no samples and unreadable has a decode
    // error.
    f.reader->answer = DecodedClip{PcmBuffer(16000, 100), std::nullopt};
    f.reader->answers.insert(header, DecodedClip{});
    f.reader->answers.insert(unreadable, DecodedClip{{}, QStringLiteral("moov atom not found")});
    const Timestamp before = Timestamp::now();

    f.commands->adoptUnclaimedClips();
    // Only sound is adopted: claimed already has a memory, header and empty are deleted, and
    // unreadable, link, lowerCase and other stay.
    QTRY_COMPARE_WITH_TIMEOUT(f.memories().size(), 2, 30000);

    const MemoryEntry adopted = f.memories().first().id == kept.id ? f.memories().last() : f.memories().first();
    QCOMPARE(adopted.audioFiles, QStringList{sound});
    QCOMPARE(adopted.state, QStringLiteral("transcribing"));
    QCOMPARE(adopted.source, QStringLiteral("电脑麦克风 · 现场记录"));
    QVERIFY(adopted.origin.startsWith(QStringLiteral("microphone:")));
    // "microphone:" is 11 characters, followed by a 36-character group.
    QCOMPARE(adopted.origin.size(), 11 + 36);
    // Dated when the clip began (its file was made just before), not when it was found.
    QVERIFY2(qAbs(adopted.createdAt.sinceReference - before.sinceReference) < 5,
             qPrintable(QString::number(adopted.createdAt.sinceReference - before.sinceReference)));

    // Only the clip with sound was read as sound; the empty file was not even opened.
    // The transcription reads its clip on a worker thread of its own: wait for it.
    QTRY_COMPARE_WITH_TIMEOUT(f.reader->reads.load(), 3 + 1, 30000); // sound, header, unreadable, then the transcription
    // The adopted clip's transcription is the only recogniser made so far.
    FakeSpeechRecognizer *recognizer = f.recognizer(0);
    QVERIFY(recognizer);
    recognizer->finalText(QStringLiteral("words from before the crash"));
    QCOMPARE(f.memories().first().id == kept.id ? f.memories().last().text : f.memories().first().text,
             QStringLiteral("words from before the crash"));

    // Listed by name: header and empty are gone and everything else is untouched.
    const QStringList left = QDir(audio).entryList(QDir::Files | QDir::System, QDir::Name);
    QCOMPARE(left, (QStringList{claimed, sound, unreadable, link, lowerCase, other}));

    // A second launch finds nothing more to do.
    f.commands->adoptUnclaimedClips();
    QTest::qWait(200);
    QCOMPARE(f.memories().size(), 2);
}

void MemoryCommandsTest::noClipIsTouchedWhileTheStoreCannotBeRead()
{
    // When the store cannot be read, even an empty clip is neither read nor deleted, since it
    // cannot be known which clips are claimed.
    MemoryFixture f("{ not a document");
    QVERIFY(f.store->readError());
    const QString name = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000003.m4a");
    f.writeClip(name, QByteArray());
    f.commands->adoptUnclaimedClips();
    QTest::qWait(200);
    QCOMPARE(f.reader->reads.load(), 0);
    QVERIFY(QFileInfo::exists(f.store->audioDirectory() + QLatin1Char('/') + name));
}

void MemoryCommandsTest::editDialog_data()
{
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("deleteConfirmed");
    QTest::addColumn<bool>("transcriptArrives");
    QTest::addColumn<int>("memoriesAfter");
    QTest::addColumn<QString>("textAfter");
    QTest::addColumn<bool>("editedAfter");
    QTest::addColumn<QStringList>("alerts");

    // The enum travels through the data table as an int and is cast back in editDialog().
    const int save = int(MemoryEditResult::Choice::save);
    const int cancel = int(MemoryEditResult::Choice::cancel);
    const int remove = int(MemoryEditResult::Choice::remove);
    // One character past the limit, so the save is refused with an alert.
    const QString tooLong(LocalStore::memoryTextLimit + 1, QLatin1Char('x'));

    // The text is saved exactly as typed, with its outer spaces and newline, and marked as edited.
    QTest::newRow("save as typed, untrimmed") << save << "  new words \n" << false << false << 1 << "  new words \n"
                                              << true << QStringList{};
    QTest::newRow("cancel") << cancel << "ignored" << false << false << 1 << "" << false << QStringList{};
    QTest::newRow("delete confirmed") << remove << "" << true << false << 0 << "" << false << QStringList{};
    QTest::newRow("delete kept") << remove << "" << false << false << 1 << "" << false << QStringList{};
    QTest::newRow("too long") << save << tooLong << false << false << 1 << "" << false
                              << QStringList{QStringLiteral("内容太长，请分段保存。")};
    // The transcript that arrived under the dialog is not overwritten by the text shown.
    QTest::newRow("transcript arrived, text untouched")
        << save << "" << false << true << 1 << "the transcript" << false << QStringList{};
    // The user's own words win over it.
    QTest::newRow("transcript arrived, text edited")
        << save << "mine" << false << true << 1 << "mine" << true << QStringList{};
}

void MemoryCommandsTest::editDialog()
{
    QFETCH(int, choice);
    QFETCH(QString, typed);
    QFETCH(bool, deleteConfirmed);
    QFETCH(bool, transcriptArrives);
    QFETCH(int, memoriesAfter);
    QFETCH(QString, textAfter);
    QFETCH(bool, editedAfter);
    QFETCH(QStringList, alerts);

    MemoryFixture f;
    f.writeClip(QStringLiteral("A.m4a"));
    const MemoryEntry memory = f.remember(QString(), {QStringLiteral("A.m4a")}, QStringLiteral("transcribing"));
    f.editAnswer = {MemoryEditResult::Choice(choice), typed};
    f.shell.answer = deleteConfirmed;
    if (transcriptArrives)
        f.whileEditing = [&] { f.store->finishTranscript(memory.id, QStringLiteral("the transcript"), true); };

    f.commands->editMemory(memory);

    // The editor opened once, showing the memory's empty text.
    QCOMPARE(f.editorTexts, QStringList{QString()});
    QVERIFY(f.editorInformative.first().startsWith(QStringLiteral("电脑麦克风 · 现场记录 · ")));
    QCOMPARE(f.memories().size(), memoriesAfter);
    QCOMPARE(f.shell.alerts, alerts);
    // The memory list is refreshed exactly once, whatever the choice.
    QCOMPARE(f.refreshes, 1);
    if (choice == int(MemoryEditResult::Choice::remove)) {
        QCOMPARE(f.shell.questions.size(), 1);
        QCOMPARE(f.shell.questions.first().message, QStringLiteral("删除本机原音和文字？"));
        QCOMPARE(f.shell.questions.first().informative, QStringLiteral("已导出的副本不在此处删除。"));
        QCOMPARE(f.shell.questions.first().confirmTitle, QStringLiteral("删除"));
        QCOMPARE(f.shell.questions.first().backTitle, QStringLiteral("保留"));
        // The clip goes with its memory.
        QCOMPARE(QFileInfo::exists(f.store->audioDirectory() + QStringLiteral("/A.m4a")), !deleteConfirmed);
    }
    if (memoriesAfter) {
        QCOMPARE(f.memories().first().text, textAfter);
        QCOMPARE(f.memories().first().userEdited, editedAfter);
    }
}

// "保存文字" on a text left as it was changes nothing: no edited mark, no new revision, no
// write; characters a plain-text round trip would rewrite are kept.
void MemoryCommandsTest::savingTheTextAsShownWritesNothing()
{
    MemoryFixture f;
    // A no-break space, CRLF and a line separator: characters a plain-text round trip could
    // rewrite, which must still compare as unchanged.
    const QString text = QStringLiteral("a\u00A0b\r\nc\u2028d");
    const MemoryEntry memory = f.remember(text, {}, QStringLiteral("saved"));
    QFile state(f.data.path() + QStringLiteral("/state.json"));
    QVERIFY(state.open(QIODevice::ReadOnly));
    // The file's bytes before the edit, so the check below can prove that nothing was written.
    const QByteArray before = state.readAll();
    state.close();

    f.editAnswer = {MemoryEditResult::Choice::save, text};
    f.commands->editMemory(memory);

    QCOMPARE(f.memories().size(), 1);
    QCOMPARE(f.memories().first().text, text);
    QCOMPARE(f.memories().first().userEdited, false);
    QCOMPARE(f.memories().first().revision, memory.revision);
    QVERIFY(state.open(QIODevice::ReadOnly));
    QCOMPARE(state.readAll(), before);
    QCOMPARE(f.shell.alerts, QStringList{});
    QCOMPARE(f.refreshes, 1);

    // A real change is saved as typed and marked.
    f.editAnswer = {MemoryEditResult::Choice::save, text + QStringLiteral("\u00A0!")};
    f.commands->editMemory(f.memories().first());
    QCOMPARE(f.memories().first().text, text + QStringLiteral("\u00A0!"));
    QCOMPARE(f.memories().first().userEdited, true);
    QVERIFY(f.memories().first().revision > memory.revision);
}

void MemoryCommandsTest::handOver_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("audio");
    QTest::addColumn<bool>("edited");
    QTest::addColumn<QString>("sourceSuffix");
    QTest::addColumn<QString>("contextType");

    QTest::newRow("only spaces") << " \n\t " << QStringList{"A.m4a"} << false << "" << "";
    // The user's edit selects user_edited_transcript, and the source ID names only the first of
    // the two clips.
    QTest::newRow("edited, two clips") << "words" << QStringList{"A.m4a", "B.m4a"} << true << ":segment:A.m4a"
                                       << "user_edited_transcript";
    QTest::newRow("transcript") << "words" << QStringList{"A.m4a"} << false << ":segment:A.m4a" << "audio_transcript";
    // Typed text with no audio uses "text" as its segment, and the context is the text untrimmed.
    QTest::newRow("typed") << " words " << QStringList{} << false << ":segment:text" << "text";
}

void MemoryCommandsTest::handOver()
{
    QFETCH(QString, text);
    QFETCH(QStringList, audio);
    QFETCH(bool, edited);
    QFETCH(QString, sourceSuffix);
    QFETCH(QString, contextType);

    MemoryFixture f;
    MemoryEntry memory;
    memory.text = text;
    memory.source = QStringLiteral("会议");
    memory.audioFiles = audio;
    memory.userEdited = edited;
    f.commands->handOver(memory);

    if (contextType.isEmpty()) {
        QVERIFY(f.handOvers.isEmpty());
        QCOMPARE(f.shell.notices, QStringList{QStringLiteral("这段只有原音。完成转写后，再交给 Tavi。")});
        return;
    }
    QCOMPARE(f.handOvers.size(), 1);
    const MemoryHandOver &opening = f.handOvers.first();
    QCOMPARE(opening.prefill, QStringLiteral("请帮我分析这段记忆"));
    // The context is the memory's text exactly as stored.
    QCOMPARE(opening.context, text);
    QCOMPARE(opening.sourceID, QStringLiteral("memory:") + memory.id + sourceSuffix);
    QCOMPARE(opening.contextType, contextType);
    QCOMPARE(opening.sourceLabel, QStringLiteral("会议"));
}

void MemoryCommandsTest::playOnlyPlaysBareNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("played");
    QTest::newRow("clip") << "A.m4a" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot dot") << ".." << false;
    // Names that are not bare are refused without an alert.
    QTest::newRow("path") << "../state.json" << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
}

void MemoryCommandsTest::playOnlyPlaysBareNames()
{
    QFETCH(QString, name);
    QFETCH(bool, played);
    MemoryFixture f;
    f.commands->play(name);
    QCOMPARE(f.playback->played.size(), played ? 1 : 0);
    if (played)
        QCOMPARE(f.playback->played.first(), f.store->audioDirectory() + QStringLiteral("/A.m4a"));
    QVERIFY(f.shell.alerts.isEmpty());
}

void MemoryCommandsTest::playbackFailuresAreShownAndPlayersReplaced()
{
    MemoryFixture f;
    f.commands->play(QStringLiteral("A.m4a"));
    f.commands->play(QStringLiteral("B.m4a"));
    // The second clip replaced the first player.
    QCOMPARE(f.playback->alive, 1);
    QCOMPARE(f.playback->played.size(), 2);

    // A player that refuses its clip leads to one alert.
    f.playback->refusal = QStringLiteral("no decoder");
    f.commands->play(QStringLiteral("C.m4a"));
    QCOMPARE(f.shell.alerts, QStringList{QStringLiteral("原音暂时无法播放。")});
}

QTEST_MAIN(MemoryCommandsTest)
#include "tst_memorycommands.moc"
