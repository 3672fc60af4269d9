// The clip recorder's states, clips and meter over a pretend microphone, writer, volume and
// clock, and what happens when the owner stops it from inside a clip's hand-over.
#include "RecorderTesting.h"

#include "StoreTesting.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

using namespace RecorderTesting;
using StoreTesting::thrownBy;

namespace {

bool isClipName(const QString &path)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.m4a$"));
    return pattern.match(QFileInfo(path).fileName()).hasMatch();
}

constexpr qint64 minute = 60 * 1000;
constexpr qsizetype samplesPerMinute = 60 * AudioInput::sampleRate;

} // namespace

class ClipRecorderTest final : public QObject {
    Q_OBJECT
private slots:
    void startWithoutPermissionThrowsAndReportsNothing();
    void startFailures_data();
    void startFailures();
    void freeSpaceBoundary_data();
    void freeSpaceBoundary();
    void hundredFiftySecondsMakeThreeClipsWithoutLosingSound();
    void startWhileRecordingOrPausedDoesNothing();
    void pauseClosesTheMicrophoneAndResumeStartsANewClip();
    void pauseAndResumeOutsideTheirStatesDoNothing();
    void stopWhileIdleReportsIdleAndHandsNothingOver();
    void anEmptyClipIsNotReported_data();
    void anEmptyClipIsNotReported();
    void pauseAndStopKeepWhatTheDeviceStillHolds_data();
    void pauseAndStopKeepWhatTheDeviceStillHolds();
    void level_data();
    void level();
    void recordingEndsByItself_data();
    void recordingEndsByItself();
    void anOwnerThatStopsInsideTheHandOver_data();
    void anOwnerThatStopsInsideTheHandOver();
    void deletedWhileRecordingLeavesNoTicking();
};

// Permission is checked before anything is made: no microphone object, no opened clip and no state
// report may exist after the refusal.
void ClipRecorderTest::startWithoutPermissionThrowsAndReportsNothing()
{
    RecorderFixture f;
    f.allowed = false;
    QCOMPARE(thrownBy([&] { f.recorder->start(f.directory()); }), QStringLiteral("请先允许麦克风权限。"));
    QCOMPARE(f.recorder->state(), QStringLiteral("idle"));
    QVERIFY(f.reports.isEmpty());
    QVERIFY(f.clips->opened.isEmpty());
    QCOMPARE(f.microphonesMade, 0);
}

// Each row switches on exactly one cause of failure; "no folder" passes an empty QString as the
// directory instead of the fixture's folder.
void ClipRecorderTest::startFailures_data()
{
    QTest::addColumn<bool>("writerOpens");
    QTest::addColumn<bool>("microphoneStarts");
    QTest::addColumn<bool>("emptyFolderName");

    QTest::newRow("the clip cannot be created") << false << true << false;
    QTest::newRow("the microphone refuses") << true << false << false;
    QTest::newRow("no folder") << true << true << true;
}

// Whatever refuses, the user reads the same sentence, and nothing is left behind: no file,
// no open microphone, no meter.
void ClipRecorderTest::startFailures()
{
    QFETCH(bool, writerOpens);
    QFETCH(bool, microphoneStarts);
    QFETCH(bool, emptyFolderName);
    RecorderFixture f;
    f.clips->failOpen = !writerOpens;
    f.microphoneStarts = microphoneStarts;

    // All three causes must produce the same thrown sentence, so the user cannot tell them apart
    // and the test pins that down.
    QCOMPARE(thrownBy([&] { f.recorder->start(emptyFolderName ? QString() : f.directory()); }),
             QStringLiteral("录音未能启动。"));
    QCOMPARE(f.recorder->state(), QStringLiteral("idle"));
    QVERIFY(!f.recorder->ticking());
    QVERIFY(f.reports.isEmpty());
    QVERIFY(!f.listening());
    // An empty file listing proves the writer left no partial clip behind, even when it was the
    // microphone that refused after the clip was opened.
    QCOMPARE(QDir(f.directory()).entryList(QDir::Files), QStringList());

    // Nothing of the failed attempt stands in the way of the next one.
    f.clips->failOpen = false;
    f.microphoneStarts = true;
    // The same fixture is reused after the failure, so a leftover open writer or microphone from
    // the first attempt would surface here.
    f.recorder->start(f.directory());
    QCOMPARE(f.recorder->state(), QStringLiteral("recording"));
    QVERIFY(f.listening());
}

