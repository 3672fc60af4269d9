// The rules for memories: what remember records, how edits and late transcriptions
// change text, original text and revision, the length limits counted in user-perceived
// characters, and which audio clips a deletion may remove.
#include "StoreTesting.h"

#include <QtTest>

using namespace StoreTesting;

namespace {

// One step applied to the memory under test. `now` is the fixture's clock.
using Step = std::function<void(LocalStore &store, const QString &id, Timestamp &now)>;

// Changes only the text; audio and state stay nullopt, which updateMemory treats as unchanged, and
// the clock is ignored.
Step edit(const QString &text, bool userEdited = false)
{
    return [=](LocalStore &store, const QString &id, Timestamp &) {
        store.updateMemory(id, MemoryUpdate{text, std::nullopt, std::nullopt, userEdited});
    };
}

Step update(const MemoryUpdate &change)
{
    // Passes the whole update as given, for rows that set audio or state.
    return [=](LocalStore &store, const QString &id, Timestamp &) { store.updateMemory(id, change); };
}

Step finish(const std::optional<QString> &text, bool successful)
{
    // A nullopt text means the result carried no text, and successful decides whether the state
    // ends as "saved" or "transcript_pending", as the rows below show.
    return [=](LocalStore &store, const QString &id, Timestamp &) { store.finishTranscript(id, text, successful); };
}

Step later(double seconds)
{
    // Only moves the fixture clock, so a later finish is stamped that many seconds after the
    // start, which gives the 5.0 in transcribedAfter.
    return [=](LocalStore &, const QString &, Timestamp &now) { now = now.addingSeconds(seconds); };
}

// A step aimed at a memory that does not exist.
Step elsewhere(const Step &step)
{
    // The clock is still passed through, so the wrapped step sees the same time as any other step.
    return [=](LocalStore &store, const QString &, Timestamp &now) {
        step(store, QStringLiteral("00000000-0000-0000-0000-000000000000"), now);
    };
}

// The defaults describe a memory just made by remember and left alone. Rows use positional
// aggregate initialisation, so fields must be given in declaration order.
struct Expected {
    QString text;
    QString originalText;
    qint64 revision = 1;
    bool userEdited = false;
    QString state = QStringLiteral("saved");
    // Seconds after the start time, or absent.
    std::optional<double> transcribedAfter;
    // Clip names in the order the memory should list them.
    QStringList audio;
};

// nfc and nfd spell the same word, one with a precomposed é and one with e plus a combining acute;
// they differ as QStrings but are canonically equal.
const QString nfc = QStringLiteral("caf\u00e9");
const QString nfd = QStringLiteral("cafe\u0301");

} // namespace

// The QTest data columns below can hold only types that are registered with the meta-type system.
Q_DECLARE_METATYPE(QList<Step>)
Q_DECLARE_METATYPE(Expected)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(RememberOptions)
Q_DECLARE_METATYPE(MemoryEntry)

class StoreMemoriesTest : public QObject {
    Q_OBJECT

private slots:
    void rememberRecordsTheMemory_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<RememberOptions>("options");
        QTest::addColumn<QString>("originalText");
        QTest::addColumn<bool>("userEdited");
        QTest::addColumn<double>("createdAfter");
        QTest::addColumn<double>("endedAfter");

