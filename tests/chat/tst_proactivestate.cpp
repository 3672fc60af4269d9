// The proactive client's two files: what binding reads and refuses (and leaves untouched),
// which of the state file and the stop record wins after a restart, and the caps and modes
// of what it writes.

#include "ProactiveRig.h"

#include <QFileInfo>
#include <sys/stat.h>
#include <unistd.h>

using namespace ProactiveTesting;

namespace {

// Builds a state document bound to the session's scope and device, unmuted, with `events`
// suggestions keyed by messageId(1) to messageId(events) and the cursor set to that count. For
// example, events = 2 gives two keys and cursor 2, with empty reads and notified.
QJsonObject stateWith(const NativeSession &session, int events)
{
    QJsonObject stored;
    // Starting at 1 means events = 0 leaves "events" an empty object, which stopRecords uses for a
    // state with no suggestions.
    for (int i = 1; i <= events; ++i)
        stored.insert(messageId(i), suggestion(i, i));
    return {{"scope", ChatRules::scope(session)}, {"device_id", session.deviceID}, {"muted", false},
            {"cursor", events}, {"events", stored}, {"reads", QJsonObject()}, {"notified", QJsonArray()}};
}

// Keeps only the permission bits, so comparing with 0600 or 0700 ignores the file-type bits that
// st_mode also carries.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

} // namespace

class TestProactiveState final : public QObject {
    Q_OBJECT

private slots:
    // A first start with nothing on disk comes up healthy but muted at cursor 0. It writes neither
    // file, and its only outstanding request is the settings fetch, with the timer running.
    void firstBindWritesNothing()
    {
        Rig rig;
        rig.c().start(rig.session);
        QVERIFY(rig.c().storageHealthy());
        QVERIFY(rig.c().isLocallyMuted());
        QCOMPARE(rig.c().state().value("cursor"), QJsonValue(0));
        QVERIFY(rig.c().policySnapshot().isEmpty());
        QVERIFY(!QFileInfo::exists(rig.statePath()));
        QVERIFY(!QFileInfo::exists(rig.stopPath()));
        QCOMPARE(rig.writes, 0);
        QVERIFY(rig.c().timerActive());
        QCOMPARE(rig.waiting.size(), 1); // GET /settings
    }

