// Clips on disk: the recorder with the FFmpeg writer makes AAC-LC files at 16 kHz mono of the
// right lengths; the reader gives their sound back and refuses, with a description and no
// sound, every file that is not a readable clip.
#include "ClipTesting.h"
#include "RecorderTesting.h"

#include "platform/linux/FfmpegClipReader.h"
#include "platform/linux/FfmpegClipWriter.h"
#include "store/QuilFailure.h"

#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

using namespace ClipTesting;
using namespace RecorderTesting;

namespace {

// Writes `samples` into a new clip at `path` in pieces the size a microphone delivers.
bool writeClip(const QString &path, const PcmBuffer &samples)
{
    FfmpegClipWriter writer;
    if (writer.open(path))
        return false;
    for (qsizetype at = 0; at < samples.size(); at += AudioInput::framesPerBuffer) {
        if (writer.write(samples.mid(at, AudioInput::framesPerBuffer)))
            return false;
    }
    return !writer.finish();
}

int modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

class ClipFilesTest final : public QObject {
    Q_OBJECT
private slots:
    void recordedClipsAreAacAtSixteenKilohertzMono();
    void aClipReadsBackAsItsSound();
    void aClipCutOffByACrashKeepsWhatWasRecorded_data();
    void aClipCutOffByACrashKeepsWhatWasRecorded();
    void badClips_data();
    void badClips();
    void theWriterNeverReplacesAFileNorWritesOutsideAFolder();
};

void ClipFilesTest::recordedClipsAreAacAtSixteenKilohertzMono()
{
    RecorderFixture f;
    f.writers = [] { return std::make_unique<FfmpegClipWriter>(); };
    f.recorder->start(f.directory());
    f.play(150 * 1000, tone(0.1));
    f.recorder->stop();

    QCOMPARE(f.segments.size(), 3);
    const double expected[] = {60, 60, 30};
    for (int i = 0; i < 3; ++i) {
        const QString file = f.segments.at(i).file;
        const std::optional<ClipFacts> facts = probe(file);
        QVERIFY2(facts, qPrintable(file));
        QVERIFY2(facts->container.contains(QStringLiteral("mp4")), qPrintable(facts->container));
        QCOMPARE(facts->codec, AV_CODEC_ID_AAC);
        QCOMPARE(facts->profile, FF_PROFILE_AAC_LOW);
        QCOMPARE(facts->sampleRate, 16000);
        QCOMPARE(facts->channels, 1);
        QVERIFY2(qAbs(facts->seconds - expected[i]) < 0.1, qPrintable(QString::number(facts->seconds)));
        QCOMPARE(modeOf(file), 0600);
    }
}

void ClipFilesTest::aClipReadsBackAsItsSound()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("clip.m4a"));
    const PcmBuffer sound = tone(2.5);
    QVERIFY(writeClip(path, sound));

    const DecodedClip clip = FfmpegClipReader().read(path);
    QVERIFY2(!clip.error, qPrintable(clip.error.value_or(QString())));
    // A fragmented clip has no edit list to hide the encoder's first frame and the padding of
    // its last one: each side may add up to one frame of silence.
    QVERIFY2(clip.samples.size() >= sound.size() && clip.samples.size() - sound.size() <= 2048,
             qPrintable(QString::number(clip.samples.size())));
    QVERIFY2(qAbs(rms(clip.samples) / rms(sound) - 1.0) < 0.1, qPrintable(QString::number(rms(clip.samples))));
}

void ClipFilesTest::aClipCutOffByACrashKeepsWhatWasRecorded_data()
{
    QTest::addColumn<double>("seconds");
    QTest::newRow("only the header") << 0.0;
    QTest::newRow("half a second") << 0.5;
    QTest::newRow("five seconds") << 5.0;
    QTest::newRow("a whole minute") << 60.0;
}

