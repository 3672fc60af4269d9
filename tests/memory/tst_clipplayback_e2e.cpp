// Playing a recorded clip through Qt Multimedia into a private sound server: a clip the
// encoder wrote reaches the server as a playing stream; a damaged clip, a folder and a link
// are refused or reported, never played silently.
#include "ClipTesting.h"
#include "platform/linux/FfmpegClipWriter.h"
#include "platform/linux/QtAudioPlayer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The streams the sound server is playing right now.
int playingStreams()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
    if (!pactl.waitForFinished(10000))
        return -1;
    return int(QString::fromUtf8(pactl.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).size());
}

} // namespace

class ClipPlaybackTest final : public QObject {
    Q_OBJECT
private slots:
    void aRecordedClipPlays();
    void whatIsNotAClipIsNotPlayed();
};

void ClipPlaybackTest::aRecordedClipPlays()
{
    QTemporaryDir folder;
    const QString path = folder.path() + QStringLiteral("/CLIP.m4a");
    FfmpegClipWriter writer;
    QVERIFY(!writer.open(path));
    QVERIFY(!writer.write(ClipTesting::tone(4.0)));
    QVERIFY(!writer.finish());

    QtAudioPlayer player;
    QStringList failures;
    player.failed = [&failures](const QString &description) { failures << description; };
    QCOMPARE(player.play(path), std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(playingStreams() > 0 || !failures.isEmpty(), 30000);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

void ClipPlaybackTest::whatIsNotAClipIsNotPlayed()
{
    QTemporaryDir folder;
    const QString damaged = folder.path() + QStringLiteral("/DAMAGED.m4a");
    QFile file(damaged);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();
    QVERIFY(QFile::link(damaged, folder.path() + QStringLiteral("/LINK.m4a")));

    QtAudioPlayer player;
    QStringList failures;
    player.failed = [&failures](const QString &description) { failures << description; };
    QVERIFY(player.play(folder.path()));
    QVERIFY(player.play(folder.path() + QStringLiteral("/LINK.m4a")));
    QVERIFY(player.play(folder.path() + QStringLiteral("/MISSING.m4a")));
    // Damage is found while decoding: reported once, later.
    if (!player.play(damaged))
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, 30000);
}

QTEST_MAIN(ClipPlaybackTest)
#include "tst_clipplayback_e2e.moc"
