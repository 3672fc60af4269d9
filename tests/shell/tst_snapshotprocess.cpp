// The real program, run offscreen the way QA runs it: "--qa-snapshot PATH [--qa-page NAME]"
// renders one page at twice its size and quits. Also the program's own life: a second launch
// hands over and ends, SIGTERM ends it cleanly, an unreadable store still starts.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Without a display, a session bus or a sound server, only the speech recogniser can be
// there: it is whether the English model is installed on this machine.
bool recogniserInstalled()
{
    const QString folder = QStringLiteral("/usr/share/pocketsphinx/model/en-us");
    return QFileInfo(folder + QStringLiteral("/en-us")).isDir() && QFileInfo::exists(folder + QStringLiteral("/en-us.lm.bin"))
        && QFileInfo::exists(folder + QStringLiteral("/cmudict-en-us.dict"));
}

const QString platformLine =
    QStringLiteral("QA platform: global-shortcuts=false, input-assistance=false, microphone=false, speech-recognition=")
    + (recogniserInstalled() ? QStringLiteral("true") : QStringLiteral("false"));

struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

bool near(const QColor &color, int r, int g, int b, int tolerance = 3)
{
    return qAbs(color.red() - r) <= tolerance && qAbs(color.green() - g) <= tolerance
        && qAbs(color.blue() - b) <= tolerance && color.alpha() == 255;
}

// A logical point of the window, in the 2× snapshot.
QColor at(const QImage &image, int x, int y) { return image.pixelColor(2 * x, 2 * y); }

}

class SnapshotProcessTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    // Nothing of the user's is reachable: private home, data, config, cache and runtime
    // folders, no display, no session bus.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "TAVI_QUIL_TEST_ORIGIN",
                                 "QT_SCALE_FACTOR"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.path() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory());
        env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        // No sound server: the microphone is absent whatever runs on the developer's desktop.
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + m_home.path() + QStringLiteral("/no-sound"));
        return env;
    }

    QString runtimeDirectory() const { return m_home.path() + QStringLiteral("/runtime"); }

    QStringList sockets() const
    {
        return QDir(runtimeDirectory()).entryList({QStringLiteral("tavi-quil-*.socket")}, QDir::System | QDir::Files);
    }

    Outcome run(const QStringList &arguments, const QProcessEnvironment &env) const
    {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TAVI_QUIL_BINARY), arguments);
        Outcome outcome;
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return outcome;
        }
        outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.out = QString::fromUtf8(process.readAllStandardOutput());
        outcome.err = QString::fromUtf8(process.readAllStandardError());
        return outcome;
    }

    std::unique_ptr<QProcess> launch(const QStringList &arguments) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->start(QStringLiteral(TAVI_QUIL_BINARY), arguments);
        return process;
    }

    // Not a blank or single-colour image: enough distinct colours and a real range of light.
    static void verifyNotBlank(const QImage &image)
    {
        QSet<QRgb> colours;
        int darkest = 255;
        int lightest = 0;
        for (int y = 0; y < image.height(); y += 7) {
            for (int x = 0; x < image.width(); x += 7) {
                const QRgb pixel = image.pixel(x, y);
                colours.insert(pixel);
                darkest = qMin(darkest, qGray(pixel));
                lightest = qMax(lightest, qGray(pixel));
            }
        }
        QVERIFY2(colours.size() > 200, qPrintable(QString::number(colours.size())));
        QVERIFY(lightest - darkest > 150);
    }

    static void verifySidebar(const QImage &image, int filled)
    {
        // An empty stretch of the sidebar: opaque cream.
        QVERIFY(near(at(image, 105, 560), 246, 241, 232));
        // The six page buttons, 52 apart from y = 164: only the requested page's is forest.
        for (int k = 0; k < 6; ++k) {
            const QColor fill = at(image, 28, 186 + 52 * k);
            if (k == filled)
                QVERIFY2(near(fill, 21, 62, 44), qPrintable(QStringLiteral("button %1 should be filled").arg(k)));
            else
                QVERIFY2(near(fill, 234, 235, 222), qPrintable(QStringLiteral("button %1 should be soft").arg(k)));
        }
    }

    // A data folder whose memories cover every state the memory page tells apart: a
    // transcript, a clip still waiting for one (repaired at launch to wait for a retry, its
    // clip being there), a pending retry, a missing clip, an edited text and a clip without
    // words.
    static void seedMemories(const QString &directory)
    {
        QVERIFY(QDir().mkpath(directory + QStringLiteral("/Audio")));
        QFile clip(directory + QStringLiteral("/Audio/6F1C2A7E-0B3D-4E5F-8A9B-1C2D3E4F5A6B.m4a"));
        QVERIFY(clip.open(QIODevice::WriteOnly));
        clip.write(QByteArray(2048, '\x01'));
        clip.close();
        const auto memory = [](int n, const QString &text, const QString &state, const QString &audio, bool edited) {
            return QStringLiteral(R"({"id": "6F1C2A7E-0B3D-4E5F-8A9B-00000000000%1", "text": "%2", "source": "电脑麦克风 · 现场记录",
                "origin": "microphone:6F1C2A7E-0B3D-4E5F-8A9B-1C2D3E4F5A6B", "createdAt": %3, "audioFiles": [%4],
                "state": "%5", "userEdited": %6})")
                .arg(n)
                .arg(text)
                .arg(787000000 - 5000 * n)
                .arg(audio.isEmpty() ? QString() : QLatin1Char('"') + audio + QLatin1Char('"'))
                .arg(state)
                .arg(edited ? QStringLiteral("true") : QStringLiteral("false"));
        };
        const QString clipName = QStringLiteral("6F1C2A7E-0B3D-4E5F-8A9B-1C2D3E4F5A6B.m4a");
        const QStringList memories{
            memory(1, QStringLiteral("下周三之前把报价发给客户，顺便确认交付时间。"), QStringLiteral("saved"), clipName, false),
            memory(2, QString(), QStringLiteral("transcribing"), clipName, false),
            memory(3, QString(), QStringLiteral("transcript_pending"), clipName, false),
            memory(4, QString(), QStringLiteral("audio_missing"), QStringLiteral("GONE.m4a"), false),
            memory(5, QStringLiteral("手动修订过的一段记录。"), QStringLiteral("saved"), clipName, true),
            memory(6, QString(), QStringLiteral("saved"), clipName, false),
        };
        const QString settings = QStringLiteral(
            R"({"previewBeforeInsert": false, "preferOnDevice": true, "language": "zh-CN", "gateway": "", "webURL": "",
                "notifications": false, "installationID": "0F8E7A52-3B1D-4C09-9E2A-5D6B7C8D9E0F", "eventCursor": 0,
                "cloudSpeech": false, "formatSpeech": false, "dictationStyle": "natural", "customWords": ""})");
        QFile state(directory + QStringLiteral("/state.json"));
        QVERIFY(state.open(QIODevice::WriteOnly));
        state.write(QStringLiteral(R"({"memories": [%1], "tasks": [], "settings": %2})")
                        .arg(memories.join(QStringLiteral(", ")), settings)
                        .toUtf8());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QDir().mkpath(runtimeDirectory()));
        QVERIFY(QFile::setPermissions(runtimeDirectory(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void everyPage_data()
    {
        QTest::addColumn<QStringList>("pageArguments");
        QTest::addColumn<int>("filled");
        QTest::addColumn<bool>("home");
        const QString page = QStringLiteral("--qa-page");
        QTest::newRow("none") << QStringList{} << 0 << true;
        QTest::newRow("quil") << QStringList{page, QStringLiteral("quil")} << 0 << true;
        QTest::newRow("chat") << QStringList{page, QStringLiteral("chat")} << 1 << false;
        QTest::newRow("memory") << QStringList{page, QStringLiteral("memory")} << 2 << false;
        QTest::newRow("tasks") << QStringList{page, QStringLiteral("tasks")} << 3 << false;
        QTest::newRow("subscription") << QStringList{page, QStringLiteral("subscription")} << 4 << false;
        QTest::newRow("settings") << QStringList{page, QStringLiteral("settings")} << 5 << false;
        QTest::newRow("unknown") << QStringList{page, QStringLiteral("xyz")} << -1 << true;
    }

    void everyPage()
    {
        QFETCH(QStringList, pageArguments);
        QFETCH(int, filled);
        QFETCH(bool, home);
        QTemporaryDir data;
        const QString png = data.path() + QStringLiteral("/shot.png");
        if (pageArguments.contains(QStringLiteral("memory")))
            seedMemories(data.path() + QStringLiteral("/d"));
        // The page option may come before the snapshot option.
        const Outcome o = run(pageArguments + QStringList{QStringLiteral("--qa-data-dir"), data.path() + "/d",
                                                          QStringLiteral("--qa-snapshot"), png},
                              environment());
        QCOMPARE(o.exitCode, 0);
        const QStringList lines = o.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(!lines.isEmpty(), qPrintable(o.err));
        QCOMPARE(lines.first(), platformLine);
        QCOMPARE(lines.last(), QStringLiteral("Native snapshot rendered"));

        const QImage image(png);
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), QSize(2200, 1560));
        verifyNotBlank(image);
        verifySidebar(image, filled);

        const QColor bannerLeft = at(image, 260, 233);
        if (home) {
            // The forest shade over the photo, dark behind the headline.
            QVERIFY(bannerLeft.red() < 75 && bannerLeft.green() < 105 && bannerLeft.blue() < 95);
            // The sky shows through on the right: the photo loaded.
            const QColor bannerRight = at(image, 1000, 233);
            QVERIFY(bannerRight.blue() - bannerRight.red() >= 25);
        } else {
            QVERIFY(qGray(bannerLeft.rgb()) > 200);
        }
    }

    // A snapshot run reads no keychain: the subscription page shows a device without an
    // account, or, with "--qa-subscription" and a status of the service, a connected account
    // whose subscription has that status. Three different cards, each fully rendered.
    void subscriptionStates()
    {
        QTemporaryDir data;
        const QList<QStringList> states{
            {},
            {QStringLiteral("--qa-subscription"), QStringLiteral("active")},
            {QStringLiteral("--qa-subscription"), QStringLiteral("inactive")},
        };
        QList<QImage> cards;
        for (const QStringList &state : states) {
            const QString png = data.path() + QStringLiteral("/shot%1.png").arg(cards.size());
            const Outcome o = run(state + QStringList{QStringLiteral("--qa-page"), QStringLiteral("subscription"),
                                                      QStringLiteral("--qa-data-dir"), data.path() + "/d",
                                                      QStringLiteral("--qa-snapshot"), png},
                                  environment());
            QCOMPARE(o.exitCode, 0);
            QVERIFY2(o.out.endsWith(QStringLiteral("Native snapshot rendered\n")), qPrintable(o.err));
            const QImage image(png);
            QCOMPARE(image.size(), QSize(2200, 1560));
            verifySidebar(image, 4);
            // The page column, where the card stands.
            cards << image.copy(2 * 230, 0, 2 * 860, 2 * 520);
        }
        QVERIFY(cards.at(0) != cards.at(1));
        QVERIFY(cards.at(0) != cards.at(2));
        QVERIFY(cards.at(1) != cards.at(2));
    }

    // A snapshot may go where it cannot be written: the run says so and still ends.
    void unwritablePathFailsAndQuits()
    {
        QTemporaryDir data;
        QFile blocker(data.path() + QStringLiteral("/plain-file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const Outcome o = run({QStringLiteral("--qa-data-dir"), data.path() + "/d", QStringLiteral("--qa-snapshot"),
                               blocker.fileName() + QStringLiteral("/shot.png")},
                              environment());
        QCOMPARE(o.exitCode, 0);
        QVERIFY(o.out.startsWith(platformLine + QLatin1Char('\n')));
        QVERIFY(o.out.endsWith(QStringLiteral("Snapshot failed\n")));
    }

    // The input panel alone, as the menu's hand-over to Tavi opens it, at twice its size.
    void panelIsRenderedInAgentMode()
    {
        QTemporaryDir data;
        const QString png = data.path() + QStringLiteral("/panel.png");
        const Outcome o = run({QStringLiteral("--qa-data-dir"), data.path() + "/d", QStringLiteral("--qa-snapshot"),
                               png, QStringLiteral("--qa-page"), QStringLiteral("panel")},
                              environment());
        QCOMPARE(o.exitCode, 0);
        QVERIFY(o.out.startsWith(platformLine + QLatin1Char('\n')));
        QVERIFY(o.out.endsWith(QStringLiteral("Native snapshot rendered\n")));
        const QImage image(png);
        QVERIFY(!image.isNull());
        // The agent layout of the panel (510 × 610), not the workspace window.
        QCOMPARE(image.size(), QSize(1020, 1220));
        verifyNotBlank(image);
    }

    void unreadableStoreShowsTheCardAndKeepsTheFile()
    {
        QTemporaryDir data;
        const QByteArray garbage("{\"memories\": [1, 2");
        QVERIFY(QDir().mkpath(data.path() + "/d"));
        QFile state(data.path() + QStringLiteral("/d/state.json"));
        QVERIFY(state.open(QIODevice::WriteOnly));
        state.write(garbage);
        state.close();
        const QString png = data.path() + QStringLiteral("/shot.png");
        const Outcome o = run({QStringLiteral("--qa-data-dir"), data.path() + "/d", QStringLiteral("--qa-snapshot"), png},
                              environment());
        QCOMPARE(o.exitCode, 0);
        QVERIFY(o.out.endsWith(QStringLiteral("Native snapshot rendered\n")));
        const QImage image(png);
        QCOMPARE(image.size(), QSize(2200, 1560));
        // The warm-white warning card stands where the banner would be.
        QVERIFY(near(at(image, 300, 80), 255, 251, 245, 4));
        QVERIFY(state.open(QIODevice::ReadOnly));
        QCOMPARE(state.readAll(), garbage);
    }

    // Without a path the platform line is printed and the application keeps running, until
    // a SIGTERM ends it through its ordinary quit.
    void withoutPathRunsUntilTerminated()
    {
        QTemporaryDir data;
        auto process = launch({QStringLiteral("--qa-data-dir"), data.path() + "/d", QStringLiteral("--qa-snapshot")});
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += process->readAllStandardOutput()).contains('\n'), 30000);
        QCOMPARE(QString::fromUtf8(out), platformLine + QLatin1Char('\n'));
        QCOMPARE(process->state(), QProcess::Running);
        process->terminate();
        QVERIFY(process->waitForFinished(30000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
    }

    // One instance per data directory: a second launch hands over and ends; a snapshot run
    // and the self-test never hand over; another data directory is another instance.
    void secondLaunchHandsOver()
    {
        QTemporaryDir data;
        const QString dir = data.path() + QStringLiteral("/d");
        const QString other = data.path() + QStringLiteral("/other");
        QVERIFY(sockets().isEmpty());
        auto first = launch({QStringLiteral("--qa-data-dir"), dir});
        QTRY_COMPARE_WITH_TIMEOUT(sockets().size(), 1, 30000);

        const Outcome second = run({QStringLiteral("--qa-data-dir"), dir}, environment());
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(first->state(), QProcess::Running);

        const QString png = data.path() + QStringLiteral("/shot.png");
        const Outcome snapshot = run({QStringLiteral("--qa-data-dir"), dir, QStringLiteral("--qa-snapshot"), png},
                                     environment());
        QVERIFY(snapshot.out.endsWith(QStringLiteral("Native snapshot rendered\n")));
        QVERIFY(QFile::exists(png));

        const Outcome selfTest = run({QStringLiteral("--qa-data-dir"), dir, QStringLiteral("--self-test")}, environment());
        QCOMPARE(selfTest.exitCode, 0);
        QVERIFY(selfTest.out.startsWith(QStringLiteral("PASS ")));

        auto third = launch({QStringLiteral("--qa-data-dir"), other});
        QTRY_COMPARE_WITH_TIMEOUT(sockets().size(), 2, 30000);

        for (QProcess *process : {first.get(), third.get()}) {
            QCOMPARE(process->state(), QProcess::Running);
            process->terminate();
            QVERIFY(process->waitForFinished(30000));
            QCOMPARE(process->exitStatus(), QProcess::NormalExit);
            QCOMPARE(process->exitCode(), 0);
        }
        // A clean quit takes its socket away.
        QVERIFY(sockets().isEmpty());
    }

    // A machine with none of the application's fonts (only DejaVu) still renders the
    // window.
    void missingFontsStillRender()
    {
        QTemporaryDir data;
        const QString config = data.path() + QStringLiteral("/fonts.conf");
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
                   "<dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>"
                   + QFile::encodeName(data.path()) + "/fc-cache</cachedir></fontconfig>");
        file.close();
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("FONTCONFIG_FILE"), config);
        const QString png = data.path() + QStringLiteral("/shot.png");
        const Outcome o = run({QStringLiteral("--qa-data-dir"), data.path() + "/d", QStringLiteral("--qa-snapshot"), png},
                              env);
        QCOMPARE(o.exitCode, 0);
        QVERIFY(o.out.endsWith(QStringLiteral("Native snapshot rendered\n")));
        const QImage image(png);
        QCOMPARE(image.size(), QSize(2200, 1560));
        verifyNotBlank(image);
        verifySidebar(image, 0);
    }
};

QTEST_GUILESS_MAIN(SnapshotProcessTest)
#include "tst_snapshotprocess.moc"