    // Each row pairs a state file's bytes with the exact sentence the start must report. Apart
    // from the array row, each one changes a single member of an otherwise valid document from
    // stateWith.
    void refusedStateFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("sentence");
        const NativeSession s = [] {
            NativeSession n = ChatTesting::session();
            return n;
        }();
        QJsonObject other = stateWith(s, 1);
        // The workspace part stays the session's own, lower-cased, so only the account part of the
        // scope differs.
        other.insert("scope", "6a1b2c3d-0000-4000-8000-0000000000ff:" + s.workspaceID.toLower());
        QTest::newRow("another account") << JsonText::write(other) << "建议缓存无法验证，原文件保留且不会重发旧授权。";
        QTest::newRow("an array") << QByteArray("[1]") << "建议缓存无法验证，原文件保留且不会重发旧授权。";
        QJsonObject bad = stateWith(s, 1);
        bad.insert("cursor", -1);
        QTest::newRow("cursor -1") << JsonText::write(bad) << "钱包数值无法验证：cursor。";
        bad = stateWith(s, 1);
        bad.insert("muted", 0);
        QTest::newRow("muted as number") << JsonText::write(bad) << "钱包状态无法验证：muted。";
        // One past the 1000 events that thousandEventsLoad shows are accepted.
        QTest::newRow("1001 events") << JsonText::write(stateWith(s, 1001)) << "建议事件缓存无法验证，未重置游标。";
        bad = stateWith(s, 2);
        QJsonObject events = bad.value("events").toObject();
        // Moves the second event under its upper-case id, so that key no longer matches the
        // lower-case id written by messageId.
        events.insert(messageId(2).toUpper(), events.take(messageId(2)));
        bad.insert("events", events);
        QTest::newRow("upper-case key") << JsonText::write(bad) << "建议事件与消息编号不一致。";
        bad = stateWith(s, 1);
        bad.remove("events");
        QTest::newRow("no events") << JsonText::write(bad) << "建议事件缓存无法验证，未重置游标。";
        // One byte over the cap, in a document that would otherwise be valid.
        QJsonObject big = stateWith(s, 1);
        // base is the document's length plus what the padding member itself adds: the comma, the
        // quoted name, the colon and the empty quotes. Each 'x' is then one byte, so maxStateBytes
        // + 1 - base of them makes the written document exactly one byte over the cap. The
        // member's place in key order does not change the length.
        const qsizetype base = JsonText::write(big).size() + QByteArray(",\"padding\":\"\"").size();
        big.insert("padding", QString(DesktopChatProactive::maxStateBytes + 1 - base, QLatin1Char('x')));
        QTest::newRow("2 MiB and one byte") << JsonText::write(big) << "建议缓存无法验证，原文件保留且不会重发旧授权。";
    }
    // Each refused file leaves the client unhealthy, with no request waiting and the timer
    // stopped.
    void refusedStateFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, sentence);
        Rig rig;
        rig.writeFile(rig.statePath(), bytes);
        rig.c().start(rig.session);
        QCOMPARE(rig.c().lastError(), sentence);
        QVERIFY(!rig.c().storageHealthy());
        QVERIFY(rig.waiting.isEmpty());
        QVERIFY(!rig.c().timerActive());
        // The same session again is refused without reading; nothing is ever written over it.
        rig.c().refresh(rig.session);
        QCOMPARE(rig.c().lastError(), QStringLiteral("建议缓存无法读取，原文件保留且不会重发旧授权。"));
        rig.c().setEnabled(false, true, 24, rig.session);
        QCOMPARE(rig.writes, 0);
        QFile file(rig.statePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
        // A new access token is another binding: the files are read again.
        rig.stored->accessToken = QStringLiteral("token-2");
        NativeSession renewed = *rig.stored;
        rig.c().start(renewed);
        QCOMPARE(rig.c().lastError(), sentence);
    }

    // 1000 events is the largest count accepted. The upper-case id 7 is found unread, so lookups
    // ignore case. An id never stored gives nullopt, not false.
    void thousandEventsLoad()
    {
        Rig rig;
        rig.writeFile(rig.statePath(), JsonText::write(stateWith(rig.session, 1000)));
        rig.c().start(rig.session);
        QVERIFY(rig.c().storageHealthy());
        QCOMPARE(rig.c().unreadCount(), 1000);
        QCOMPARE(rig.c().unread(messageId(7).toUpper()), std::optional<bool>(true));
        QCOMPARE(rig.c().unread(messageId(2000)), std::nullopt);
    }

    // Only regular files are read: a pipe or a folder in a file's place is refused without
    // waiting and left where it is.
    void onlyRegularFiles()
    {
        Rig rig;
        // mkfifo does not create parent folders, so the state file's folder is made first.
        DataFiles::ensureDirectory(QFileInfo(rig.statePath()).path());
        QCOMPARE(::mkfifo(QFile::encodeName(rig.statePath()).constData(), 0600), 0);
        rig.c().start(rig.session);
        QCOMPARE(rig.c().lastError(), QStringLiteral("建议缓存无法验证，原文件保留且不会重发旧授权。"));
        QVERIFY(QFileInfo(rig.statePath()).exists());

        // A second rig keeps the stop record's case apart from the state file's. A folder at the
        // stop path brings the stop record's own sentence.
        Rig folder;
        QVERIFY(QDir().mkpath(folder.stopPath()));
        folder.c().start(folder.session);
        QCOMPARE(folder.c().lastError(), QStringLiteral("停止记录无法验证，已保持静默且原文件保留。"));
        QVERIFY(QFileInfo(folder.stopPath()).isDir());
    }

    // A save cut short by a crash leaves a temporary beside the state file; it goes when the
    // account is bound, and the file itself is read as it was.
    void leftoverTemporaryGoes()
    {
        Rig rig;
        rig.writeFile(rig.statePath(), JsonText::write(stateWith(rig.session, 2)));
        // The temporary sits beside the state file, named as its path plus a ".tmp-" suffix.
        const QString leftover = rig.statePath() + QStringLiteral(".tmp-a1B2c3");
        // Its contents are cut-off JSON, so the count of 2 also shows it was not read instead of
        // the real file.
        rig.writeFile(leftover, "{\"half\":");
        rig.c().start(rig.session);
        QVERIFY(rig.c().storageHealthy());
        QCOMPARE(rig.c().unreadCount(), 2);
        QVERIFY(!QFileInfo::exists(leftover));
    }

    // A state file from another device still loads healthy. The client comes up muted, though, and
    // rewrites device_id to this session's device.
    void foreignDeviceMutes()
    {
        Rig rig;
        QJsonObject state = stateWith(rig.session, 1);
        state.insert("device_id", "another-device");
        rig.writeFile(rig.statePath(), JsonText::write(state));
        rig.c().start(rig.session);
        QVERIFY(rig.c().storageHealthy());
        QVERIFY(rig.c().isLocallyMuted());
        QCOMPARE(rig.c().state().value("device_id").toString(), rig.session.deviceID);
    }

    // Rows vary which device wrote the stop record, both generations, and whether the stop record
    // holds a pending command. `carried` says whether the stop record's intent must replace the
    // state file's.
    void stopRecords_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("stateGeneration");
        QTest::addColumn<int>("stopGeneration");
        QTest::addColumn<bool>("withPending");
        QTest::addColumn<bool>("carried");
        // A stop record from this device wins when its generation is equal or newer. An older one
        // (3 against 4), or one from another device, leaves the state's intent.
        QTest::newRow("newer, this device") << "" << 2 << 3 << true << true;
        QTest::newRow("equal, this device") << "" << 3 << 3 << true << true;
        QTest::newRow("newer, without pending") << "" << 2 << 3 << false << true;
        QTest::newRow("older, this device") << "" << 4 << 3 << true << false;
        QTest::newRow("newer, another device") << "another-device" << 2 << 3 << true << false;
    }
    void stopRecords()
    {
        QFETCH(QString, device);
        QFETCH(int, stateGeneration);
        QFETCH(int, stopGeneration);
        QFETCH(bool, withPending);
        QFETCH(bool, carried);
        Rig rig;
        // The two intents have different command ids and opposite enabled and paused values, so
        // the comparison shows which file won.
        const QJsonObject stateIntent{{"command_id", "11111111-0000-4000-8000-000000000001"}, {"enabled", true},
                                      {"paused", false}, {"duration_hours", 24}, {"timezone", "Asia/Shanghai"}};
        const QJsonObject stopIntent{{"command_id", "22222222-0000-4000-8000-000000000002"}, {"enabled", false},
                                     {"paused", true}, {"duration_hours", 24}, {"timezone", "Asia/Shanghai"}};
        QJsonObject state = stateWith(rig.session, 0);
        state.insert("intent_generation", stateGeneration);
        state.insert("intent", stateIntent);
        state.insert("pending", QJsonObject{{"command_id", stateIntent.value("command_id")}});
        rig.writeFile(rig.statePath(), JsonText::write(state));
        // An empty device column stands for this session's own device.
        QJsonObject stop{{"scope", ChatRules::scope(rig.session)},
                         {"device_id", device.isEmpty() ? rig.session.deviceID : device},
                         {"intent_generation", stopGeneration},
                         {"intent", stopIntent}};
        if (withPending)
            stop.insert("pending", QJsonObject{{"command_id", stopIntent.value("command_id")}});
        rig.writeFile(rig.stopPath(), JsonText::write(stop));

        rig.c().start(rig.session);
        QVERIFY(rig.c().storageHealthy());
        // Every row comes up muted, whichever intent wins.
        QVERIFY(rig.c().isLocallyMuted());
        const QJsonObject now = rig.c().state();
        QCOMPARE(now.value("intent").toObject(), carried ? stopIntent : stateIntent);
        // When carried, pending follows the stop record and is present only if it had one.
        // Otherwise the state file's pending stays.
        QCOMPARE(now.contains("pending"), carried ? withPending : true);
        // The generation is the larger of the two either way; for example, 4 and 3 give 4.
        QCOMPARE(now.value("intent_generation").toInteger(), qint64(std::max(stateGeneration, stopGeneration)));
    }

    // A state of exactly 2 MiB is read; a save that would pass the cap is refused with its
    // sentence and the file keeps its bytes.
    void stateCap()
    {
        Rig rig;
        QJsonObject full = stateWith(rig.session, 1);
        // The same arithmetic as the refused row without the +1, so the document is exactly
        // maxStateBytes long and is read.
        const qsizetype base = JsonText::write(full).size() + QByteArray(",\"padding\":\"\"").size();
        full.insert("padding", QString(DesktopChatProactive::maxStateBytes - base, QLatin1Char('x')));
        const QByteArray bytes = JsonText::write(full);
        QCOMPARE(bytes.size(), DesktopChatProactive::maxStateBytes);
        rig.writeFile(rig.statePath(), bytes);
        rig.c().start(rig.session);
        QVERIFY(rig.c().storageHealthy());
        // The settings reply would add its record to the state. The save would pass the cap, so
        // the cap sentence is reported, no policy snapshot is kept, and the file's bytes stay as
        // they were.
        rig.serve(1); // the settings record makes the document larger
        QCOMPARE(rig.c().lastError(), QStringLiteral("建议事件缓存已达上限，停止自动更新以保留原记录。"));
        QVERIFY(rig.c().policySnapshot().isEmpty());
        QFile file(rig.statePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
    }

    // Bound and healthy, the same session reads nothing again; a new token re-reads.
    void rebindingReadsOnlyForANewSession()
    {
        Rig rig;
        rig.writeFile(rig.statePath(), JsonText::write(stateWith(rig.session, 1)));
        rig.c().start(rig.session);
        // The file now holds 3 events. The refresh with the same session still counts 1, because
        // nothing is read again.
        rig.writeFile(rig.statePath(), JsonText::write(stateWith(rig.session, 3)));
        rig.c().refresh(rig.session);
        QCOMPARE(rig.c().unreadCount(), 1);
        rig.stored->accessToken = QStringLiteral("token-2");
        // Binding with the new token reads the rewritten file, giving 3.
        rig.c().start(*rig.stored);
        QCOMPARE(rig.c().unreadCount(), 3);
    }

    // After the settings are served, the saved state is 0600 in a 0700 folder. Stopping writes a
    // 0600 stop record scoped to this session, whose intent has enabled false.
    void capsAndModes()
    {
        Rig rig;
        rig.c().start(rig.session);
        rig.serve();
        QVERIFY(rig.c().lastError().isEmpty());
        QVERIFY(QFileInfo::exists(rig.statePath()));
        QCOMPARE(modeOf(rig.statePath()), mode_t(0600));
        QCOMPARE(modeOf(QFileInfo(rig.statePath()).path()), mode_t(0700));
        rig.c().stop(rig.session);
        QCOMPARE(modeOf(rig.stopPath()), mode_t(0600));
        const QJsonObject fence = rig.file(rig.stopPath());
        QCOMPARE(fence.value("scope").toString(), ChatRules::scope(rig.session));
        QCOMPARE(fence.value("intent").toObject().value("enabled"), QJsonValue(false));
    }
};

QTEST_GUILESS_MAIN(TestProactiveState)
#include "tst_proactivestate.moc"
