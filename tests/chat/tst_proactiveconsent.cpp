// Consent changes of proactive suggestions: written (a stop or pause also in the stop record)
// before anything is sent, frozen into one body that is resent unchanged until the service
// answers, the conflict rule, and when the client may stop being muted.

#include "ProactiveRig.h"

#include <QFileInfo>

using namespace ProactiveTesting;

// Each test builds its own Rig; serve() answers every waiting request and serve(1) only the
// oldest, so a test can act between the GET /settings a change starts with and the PATCH that
// follows it.
class TestProactiveConsent final : public QObject {
    Q_OBJECT

private slots:
    void onlyTwoDurations()
    {
        Rig rig;
        rig.c().start(rig.session);
        rig.serve();
        const int writes = rig.writes;
        const qsizetype sent = rig.log.size();
        // A duration of 48 hours is refused on the spot: the completion runs once with the error,
        // and nothing is written, sent or kept as an intent.
        rig.c().setEnabled(true, false, 48, rig.session, [&](ChatReply r) { rig.completions.append(r); });
        QCOMPARE(rig.completions.size(), 1);
        QCOMPARE(rig.completions[0].error.text, QStringLiteral("主动建议只支持明确授权24小时或7天。"));
        QCOMPARE(rig.writes, writes);
        QCOMPARE(rig.log.size(), sent);
        QVERIFY(!rig.c().state().contains("intent"));
    }

    void sevenDayConsent()
    {
        Rig rig;
        // 168 hours is seven days, the other allowed duration; expected_version 1 is the service's
        // version before this change.
        rig.consent(168);
        const QList<Call> patches = rig.requests("PATCH", "/settings");
        QCOMPARE(patches.size(), 1);
        const QJsonObject body = *patches[0].body;
        // QJsonObject::keys() returns the keys sorted, so this checks the exact set of eleven,
        // with nothing extra.
        QCOMPARE(body.keys(), (QStringList{"command_id", "daily_limit", "duration_hours", "enabled", "expected_version",
                                          "include_mail", "paused", "quiet_end", "quiet_start", "scope", "timezone"}));
        QCOMPARE(body.value("duration_hours"), QJsonValue(168));
        QCOMPARE(body.value("enabled"), QJsonValue(true));
        QCOMPARE(body.value("paused"), QJsonValue(false));
        QCOMPARE(body.value("expected_version"), QJsonValue(1));
        QCOMPARE(body.value("timezone"), QJsonValue("Asia/Shanghai"));
        QCOMPARE(rig.completions.size(), 1);
        QVERIFY(rig.completions[0].ok());
        QVERIFY(!rig.c().isLocallyMuted());
        QVERIFY(!rig.c().state().contains("intent"));
        QVERIFY(!rig.c().state().contains("pending"));
        // After a confirmed enable no intent, pending body or stop record remains and the client
        // is unmuted.
        QVERIFY(!QFileInfo::exists(rig.stopPath()));
    }

