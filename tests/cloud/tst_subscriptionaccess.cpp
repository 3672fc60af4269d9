// The subscription rules every cloud feature shares: which refusals are access refusals, the
// sentence shown for each, where an error reply keeps its code, and the status line made of the
// service's subscription reply.
#include "cloud/SubscriptionAccess.h"
#include "store/QuilFailure.h"

#include <QJsonDocument>
#include <QLocale>
#include <QtTest>

#include <ctime>

namespace {

// JSON written with single quotes, which keeps the tables readable.
QByteArray json(const char *text)
{
    // Every single quote becomes a double quote, so {'code':'e'} parses as {"code":"e"}; an
    // apostrophe inside a value would be turned into a quote as well, so the tables use none.
    return QByteArray(text).replace('\'', '"');
}

// A valid plan with the given extra members.
QJsonObject plan(const QJsonObject &extra)
{
    // The five plan members that status() checks. The extra members are inserted afterwards, so a
    // key in extra replaces the base value, such as enabled set to false. A key found in neither
    // object stays absent, which is how the "status missing" row, passing {}, ends up with no
    // status.
    QJsonObject o{{"enabled", true},   {"amount_minor", 3500}, {"plan", "tavi_monthly"},
                  {"currency", "CNY"}, {"interval", "month"}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

// The description of the QuilFailure status() throws, or the line it returns.
QString outcome(const QJsonObject &reply)
{
    // Success lines and failures share one column, so the tables can list both. A failure comes
    // back as "raises " plus its description, and planBad and statusBad are written that way. Only
    // QuilFailure is caught; any other exception escapes and fails the row.
    try {
        return SubscriptionAccess::status(reply);
    } catch (const QuilFailure &failure) {
        return QStringLiteral("raises ") + failure.description();
    }
}

// The expected message() for the subscription_required code alone.
const QString subscription = QStringLiteral("此云端功能需要 Tavi 月度订阅（¥35/月）。本机内容已保留。");
// The expected message() for every other text in the accessTexts rows, the empty text and the
// wallet code included.
const QString account = QStringLiteral("当前账号暂不能使用此云端功能。请查看订阅状态。");

} // namespace

// QtTest runs the private slots in declaration order and feeds each row of a _data slot to the
// slot of the same name.
class SubscriptionAccessTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before every other slot. The status rows rely on it. In POSIX TZ syntax "CST-8"
    // means eight hours east of UTC, so 2026-03-01T08:00:00Z shows as 16:00. tzset() makes the C
    // library read TZ again, and the zh_CN default locale gives the 2026/3/1 date form.
    void initTestCase()
    {
        // A fixed locale and zone (UTC+8, no zone database needed) make the dates exact.
        qputenv("TZ", "CST-8");
        tzset();
        QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    }

    // Only the scheme, path and query of the billing link are pinned; its host is left free.
    void constants()
    {
        QCOMPARE(SubscriptionAccess::title, QStringLiteral("Tavi 月度订阅"));
        QCOMPARE(SubscriptionAccess::price, QStringLiteral("¥35/月"));
        QVERIFY(SubscriptionAccess::subscriptionSentence.contains(SubscriptionAccess::price));
        const QUrl billing = SubscriptionAccess::billingURL();
        QCOMPARE(billing.scheme(), QStringLiteral("https"));
        QCOMPARE(billing.path(), QStringLiteral("/zh-CN/settings"));
        QCOMPARE(billing.query(), QStringLiteral("tab=billing"));
    }

    // The rows fix four rules. A code matches only exactly and with the same letter case. An
    // access message is the account sentence, or a text starting with the subscription sentence or
    // the quota words. message() gives the subscription sentence only for subscription_required;
    // every other text gets the account sentence. displayError turns codes and quota texts into
    // message(), and otherwise hands the text back unchanged.
    void accessTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accessCode");
        QTest::addColumn<bool>("accessMessage");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("display");

        QTest::newRow("subscription code") << "subscription_required" << true << true << subscription << subscription;
        QTest::newRow("wallet code") << "wallet_insufficient_balance" << true << true << account << account;
        // Empty text is neither a code nor a message, yet message() still gives the account
        // sentence, while displayError returns the empty text.
        QTest::newRow("empty") << "" << false << false << account << "";
        QTest::newRow("code prefix only") << "subscription" << false << false << account << "subscription";
        QTest::newRow("code in upper case") << "SUBSCRIPTION_REQUIRED" << false << false << account
                                            << "SUBSCRIPTION_REQUIRED";
        // The subscription sentence followed by more text is an access message but not a code. So
        // message() falls back to the account sentence, while displayError leaves the text as it
        // is.
        QTest::newRow("subscription sentence and more")
            << subscription + "（任务 3）" << false << true << account << subscription + "（任务 3）";
        QTest::newRow("account sentence") << account << false << true << account << account;
        QTest::newRow("quota prefix") << "云端额度不足：本月已用完" << false << true << account << account;
        QTest::newRow("quota prefix alone") << "云端额度不足" << false << true << account << account;
        // The quota words count only at the very start of the text.
        QTest::newRow("quota words inside") << "提示：云端额度不足" << false << false << account << "提示：云端额度不足";
        QTest::newRow("other error") << "设备授权已失效，请重新连接 Tavi。" << false << false << account
                                     << "设备授权已失效，请重新连接 Tavi。";
    }
    // All four functions run on the same text, so one row pins how they agree.
    void accessTexts()
    {
        QFETCH(QString, text);
        QFETCH(bool, accessCode);
        QFETCH(bool, accessMessage);
        QFETCH(QString, message);
        QFETCH(QString, display);
        QCOMPARE(SubscriptionAccess::isAccessCode(text), accessCode);
        QCOMPARE(SubscriptionAccess::isAccessMessage(text), accessMessage);
        QCOMPARE(SubscriptionAccess::message(text), message);
        QCOMPARE(SubscriptionAccess::displayError(text), display);
    }

