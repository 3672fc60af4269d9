// The consent and event checks of proactive suggestions, and the two questions asked of a
// consent at a moment: quiet time (in the record's own zone, across midnight and across a
// daylight-saving change) and whether it is still active (to the exact second). Moments are
// built from wall-clock times in a named zone, independently of the code under test.

#include "ChatTesting.h"
#include "chat/ChatProactiveRules.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTimeZone>
#include <QtTest>

// Registers Timestamp with Qt's meta-type system so it can be a QTest column type and be read back
// with QFETCH, as the quiet-hour, activity and daily-cap tables do.
Q_DECLARE_METATYPE(Timestamp)

using ChatTesting::outcome;
namespace Rules = ChatProactiveRules;

namespace {

const QString user = QStringLiteral("6a1b2c3d-0000-4000-8000-00000000000a");
const QString workspace = QStringLiteral("7b2c3d4e-0000-4000-8000-00000000000b");
// Expected sentences shared by several rows, so the rows and the rules must agree on one wording.
const QString scopeSentence = QStringLiteral("主动建议授权范围无法验证，已保持静默。");
const QString termSentence = QStringLiteral("主动建议授权期限无法验证，已保持静默。");
const QString eventSentence = QStringLiteral("主动建议事件无法验证。");

// Builds a moment from a wall-clock reading in a named zone without asking the code under test.
// Example: "22:30" in Asia/Shanghai (UTC+8) gives the instant of 14:30 UTC. The result is kept as
// seconds in a double so that fractions survive.
Timestamp at(const char *local, const char *zone)
{
    // The text carries no zone of its own, so it is read as a bare date and time, and the zone is
    // attached in the next step.
    QDateTime time = QDateTime::fromString(QString::fromLatin1(local), Qt::ISODate);
    // setTimeZone keeps the clock reading and changes which zone it belongs to; it does not
    // convert the time. That is what makes the reading mean local time in the named zone.
    time.setTimeZone(QTimeZone(QByteArray(zone)));
    return Timestamp::fromUnixSeconds(double(time.toMSecsSinceEpoch()) / 1000.0);
}

// The same reading taken as UTC, so rows can name an exact instant whatever offset a zone has at
// that moment.
Timestamp utc(const char *text)
{
    return at(text, "UTC");
}

// A consent record that policy() accepts and returns unchanged. The "extra" key is there so the
// equality check in policies() also shows that unknown keys are kept. expires_at is 24 hours after
// consented_at, and the activity rows count from that end.
QJsonObject record()
{
    return {{"user_id", user.toUpper()},
            {"workspace_id", workspace},
            {"version", 3},
            {"enabled", true},
            {"paused", false},
            {"scope", "submitted_results"},
            {"include_mail", false},
            {"timezone", "Asia/Shanghai"},
            {"quiet_start", "22:00"},
            {"quiet_end", "08:00"},
            {"daily_limit", 3},
            {"consent_id", "9d0e1f2a-0000-4000-8000-00000000000d"},
            {"consented_at", "2026-03-01T08:30:00Z"},
            {"expires_at", "2026-03-02T08:30:00Z"},
            {"extra", "kept"}};
}

// An event that event() accepts and returns unchanged. The upper-case thread id and the created_at
// value with an offset and a fraction are part of what must still pass.
QJsonObject suggestion()
{
    return {{"cursor", 7},
            {"thread_id", "AAAAAAAA-0000-4000-8000-000000000001"},
            {"message_id", "bbbbbbbb-0000-4000-8000-000000000002"},
            {"unread", true},
            {"quiet", false},
            {"type", "proactive_suggestion"},
            {"origin", "proactive"},
            {"created_at", "2026-03-01T08:30:00.250+08:00"}};
}

} // namespace