    // A pause is on disk in the stop record before its GET /settings leaves, and survives a
    // state file that cannot be written, a crash before the answer, and a restart.
    void pauseSurvivesFailedWriteAndRestart()
    {
        Rig rig;
        rig.consent();
        QVERIFY(!rig.c().isLocallyMuted());
        // Writes of files ending in .json now fail, so the state file cannot be saved, while the
        // stop record is still written, as the fence read below shows.
        rig.failing = {".json"};
        const qsizetype before = rig.log.size();
        rig.c().setEnabled(true, true, 24, rig.session, [&](ChatReply r) { rig.completions.append(r); });
        // A pause sends only one GET /settings at first; the client is muted before any answer.
        QCOMPARE(rig.log.size(), before + 1);
        QCOMPARE(rig.log.last().method, QStringLiteral("GET"));
        QVERIFY(rig.c().isLocallyMuted());
        const QJsonObject fence = rig.file(rig.stopPath());
        QCOMPARE(fence.value("intent").toObject().value("paused"), QJsonValue(true));
        // The generation counter is what a restart compares to pick the newer of the two files
        // (see newerStopRecordWins).
        QCOMPARE(fence.value("intent_generation"), QJsonValue(2));
        QVERIFY(rig.c().lastError().isEmpty());
        // The state file on disk still says unmuted with the old consent; the process dies.
        QCOMPARE(rig.file(rig.statePath()).value("muted"), QJsonValue(false));
        // The restart stands in for the process dying; the state file still says unmuted, yet
        // start() comes up muted with the stop record's intent.
        rig.restart();
        rig.failing.clear();
        rig.c().start(rig.session);
        QVERIFY(rig.c().isLocallyMuted());
        QCOMPARE(rig.c().state().value("intent").toObject(), fence.value("intent").toObject());
        rig.serve();
        const QList<Call> patches = rig.requests("PATCH", "/settings");
        QCOMPARE(patches.last().body->value("paused"), QJsonValue(true));
        // The replayed PATCH carries the same command_id as the recorded intent, so the service
        // can recognise it as the same change.
        QCOMPARE(patches.last().body->value("command_id"), fence.value("intent").toObject().value("command_id"));
        QCOMPARE(rig.service.settings.value("paused"), QJsonValue(true));
        QVERIFY(rig.c().isLocallyMuted());
        // A confirmed pause keeps the stop record, now without the change.
        const QJsonObject after = rig.file(rig.stopPath());
        QVERIFY(!after.contains("intent"));
        QVERIFY(!after.contains("pending"));
    }

    // An enable whose state cannot be saved is not sent, and memory does not take it either.
    void failedSaveSendsNothing()
    {
        Rig rig;
        rig.c().start(rig.session);
        rig.serve();
        rig.failing = {".json"};
        const qsizetype before = rig.log.size();
        rig.c().setEnabled(true, false, 24, rig.session, [&](ChatReply r) { rig.completions.append(r); });
        QCOMPARE(rig.completions.size(), 1);
        // The failed save is reported through the completion, and the client stays muted because
        // no consent was ever confirmed.
        QCOMPARE(rig.completions[0].error.text, QStringLiteral("写入失败（测试）"));
        QCOMPARE(rig.log.size(), before);
        QVERIFY(!rig.c().state().contains("intent"));
        QVERIFY(rig.c().isLocallyMuted());
    }

    void timeoutResendsIdenticalBody()
    {
        Rig rig;
        rig.c().start(rig.session);
        rig.serve();
        rig.c().setEnabled(true, false, 24, rig.session, [&](ChatReply r) { rig.completions.append(r); });
        rig.serve(1);                      // GET /settings
        QCOMPARE(rig.waiting.first().method, QStringLiteral("PATCH"));
        const QJsonObject first = *rig.waiting.first().body;
        // The timed-out PATCH reports failure once, stays muted, and its body is kept as pending.
        rig.timeOut();
        QCOMPARE(rig.completions.size(), 1);
        QVERIFY(!rig.completions[0].ok());
        QVERIFY(rig.c().isLocallyMuted());
        QCOMPARE(rig.c().state().value("pending").toObject(), first);
        // The service changed meanwhile; the frozen body is not rebuilt.
        rig.service.settings.insert("quiet_start", "23:00");
        rig.c().refresh(rig.session);
        rig.serve(1);
        QCOMPARE(rig.waiting.first().method, QStringLiteral("PATCH"));
        // The later refresh resends the frozen body byte for byte, though the service's
        // quiet_start changed meanwhile.
        QCOMPARE(JsonText::write(*rig.waiting.first().body), JsonText::write(first));
        rig.serve();
        QVERIFY(!rig.c().isLocallyMuted());
        QVERIFY(!rig.c().state().contains("pending"));
    }