void ClipRecorderTest::freeSpaceBoundary_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<qint64>("available");
    QTest::addColumn<bool>("records");

    // The threshold is 64 MiB: exactly that much records, one byte less is refused, and a negative
    // value stands for "space unknown", which is allowed to record.
    const qint64 limit = 67108864;
    // The same three amounts are checked at each point where a clip is opened: the first start, a
    // resume after a pause, and the cut into a new clip.
    for (const QString &when : {QStringLiteral("start"), QStringLiteral("resume"), QStringLiteral("rotation")}) {
        QTest::addRow("%s with exactly 64 MiB", qPrintable(when)) << when << limit << true;
        QTest::addRow("%s with one byte less", qPrintable(when)) << when << limit - 1 << false;
        QTest::addRow("%s with the space unknown", qPrintable(when)) << when << qint64(-1) << true;
    }
}

void ClipRecorderTest::freeSpaceBoundary()
{
    QFETCH(QString, when);
    QFETCH(qint64, available);
    QFETCH(bool, records);
    RecorderFixture f;
    // Maps the -1 row value to std::nullopt, which the fixture reads as a free space it could not
    // determine.
    const auto setSpace = [&] { f.freeBytes = available < 0 ? std::nullopt : std::optional<qint64>(available); };
    // Only the "start" rows limit space before starting; the other rows must start with the
    // fixture's default space so the check is met later.
    if (when == QStringLiteral("start"))
        setSpace();
    // thrownBy yields "(nothing)" when the call does not throw, which is what the successful rows
    // compare against.
    const QString thrownAtStart = thrownBy([&] { f.recorder->start(f.directory()); });

    if (when == QStringLiteral("start")) {
        QCOMPARE(thrownAtStart, records ? QStringLiteral("(nothing)") : QStringLiteral("存储空间不足，录音未开启。"));
        QCOMPARE(f.recorder->state(), records ? QStringLiteral("recording") : QStringLiteral("idle"));
        // On success the only report is the "recording" state; on refusal nothing is reported at
        // all.
        QCOMPARE(f.reports.size(), records ? 1 : 0);
    } else if (when == QStringLiteral("resume")) {
        // Pausing before changing the space makes resume the first point at which the new amount
        // is checked; a refusal throws and leaves the recorder paused.
        f.recorder->pause();
        setSpace();
        QCOMPARE(thrownBy([&] { f.recorder->resume(); }),
                 records ? QStringLiteral("(nothing)") : QStringLiteral("存储空间不足，录音未开启。"));
        QCOMPARE(f.recorder->state(), records ? QStringLiteral("recording") : QStringLiteral("paused"));
        QCOMPARE(f.listening(), records);
    } else {
        setSpace();
        // One minute of sound reaches the cut, so the first clip is handed over whatever the
        // space; only the opening of the next clip is at stake.
        f.play(minute);
        QCOMPARE(f.segments.size(), 1);
        // A refusal at the cut does not throw: the recorder goes idle on its own and reports the
        // reason after the "idle" change.
        QCOMPARE(f.recorder->state(), records ? QStringLiteral("recording") : QStringLiteral("idle"));
        QCOMPARE(f.listening(), records);
        QCOMPARE(f.recorder->ticking(), records);
        if (!records)
            QCOMPARE(f.changes(), (QStringList{QStringLiteral("recording"), QStringLiteral("idle"),
                                               QStringLiteral("录音停止：存储空间或设备不可用")}));
    }
}

// 150 seconds with a cut every 60 seconds gives two cuts while playing and a third clip closed by
// stop.
void ClipRecorderTest::hundredFiftySecondsMakeThreeClipsWithoutLosingSound()
{
    RecorderFixture f;
    // The start time is taken before start() so each clip's start can be compared against whole
    // minutes after it.
    const Timestamp began = f.now;
    f.recorder->start(f.directory());
    QVERIFY(f.recorder->ticking());
    f.play(150 * 1000);
    QCOMPARE(f.segments.size(), 2);
    f.recorder->stop();

    QCOMPARE(f.segments.size(), 3);
    // Clip i must start 60·i seconds after the recording began, within a tolerance of 1e-3.
    for (int i = 0; i < 3; ++i)
        QVERIFY(qAbs(f.segments.at(i).began.sinceReference - began.addingSeconds(60 * i).sinceReference) < 1e-3);
    QStringList names;
    for (const Segment &segment : std::as_const(f.segments)) {
        // Every clip must have an uppercase UUID name and sit directly in the recording folder.
        QVERIFY2(isClipName(segment.file), qPrintable(segment.file));
        QCOMPARE(QFileInfo(segment.file).absolutePath(), QFileInfo(f.directory()).absoluteFilePath());
        names.append(segment.file);
    }
    // Removing duplicates and still counting three proves each clip got its own file.
    names.removeDuplicates();
    QCOMPARE(names.size(), 3);
    // The writer finished the files in the same order as the clips were handed over.
    QCOMPARE(f.clips->finished, names);

    // Cut in the running stream: every sample is in exactly one clip.
    QCOMPARE(f.clips->samples.value(names.at(0)).size(), samplesPerMinute);
    QCOMPARE(f.clips->samples.value(names.at(1)).size(), samplesPerMinute);
    QCOMPARE(f.clips->samples.value(names.at(2)).size(), samplesPerMinute / 2);
    // The microphone may already be gone after stop, so a null pointer counts as one start; with
    // one microphone made, the cuts never reopened the device.
    QCOMPARE(f.microphone ? f.microphone->starts : 1, 1);
    QCOMPARE(f.microphonesMade, 1);
    QCOMPARE(f.changes(), (QStringList{QStringLiteral("recording"), QStringLiteral("idle")}));
    QVERIFY(!f.recorder->ticking());
    QVERIFY(!f.listening());
}

