// The suggestion feed against a scripted service: pages checked before anything is kept, each
// suggestion offered once and only while the gate allows it, nothing lost when a save fails,
// a bounded number of pages per poll, the silent history walk, and read receipts resent with
// the same command id until the service confirms them.

#include "ProactiveRig.h"

using namespace ProactiveTesting;

namespace {

QJsonObject pageOf(const QList<QJsonObject> &events, qint64 next, bool more)
{
    QJsonArray array;
    for (const QJsonObject &event : events)
        array.append(event);
    return {{"events", array}, {"next_cursor", next}, {"has_more", more}};
}

QStringList shownIds(const Rig &rig)
{
    QStringList ids;
    for (const QJsonObject &candidate : rig.shown)
        ids.append(candidate.value("message_id").toString());
    return ids;
}

} // namespace

class TestProactiveFeed final : public QObject {
    Q_OBJECT

private slots:
    // Pages that break a rule keep nothing, and the same cursor is asked again.
    void refusedPages_data()
    {
        QTest::addColumn<QJsonObject>("page");
        QTest::addColumn<QString>("sentence");
        QList<QJsonObject> many;
        for (int i = 1; i <= 51; ++i)
            many.append(suggestion(i, i));
        QTest::newRow("51 events") << pageOf(many, 51, false) << "建议事件分页无法验证。";
        QTest::newRow("events not a list") << QJsonObject{{"events", 1}, {"next_cursor", 0}, {"has_more", false}}
                                           << "建议事件分页无法验证。";
        QTest::newRow("15, 17, 16") << pageOf({suggestion(15, 1), suggestion(17, 2), suggestion(16, 3)}, 17, false)
                                 << "钱包数值无法验证：cursor。";
        QTest::newRow("first equals the request") << pageOf({suggestion(10, 1)}, 10, false) << "钱包数值无法验证：cursor。";
        QTest::newRow("next 13 after 12") << pageOf({suggestion(11, 1), suggestion(12, 2)}, 13, false)
                                          << "建议事件游标无法验证。";
        QTest::newRow("empty page with more") << pageOf({}, 10, true) << "建议事件游标无法验证。";
        QTest::newRow("next below the request") << pageOf({}, 9, false) << "钱包数值无法验证：next_cursor。";
        QJsonObject broken = suggestion(11, 1);
        broken.insert("origin", "proactive_trigger");
        QTest::newRow("broken event") << pageOf({suggestion(11, 2), broken}, 11, false) << "主动建议事件无法验证。";
    }
    void refusedPages()
    {
        QFETCH(QJsonObject, page);
        QFETCH(QString, sentence);
        Rig rig;
        rig.writeFile(rig.statePath(), JsonText::write(QJsonObject{
            {"scope", ChatRules::scope(rig.session)}, {"device_id", rig.session.deviceID}, {"muted", true},
            {"cursor", 10}, {"events", QJsonObject()}, {"reads", QJsonObject()}, {"notified", QJsonArray()}}));
        rig.consent();
        rig.c().refresh(rig.session);
        rig.serve(1);
        QCOMPARE(rig.waiting.first().path, QStringLiteral("/events?after=10&limit=50"));
        const QJsonObject before = rig.c().state();
        rig.answer(ChatReply::success(page));
        QCOMPARE(rig.c().lastError(), sentence);
        QCOMPARE(rig.c().state(), before);
        QVERIFY(rig.shown.isEmpty());
        rig.c().refresh(rig.session);
        rig.serve(1);
        QCOMPARE(rig.waiting.first().path, QStringLiteral("/events?after=10&limit=50"));
    }

    void acceptedPages()
    {
        Rig rig;
        rig.consent();
        rig.c().refresh(rig.session);
        rig.serve(1);
        rig.answer(ChatReply::success(pageOf({suggestion(11, 1), suggestion(12, 2)}, 12, false)));
        QVERIFY(rig.c().lastError().isEmpty());
        QCOMPARE(rig.c().state().value("cursor"), QJsonValue(12));
        QCOMPARE(shownIds(rig), (QStringList{messageId(1), messageId(2)}));
        rig.c().refresh(rig.session);
        rig.serve(1);
        QCOMPARE(rig.waiting.first().path, QStringLiteral("/events?after=12&limit=50"));
        rig.answer(ChatReply::success(pageOf({}, 12, false)));
        QVERIFY(rig.c().lastError().isEmpty());
    }