    void conflictOnStopReArms()
    {
        Rig rig;
        rig.consent();
        rig.c().stop(rig.session, [&](ChatReply r) { rig.completions.append(r); });
        rig.serve(1); // GET /settings at version 2
        const QJsonObject first = *rig.waiting.first().body;
        // Version 2 because the consent before this moved the service's version from 1 to 2.
        QCOMPARE(first.value("expected_version"), QJsonValue(2));
        // Another device changes the consent before the stop arrives.
        rig.service.settings.insert("version", 3);
        rig.serve(1);
        QVERIFY(rig.c().isLocallyMuted());
        QVERIFY(!rig.c().state().contains("pending"));
        const QJsonObject intent = rig.c().state().value("intent").toObject();
        QCOMPARE(intent.value("enabled"), QJsonValue(false));
        // A conflicting stop is armed again with a new command_id, written to the stop record, and
        // its old pending body is dropped.
        QVERIFY(intent.value("command_id") != first.value("command_id"));
        QCOMPARE(rig.file(rig.stopPath()).value("intent").toObject(), intent);
        rig.c().refresh(rig.session);
        rig.serve();
        const QJsonObject second = *rig.requests("PATCH", "/settings").last().body;
        QCOMPARE(second.value("command_id"), intent.value("command_id"));
        // The re-armed stop goes out against the new version 3 and lands; the intent is then
        // cleared and the client stays muted.
        QCOMPARE(second.value("expected_version"), QJsonValue(3));
        QCOMPARE(rig.service.settings.value("enabled"), QJsonValue(false));
        QVERIFY(!rig.c().state().contains("intent"));
        QVERIFY(rig.c().isLocallyMuted());
    }

    void conflictOnEnableDrops()
    {
        Rig rig;
        rig.c().start(rig.session);
        rig.serve();
        rig.c().setEnabled(true, false, 24, rig.session, [&](ChatReply r) { rig.completions.append(r); });
        rig.serve(1);
        // A conflicting enable is dropped, not retried: the completion fails, the intent is gone,
        // and a later refresh sends no second PATCH.
        rig.service.settings.insert("version", 5);
        rig.serve(1);
        QVERIFY(rig.c().isLocallyMuted());
        QVERIFY(!rig.c().state().contains("intent"));
        QVERIFY(!rig.c().state().contains("pending"));
        QCOMPARE(rig.completions.size(), 1);
        QVERIFY(!rig.completions[0].ok());
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(rig.requests("PATCH", "/settings").size(), 1);
        QVERIFY(rig.c().isLocallyMuted());
    }