void ClipRecorderTest::startWhileRecordingOrPausedDoesNothing()
{
    RecorderFixture f;
    f.recorder->start(f.directory());
    // A second start while recording is ignored: no second clip is opened and no second
    // "recording" is reported.
    f.recorder->start(f.directory());
    QCOMPARE(f.clips->opened.size(), 1);
    QCOMPARE(f.changes(), QStringList{QStringLiteral("recording")});

    f.recorder->pause();
    // Start while paused is also ignored; it neither resumes nor reopens the microphone.
    f.recorder->start(f.directory());
    QCOMPARE(f.recorder->state(), QStringLiteral("paused"));
    QCOMPARE(f.clips->opened.size(), 1);
    QVERIFY(!f.listening());
    QCOMPARE(f.changes(), (QStringList{QStringLiteral("recording"), QStringLiteral("paused")}));
}

void ClipRecorderTest::pauseClosesTheMicrophoneAndResumeStartsANewClip()
{
    RecorderFixture f;
    f.recorder->start(f.directory());
    // 4800 ms of sound, so the first clip holds 4.8 seconds' worth of samples when pause closes
    // it.
    f.play(4800);
    f.recorder->pause();
    QCOMPARE(f.segments.size(), 1);
    QCOMPARE(f.recorder->state(), QStringLiteral("paused"));
    QVERIFY(!f.listening());
    // The tick keeps running while paused, even though the microphone is closed.
    QVERIFY(f.recorder->ticking());

    // A paused recorder hears nothing, however long the pause.
    f.play(2 * minute);
    QCOMPARE(f.segments.size(), 1);
    // The total written is still 4.8 seconds' worth after two minutes of pause, so nothing was
    // recorded during it.
    QCOMPARE(f.clips->totalSamples(), 4800 * AudioInput::sampleRate / 1000);

    // The resumed clip's start time must be the moment of resume, after the whole pause, not the
    // original start.
    const Timestamp resumedAt = f.now;
    f.recorder->resume();
    QVERIFY(f.listening());
    f.play(3000);
    f.recorder->stop();
    QCOMPARE(f.segments.size(), 2);
    QVERIFY(f.segments.at(1).file != f.segments.at(0).file);
    QCOMPARE(f.segments.at(1).began, resumedAt);
    QCOMPARE(f.clips->samples.value(f.segments.at(1).file).size(), 3 * AudioInput::sampleRate);
    QCOMPARE(f.changes(), (QStringList{QStringLiteral("recording"), QStringLiteral("paused"),
                                       QStringLiteral("recording"), QStringLiteral("idle")}));
}

void ClipRecorderTest::pauseAndResumeOutsideTheirStatesDoNothing()
{
    RecorderFixture f;
    f.recorder->pause();
    f.recorder->resume();
    QCOMPARE(f.recorder->state(), QStringLiteral("idle"));
    QVERIFY(f.reports.isEmpty());

    f.recorder->start(f.directory());
    // Resume while recording and a second pause while paused are ignored: one clip, one "paused"
    // report.
    f.recorder->resume();
    f.play(1200);
    f.recorder->pause();
    f.recorder->pause();
    QCOMPARE(f.segments.size(), 1);
    QCOMPARE(f.changes(), (QStringList{QStringLiteral("recording"), QStringLiteral("paused")}));
}

void ClipRecorderTest::stopWhileIdleReportsIdleAndHandsNothingOver()
{
    RecorderFixture f;
    // Stop while idle reports "idle" on every call, but makes no microphone and hands no clip
    // over.
    f.recorder->stop();
    f.recorder->stop();
    QCOMPARE(f.changes(), (QStringList{QStringLiteral("idle"), QStringLiteral("idle")}));
    QVERIFY(f.segments.isEmpty());
    QCOMPARE(f.microphonesMade, 0);
}

