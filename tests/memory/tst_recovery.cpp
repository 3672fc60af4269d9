// The repair at launch of memories whose transcription was cut off: which state each one
// gets from its text and its clips, how many it reports, and what it leaves alone.
#include "StoreTesting.h"

#include "memory/SavedTranscriptionRecovery.h"

#include <QtTest>

using namespace StoreTesting;

namespace {

// Lays out one audio file of a given kind in the audio folder.
void place(const QString &audio, const QString &name, const QString &kind)
{
    // A name may carry a folder part or "..". Creating the parent folder gives a "sub/" row a real
    // clip, and lets a "../" row point outside the audio folder.
    const QString path = audio + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A "clip" is 2048 non-empty bytes, "empty" is a zero-byte file, "folder" is a directory, and
    // "link" is a symlink to a real file. "none", or any other kind, places nothing.
    if (kind == QStringLiteral("clip"))
        writeBytes(path, QByteArray(2048, 'a'));
    else if (kind == QStringLiteral("empty"))
        writeBytes(path, {});
    else if (kind == QStringLiteral("folder"))
        QDir().mkpath(path);
    else if (kind == QStringLiteral("link")) {
        // The link's target is a real non-empty file, so only the fact that it is a link can make
        // the clip count as missing.
        writeBytes(audio + QStringLiteral("/target.bin"), QByteArray(2048, 'a'));
        QFile::link(audio + QStringLiteral("/target.bin"), path);
    }
}

// Builds a memory left in the transcribing state, as an interrupted transcription leaves it. The
// rows marked edited get an original text.
MemoryEntry interruptedMemory(LocalStore &store, const QString &text, bool edited, const QStringList &audio)
{
    RememberOptions options;
    options.audio = audio;
    options.state = RecordValues::memoryTranscribing;
    if (edited)
        options.originalText = QStringLiteral("原始转写");
    return store.remember(text, QStringLiteral("实时记忆"), options);
}

} // namespace

class RecoveryTest final : public QObject {
    Q_OBJECT
private slots:
    void newState_data();
    void newState();
    void countsEveryInterruptedMemoryAndLeavesTheOthers();
    void anUnreadableStoreIsLeftAlone();
    void aFailedSaveIsThrown();
};

// From the rows: edited, non-blank text becomes "saved" whatever the clips. Otherwise, one
// non-empty regular file named directly inside the audio folder gives "transcript_pending".
// Anything else gives "audio_missing".
void RecoveryTest::newState_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("edited");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("expected");

    const QString saved = QStringLiteral("saved");
    const QString pending = QStringLiteral("transcript_pending");
    const QString missing = QStringLiteral("audio_missing");
    const QString a = QStringLiteral("A1B2C3D4-0000-4000-8000-000000000001.m4a");
    const QString b = QStringLiteral("A1B2C3D4-0000-4000-8000-000000000002.m4a");

    QTest::newRow("edited text, no clip") << "我改过的文字" << true << QStringList{} << QStringList{} << saved;
    // Newline, tab and the ideographic space all count as blank, so this edit does not save the
    // memory.
    QTest::newRow("edited, only white space, a clip")
        << " \n\t\u3000" << true << QStringList{a} << QStringList{"clip"} << pending;
    QTest::newRow("edited, only white space, no clip") << " \n" << true << QStringList{a} << QStringList{"none"} << missing;
    QTest::newRow("not edited, a clip") << "半句" << false << QStringList{a} << QStringList{"clip"} << pending;
    // One usable clip is enough, even after an empty one.
    QTest::newRow("empty first clip, good second")
        << "" << false << QStringList{a, b} << QStringList{"empty", "clip"} << pending;
    QTest::newRow("only an empty clip") << "" << false << QStringList{a} << QStringList{"empty"} << missing;
    QTest::newRow("clip gone") << "" << false << QStringList{a} << QStringList{"none"} << missing;
    // The file really exists under "sub/", yet a name with a folder part is still treated as
    // missing.
    QTest::newRow("name with a folder part")
        << "" << false << QStringList{"sub/" + a} << QStringList{"clip"} << missing;
    QTest::newRow("name leading out of the folder")
        << "" << false << QStringList{"../" + a} << QStringList{"none"} << missing;
    // A directory or a symlink in the clip's place is rejected, even though something exists at
    // that name.
    QTest::newRow("a folder in the clip's place") << "" << false << QStringList{a} << QStringList{"folder"} << missing;
    QTest::newRow("a link in the clip's place") << "" << false << QStringList{a} << QStringList{"link"} << missing;
    // Unedited text alone, with no clip, is not enough to save the memory.
    QTest::newRow("no audio at all") << "文字" << false << QStringList{} << QStringList{} << missing;
}

