// Segment summaries, daily reviews and memory questions: what each one carries, when it is
// made, and when an existing one is reused.
#include "CloudMemoryRig.h"

#include "store/TextUnits.h"

#include <QDir>

namespace {

const QString busy = QStringLiteral("正在整理本机来源，请稍后再试。");

QStringList texts(CloudMemoryRig &rig, const QString &id)
{
    QStringList out;
    for (const QJsonValue &row : rig.body(id)[QStringLiteral("context")].toArray())
        out << row[QStringLiteral("text")].toString();
    return out;
}

// Seconds since 1970 of a UTC time.
Timestamp utc(const char *iso)
{
    return Timestamp::fromUnixSeconds(double(QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toSecsSinceEpoch()));
}

} // namespace

class MemoryCloudPlansTest final : public QObject {
    Q_OBJECT
private slots:
    // ---- Segment summaries ---------------------------------------------------------------

    void inProgressCap_data()
    {
        QTest::addColumn<bool>("givenUp");
        QTest::addColumn<bool>("blocksNew");
        QTest::newRow("three running on the service") << false << true;
        QTest::newRow("three given up after three sends") << true << false;
    }

    void inProgressCap()
    {
        QFETCH(bool, givenUp);
        QFETCH(bool, blocksNew);
        CloudMemoryRig rig;
        rig.outcome = givenUp ? CloudMemoryRig::Outcome::Fail : CloudMemoryRig::Outcome::Accept;
        rig.grant();
        QStringList ids;
        for (int i = 0; i < 3; ++i) {
            rig.advance(60);
            rig.note(QStringLiteral("第%1件事").arg(i));
            ids << *rig.engine->forceBatch();
        }
        if (givenUp)
            rig.editDocument([](MemoryCloudDisk &disk) {
                for (MemoryCloudRecord &r : disk.records)
                    r.attempts = 3;
            });
        rig.advance(60);
        rig.note(QStringLiteral("第四件事"));
        rig.advance(900);
        rig.engine->tick();
        QCOMPARE(rig.engine->records().size(), blocksNew ? 3 : 4);
        if (!blocksNew)
            return;
        // The user is told why, not that there is nothing new.
        QCOMPARE(refusal([&] { rig.engine->forceBatch(); }),
                 QStringLiteral("已有 3 份记忆片段整理正在进行，请等其中一份完成后再整理。"));
        rig.finish(ids.first());
        QVERIFY(rig.engine->forceBatch());
    }

    // Twenty-five small memories of one day: the oldest twenty, then the other five.
    void twentyAtATime()
    {
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Accept;
        rig.grant();
        rig.advance(600);
        QStringList expected;
        for (int i = 0; i < 25; ++i) {
            rig.note(QStringLiteral("记录%1").arg(i), -500 + i);
            expected << QStringLiteral("记录%1").arg(i);
        }
        const QString first = *rig.engine->forceBatch();
        QCOMPARE(texts(rig, first), expected.mid(0, 20));
        const QString second = *rig.engine->forceBatch();
        QCOMPARE(texts(rig, second), expected.mid(20));
        QCOMPARE(rig.engine->forceBatch(), std::nullopt);
    }

    // Days in the consent's zone are never mixed; the oldest day goes first.
    void daysNotMixed()
    {
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Accept;
        rig.clockValue = utc("2024-01-05T10:00:00Z"); // 18:00 in Shanghai
        rig.grant();
        rig.clockValue = utc("2024-01-05T17:00:00Z"); // 01:00 on the 6th
        rig.note(QStringLiteral("六号凌晨"), -600);
        rig.note(QStringLiteral("五号晚上"), -6 * 3600);
        const QString first = *rig.engine->forceBatch();
        QCOMPARE(texts(rig, first), QStringList{QStringLiteral("五号晚上")});
        QCOMPARE(rig.record(first)->dayKey, QStringLiteral("2024-01-05"));
        const QString second = *rig.engine->forceBatch();
        QCOMPARE(texts(rig, second), QStringList{QStringLiteral("六号凌晨")});
        QCOMPARE(rig.record(second)->title, QStringLiteral("记忆片段整理 · 2024-01-06"));
    }