// Each foo_data slot fills a table, and QTest runs the matching foo slot once per row.
class TestProactiveRules final : public QObject {
    Q_OBJECT

private slots:
    // Only a full date and time with "T" and a zone ("Z" or ±hh:mm with a colon) is accepted.
    // utcText is the expected instant read as UTC. Example: 20:00 at −05:30 is 01:30 UTC on the
    // next day.
    void dates_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("utcText");
        QTest::newRow("zulu") << QJsonValue("2026-03-01T08:30:00Z") << true << "2026-03-01T08:30:00";
        QTest::newRow("offset and fraction") << QJsonValue("2026-03-01T08:30:00.250+08:00") << true << "2026-03-01T00:30:00";
        QTest::newRow("negative offset") << QJsonValue("2026-03-01T20:00:00-05:30") << true << "2026-03-02T01:30:00";
        QTest::newRow("blank for T, no zone") << QJsonValue("2026-03-01 08:30:00") << false << "";
        QTest::newRow("no zone") << QJsonValue("2026-03-01T08:30:00") << false << "";
        QTest::newRow("date only") << QJsonValue("2026-03-01") << false << "";
        QTest::newRow("offset without colon") << QJsonValue("2026-03-01T08:30:00+0800") << false << "";
        QTest::newRow("line end") << QJsonValue("2026-03-01T08:30:00Z\n") << false << "";
        QTest::newRow("no such day") << QJsonValue("2026-02-30T08:30:00Z") << false << "";
        QTest::newRow("hour 24") << QJsonValue("2026-03-01T24:00:00Z") << false << "";
        QTest::newRow("number") << QJsonValue(1e9) << false << "";
    }
    void dates()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, valid);
        QFETCH(QString, utcText);
        const auto parsed = Rules::date(value);
        QCOMPARE(parsed.has_value(), valid);
        // Both sides are cut to whole seconds, so the .250 in the offset row is ignored here;
        // fractionsCount checks the fraction.
        if (valid)
            QCOMPARE(qint64(parsed->unixSeconds()), qint64(utc(utcText.toLatin1().constData()).unixSeconds()));
    }

    // The quarter second must survive parsing. 0.25 is exact in binary, so an exact comparison of
    // the two instants is sound.
    void fractionsCount()
    {
        const auto whole = Rules::date(QJsonValue("2026-03-01T08:30:00Z"));
        const auto later = Rules::date(QJsonValue("2026-03-01T08:30:00.250Z"));
        QVERIFY(whole && later);
        QCOMPARE(later->sinceReference - whole->sinceReference, 0.25);
    }

    // A clock value must be strict "HH:MM" and gives minutes since midnight: 23:59 is 23·60+59 =
    // 1439 and 07:30 is 450. A one-digit hour, minute 60, hour 24, seconds, a trailing newline and
    // numbers are all refused.
    void clocks_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<int>("minute");
        QTest::newRow("23:59") << QJsonValue("23:59") << 1439;
        QTest::newRow("00:00") << QJsonValue("00:00") << 0;
        QTest::newRow("07:30") << QJsonValue("07:30") << 450;
        QTest::newRow("24:00") << QJsonValue("24:00") << -1;
        QTest::newRow("7:30") << QJsonValue("7:30") << -1;
        QTest::newRow("07:60") << QJsonValue("07:60") << -1;
        QTest::newRow("line end") << QJsonValue("23:59\n") << -1;
        QTest::newRow("seconds") << QJsonValue("23:59:00") << -1;
        QTest::newRow("number") << QJsonValue(1320) << -1;
    }
    void clocks()
    {
        QFETCH(QJsonValue, value);
        QFETCH(int, minute);
        // value_or(-1) turns a refusal into -1, which no valid minute can equal.
        QCOMPARE(Rules::clock(value).value_or(-1), minute);
    }

    // Each row changes one key of record(). An empty sentence means the record is accepted
    // unchanged; any other sentence is the expected refusal.
    void policies_data()
    {
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<QString>("sentence");
        const auto with = [](const char *key, const QJsonValue &value) {
            QJsonObject r = record();
            r.insert(QLatin1String(key), value);
            return r;
        };
        // Takes the record by value, so each call edits its own copy.
        const auto without = [](std::initializer_list<const char *> keys, QJsonObject r) {
            for (const char *key : keys)
                r.remove(QLatin1String(key));
            return r;
        };
        QTest::newRow("valid") << record() << "";
        QTest::newRow("another user") << with("user_id", "6a1b2c3d-0000-4000-8000-0000000000ff")
                                      << "对话所属账号发生变化，未显示其他账号的记录。";
        QTest::newRow("version 0") << with("version", 0) << "钱包数值无法验证：version。";
        QTest::newRow("version true") << with("version", true) << "钱包数值无法验证：version。";
        QTest::newRow("enabled 1") << with("enabled", 1) << "钱包状态无法验证：enabled。";
        QTest::newRow("paused missing") << without({"paused"}, record()) << "钱包状态无法验证：paused。";
        QTest::newRow("other scope") << with("scope", "all") << scopeSentence;
        QTest::newRow("mail included") << with("include_mail", true) << scopeSentence;
        QTest::newRow("mail as text") << with("include_mail", "false") << "钱包状态无法验证：include_mail。";
        // A zone written as an IANA name passes. An unknown name, an offset-style name or a
        // 65-character name each give the scope sentence.
        QTest::newRow("Etc/UTC") << with("timezone", "Etc/UTC") << "";
        QTest::newRow("unknown zone") << with("timezone", "Mars/Olympus") << scopeSentence;
        QTest::newRow("offset zone") << with("timezone", "UTC+08:00") << scopeSentence;
        QTest::newRow("65 characters") << with("timezone", QString(65, QLatin1Char('A'))) << scopeSentence;
        // policy() refuses a quiet start equal to the quiet end, while quiet() on such a record
        // answers quiet (see the "equal minutes" row).
        QTest::newRow("same quiet minutes") << with("quiet_end", "22:00") << scopeSentence;
        QTest::newRow("bad quiet text") << with("quiet_start", "22:00\n") << scopeSentence;
        // Limits 0 and 4 are refused while the record's 3 passes.
        QTest::newRow("limit 0") << with("daily_limit", 0) << "钱包数值无法验证：daily_limit。";
        QTest::newRow("limit 4") << with("daily_limit", 4) << "钱包数值无法验证：daily_limit。";
        QTest::newRow("consent id") << with("consent_id", "x") << "对话编号无法验证，原记录已保留。";
        QTest::newRow("expiry not a timestamp") << with("expires_at", "2026-03-02 08:30:00") << termSentence;
        QTest::newRow("consent time missing") << without({"consented_at"}, record()) << termSentence;
        // A disabled record needs no consent id, consent time or expiry. Even a malformed expiry
        // is not checked while enabled is false.
        QJsonObject disabled = without({"consent_id", "expires_at", "consented_at"}, record());
        disabled.insert("enabled", false);
        QTest::newRow("disabled without consent keys") << disabled << "";
        disabled.insert("expires_at", 17);
        QTest::newRow("disabled ignores consent keys") << disabled << "";
    }
    void policies()
    {
        QFETCH(QJsonObject, input);
        QFETCH(QString, sentence);
        // Compares the sentence outcome() reports for the call with the expected one. When the
        // call succeeds, the inner comparison also requires the returned record to equal the
        // input.
        QCOMPARE(outcome([&] { QCOMPARE(Rules::policy(input, ChatTesting::session()), input); }), sentence);
    }

    void events_data()
    {
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<QString>("sentence");
        const auto with = [](const char *key, const QJsonValue &value) {
            QJsonObject r = suggestion();
            r.insert(QLatin1String(key), value);
            return r;
        };
        QTest::newRow("valid, upper-case thread") << suggestion() << "";
        QTest::newRow("cursor 0") << with("cursor", 0) << "钱包数值无法验证：cursor。";
        // One more than 9×10^15 is still exactly representable as a double, so this refusal comes
        // from the bound on cursor values and not from rounding.
        QTest::newRow("cursor above the bound") << with("cursor", 9000000000000001.0) << "钱包数值无法验证：cursor。";
        QTest::newRow("message id") << with("message_id", "m") << "对话编号无法验证，原记录已保留。";
        QTest::newRow("unread as text") << with("unread", "true") << "钱包状态无法验证：unread。";
        // Built inline because with() can only add or replace a key, not remove one.
        QTest::newRow("quiet missing") << [] { QJsonObject r = suggestion(); r.remove("quiet"); return r; }()
                                       << "钱包状态无法验证：quiet。";
        QTest::newRow("other type") << with("type", "reply") << eventSentence;
        QTest::newRow("trigger origin") << with("origin", "proactive_trigger") << eventSentence;
        QTest::newRow("creation time") << with("created_at", "yesterday") << eventSentence;
    }
    void events()
    {
        QFETCH(QJsonObject, input);
        QFETCH(QString, sentence);
        QCOMPARE(outcome([&] { QCOMPARE(Rules::event(input), input); }), sentence);
    }

    void quietHours_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<Timestamp>("moment");
        QTest::addColumn<bool>("quiet");
        // Adds one row: the zone, the quiet start and end, the moment to test, and whether it must
        // count as quiet.
        const auto row = [](const char *name, const char *zone, const char *start, const char *end, Timestamp moment,
                            bool quiet) {
            QTest::newRow(name) << QString::fromLatin1(zone) << QString::fromLatin1(start) << QString::fromLatin1(end)
                                << moment << quiet;
        };
        const char *sh = "Asia/Shanghai";
        // The start minute is quiet and the end minute is not. 22:00 and 07:59:59 are quiet, while
        // 21:59:59 and 08:00 are not, across midnight.
        row("Shanghai 21:59", sh, "22:00", "08:00", at("2026-03-01T21:59:59", sh), false);
        row("Shanghai 22:00", sh, "22:00", "08:00", at("2026-03-01T22:00:00", sh), true);
        row("Shanghai 22:30", sh, "22:00", "08:00", at("2026-03-01T22:30:00", sh), true);
        row("Shanghai midnight", sh, "22:00", "08:00", at("2026-03-02T00:00:00", sh), true);
        row("Shanghai 07:59", sh, "22:00", "08:00", at("2026-03-02T07:59:59", sh), true);
        row("Shanghai 08:00", sh, "22:00", "08:00", at("2026-03-02T08:00:00", sh), false);
        // 14:00 UTC is 22:00 in Shanghai: the record's zone decides, not the computer's.
        row("Shanghai zone, 14:00 UTC", sh, "22:00", "08:00", utc("2026-03-01T14:00:00"), true);
        // The same instant is not quiet when the record's zone is UTC, because there it reads
        // 14:00.
        row("Etc/UTC 14:00", "Etc/UTC", "22:00", "08:00", utc("2026-03-01T14:00:00"), false);
        row("Etc/UTC 23:00", "Etc/UTC", "22:00", "08:00", utc("2026-03-01T23:00:00"), true);
        // A range that does not cross midnight keeps the same rule: 01:00 is quiet, and both 00:30
        // and 06:00 are not.
        row("same-day range 00:30", sh, "01:00", "06:00", at("2026-03-01T00:30:00", sh), false);
        row("same-day range 01:00", sh, "01:00", "06:00", at("2026-03-01T01:00:00", sh), true);
        row("same-day range 06:00", sh, "01:00", "06:00", at("2026-03-01T06:00:00", sh), false);
        // Berlin springs from 02:00 to 03:00 on 2026-03-29 and falls back from 03:00 to 02:00 on
        // 2026-10-25: the local clock reading decides, whichever offset is in force.
        const char *be = "Europe/Berlin";
        // The Berlin moments are built with utc() so no row ever builds a local time that is
        // skipped or repeated. 00:59 UTC is 01:59 at +1. 01:00 UTC is already 03:00 at +2, so the
        // 02:00–03:30 range begins at 03:00 that night.
        row("spring, 01:59 CET", be, "02:00", "03:30", utc("2026-03-29T00:59:00"), false);
        row("spring, 03:00 CEST", be, "02:00", "03:30", utc("2026-03-29T01:00:00"), true);
        row("spring, 03:30 CEST", be, "02:00", "03:30", utc("2026-03-29T01:30:00"), false);
        // 00:15 UTC at +2 and 01:15 UTC at +1 both read 02:15, so both are quiet. 00:45 UTC reads
        // 02:45, which is outside 02:00–02:30.
        row("autumn, first 02:15", be, "02:00", "02:30", utc("2026-10-25T00:15:00"), true);
        row("autumn, first 02:45", be, "02:00", "02:30", utc("2026-10-25T00:45:00"), false);
        row("autumn, second 02:15", be, "02:00", "02:30", utc("2026-10-25T01:15:00"), true);
        // 21:30 UTC at +2 reads 23:30, which is inside a 23:00–01:00 range that crosses midnight.
        row("autumn, across midnight 23:30", be, "23:00", "01:00", utc("2026-10-24T21:30:00"), true);
        // When the zone is unknown, the minutes are equal, or the start cannot be read, quiet()
        // answers true at any moment.
        row("unknown zone", "Mars/Olympus", "22:00", "08:00", utc("2026-03-01T04:00:00"), true);
        row("equal minutes", sh, "08:00", "08:00", at("2026-03-01T12:00:00", sh), true);
        row("unreadable start", sh, "8:00", "09:00", at("2026-03-01T12:00:00", sh), true);
    }
    void quietHours()
    {
        QFETCH(QString, zone);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(Timestamp, moment);
        QFETCH(bool, quiet);
        QJsonObject r = record();
        r.insert("timezone", zone);
        r.insert("quiet_start", start);
        r.insert("quiet_end", end);
        QCOMPARE(Rules::quiet(r, moment), quiet);
    }

    // A missing zone, or a zone that is not text, also makes quiet() answer true.
    void quietWithoutZone()
    {
        QJsonObject r = record();
        r.remove("timezone");
        QVERIFY(Rules::quiet(r, utc("2026-03-01T04:00:00")));
        r.insert("timezone", 8);
        QVERIFY(Rules::quiet(r, utc("2026-03-01T04:00:00")));
    }

    // Activity ends at expires_at exactly. One millisecond before it is active, and the end
    // instant itself is not. 16:30+08:00 is the same instant as 08:30Z, so that row gives the same
    // result.
    void activity_data()
    {
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<Timestamp>("moment");
        QTest::addColumn<bool>("active");
        const Timestamp expiry = utc("2026-03-02T08:30:00");
        QJsonObject r = record();
        QTest::newRow("a second before the end") << r << expiry.addingSeconds(-1) << true;
        QTest::newRow("a millisecond before the end") << r << expiry.addingSeconds(-0.001) << true;
        QTest::newRow("at the end") << r << expiry << false;
        QTest::newRow("after the end") << r << expiry.addingSeconds(1) << false;
        r.insert("expires_at", "2026-03-02T16:30:00+08:00");
        QTest::newRow("same end written in Shanghai time") << r << expiry << false;
        r = record();
        r.insert("paused", true);
        // Each of the rows below is checked a minute before the end, so only the changed key
        // decides: paused true, paused missing, enabled as a number, or no expiry.
        QTest::newRow("paused") << r << expiry.addingSeconds(-60) << false;
        r.remove("paused");
        QTest::newRow("paused missing") << r << expiry.addingSeconds(-60) << false;
        r = record();
        r.insert("enabled", 1);
        QTest::newRow("enabled as number") << r << expiry.addingSeconds(-60) << false;
        r = record();
        r.remove("expires_at");
        QTest::newRow("no end") << r << expiry.addingSeconds(-60) << false;
    }
    void activity()
    {
        QFETCH(QJsonObject, input);
        QFETCH(Timestamp, moment);
        QFETCH(bool, active);
        QCOMPARE(Rules::active(input, moment), active);
    }

    // Days are counted in the record's zone: 23:30 UTC is already the next day in Shanghai.
    void dailyCap_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QList<Timestamp>>("shown");
        QTest::addColumn<Timestamp>("moment");
        QTest::addColumn<bool>("allowed");
        const char *sh = "Asia/Shanghai";
        // Two shows earlier on the same local day. three adds a third at the last second of that
        // day, so the next local midnight starts a fresh count.
        const QList<Timestamp> two{at("2026-03-01T09:00:00", sh), at("2026-03-01T12:00:00", sh)};
        const QList<Timestamp> three = two + QList<Timestamp>{at("2026-03-01T23:59:59", sh)};
        QTest::newRow("two of three") << sh << 3 << two << at("2026-03-01T20:00:00", sh) << true;
        QTest::newRow("three of three") << sh << 3 << three << at("2026-03-01T23:59:59", sh) << false;
        QTest::newRow("next local day") << sh << 3 << three << at("2026-03-02T00:00:00", sh) << true;
        // A limit of 2 with two shows is refused, while a limit of 1 with none shown is allowed.
        QTest::newRow("limit 2") << sh << 2 << two << at("2026-03-01T20:00:00", sh) << false;
        QTest::newRow("limit 1, none yet") << sh << 1 << QList<Timestamp>{} << at("2026-03-01T20:00:00", sh) << true;
        // 09:00 and 12:00 Shanghai are 01:00 and 04:00 UTC of the same day; in UTC a moment
        // at 23:30 UTC falls on that day too, in Shanghai on the next.
        QTest::newRow("UTC day") << "Etc/UTC" << 2 << two << utc("2026-03-01T23:30:00") << false;
        QTest::newRow("Shanghai day") << sh << 2 << two << utc("2026-03-01T23:30:00") << true;
        // An unknown zone refuses even with nothing shown, because no local day can be worked out.
        QTest::newRow("unknown zone") << "Mars/Olympus" << 3 << QList<Timestamp>{} << utc("2026-03-01T08:00:00") << false;
    }
    void dailyCap()
    {
        QFETCH(QString, zone);
        QFETCH(int, limit);
        QFETCH(QList<Timestamp>, shown);
        QFETCH(Timestamp, moment);
        QFETCH(bool, allowed);
        QJsonObject r = record();
        r.insert("timezone", zone);
        r.insert("daily_limit", limit);
        // The list holds the moments of earlier shows. true means one more may be shown at this
        // moment.
        QCOMPARE(Rules::underDailyLimit(r, shown, moment), allowed);
    }
};

// Supplies a main that runs the slots without a GUI application. The .moc include provides the
// meta-object code for the class declared in this .cpp.
QTEST_GUILESS_MAIN(TestProactiveRules)
#include "tst_proactiverules.moc"