void RecoveryTest::newState()
{
    QFETCH(QString, text);
    QFETCH(bool, edited);
    QFETCH(QStringList, names);
    QFETCH(QStringList, kinds);
    QFETCH(QString, expected);
    StoreFixture f;
    LocalStore &store = f.open();
    // Names and kinds pair by index, so every row keeps both lists the same length.
    for (qsizetype i = 0; i < names.size(); ++i)
        place(store.audioDirectory(), names.at(i), kinds.at(i));
    // "../name" must not find a clip beside the audio folder either.
    writeBytes(store.directory() + QLatin1Char('/') + QFileInfo(names.value(0)).fileName(), QByteArray(10, 'x'));
    const MemoryEntry before = interruptedMemory(store, text, edited, names);

    // The return value is how many memories were repaired; each row has exactly one.
    QCOMPARE(SavedTranscriptionRecovery::recover(store), 1);
    const MemoryEntry after = store.state().memories.first();
    QCOMPARE(after.state, expected);
    // Only the state may change; the text, the edited flag and the audio list stay as they were.
    QCOMPARE(after.text, before.text);
    QCOMPARE(after.userEdited, before.userEdited);
    QCOMPARE(after.audioFiles, before.audioFiles);

    // Saved at once: a second launch finds nothing left to repair.
    LocalStore &reopened = f.open();
    // A fresh store over the same folder already sees the new state, and a second pass repairs
    // nothing.
    QCOMPARE(reopened.state().memories.first().state, expected);
    QCOMPARE(SavedTranscriptionRecovery::recover(reopened), 0);
}

// The manual memory is never touched, and the memory already pending is not counted. The kept clip
// becomes pending, the unedited memory whose clip is gone becomes missing, and the edited one is
// saved. That makes three repairs.
void RecoveryTest::countsEveryInterruptedMemoryAndLeavesTheOthers()
{
    StoreFixture f;
    LocalStore &store = f.open();
    place(store.audioDirectory(), QStringLiteral("kept.m4a"), QStringLiteral("clip"));
    const MemoryEntry manual = store.remember(QStringLiteral("手动记下"), QStringLiteral("本机记录"));
    interruptedMemory(store, QString(), false, {QStringLiteral("kept.m4a")});
    interruptedMemory(store, QString(), false, {QStringLiteral("gone.m4a")});
    interruptedMemory(store, QStringLiteral("改好了"), true, {QStringLiteral("gone.m4a")});
    RememberOptions pending;
    pending.state = RecordValues::memoryTranscriptPending;
    pending.audio = {QStringLiteral("kept.m4a")};
    store.remember(QString(), QStringLiteral("实时记忆"), pending);

    QCOMPARE(SavedTranscriptionRecovery::recover(store), 3);
    QStringList states;
    for (const MemoryEntry &memory : store.state().memories)
        states.append(memory.state);
    // Memories list newest first, so this is the reverse of creation order, ending with the
    // untouched manual memory.
    QCOMPARE(states, (QStringList{"transcript_pending", "saved", "audio_missing", "transcript_pending", "saved"}));
    QCOMPARE(store.state().memories.last(), manual);
}

// When the store could not read its file, recovery does nothing: it returns 0, the file bytes stay
// identical, and the fixture records no changes.
void RecoveryTest::anUnreadableStoreIsLeftAlone()
{
    StoreFixture f;
    // Truncated JSON that the store cannot parse.
    const QByteArray broken = QByteArrayLiteral("{\"memories\": [{\"state\": \"transcribing\"");
    LocalStore &store = f.openWith(broken);
    QVERIFY(store.readError());
    QCOMPARE(SavedTranscriptionRecovery::recover(store), 0);
    QCOMPARE(f.fileBytes(), broken);
    QCOMPARE(f.changes, 0);
}

// A directory now sits where state.json was, so the save fails. Recovery must let that failure
// escape rather than report a count.
void RecoveryTest::aFailedSaveIsThrown()
{
    StoreFixture f;
    LocalStore &store = f.open();
    interruptedMemory(store, QString(), false, {});
    // state.json can no longer be replaced.
    QVERIFY(QFile::remove(f.stateFile()));
    QVERIFY(QDir().mkpath(f.stateFile() + QStringLiteral("/blocked")));
    const QString thrown = thrownBy([&] { SavedTranscriptionRecovery::recover(store); });
    // `thrownBy` yields "(nothing)" when no exception escapes. On failure, the message shows
    // whatever was thrown.
    QVERIFY2(thrown != QStringLiteral("(nothing)"), qPrintable(thrown));
}

QTEST_MAIN(RecoveryTest)
#include "tst_recovery.moc"