void ClipRecorderTest::anEmptyClipIsNotReported_data()
{
    QTest::addColumn<bool>("zeroBytes");
    QTest::newRow("a file of no bytes") << true;
    QTest::newRow("stopped right after the cut, before any sound") << false;
}

void ClipRecorderTest::anEmptyClipIsNotReported()
{
    QFETCH(bool, zeroBytes);
    RecorderFixture f;
    f.clips->emptyFiles = zeroBytes;
    f.recorder->start(f.directory());
    // With zero-byte files, 2.4 s go into a clip whose file stays empty; otherwise exactly one
    // minute ends at the cut, opening a second clip that stop closes before any sound reaches it.
    f.play(zeroBytes ? 2400 : minute);
    f.recorder->stop();
    // Neither an empty file nor a soundless clip is handed over; in the one-minute row only the
    // first clip is.
    QCOMPARE(f.segments.size(), zeroBytes ? 0 : 1);
    QCOMPARE(f.clips->opened.size(), zeroBytes ? 1 : 2);
    // A clip that got sound but whose file is empty is left where it is, untouched; a clip
    // that never got any sound is only a header, and goes.
    QCOMPARE(QFileInfo::exists(f.clips->opened.last()), zeroBytes);
    // Only the reported clip's file remains; the soundless second clip was removed.
    if (!zeroBytes)
        QCOMPARE(QDir(f.directory()).entryList(QDir::Files), QStringList{QFileInfo(f.segments.first().file).fileName()});
    QCOMPARE(f.changes(), (QStringList{QStringLiteral("recording"), QStringLiteral("idle")}));
}

void ClipRecorderTest::pauseAndStopKeepWhatTheDeviceStillHolds_data()
{
    QTest::addColumn<bool>("pause");
    QTest::newRow("pause") << true;
    QTest::newRow("stop") << false;
}

// The device holds the last few tens of milliseconds when the user pauses or stops: they end
// the clip instead of being dropped.
void ClipRecorderTest::pauseAndStopKeepWhatTheDeviceStillHolds()
{
    QFETCH(bool, pause);
    RecorderFixture f;
    f.recorder->start(f.directory());
    f.play(1200);
    QVERIFY(f.microphone);
    // held stands for sound still in the device when it is closed; the clip must grow by exactly
    // its size.
    const PcmBuffer held(1024, 1234);
    f.microphone->recorded = held;
    if (pause)
        f.recorder->pause();
    else
        f.recorder->stop();
    QCOMPARE(f.segments.size(), 1);
    const PcmBuffer clip = f.clips->samples.value(f.segments.first().file);
    // The clip holds the 1.2 s played plus the held samples, and the last part must equal held, so
    // the held sound is appended at the end rather than dropped or reordered.
    QCOMPARE(clip.size(), 1200 * AudioInput::sampleRate / 1000 + held.size());
    QCOMPARE(clip.last(held.size()), held);
    QCOMPARE(f.clips->finished.size(), 1);

    // Sound the device holds in a pause goes nowhere: no clip is open.
    if (pause) {
        // After a pause no clip is open, so stop adds no segment.
        f.recorder->stop();
        QCOMPARE(f.segments.size(), 1);
    }
}

void ClipRecorderTest::level_data()
{
    QTest::addColumn<PcmBuffer>("sound");
    QTest::addColumn<double>("expected");

    // Full scale: 0 dB.
    QTest::newRow("0 dB") << PcmBuffer{-32768} << 1.0;
    // A square wave of amplitude 10^(-30/20): -30 dB.
    QTest::newRow("-30 dB") << PcmBuffer{1036, -1036} << 0.1;
    QTest::newRow("silence") << PcmBuffer{0} << 0.0;
}

void ClipRecorderTest::level()
{
    QFETCH(PcmBuffer, sound);
    QFETCH(double, expected);
    RecorderFixture f;
    f.recorder->start(f.directory());
    // One tick of the given sound produces a second report after the start's "recording"; its
    // level is the value under test.
    f.play(ClipRecorder::tickMilliseconds, sound);
    QCOMPARE(f.reports.size(), 2);
    QCOMPARE(f.reports.last().text, QStringLiteral("recording"));
    const double level = f.reports.last().level;
    QVERIFY2(qAbs(level - expected) < 0.001, qPrintable(QString::number(level)));
    QVERIFY(level <= 1.0);
    // levelFor never returns more than 1.0, even for an input of 12.0.
    QCOMPARE(ClipRecorder::levelFor(12.0), 1.0);
}