    // The same ids again, on a later page or a later poll, under rising cursors or after the
    // service went back: offered once, and what was read here stays read.
    void eachSuggestionOnce()
    {
        Rig rig;
        rig.consent();
        rig.service.feed = {suggestion(1, 1), suggestion(2, 2)};
        for (int i = 3; i <= 60; ++i)
            rig.service.feed.append(suggestion(i, i % 2 ? 1 : 2)); // repeats under rising cursors
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(shownIds(rig), (QStringList{messageId(1), messageId(2)}));
        QCOMPARE(rig.c().state().value("cursor"), QJsonValue(60));
        rig.c().markRead({messageId(1).toUpper()}, rig.session);
        rig.serve();
        QCOMPARE(rig.c().unread(messageId(1)), std::optional<bool>(false));
        // The service says unread again, at a cursor lower than the stored one.
        rig.service.feed = {suggestion(61, 1), suggestion(62, 3)};
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(rig.c().unread(messageId(1)), std::optional<bool>(false));
        QCOMPARE(shownIds(rig), (QStringList{messageId(1), messageId(2), messageId(3)}));
        QCOMPARE(rig.c().unreadCount(), 2);
    }

    void thousandEventsCap()
    {
        Rig rig;
        rig.consent();
        for (int i = 1; i <= 1000; ++i)
            rig.service.feed.append(suggestion(i, i, true, true));
        rig.c().refresh(rig.session);
        rig.serve();
        QVERIFY(rig.c().lastError().isEmpty());
        QCOMPARE(rig.c().unreadCount(), 1000);
        // A page that only repeats stored events is fine; one new event is one too many.
        rig.service.feed = {suggestion(1001, 5, true, true)};
        rig.c().refresh(rig.session);
        rig.serve();
        QVERIFY(rig.c().lastError().isEmpty());
        rig.service.feed.append(suggestion(1002, 1001));
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(rig.c().lastError(), QStringLiteral("建议历史已达本机保护上限，未丢弃旧未读记录。"));
        QCOMPARE(rig.c().state().value("cursor"), QJsonValue(1001));
        QCOMPARE(rig.c().unreadCount(), 1000);
    }

    // A page whose save fails changes nothing in memory: the position and the offered ids
    // stay, so the same events come again and are offered then, once.
    void failedSaveLosesNothing()
    {
        Rig rig;
        rig.consent();
        rig.service.feed = {suggestion(1, 1), suggestion(2, 2)};
        rig.failing = {".json"};
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(rig.c().lastError(), QStringLiteral("写入失败（测试）"));
        QCOMPARE(rig.c().state().value("cursor"), QJsonValue(0));
        QVERIFY(rig.c().state().value("notified").toArray().isEmpty());
        QVERIFY(rig.shown.isEmpty());
        rig.failing.clear();
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(rig.c().state().value("cursor"), QJsonValue(2));
        QCOMPARE(shownIds(rig), (QStringList{messageId(1), messageId(2)}));
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(rig.shown.size(), 2);
        rig.restart();
        rig.c().start(rig.session);
        rig.serve();
        QCOMPARE(rig.shown.size(), 2);
    }

    // A feed that always promises more, with the same ids under rising cursors, stops after
    // a bounded number of pages in one poll and says so.
    void endlessFeedIsBounded()
    {
        Rig rig;
        rig.consent();
        qint64 cursor = 0;
        int pages = 0;
        rig.c().refresh(rig.session);
        while (!rig.waiting.isEmpty() && pages < 1000) {
            const Call call = rig.waiting.first();
            if (!call.path.startsWith("/events")) {
                rig.serve(1);
                continue;
            }
            ++pages;
            ++cursor;
            rig.answer(ChatReply::success(pageOf({suggestion(cursor, 1)}, cursor, true)));
        }
        QCOMPARE(pages, 100);
        QCOMPARE(rig.c().lastError(), QStringLiteral("建议事件分页无法验证。"));
        QCOMPARE(rig.c().state().value("cursor"), QJsonValue(100));
        QCOMPARE(rig.shown.size(), 1);
    }