// What a crash leaves is the file as it stands while the writer is still open: it reads back
// as the sound recorded up to about a second before, and a clip cut off before any fragment
// was complete reads as a clip without sound, not as a broken file.
void ClipFilesTest::aClipCutOffByACrashKeepsWhatWasRecorded()
{
    QFETCH(double, seconds);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("clip.m4a"));
    const QString crashed = folder.filePath(QStringLiteral("crashed.m4a"));
    const PcmBuffer sound = tone(seconds);
    {
        auto writer = std::make_unique<FfmpegClipWriter>();
        QVERIFY(!writer->open(path));
        for (qsizetype at = 0; at < sound.size(); at += AudioInput::framesPerBuffer)
            QVERIFY(!writer->write(sound.mid(at, AudioInput::framesPerBuffer)));
        QVERIFY(QFile::copy(path, crashed));
        // Never finished.
    }
    QVERIFY(QFileInfo(crashed).size() > 0);
    const DecodedClip clip = FfmpegClipReader().read(crashed);
    QVERIFY2(!clip.error, qPrintable(clip.error.value_or(QString())));
    // At most the fragment being filled is lost, and the encoder's first frame is silence.
    const qsizetype fragment = FfmpegClipWriter::fragmentMicroseconds / 1000 * AudioInput::sampleRate / 1000;
    QVERIFY2(clip.samples.size() <= sound.size() + 1024 && clip.samples.size() >= sound.size() - fragment - 2048,
             qPrintable(QString::number(clip.samples.size())));
    if (clip.samples.size() > 8192)
        QVERIFY(qAbs(rms(clip.samples.mid(4096, clip.samples.size() - 8192)) / rms(sound) - 1.0) < 0.15);
}

void ClipFilesTest::badClips_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"truncated", "garbage", "raw sound", "empty", "folder", "link to a clip", "missing",
                             "named pipe"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void ClipFilesTest::badClips()
{
    QFETCH(QString, kind);
    QTemporaryDir folder;
    const QString good = folder.filePath(QStringLiteral("good.m4a"));
    QVERIFY(writeClip(good, tone(3)));
    QFile goodFile(good);
    QVERIFY(goodFile.open(QIODevice::ReadOnly));
    const QByteArray goodBytes = goodFile.readAll();

    const QString path = folder.filePath(QStringLiteral("bad.m4a"));
    const auto write = [&path](const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    if (kind == QStringLiteral("truncated"))
        QVERIFY(write(goodBytes.first(goodBytes.size() / 2)));
    else if (kind == QStringLiteral("garbage"))
        QVERIFY(write(QByteArray(4096, '\x5a')));
    else if (kind == QStringLiteral("raw sound"))
        QVERIFY(write(QByteArray(reinterpret_cast<const char *>(tone(1).constData()), 32000)));
    else if (kind == QStringLiteral("empty"))
        QVERIFY(write({}));
    else if (kind == QStringLiteral("folder"))
        QVERIFY(QDir().mkdir(path));
    else if (kind == QStringLiteral("link to a clip"))
        QVERIFY(QFile::link(good, path));
    else if (kind == QStringLiteral("named pipe"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    const DecodedClip clip = FfmpegClipReader().read(path);
    QVERIFY(clip.error);
    QVERIFY(!clip.error->isEmpty());
    QVERIFY(clip.samples.isEmpty());
    // The good clip beside it is still whole.
    QCOMPARE(FfmpegClipReader().read(good).error, std::nullopt);
}

void ClipFilesTest::theWriterNeverReplacesAFileNorWritesOutsideAFolder()
{
    QTemporaryDir folder;
    const QString taken = folder.filePath(QStringLiteral("taken.m4a"));
    {
        QFile file(taken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    FfmpegClipWriter writer;
    QVERIFY(writer.open(taken));
    QFile file(taken);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep"));

    const QString missing = folder.filePath(QStringLiteral("Audio/clip.m4a"));
    QVERIFY(FfmpegClipWriter().open(missing));
    QVERIFY(!QFileInfo::exists(folder.filePath(QStringLiteral("Audio"))));

    // The recorder tells the user in its own words.
    RecorderFixture f;
    f.writers = [] { return std::make_unique<FfmpegClipWriter>(); };
    QString thrown;
    try {
        f.recorder->start(folder.filePath(QStringLiteral("Audio")));
    } catch (const QuilFailure &failure) {
        thrown = failure.description();
    }
    QCOMPARE(thrown, QStringLiteral("录音未能启动。"));
    QCOMPARE(f.recorder->state(), QStringLiteral("idle"));
}

QTEST_MAIN(ClipFilesTest)
#include "tst_clipfiles.moc"