    // The rows fix the search order: error.code, then detail.error.code, then detail.code, then
    // the top-level code. A member that is not a string is skipped and the search goes on, so
    // error.code 7 gives "x". An empty string counts as found and stops the search, so '' wins
    // over 'c'. Codes inside arrays are not looked at.
    void errorCodeOfObject_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("code");

        QTest::newRow("error.code") << json("{'error':{'code':'e'},'detail':{'code':'d'},'code':'c'}") << "e";
        QTest::newRow("error.code not text, falls to code") << json("{'error':{'code':7},'code':'x'}") << "x";
        QTest::newRow("detail.error.code before detail.code")
            << json("{'detail':{'error':{'code':'a'},'code':'b'}}") << "a";
        QTest::newRow("detail.code") << json("{'detail':{'code':'b'},'code':'c'}") << "b";
        QTest::newRow("error is a string") << json("{'error':'boom','code':'c'}") << "c";
        QTest::newRow("detail is an array") << json("{'detail':[{'code':'b'}]}") << "";
        QTest::newRow("null code") << json("{'code':null}") << "";
        QTest::newRow("empty object") << QByteArray("{}") << "";
        QTest::newRow("empty string is a code") << json("{'error':{'code':''},'code':'c'}") << "";
    }
    void errorCodeOfObject()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, code);
        // The same row goes through both the parsed object and the raw body, so the two entry
        // points must give the same code.
        QCOMPARE(SubscriptionAccess::errorCode(QJsonDocument::fromJson(json).object()), code);
        QCOMPARE(SubscriptionAccess::errorCodeFromBody(json), code);
    }

    void errorCodeOfBody_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("body");
        QTest::addColumn<QString>("code");

        // head opens a string member named pad, the x padding fills it and tail closes the string
        // and the object. atCap is therefore head + (16384 − head − tail) + tail = 16384 bytes,
        // and the QCOMPARE below guards that arithmetic.
        const QByteArray head = json("{'code':'subscription_required','pad':'");
        const QByteArray tail = "\"}";
        const QByteArray atCap = head + QByteArray(16384 - head.size() - tail.size(), 'x') + tail;
        QCOMPARE(atCap.size(), 16384);
        QTest::newRow("16384 bytes") << std::optional(atCap) << "subscription_required";
        // The same body one byte longer yields no code, so a body over 16384 bytes is not parsed
        // at all.
        QTest::newRow("16385 bytes") << std::optional(head + QByteArray(16385 - head.size() - tail.size(), 'x') + tail)
                                     << "";
        QTest::newRow("absent") << std::optional<QByteArray>() << "";
        QTest::newRow("empty") << std::optional(QByteArray()) << "";
        QTest::newRow("not JSON") << std::optional(QByteArray("<html>402</html>")) << "";
        QTest::newRow("array") << std::optional(json("[{'code':'subscription_required'}]")) << "";
        // A valid object followed by other text is refused outright; it is not read up to the end
        // of the object.
        QTest::newRow("trailing garbage") << std::optional(json("{'code':'a'} x")) << "";
    }
    void errorCodeOfBody()
    {
        QFETCH(std::optional<QByteArray>, body);
        QFETCH(QString, code);
        QCOMPARE(SubscriptionAccess::errorCodeFromBody(body), code);
    }

    // The plan is checked before anything else. enabled must be a JSON boolean, amount_minor must
    // be the whole number 3500, and plan, currency and interval must match exactly, letter case
    // included. Any mismatch raises planBad. Next, enabled false gives the not-open line without
    // looking at status. Last, status must be exactly inactive, expired, active or legacy_access;
    // anything else raises statusBad.
    void status_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("expected");

        const QString planBad = QStringLiteral("raises 订阅方案信息暂不可用。");
        const QString statusBad = QStringLiteral("raises 订阅状态暂不可用。");

        QTest::newRow("inactive") << plan({{"status", "inactive"}}) << "尚未开通";
        QTest::newRow("expired") << plan({{"status", "expired"}}) << "订阅已到期";
        // The date is appended only for active and legacy_access; an expired reply drops its
        // access_until.
        QTest::newRow("expired ignores its date")
            << plan({{"status", "expired"}, {"access_until", "2026-03-01T08:00:00Z"}}) << "订阅已到期";
        QTest::newRow("active without date") << plan({{"status", "active"}}) << "订阅生效中";
        QTest::newRow("active, whole seconds")
            << plan({{"status", "active"}, {"access_until", "2026-03-01T08:00:00Z"}}) << "订阅生效中 · 有效至 2026/3/1 16:00";
        QTest::newRow("active, milliseconds")
            << plan({{"status", "active"}, {"access_until", "2026-03-01T08:00:00.000Z"}})
            << "订阅生效中 · 有效至 2026/3/1 16:00";
        // Fractions of any length are accepted and the minutes shown drop them. The offset is
        // applied first: 08:30 at −02:00 is 10:30 UTC, which is 18:30 at UTC+8.
        QTest::newRow("active, microseconds and offset")
            << plan({{"status", "active"}, {"access_until", "2026-03-01T08:30:00.123456-02:00"}})
            << "订阅生效中 · 有效至 2026/3/1 18:30";
        QTest::newRow("legacy with date")
            << plan({{"status", "legacy_access"}, {"access_until", "2026-12-31T23:59:00+08:00"}})
            << "原有权益仍可使用 · 有效至 2026/12/31 23:59";
        // A date without a zone, a date without time or seconds, an impossible day, or a date sent
        // as a number is left out silently; none of them raises.
        QTest::newRow("no zone: no date")
            << plan({{"status", "active"}, {"access_until", "2026-03-01T08:00:00"}}) << "订阅生效中";
        QTest::newRow("no zone with fraction: no date")
            << plan({{"status", "active"}, {"access_until", "2026-03-01T08:00:00.000"}}) << "订阅生效中";
        QTest::newRow("date only: no date") << plan({{"status", "legacy_access"}, {"access_until", "2026-03-01"}})
                                            << "原有权益仍可使用";
        QTest::newRow("no seconds: no date")
            << plan({{"status", "active"}, {"access_until", "2026-03-01T08:00Z"}}) << "订阅生效中";
        QTest::newRow("impossible day: no date")
            << plan({{"status", "active"}, {"access_until", "2026-02-30T08:00:00Z"}}) << "订阅生效中";
        QTest::newRow("date as a number: no date")
            << plan({{"status", "active"}, {"access_until", 1767225600}}) << "订阅生效中";
        QTest::newRow("disabled, no status") << plan({{"enabled", false}}) << "月度订阅暂未开放。";
        QTest::newRow("disabled, bad status") << plan({{"enabled", false}, {"status", "weird"}}) << "月度订阅暂未开放。";
        // Built from JSON text so that the amount arrives as written, 3500.0. It is accepted
        // because its value is the whole 3500, unlike 3500.5 below.
        QTest::newRow("amount 3500.0") << QJsonDocument::fromJson(json("{'enabled':true,'amount_minor':3500.0,'plan':'tavi_monthly',"
                                                         "'currency':'CNY','interval':'month','status':'inactive'}"))
                                      .object() << "尚未开通";

        QTest::newRow("enabled as 1") << plan({{"enabled", 1}, {"status", "active"}}) << planBad;
        QTest::newRow("enabled as text") << plan({{"enabled", "true"}, {"status", "active"}}) << planBad;
        QTest::newRow("enabled missing") << QJsonObject{{"amount_minor", 3500}, {"plan", "tavi_monthly"},
                                                        {"currency", "CNY"}, {"interval", "month"}} << planBad;
        QTest::newRow("amount 3500.5") << plan({{"amount_minor", 3500.5}, {"status", "active"}}) << planBad;
        QTest::newRow("amount as text") << plan({{"amount_minor", "3500"}, {"status", "active"}}) << planBad;
        QTest::newRow("other amount") << plan({{"amount_minor", 3900}, {"status", "active"}}) << planBad;
        QTest::newRow("other plan") << plan({{"plan", "Tavi_Monthly"}, {"status", "active"}}) << planBad;
        QTest::newRow("other currency") << plan({{"currency", "USD"}, {"status", "active"}}) << planBad;
        QTest::newRow("other interval") << plan({{"interval", "year"}, {"status", "active"}}) << planBad;
        // A lowercase currency raises planBad even though enabled is false, which shows the plan
        // check comes first.
        QTest::newRow("plan checked before enabled false") << plan({{"enabled", false}, {"currency", "cny"}}) << planBad;

        QTest::newRow("status in upper case") << plan({{"status", "ACTIVE"}}) << statusBad;
        QTest::newRow("status missing") << plan({}) << statusBad;
        QTest::newRow("status not text") << plan({{"status", 1}}) << statusBad;
        QTest::newRow("unknown status") << plan({{"status", "trial"}}) << statusBad;
    }
    void status()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, expected);
        QCOMPARE(outcome(reply), expected);
    }

    // With the C locale the date keeps its numeric form, 2026-03-01 16:00, and the zone set by
    // initTestCase still applies. The locale is restored before the QCOMPARE, because a failed
    // comparison returns from the slot and would otherwise leave the C locale for later slots.
    void systemWithoutLocaleStillShowsNumericDate()
    {
        QLocale::setDefault(QLocale::c());
        const QString line = outcome(plan({{"status", "active"}, {"access_until", "2026-03-01T08:00:00Z"}}));
        QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
        QCOMPARE(line, QStringLiteral("订阅生效中 · 有效至 2026-03-01 16:00"));
    }
};

// Builds main() around a QCoreApplication, with no GUI. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(SubscriptionAccessTest)
#include "tst_subscriptionaccess.moc"