    void gate_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("shown");
        QTest::newRow("allowed") << "" << true;
        QTest::newRow("quiet hours") << "22:30" << false;
        QTest::newRow("quiet event") << "quiet event" << false;
        QTest::newRow("read here first") << "read" << false;
        QTest::newRow("consent ended") << "expired" << false;
        QTest::newRow("never consented here") << "muted" << false;
    }
    void gate()
    {
        QFETCH(QString, situation);
        QFETCH(bool, shown);
        Rig rig;
        if (situation != "muted")
            rig.consent();
        else {
            rig.c().start(rig.session);
            rig.serve();
        }
        if (situation == "22:30")
            rig.now = shanghai("2026-03-01T22:30:00");
        if (situation == "expired")
            rig.now = rig.now.addingSeconds(86400);
        rig.service.feed = {suggestion(1, 1, true, situation == "quiet event")};
        QCOMPARE(rig.c().mayNotify(QJsonObject()), false);
        if (situation == "read") {
            rig.c().markRead({messageId(1)}, rig.session);
            rig.serve();
        }
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(!rig.shown.isEmpty(), shown);
        if (!shown)
            return;
        const QJsonObject candidate = rig.shown.first();
        QVERIFY(rig.c().mayNotify(candidate));
        QCOMPARE(candidate.value("_scope").toString(), ChatRules::scope(rig.session));
        QJsonObject other = candidate;
        other.insert("_scope", "someone:else");
        QVERIFY(!rig.c().mayNotify(other));
        // Read meanwhile, or a consent change since the poll that found it: no longer shown.
        rig.c().markRead({messageId(1)}, rig.session);
        QVERIFY(!rig.c().mayNotify(candidate));
        Rig changed;
        changed.consent();
        changed.service.feed = {suggestion(1, 1)};
        changed.c().refresh(changed.session);
        changed.serve();
        QCOMPARE(changed.shown.size(), 1);
        changed.c().setEnabled(true, false, 24, changed.session);
        changed.serve();
        QVERIFY(!changed.c().isLocallyMuted());
        QVERIFY(!changed.c().mayNotify(changed.shown.first()));
    }

    // Which suggestions the gate lets through once the day's limit has been shown.
    void dailyLimit()
    {
        Rig rig;
        rig.service.settings.insert("daily_limit", 2);
        rig.consent();
        rig.service.feed = {suggestion(1, 1), suggestion(2, 2), suggestion(3, 3)};
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(shownIds(rig), (QStringList{messageId(1), messageId(2)}));
        rig.now = shanghai("2026-03-02T09:00:00");
        rig.service.feed.append(suggestion(4, 4));
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(shownIds(rig).last(), messageId(4));
    }

    // Seeing a suggestion whose event is not stored walks the feed from the start without
    // showing anything or moving the stored position; receipts go out once the events are
    // known and are resent with the same command id until confirmed.
    void historyWalkAndReceipts()
    {
        Rig rig;
        rig.consent();
        for (int i = 1; i <= 70; ++i)
            rig.service.feed.append(suggestion(i, i));
        QCOMPARE(rig.c().state().value("cursor"), QJsonValue(0));
        rig.c().markRead({messageId(65)}, rig.session);
        QCOMPARE(rig.waiting.size(), 1);
        QCOMPARE(rig.waiting.first().path, QStringLiteral("/events?after=0&limit=50"));
        rig.serve(1);
        QCOMPARE(rig.waiting.first().path, QStringLiteral("/events?after=50&limit=50"));
        rig.serve(1);
        QVERIFY(rig.shown.isEmpty());
        QCOMPARE(rig.c().state().value("cursor"), QJsonValue(0));
        QCOMPARE(rig.c().unread(messageId(65)), std::optional<bool>(false));
        QCOMPARE(rig.c().unreadCount(), 69);
        QCOMPARE(rig.waiting.size(), 1);
        QCOMPARE(rig.waiting.first().path, QStringLiteral("/events/65/read"));
        const QString command = rig.waiting.first().body->value("command_id").toString();
        rig.timeOut();
        QVERIFY(rig.c().state().value("reads").toObject().contains(messageId(65)));
        // A second sight of the same message sends nothing new.
        rig.c().markRead({messageId(65)}, rig.session);
        QVERIFY(rig.waiting.isEmpty());
        // A reply for another cursor is no confirmation.
        rig.c().refresh(rig.session);
        while (!rig.waiting.isEmpty() && !rig.waiting.first().path.endsWith("/read"))
            rig.serve(1);
        QCOMPARE(rig.waiting.first().body->value("command_id").toString(), command);
        rig.answer(ChatReply::success({{"cursor", 64}, {"unread", false}}));
        QCOMPARE(rig.c().lastError(), QStringLiteral("建议已读回执无法验证。"));
        rig.serve();
        // The ordinary poll offered all 70 once; the one read here was not shown.
        QCOMPARE(rig.c().state().value("notified").toArray().size(), 70);
        QVERIFY(!shownIds(rig).contains(messageId(65)));
        QCOMPARE(rig.shown.size(), 3); // the day's limit
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(rig.service.readCommands.last(), command);
        QVERIFY(rig.c().state().value("reads").toObject().isEmpty());
        QCOMPARE(rig.service.readCommands.size(), 1);
        QCOMPARE(rig.c().unread(messageId(65)), std::optional<bool>(false));
    }
};

QTEST_GUILESS_MAIN(TestProactiveFeed)
#include "tst_proactivefeed.moc"