    // A memory that does not fit is left for later; a smaller newer one still goes.
    void skippedNotStopped()
    {
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Accept;
        rig.grant();
        rig.advance(600);
        const QString a = repeated(QStringLiteral("甲"), 10000), b = repeated(QStringLiteral("乙"), 40000);
        rig.note(a, -300);
        rig.note(b, -200);
        rig.note(QStringLiteral("丙"), -100);
        QCOMPARE(texts(rig, *rig.engine->forceBatch()), QStringList({a, QStringLiteral("丙")}));
        QCOMPARE(texts(rig, *rig.engine->forceBatch()), QStringList{b});
    }

    // A failed summary's memories go again on the user's command, never on the periodic step.
    void failedSummaryRetriedOnlyByHand()
    {
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Accept;
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("要重试的记录"));
        const QString failed = *rig.engine->forceBatch();
        rig.finish(failed, QString(), QStringLiteral("failed"));
        rig.advance(900);
        rig.engine->tick();
        QCOMPARE(rig.engine->records().size(), 1);
        const QString again = *rig.engine->forceBatch();
        QVERIFY(again != failed);
        QCOMPARE(texts(rig, again), QStringList{QStringLiteral("要重试的记录")});
    }

    // The summary exists and went out, but its time could not be saved: the user learns that.
    void summaryMadeButNotRecorded()
    {
        CloudMemoryRig rig;
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("记录"));
        rig.engine->onDispatch = [&rig](const QString &id) {
            rig.send(id);
            // The document's place is taken: the next save cannot replace it.
            QFile::remove(rig.path("memory-cloud.json"));
            QDir(rig.folder.path()).mkdir(QStringLiteral("memory-cloud.json"));
        };
        const QString message = refusal([&] { rig.engine->forceBatch(); });
        QVERIFY(message.startsWith(QStringLiteral("记忆片段整理已创建并交给发送，但云端记忆记录未能保存：")));
        QCOMPARE(rig.store->state().tasks.size(), 1);
        QCOMPARE(rig.handedOver.size(), 1);
        QVERIFY(!rig.engine->busy());
    }

    // ---- Daily reviews -------------------------------------------------------------------

    void dayKey_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("day");
        QTest::newRow("eight hours ahead") << QStringLiteral("Asia/Shanghai") << QStringLiteral("2024-01-05");
        QTest::newRow("five hours behind") << QStringLiteral("America/New_York") << QStringLiteral("2024-01-04");
        QTest::newRow("UTC") << QStringLiteral("UTC") << QStringLiteral("2024-01-04");
    }

    void dayKey()
    {
        QFETCH(QString, zone);
        QFETCH(QString, day);
        MemoryCloudConsent consent;
        consent.timeZoneID = zone;
        QCOMPARE(MemoryCloudEngine::dayKey(utc("2024-01-04T23:30:00Z"), consent), day);
    }

    // Yesterday's review comes with the first tick at 08:00 in the consent's zone.
    void reviewAtEightInTheConsentZone()
    {
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Accept;
        rig.clockValue = utc("2024-01-05T10:00:00Z");
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("晚上的会"));
        const QString summary = *rig.engine->forceBatch();
        rig.finish(summary, QStringLiteral("开了会"));
        rig.clockValue = utc("2024-01-05T23:59:59Z"); // 07:59:59 in Shanghai
        rig.engine->tick();
        QCOMPARE(rig.engine->records().size(), 1);
        rig.advance(1);
        rig.engine->tick();
        QCOMPARE(rig.engine->records().size(), 2);
        const MemoryCloudRecord review = rig.engine->records().last();
        QCOMPARE(review.title, QStringLiteral("每日回顾 · 2024-01-05"));
        QCOMPARE(review.parentTaskIDs, QStringList{summary});
        const QJsonObject body = rig.body(review.taskID);
        QVERIFY(body["instruction"].toString().contains(QStringLiteral("本次包含1/1份已完成摘要，不是完整一天")));
        const QJsonObject row = body["context"].toArray().first().toObject();
        QCOMPARE(row.keys(), QStringList({"label", "source_id", "text", "type"}));
        QCOMPARE(row["source_id"].toString(), QStringLiteral("cloud-task:") + summary);
        QCOMPARE(row["text"].toString(), QStringLiteral("开了会"));
        // The same day is not reviewed twice.
        rig.advance(20);
        rig.engine->tick();
        QCOMPARE(rig.engine->records().size(), 2);
    }

    // A memory too long to upload is nothing new to the periodic step: yesterday's review is
    // still made the next morning, and only the user's "现在整理" reports the long memory.
    void oversizedMemoryDoesNotStopTheReview()
    {
        const QString oversized =
            QStringLiteral("授权范围内有记录超过 48000 字，未上传；请在本机分段后明确提交，原文仍完整保留。");
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Accept;
        rig.clockValue = utc("2024-01-05T10:00:00Z"); // 18:00 in Shanghai
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("短的记录"));
        rig.note(repeated(QStringLiteral("长"), 48001));
        rig.advance(900);
        rig.engine->tick();
        QCOMPARE(rig.engine->records().size(), 1);
        const QString summary = rig.engine->records().first().taskID;
        QCOMPARE(texts(rig, summary), QStringList{QStringLiteral("短的记录")});
        rig.finish(summary, QStringLiteral("记了一件短事"));

        // Ticks through the evening and the night make nothing new, and say why.
        for (int i = 0; i < 3; ++i) {
            rig.advance(1000);
            rig.engine->tick();
        }
        QCOMPARE(rig.engine->records().size(), 1);
        QCOMPARE(rig.engine->lastError(), std::optional<QString>(oversized));

        rig.clockValue = utc("2024-01-06T00:00:20Z"); // 08:00:20 in Shanghai
        rig.engine->tick();
        QCOMPARE(rig.engine->records().size(), 2);
        const MemoryCloudRecord review = rig.engine->records().last();
        QCOMPARE(review.kind, QStringLiteral("daily"));
        QCOMPARE(review.title, QStringLiteral("每日回顾 · 2024-01-05"));
        QCOMPARE(review.parentTaskIDs, QStringList{summary});
        QCOMPARE(rig.engine->lastError(), std::optional<QString>(oversized));

        QCOMPARE(refusal([&] { rig.engine->forceBatch(); }), oversized);
    }

    void reviewReusedOrRemade_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("exhausted");
        QTest::addColumn<bool>("remadeByHand");
        QTest::newRow("running") << QStringLiteral("running") << false << false;
        QTest::newRow("done") << QStringLiteral("done") << false << false;
        QTest::newRow("failed") << QStringLiteral("failed") << false << true;
        QTest::newRow("refused before sending") << QStringLiteral("blocked") << false << true;
        QTest::newRow("given up after three sends") << QStringLiteral("unconfirmed") << true << true;
    }

    // The review of a day while it runs or is done is the same task; an ended one is made
    // again only on the user's command, and a stuck one does not hold the day for ever.
    void reviewReusedOrRemade()
    {
        QFETCH(QString, state);
        QFETCH(bool, exhausted);
        QFETCH(bool, remadeByHand);
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Accept;
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("下午的记录"));
        const QString summary = *rig.engine->forceBatch();
        rig.finish(summary);
        rig.outcome = CloudMemoryRig::Outcome::Hold;
        const QString review = *rig.engine->dailyReview(rig.clockValue);
        rig.store->updateTask(review, [&state](AgentTask &t) { t.state = state; });
        if (exhausted)
            rig.editDocument([&review](MemoryCloudDisk &disk) { disk.records.last().attempts = 3; });
        QCOMPARE(*rig.engine->dailyReview(rig.clockValue) != review, remadeByHand);
    }

    void newerSummaryMakesANewReview()
    {
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Accept;
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("一"));
        const QString first = *rig.engine->forceBatch();
        rig.finish(first);
        const QString review = *rig.engine->dailyReview(rig.clockValue);
        rig.finish(review, QStringLiteral("回顾"));
        QCOMPARE(*rig.engine->dailyReview(rig.clockValue), review);
        rig.advance(60);
        rig.note(QStringLiteral("二"));
        const QString second = *rig.engine->forceBatch();
        // Still running: the review stays as it was.
        QCOMPARE(*rig.engine->dailyReview(rig.clockValue), review);
        rig.finish(second);
        const QString newer = *rig.engine->dailyReview(rig.clockValue);
        QVERIFY(newer != review);
        QCOMPARE(rig.record(newer)->parentTaskIDs, QStringList({first, second}));
    }

    // A result of 2,500 characters goes cut to 2,000 (astral ones counted as one), and the
    // instruction says so.
    void longSummaryCut()
    {
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Accept;
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("记录"));
        const QString summary = *rig.engine->forceBatch();
        rig.finish(summary, repeated(QStringLiteral("👍🏽"), 2500));
        const QString review = *rig.engine->dailyReview(rig.clockValue);
        const QString sent = rig.body(review)["context"].toArray().first()["text"].toString();
        QCOMPARE(TextUnits::graphemeCount(sent), 2000);
        QCOMPARE(sent, repeated(QStringLiteral("👍🏽"), 2000));
        QVERIFY(rig.task(review)->text.contains(QStringLiteral("份已完成摘要，部分长摘要已截取；不是完整一天")));
    }

    // Two finished summaries that carried the same memory give one reference to it.
    void referencesDeduplicated()
    {
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Accept;
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("同一条"));
        const QString first = *rig.engine->forceBatch();
        rig.finish(first, QString(), QStringLiteral("needs_input"));
        const QString second = *rig.engine->forceBatch();
        rig.finish(second, QStringLiteral("乙"));
        rig.finish(first, QStringLiteral("甲"));
        const QString review = *rig.engine->dailyReview(rig.clockValue);
        QCOMPARE(rig.record(review)->parentTaskIDs.size(), 2);
        QCOMPARE(rig.record(review)->sourceRefs.size(), 1);
    }

    // ---- Questions -----------------------------------------------------------------------

    void terms_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<QStringList>("terms");
        QTest::newRow("the dialog's example")
            << QStringLiteral("昨天那个客户答应什么时候付款？")
            << QStringList{"昨天那个客户答应什么时候付款", "天那", "个客", "客户", "户答", "答应", "应什", "么时", "候付", "付款"};
        QTest::newRow("stop words apart") << QStringLiteral("什么 时候") << QStringList{};
        QTest::newRow("stop words together") << QStringLiteral("什么时候") << QStringList{"什么时候", "么时"};
        QTest::newRow("today?") << QStringLiteral("today?") << QStringList{"to", "od", "da", "ay"};
        QTest::newRow("capitals lowered") << QStringLiteral("Call Bob") << QStringList{"call", "ca", "al", "ll", "bob", "bo", "ob"};
    }

    void terms()
    {
        QFETCH(QString, question);
        QFETCH(QStringList, terms);
        QCOMPARE(MemoryCloudEngine::terms(question), QSet<QString>(terms.begin(), terms.end()));
    }

    void questionLength_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("500 astral") << repeated(QStringLiteral("𠀀"), 500) << true;
        QTest::newRow("501 astral") << repeated(QStringLiteral("𠀀"), 501) << false;
        QTest::newRow("only spaces") << QStringLiteral(" \n ") << false;
    }

    void questionLength()
    {
        QFETCH(QString, question);
        QFETCH(bool, accepted);
        CloudMemoryRig rig;
        rig.grant();
        QCOMPARE(refusal([&] { rig.engine->ask(question); }),
                 accepted ? QString() : QStringLiteral("请输入 1–500 字的问题。"));
        QVERIFY(!rig.engine->busy());
    }

    void dayWords_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("yesterday") << QStringLiteral("昨天客户说了什么") << QStringList{"昨天客户要报价"};
        QTest::newRow("today") << QStringLiteral("今天客户？") << QStringList{"今天客户付款了"};
        QTest::newRow("both days") << QStringLiteral("昨天和今天的客户") << QStringList{"今天客户付款了", "昨天客户要报价"};
        QTest::newRow("any day") << QStringLiteral("客户") << QStringList{"今天客户付款了", "昨天客户要报价"};
    }

    // Day words narrow the choice to days in the consent's zone; they add no score.
    void dayWords()
    {
        QFETCH(QString, question);
        QFETCH(QStringList, sent);
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Hold;
        rig.clockValue = utc("2024-01-05T10:00:00Z");
        rig.grant();
        rig.clockValue = utc("2024-01-05T15:30:00Z"); // 23:30 on the 5th in Shanghai
        rig.note(QStringLiteral("昨天客户要报价"), 0);
        rig.clockValue = utc("2024-01-06T02:00:00Z"); // 10:00 on the 6th
        rig.note(QStringLiteral("今天客户付款了"), -60);
        const QString id = *rig.engine->ask(question);
        QCOMPARE(texts(rig, id), sent);
        QCOMPARE(rig.record(id)->kind, QStringLiteral("question"));
        QCOMPARE(rig.record(id)->dayKey, QStringLiteral("2024-01-06"));
    }

    // Best eight of nine; equal scores go newest first; each term counts once; a long
    // match that does not fit is skipped and a later one still taken.
    void bestEight()
    {
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Hold;
        rig.store->updateSettings([](DesktopSettings &s) { s.notifications = true; });
        rig.grant();
        rig.advance(3600);
        // It scores as much as the newer "客户付款" (each term counts once), loses the tie,
        // and then does not fit beside it.
        rig.note(QStringLiteral("客户客户客户付款") + repeated(QStringLiteral("。"), 47991), -3000);
        for (int i = 0; i < 8; ++i)
            rig.note(QStringLiteral("客户 %1").arg(i), -2000 + i);
        rig.note(QStringLiteral("客户付款"), -1000);
        const QString id = *rig.engine->ask(QStringLiteral("客户付款"));
        QStringList expected{QStringLiteral("客户付款")};
        for (int i = 7; i >= 1; --i)
            expected << QStringLiteral("客户 %1").arg(i);
        QCOMPARE(texts(rig, id), expected);
        QCOMPARE(rig.body(id)["notification_policy"].toString(), QStringLiteral("completion"));
        QVERIFY(rig.task(id)->text.startsWith(QStringLiteral("用户的记忆问题：客户付款\n仅依据提供的真实记录回答")));
        QCOMPARE(rig.record(id)->title, QStringLiteral("客户付款"));
    }

    void commandsRefuseWhileBusy()
    {
        CloudMemoryRig rig;
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("记录"));
        QStringList inside;
        rig.engine->onDispatch = [&](const QString &) {
            inside << refusal([&] { rig.engine->forceBatch(); }) << refusal([&] { rig.engine->dailyReview(rig.clockValue); })
                   << refusal([&] { rig.engine->ask(QStringLiteral("记录")); })
                   << refusal([&] { rig.grant(); });
        };
        QVERIFY(rig.engine->forceBatch());
        QCOMPARE(inside, QStringList({busy, busy, busy, QStringLiteral("正在整理来源，请稍后重新核对授权。")}));
        QVERIFY(!rig.engine->busy());
    }
};

QTEST_GUILESS_MAIN(MemoryCloudPlansTest)
#include "tst_memorycloudplans.moc"