    void unconfirmedAnswersStayMuted_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("sentence");
        // Each row alters one field of an otherwise normal reply: enabled false, a version older
        // than the 4 the rig starts at, or an expiry equal to the rig's clock. All leave the
        // client muted; only the expiry row reports success, with no error text.
        QTest::newRow("enabled false") << "enabled" << "建议授权回执不匹配，未开启提醒。";
        QTest::newRow("older version") << "version" << "云端明确未接受这次提交（chat_proactive_stale_receipt），文字已保留；可明确按新的聊天发送。";
        QTest::newRow("already expired") << "expired" << "";
    }
    void unconfirmedAnswersStayMuted()
    {
        QFETCH(QString, change);
        QFETCH(QString, sentence);
        Rig rig;
        rig.service.settings.insert("version", 4);
        rig.c().start(rig.session);
        rig.serve();
        rig.c().setEnabled(true, false, 24, rig.session, [&](ChatReply r) { rig.completions.append(r); });
        rig.serve(1);
        // The fake service's normal answer to the frozen body, altered below and delivered through
        // rig.answer.
        QJsonObject reply = rig.service.patch(*rig.waiting.first().body).object.value();
        if (change == "enabled")
            reply.insert("enabled", false);
        else if (change == "version")
            reply.insert("version", 3);
        else
            reply.insert("expires_at", isoUtc(rig.now));
        rig.answer(ChatReply::success(reply));
        QVERIFY(rig.c().isLocallyMuted());
        QCOMPARE(rig.c().lastError(), sentence);
        QCOMPARE(rig.completions.size(), 1);
        QCOMPARE(rig.completions[0].ok(), sentence.isEmpty());
    }

    // A consent this computer never confirmed (granted again elsewhere) does not unmute it.
    void consentFromAnotherDeviceStaysMuted()
    {
        Rig rig;
        rig.consent();
        QVERIFY(!rig.c().isLocallyMuted());
        // The same consent paused and resumed elsewhere: still the one confirmed here.
        rig.service.settings.insert("version", 3);
        rig.c().refresh(rig.session);
        rig.serve();
        QVERIFY(!rig.c().isLocallyMuted());
        // Stopped and granted again on another device: a new consent.
        rig.service.settings.insert("consent_id", "cccccccc-0000-4000-8000-000000000003");
        rig.service.settings.insert("version", 5);
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(rig.c().policySnapshot().value("version"), QJsonValue(5));
        QVERIFY(rig.c().isLocallyMuted());
        // Only confirming it here unmutes.
        rig.c().setEnabled(true, false, 24, rig.session);
        rig.serve();
        QVERIFY(!rig.c().isLocallyMuted());
    }

    void refreshSingleFlightAndNeverOlder()
    {
        Rig rig;
        rig.service.settings.insert("version", 4);
        rig.c().start(rig.session);
        // A refresh while start()'s GET is waiting adds no second GET.
        rig.c().refresh(rig.session);
        QCOMPARE(rig.requests("GET", "/settings").size(), 1);
        rig.serve();
        // An answer carrying an older version, 2 after 4, does not replace the policy snapshot.
        rig.service.settings.insert("version", 2);
        rig.c().refresh(rig.session);
        rig.serve();
        QCOMPARE(rig.c().policySnapshot().value("version"), QJsonValue(4));
    }

    void changeDuringRefreshDropsIt()
    {
        Rig rig;
        rig.c().start(rig.session);
        QCOMPARE(rig.waiting.size(), 1);
        rig.c().setEnabled(true, false, 24, rig.session, [&](ChatReply r) { rig.completions.append(r); });
        // Changing consent cancels the running refresh; its answer is dropped and only the
        // change's own GET stays waiting.
        QVERIFY(!rig.c().refreshing());
        rig.serve(1); // the refresh's answer: dropped
        QCOMPARE(rig.waiting.size(), 1);
        QCOMPARE(rig.requests("PATCH", "/settings").size(), 0);
        rig.serve();
        QCOMPARE(rig.completions.size(), 1);
        QVERIFY(rig.completions[0].ok());
    }

    void invalidateDropsCompletion()
    {
        Rig rig;
        rig.c().start(rig.session);
        rig.serve();
        rig.c().setEnabled(true, false, 24, rig.session, [&](ChatReply r) { rig.completions.append(r); });
        rig.serve(1);
        // After invalidate() the completion is never called for answers that arrive, and the timer
        // is stopped.
        rig.c().invalidate();
        rig.serve();
        QVERIFY(rig.completions.isEmpty());
        QVERIFY(!rig.c().timerActive());
    }

    // The newer of the two files wins after a restart; another device's stop record mutes.
    void newerStopRecordWins()
    {
        Rig rig;
        rig.consent();
        rig.failing = {".json"};
        // With the state file failing, the stop exists only in the stop record; after a restart
        // the state takes its generation 2 and its intent with enabled false.
        rig.c().stop(rig.session);
        rig.restart();
        rig.failing.clear();
        rig.c().start(rig.session);
        QCOMPARE(rig.c().state().value("intent_generation"), QJsonValue(2));
        QCOMPARE(rig.c().state().value("intent").toObject().value("enabled"), QJsonValue(false));

        Rig other;
        other.consent();
        QJsonObject foreign = other.file(other.statePath());
        other.restart();
        // A stop record from another device with generation 9 and no intent: start() mutes but
        // adopts no intent.
        other.writeFile(other.stopPath(), JsonText::write(QJsonObject{{"scope", ChatRules::scope(other.session)},
                                                                      {"device_id", "another-device"},
                                                                      {"intent_generation", 9}}));
        other.c().start(other.session);
        QVERIFY(other.c().isLocallyMuted());
        QVERIFY(!other.c().state().contains("intent"));
        // The state file's cursor is kept, so the foreign stop record mutes without replacing the
        // rest of the state.
        QCOMPARE(other.c().state().value("cursor"), foreign.value("cursor"));
    }
};

QTEST_GUILESS_MAIN(TestProactiveConsent)
#include "tst_proactiveconsent.moc"