        // Builds the options for one row. When at is given, the start time is set to a fixed base
        // plus that offset; the rows with -600 expect createdAt at start - 600, so they rely on
        // that base being the fixture's starting clock.
        const auto with = [](std::optional<QString> original, QStringList audio = {}, std::optional<double> at = {}) {
            RememberOptions o;
            o.originalText = original;
            o.audio = audio;
            // Without at, remember takes its time from the fixture clock.
            if (at)
                o.at = Timestamp{721692800.25 + *at};
            return o;
        };
        const QString a = QStringLiteral("整理后的文字");
        const QString b = QStringLiteral("原始识别文字");
        QTest::newRow("no original: the text, not edited") << a << with({}) << a << false << 0.0 << 0.0;
        QTest::newRow("original equal to text: not edited") << a << with(a) << a << false << 0.0 << 0.0;
        QTest::newRow("original differs: edited") << a << with(b) << b << true << 0.0 << 0.0;
        // The original is stored exactly as given (nfd) while the text stays nfc, and canonical
        // equality keeps userEdited false.
        QTest::newRow("original canonically equal: not edited") << nfc << with(nfd) << nfd << false << 0.0 << 0.0;
        // An empty original passed explicitly is not the same as none: it is kept empty and counts
        // as different from the text.
        QTest::newRow("original given empty: edited, original stays empty")
            << a << with(QString()) << QString() << true << 0.0 << 0.0;
        QTest::newRow("empty segment") << QString() << with({}) << QString() << false << 0.0 << 0.0;
        // With audio, the end time is now, 600 seconds after the given start; without audio, the
        // end time equals the start.
        QTest::newRow("audio and a start ten minutes ago: ends now")
            << a << with({}, {QStringLiteral("clip.m4a")}, -600.0) << a << false << -600.0 << 0.0;
        QTest::newRow("no audio and a start ten minutes ago: ends when it began")
            << a << with({}, {}, -600.0) << a << false << -600.0 << -600.0;
    }

    void rememberRecordsTheMemory()
    {
        QFETCH(QString, text);
        QFETCH(RememberOptions, options);
        QFETCH(QString, originalText);
        QFETCH(bool, userEdited);
        QFETCH(double, createdAfter);
        QFETCH(double, endedAfter);

        StoreFixture f;
        LocalStore &store = f.open();
        const Timestamp start = f.now;
        // These three options are the same for every row, so rows differ only in text, original,
        // audio and start.
        options.bundle = QStringLiteral("org.example.app");
        options.origin = QStringLiteral("explicit_voice_or_text");
        options.state = QStringLiteral("transcribing");

        const MemoryEntry m = store.remember(text, QStringLiteral("测试应用"), options);
        QVERIFY(isUpperCaseUuid(m.id));
        QCOMPARE(m.text, text);
        QCOMPARE(m.source, QStringLiteral("测试应用"));
        QCOMPARE(m.sourceBundle, QStringLiteral("org.example.app"));
        QCOMPARE(m.origin, QStringLiteral("explicit_voice_or_text"));
        QCOMPARE(m.state, QStringLiteral("transcribing"));
        QCOMPARE(m.audioFiles, options.audio);
        QCOMPARE(m.originalText, originalText);
        QCOMPARE(m.userEdited, userEdited);
        QCOMPARE(m.revision, qint64(1));
        // Offsets are in seconds from the fixture's clock at the time of opening.
        QCOMPARE(m.createdAt.sinceReference, start.sinceReference + createdAfter);
        QVERIFY(m.endedAt);
        QCOMPARE(m.endedAt->sinceReference, start.sinceReference + endedAfter);
        QVERIFY(!m.transcribedAt);

        // A single remember causes exactly one change notification.
        QCOMPARE(f.changes, 1);
        QCOMPARE(store.state().memories.size(), 1);
        QCOMPARE(store.state().memories.first(), m);
        // Opening the fixture again must report the same entry as the store in memory.
        QCOMPARE(f.open().state().memories.first(), m);
    }

    void newestMemoryComesFirst()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        const MemoryEntry first = store.remember(QStringLiteral("一"), QStringLiteral("测试"));
        const MemoryEntry second = store.remember(QStringLiteral("二"), QStringLiteral("测试"));
        QVERIFY(first.id != second.id);
        QCOMPARE(store.state().memories.size(), 2);
        // remember puts the new memory at the front of the list.
        QCOMPARE(store.state().memories.at(0).id, second.id);
        QCOMPARE(store.state().memories.at(1).id, first.id);
    }

    // A memory made by remember, then a sequence of edits and late transcriptions. The
    // first text that arrives becomes the original for good, a manual edit is never
    // replaced, and each content change counts one revision.
    void editSequences_data()
    {
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<Expected>("expected");
        // saves is the number of change notifications caused by the steps alone; the count from
        // remember is reset before the steps run.
        QTest::addColumn<int>("saves");

        const QString abc = QStringLiteral("abc");
        const QString abd = QStringLiteral("abd");
        const QString manual = QStringLiteral("手动修订");
        const QString late = QStringLiteral("较迟到达的识别");
        const QString pending = QStringLiteral("transcript_pending");
        const QString clip = QStringLiteral("b.m4a");

        // A change that changes nothing writes nothing.
        QTest::newRow("same text, not edited: no revision, nothing written")
            << abc << QList<Step>{edit(abc)} << Expected{abc, abc, 1, false} << 0;
        // The flag going from false to true counts as one content change, which gives revision 2.
        QTest::newRow("same text marked edited: one revision")
            << abc << QList<Step>{edit(abc, true)} << Expected{abc, abc, 2, true} << 1;
        // The second call changes nothing because the flag is already set, so there is neither a
        // revision nor a save.
        QTest::newRow("same text marked edited twice: still one")
            << abc << QList<Step>{edit(abc, true), edit(abc, true)} << Expected{abc, abc, 2, true} << 1;
        QTest::newRow("new text keeps the original")
            << abc << QList<Step>{edit(abd)} << Expected{abd, abc, 2, false} << 1;
        // The nfd spelling replaces the text and is saved once, but canonical equality means no
        // revision.
        QTest::newRow("canonically equal text is no change")
            << nfc << QList<Step>{edit(nfd)} << Expected{nfd, nfc, 1, false} << 1;
        // With an empty start, abc is the first text to arrive and becomes the original; abd then
        // makes revision 3.
        QTest::newRow("empty segment, then abc, then abd")
            << QString() << QList<Step>{edit(abc), edit(abd)} << Expected{abd, abc, 3, false} << 2;
        // Late results follow the same rules as edits; transcribedAt comes from the last finish, 5
        // seconds in.
        QTest::newRow("empty segment, late abc, late abd")
            << QString() << QList<Step>{finish(abc, true), later(5), finish(abd, true)}
            << Expected{abd, abc, 3, false, QStringLiteral("saved"), 5.0} << 2;
        // The manual text stays, but the late result becomes the original because the original was
        // still empty; revision counts both changes.
        QTest::newRow("empty segment edited by hand, then a late result")
            << QString() << QList<Step>{edit(manual, true), later(5), finish(late, true)}
            << Expected{manual, late, 3, true, QStringLiteral("saved"), 5.0} << 2;
        // The original is already abc, so the late result changes no text and no revision. It
        // still saves once for its state and time stamp.
        QTest::newRow("late result on an edited memory changes nothing of the text")
            << abc << QList<Step>{edit(manual, true), later(5), finish(late, true)}
            << Expected{manual, abc, 2, true, QStringLiteral("saved"), 5.0} << 2;
        // A failed result leaves transcribedAt unset and the state at transcript_pending.
        QTest::newRow("failed late result on an edited memory")
            << abc << QList<Step>{edit(manual, true), finish(late, false)} << Expected{manual, abc, 2, true, pending} << 2;
        QTest::newRow("late result replaces an unedited text")
            << abc << QList<Step>{finish(abd, true)} << Expected{abd, abc, 2, false, QStringLiteral("saved"), 0.0} << 1;
        QTest::newRow("late result equal to the text: no revision")
            << abc << QList<Step>{finish(abc, true)} << Expected{abc, abc, 1, false, QStringLiteral("saved"), 0.0} << 1;
        QTest::newRow("late result canonically equal: no revision")
            << nfc << QList<Step>{finish(nfd, true)} << Expected{nfd, nfc, 1, false, QStringLiteral("saved"), 0.0} << 1;
        // Even a failed result replaces text that no one has edited by hand.
        QTest::newRow("failed late result still replaces the text")
            << abc << QList<Step>{finish(abd, false)} << Expected{abd, abc, 2, false, pending} << 1;
        QTest::newRow("no text, failed: only the state")
            << abc << QList<Step>{finish(std::nullopt, false)} << Expected{abc, abc, 1, false, pending} << 1;
        // The first finish stamps time 0. The failed finish without text sets pending, and the
        // successful one sets saved again but keeps the 0.0 stamp rather than taking 5. That makes
        // three saves.
        QTest::newRow("no text, successful: transcription time kept")
            << abc << QList<Step>{finish(abd, true), later(5), finish(std::nullopt, false), finish(std::nullopt, true)}
            << Expected{abd, abc, 2, false, QStringLiteral("saved"), 0.0} << 3;
        // Empty text on an empty segment is no content change, but it still stamps and saves.
        QTest::newRow("empty late result on an empty segment")
            << QString() << QList<Step>{finish(QString(), true)}
            << Expected{QString(), QString(), 1, false, QStringLiteral("saved"), 0.0} << 1;
        QTest::newRow("audio appended counts a revision")
            << abc << QList<Step>{update(MemoryUpdate{std::nullopt, clip, std::nullopt, false})}
            << Expected{abc, abc, 2, false, QStringLiteral("saved"), std::nullopt, {clip}} << 1;
        // Text and audio each count one revision, 1 to 3, and both are written in one save.
        QTest::newRow("text and audio together: two revisions")
            << abc << QList<Step>{update(MemoryUpdate{abd, clip, QStringLiteral("transcribing"), false})}
            << Expected{abd, abc, 3, false, QStringLiteral("transcribing"), std::nullopt, {clip}} << 1;
        // A state change is saved but is not counted as a revision.
        QTest::newRow("state only: text and revision untouched")
            << abc << QList<Step>{update(MemoryUpdate{std::nullopt, std::nullopt, QStringLiteral("audio_missing"), false})}
            << Expected{abc, abc, 1, false, QStringLiteral("audio_missing")} << 1;
        // userEdited without any text is ignored entirely, so nothing is saved.
        QTest::newRow("edited flag without text has no effect")
            << abc << QList<Step>{update(MemoryUpdate{std::nullopt, std::nullopt, std::nullopt, true})}
            << Expected{abc, abc, 1, false} << 0;
        // All three kinds of step aimed at an id that does not exist leave the memory untouched
        // and save nothing.
        QTest::newRow("unknown memory: nothing, no save")
            << abc
            << QList<Step>{elsewhere(edit(abd, true)), elsewhere(finish(abd, true)),
                           elsewhere(update(MemoryUpdate{std::nullopt, clip, std::nullopt, false}))}
            << Expected{abc, abc, 1, false} << 0;
    }

    void editSequences()
    {
        QFETCH(QString, initial);
        QFETCH(QList<Step>, steps);
        QFETCH(Expected, expected);
        QFETCH(int, saves);

        StoreFixture f;
        LocalStore &store = f.open();
        const Timestamp start = f.now;
        const QString id = store.remember(initial, QStringLiteral("测试")).id;
        // Resetting the count leaves only the steps' own saves to compare with saves.
        f.changes = 0;
        for (const Step &step : steps)
            step(store, id, f.now);

        QCOMPARE(store.state().memories.size(), 1);
        const MemoryEntry m = store.state().memories.first();
        QCOMPARE(m.text, expected.text);
        QCOMPARE(m.originalText, expected.originalText);
        QCOMPARE(m.revision, expected.revision);
        QCOMPARE(m.userEdited, expected.userEdited);
        QCOMPARE(m.state, expected.state);
        QCOMPARE(m.transcribedAt.has_value(), expected.transcribedAfter.has_value());
        if (expected.transcribedAfter)
            QCOMPARE(m.transcribedAt->sinceReference, start.sinceReference + *expected.transcribedAfter);
        QCOMPARE(m.audioFiles, expected.audio);
        QCOMPARE(f.changes, saves);
        // The reopened store is compared only for rows whose steps wrote something.
        if (saves > 0)
            QCOMPARE(f.open().state().memories.first(), m);
    }

    // Limits count user-perceived characters: "👍🏽" is one, though it is four UTF-16
    // units and two code points.
    void lengthLimits_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("originalText");
        // thrown is the expected exception message, or "(nothing)" when the call must succeed.
        QTest::addColumn<QString>("thrown");

        const QString none = QStringLiteral("(nothing)");
        const QString rememberLimit = QStringLiteral("内容超过 20 万字，请分段保存。");
        const QString editLimit = QStringLiteral("内容太长，请分段保存。");
        // thumbsUp is one character but four UTF-16 units, so atLimit is 800000 units long and
        // must still pass.
        const QString atLimit = repeated(thumbsUp, 200000);
        const QString overLimit = repeated(thumbsUp, 200001);
        // 200000 pairs of e and a combining acute are 400000 code points but only 200000
        // characters, which is within the limit.
        const QString combining = repeated(QStringLiteral("e\u0301"), 200000);
        const std::optional<QString> absent;

        QTest::newRow("remember 200000") << "remember" << atLimit << absent << none;
        QTest::newRow("remember 200001") << "remember" << overLimit << absent << rememberLimit;
        QTest::newRow("remember 200000 with combining marks") << "remember" << combining << absent << none;
        QTest::newRow("remember 200000 ASCII") << "remember" << QString(200000, u'a') << absent << none;
        QTest::newRow("remember 200001 ASCII") << "remember" << QString(200001, u'a') << absent << rememberLimit;
        // The original text has the same limit as the text, even when the text itself is short.
        QTest::newRow("remember original 200000") << "remember" << QStringLiteral("短") << std::optional(atLimit) << none;
        QTest::newRow("remember original 200001")
            << "remember" << QStringLiteral("短") << std::optional(overLimit) << rememberLimit;
        QTest::newRow("edit 200000") << "edit" << atLimit << absent << none;
        // An update over the limit fails with a different, shorter message than remember does.
        QTest::newRow("edit 200001") << "edit" << overLimit << absent << editLimit;
    }

    void lengthLimits()
    {
        QFETCH(QString, operation);
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, originalText);
        QFETCH(QString, thrown);

        StoreFixture f;
        LocalStore &store = f.open();
        const MemoryEntry before = store.remember(QStringLiteral("原来"), QStringLiteral("测试"));
        // A snapshot of the file taken before the attempt proves below that a refused call writes
        // nothing.
        const QByteArray bytes = f.fileBytes();
        f.changes = 0;

        if (operation == QLatin1String("remember")) {
            RememberOptions options;
            options.originalText = originalText;
            QCOMPARE(thrownBy([&] { store.remember(text, QStringLiteral("测试"), options); }), thrown);
        } else {
            // The update also carries audio, a state and the edited flag, so the refused case
            // shows that none of them is applied partly.
            const MemoryUpdate change{text, QStringLiteral("x.m4a"), QStringLiteral("transcribing"), true};
            QCOMPARE(thrownBy([&] { store.updateMemory(before.id, change); }), thrown);
        }

        if (thrown == QLatin1String("(nothing)")) {
            QCOMPARE(f.changes, 1);
            // This holds for both operations: a new memory comes first, and an edit changes the
            // only memory.
            QCOMPARE(store.state().memories.first().text, text);
        } else {
            // Refused before anything changed: not the text, not the audio, not the state.
            QCOMPARE(f.changes, 0);
            QCOMPARE(store.state().memories.size(), 1);
            QCOMPARE(store.state().memories.first(), before);
            QCOMPARE(f.fileBytes(), bytes);
        }
    }

    // Only clips named by a bare file name are deleted, one plain file at a time: never a
    // folder, never a path that leads out of Audio.
    void deleteMemoryRemovesOnlyItsOwnClips()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        const QString audio = f.audioDirectory();
        QDir().mkpath(audio + QStringLiteral("/c"));
        QDir().mkpath(audio + QStringLiteral("/folder"));
        // Files that must survive the deletion: another memory's clip, files in subfolders, a file
        // one level above Audio, and one outside the data folder.
        const QStringList sentinels{
            audio + QStringLiteral("/keep.m4a"),       audio + QStringLiteral("/c/d.m4a"),
            audio + QStringLiteral("/folder/e.m4a"),   f.dataDirectory() + QStringLiteral("/b.m4a"),
            f.temp.path() + QStringLiteral("/outside.m4a"),
        };
        for (const QString &path : sentinels)
            QVERIFY(writeBytes(path, "clip"));
        QVERIFY(writeBytes(audio + QStringLiteral("/a.m4a"), "clip"));
        // link.m4a is a symbolic link inside Audio that points at the file outside.
        QVERIFY(QFile::link(f.temp.path() + QStringLiteral("/outside.m4a"), audio + QStringLiteral("/link.m4a")));

        RememberOptions doomed;
        // Only a.m4a and link.m4a are bare names of entries that exist. The others are an upward
        // path, subpaths, empty, dot names, folders, an absolute path and a missing file, and none
        // of them may remove anything or stop the deletion.
        doomed.audio = {QStringLiteral("a.m4a"),  QStringLiteral("../b.m4a"), QStringLiteral("c/d.m4a"),
                        QString(),                QStringLiteral("."),        QStringLiteral(".."),
                        QStringLiteral("folder"), QStringLiteral("c"),        QStringLiteral("link.m4a"),
                        QStringLiteral("/tmp"),   QStringLiteral("missing.m4a")};
        RememberOptions kept;
        kept.audio = {QStringLiteral("keep.m4a")};
        // This memory owns keep.m4a, so it also checks that deleting one memory leaves another
        // memory's clips alone.
        const MemoryEntry other = store.remember(QStringLiteral("留下"), QStringLiteral("测试"), kept);
        const MemoryEntry memory = store.remember(QStringLiteral("删掉"), QStringLiteral("测试"), doomed);
        f.changes = 0;

        store.deleteMemory(memory.id);

        QCOMPARE(f.changes, 1);
        QCOMPARE(store.state().memories.size(), 1);
        QCOMPARE(store.state().memories.first().id, other.id);
        QVERIFY(!QFileInfo::exists(audio + QStringLiteral("/a.m4a")));
        // The link itself goes; what it points at stays.
        QVERIFY(!QFileInfo(audio + QStringLiteral("/link.m4a")).isSymLink());
        for (const QString &path : sentinels)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        // Folders, Audio itself included, are never removed, even when named as a clip.
        QVERIFY(QFileInfo(audio).isDir());
        QVERIFY(QFileInfo(audio + QStringLiteral("/c")).isDir());
        QVERIFY(QFileInfo(audio + QStringLiteral("/folder")).isDir());
        QVERIFY(QFileInfo::exists(f.stateFile()));
        QCOMPARE(f.open().state().memories.size(), 1);
    }

    void deleteMemoryWhoseSaveFailsKeepsTheClips()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        RememberOptions options;
        options.audio = {QStringLiteral("a.m4a")};
        const MemoryEntry memory = store.remember(QStringLiteral("删掉"), QStringLiteral("测试"), options);
        QVERIFY(writeBytes(f.audioDirectory() + QStringLiteral("/a.m4a"), "clip"));
        // Putting a folder in place of the state file makes the save fail.
        QVERIFY(QFile::remove(f.stateFile()));
        QVERIFY(QDir().mkdir(f.stateFile()));
        f.changes = 0;

        const QString thrown = thrownBy([&] { store.deleteMemory(memory.id); });
        // The failure must come from the platform save, not from a refusal by the store.
        QVERIFY2(throwsPlatformFailure(thrown), qPrintable(thrown));
        QCOMPARE(f.changes, 0);
        // The clip is still on disk, since the deletion's save did not succeed.
        QVERIFY(QFileInfo::exists(f.audioDirectory() + QStringLiteral("/a.m4a")));
        // The removal itself stays in memory, as every change does when its save fails.
        QVERIFY(store.state().memories.isEmpty());
    }

    void deleteMemoryOfUnknownIdDoesNothing()
    {
        StoreFixture f;
        LocalStore &store = f.open();
        store.remember(QStringLiteral("留下"), QStringLiteral("测试"));
        // The file bytes before and after must match exactly, so not even a rewrite with the same
        // content is allowed.
        const QByteArray bytes = f.fileBytes();
        f.changes = 0;
        store.deleteMemory(QStringLiteral("00000000-0000-0000-0000-000000000000"));
        QCOMPARE(f.changes, 0);
        QCOMPARE(store.state().memories.size(), 1);
        QCOMPARE(f.fileBytes(), bytes);
    }

    // A document may name one memory twice; deleting it removes both, also when the id
    // is taken straight from the list that the deletion rearranges.
    void deleteMemoryRemovesEveryCopy()
    {
        StoreFixture f;
        // a and b are copies of one full memory; b only gets its own id.
        QJsonObject a = fullMemory();
        QJsonObject b = fullMemory();
        b.insert(QStringLiteral("id"), QStringLiteral("B"));
        QJsonObject document = fullDocument();
        // Each id appears twice, and the list order interleaves them.
        document.insert(QStringLiteral("memories"), QJsonArray{a, b, a, b});
        LocalStore &store = f.openWith(compact(document));
        QVERIFY(!store.readError());

        // The id is passed straight from the first entry of the list that deleteMemory itself
        // changes.
        store.deleteMemory(store.state().memories.first().id);
        // Both copies of a are gone and both copies of b remain.
        QCOMPARE(store.state().memories.size(), 2);
        for (const MemoryEntry &m : store.state().memories)
            QCOMPARE(m.id, QStringLiteral("B"));
    }
};

QTEST_GUILESS_MAIN(StoreMemoriesTest)
#include "tst_storememories.moc"