void ClipRecorderTest::recordingEndsByItself_data()
{
    QTest::addColumn<bool>("microphoneFails");
    QTest::newRow("the encoder fails") << false;
    QTest::newRow("the microphone fails") << true;
}

// An error mid-clip keeps what was recorded: the clip is handed over, the microphone is
// closed, and the user is told after the "idle" report.
void ClipRecorderTest::recordingEndsByItself()
{
    QFETCH(bool, microphoneFails);
    RecorderFixture f;
    f.recorder->start(f.directory());
    f.play(3000);
    if (microphoneFails) {
        // The microphone fails 3 s into the clip, while a clip is open.
        f.microphone->fail(QStringLiteral("The audio device is no longer available."));
    } else {
        // The write failure only shows when another tick delivers sound to the writer.
        f.clips->failWrite = true;
        f.play(ClipRecorder::tickMilliseconds);
    }
    // Both failures end idle with the 3 s already recorded handed over as one clip.
    QCOMPARE(f.recorder->state(), QStringLiteral("idle"));
    QCOMPARE(f.segments.size(), 1);
    QVERIFY(!f.listening());
    QVERIFY(!f.recorder->ticking());
    QCOMPARE(f.changes(), (QStringList{QStringLiteral("recording"), QStringLiteral("idle"),
                                       QStringLiteral("录音已中断，已有片段保留")}));
}

void ClipRecorderTest::anOwnerThatStopsInsideTheHandOver_data()
{
    QTest::addColumn<QString>("handOver");
    QTest::newRow("rotation") << "rotation";
    QTest::newRow("pause") << "pause";
    QTest::newRow("stop") << "stop";
}

// The owner stops the recorder when a clip's memory cannot be saved, and with an unreadable
// store every save fails. The recorder must end idle with the microphone off, hand the clip
// over once, open no clip behind the owner's back, and be startable again.
void ClipRecorderTest::anOwnerThatStopsInsideTheHandOver()
{
    QFETCH(QString, handOver);
    RecorderFixture f;
    int handOvers = 0;
    // The owner's hand-over records the clip and then calls stop() from inside the callback, so
    // the recorder must cope with being stopped while it is still handing the clip over.
    f.recorder->onSegment = [&](const QString &file, Timestamp began) {
        ++handOvers;
        f.segments.append({file, began});
        f.recorder->stop();
    };
    f.recorder->start(f.directory());
    f.play(2000);
    // Each row reaches the hand-over by a different path: the one-minute cut, a pause, or a stop.
    if (handOver == QStringLiteral("rotation"))
        f.play(minute);
    else if (handOver == QStringLiteral("pause"))
        f.recorder->pause();
    else
        f.recorder->stop();

    QCOMPARE(handOvers, 1);
    // Only one clip was ever opened: in the "rotation" row the recorder must not open the next
    // clip after the owner stopped it.
    QCOMPARE(f.clips->opened.size(), 1);
    QCOMPARE(f.recorder->state(), QStringLiteral("idle"));
    QVERIFY(!f.listening());
    QVERIFY(!f.recorder->ticking());
    QCOMPARE(f.changes().last(), QStringLiteral("idle"));
    // Even in the "pause" row no "paused" is reported, because the stop made inside the hand-over
    // takes over.
    QVERIFY(!f.changes().contains(QStringLiteral("paused")));

    // Another minute after the stop must not produce a second hand-over, which proves no tick or
    // microphone is still feeding a clip.
    f.play(minute);
    QCOMPARE(handOvers, 1);
    f.recorder->start(f.directory());
    QCOMPARE(f.recorder->state(), QStringLiteral("recording"));
    QVERIFY(f.listening());
}

void ClipRecorderTest::deletedWhileRecordingLeavesNoTicking()
{
    RecorderFixture f;
    f.recorder->start(f.directory());
    f.play(1000);
    // A QPointer clears itself when the microphone object is deleted, so the test can tell
    // deletion from a stopped device.
    QPointer<FakeAudioInput> microphone = f.microphone;
    // Destroying the recorder while it records must stop the microphone and finish the open clip.
    f.recorder.reset();
    QVERIFY(!microphone || !microphone->recording);
    // The open clip is completed, not reported: there is nobody left to take it.
    QCOMPARE(f.clips->finished.size(), 1);
    QVERIFY(f.segments.isEmpty());
    // The microphone is gone only later, so QTRY_VERIFY runs the event loop until the pointer
    // clears.
    QTRY_VERIFY(!microphone);
}

QTEST_MAIN(ClipRecorderTest)
#include "tst_cliprecorder.moc"
