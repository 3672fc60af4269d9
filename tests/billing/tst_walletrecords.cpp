// The wallet's records: order states and labels, the order request body, the stored form
// of a pending top-up, and how amounts are shown.
#include "WalletTesting.h"

#include "billing/WalletRecords.h"
#include "billing/WalletReplyRules.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace WalletTesting;

namespace {

// Builds the one intent that every case compares against. Each decoding row starts from this
// intent's JSON and changes a single member, so that member alone decides the outcome. A
// successful decode must equal this value exactly.
WalletIntent sampleIntent()
{
    return WalletIntent{QStringLiteral("user-1:workspace-1:device-1"), QStringLiteral("5f0c9a2e-8b7d-4e61-9a3c-2d1e0f4b6a7c"),
                        QStringLiteral("2024-06"), QStringLiteral("stripe"),
                        WalletOffer{QStringLiteral("pkg-small"), QStringLiteral("小额套餐"), QStringLiteral("CNY"), 3500,
                                    100000, true}};
}

// Returns the sample intent's JSON with one top-level key set to the given value. The rows named
// "no ..." pass `absent`, an Undefined value, to stand for a missing member.
QJsonObject intentJsonWith(const QString &key, const QJsonValue &value)
{
    return with(sampleIntent().toJson(), key, value);
}

// Works like intentJsonWith, but the change lands inside the nested "offer" object. The offer is
// read out, altered, and written back under "offer", so every other member stays as written.
QJsonObject intentJsonWithOffer(const QString &key, const QJsonValue &value)
{
    const QJsonObject json = sampleIntent().toJson();
    return with(json, QStringLiteral("offer"), with(json.value(QLatin1String("offer")).toObject(), key, value));
}

// Undefined rather than Null, because the "channel null" row passes QJsonValue::Null on its own.
// That keeps a missing member and a null member as two separate inputs.
const QJsonValue absent = QJsonValue(QJsonValue::Undefined);

} // namespace

class WalletRecordsTest : public QObject {
    Q_OBJECT

private slots:
    // Terminal state and label depend only on status and confirmed; payable also depends on the
    // deadline. Only "checkout_ready" is ever payable, and only while its deadline lies strictly
    // after now. A deadline of 0.0 seconds equals now and is already unpayable. "paid" is terminal
    // only once confirmed. Unknown and capitalised statuses, "PAID" included, get the "待支付" label
    // and are neither terminal nor payable, so status matching is case-sensitive.
    void orderState_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<double>("expiresIn"); // seconds from now; NaN: no deadline
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<bool>("payable");
        QTest::addColumn<QString>("label");
        // NaN marks rows with no deadline. orderState tests it with isnan because NaN never
        // compares equal, even to itself.
        const double none = std::numeric_limits<double>::quiet_NaN();

        QTest::newRow("paid, confirmed") << "paid" << true << none << true << false << QStringLiteral("已到账");
        QTest::newRow("paid, not confirmed") << "paid" << false << none << false << false
                                             << QStringLiteral("已支付 · 待确认到账");
        QTest::newRow("checkout ready, no deadline") << "checkout_ready" << false << none << false << true
                                                     << QStringLiteral("待支付");
        QTest::newRow("checkout ready, deadline ahead") << "checkout_ready" << false << 60.0 << false << true
                                                        << QStringLiteral("待支付");
        QTest::newRow("checkout ready, deadline passed") << "checkout_ready" << false << -1.0 << false << false
                                                         << QStringLiteral("待支付");
        QTest::newRow("checkout ready, deadline now") << "checkout_ready" << false << 0.0 << false << false
                                                      << QStringLiteral("待支付");
        QTest::newRow("pending") << "pending" << false << none << false << false << QStringLiteral("待支付");
        QTest::newRow("pending review") << "pending_review" << false << none << false << false
                                        << QStringLiteral("等待人工核款");
        QTest::newRow("review rejected") << "review_rejected" << false << none << false << false
                                         << QStringLiteral("核款未通过 · 请勿重复转账");
        QTest::newRow("refunded") << "refunded" << true << none << true << false << QStringLiteral("已退款");
        QTest::newRow("cancelled") << "cancelled" << false << none << true << false << QStringLiteral("已取消");
        QTest::newRow("expired") << "expired" << false << none << true << false << QStringLiteral("订单已过期");
        QTest::newRow("payment failed") << "payment_failed" << false << none << true << false
                                        << QStringLiteral("支付失败");
        QTest::newRow("needs reconciliation") << "needs_reconciliation" << false << none << false << false
                                              << QStringLiteral("需要核对 · 尚未确认到账");
        QTest::newRow("unknown status") << "on_hold" << true << none << false << false << QStringLiteral("待支付");
        QTest::newRow("status in capitals") << "PAID" << true << none << false << false << QStringLiteral("待支付");
    }

    void orderState()
    {
        QFETCH(QString, status);
        QFETCH(bool, confirmed);
        QFETCH(double, expiresIn);
        QFETCH(bool, terminal);
        QFETCH(bool, payable);
        QFETCH(QString, label);
        // A fixed instant, so the deadline rows land exactly on their boundaries. An offset of 0.0
        // makes expires equal to now, and -1.0 puts it one second earlier.
        const Timestamp now{740000000.5};
        WalletOrder order;
        order.status = status;
        order.confirmed = confirmed;
        // For NaN rows, expires keeps whatever default WalletOrder gives it. Those rows therefore
        // check payable with no deadline set.
        if (!std::isnan(expiresIn))
            order.expires = now.addingSeconds(expiresIn);
        QCOMPARE(order.terminal(), terminal);
        QCOMPARE(order.payable(now), payable);
        QCOMPARE(order.label(), label);
        // The free function must agree with the member label on every row, including unknown
        // statuses. This makes both paths give the same text for the same status and confirmed
        // flag.
        QCOMPARE(WalletRules::orderLabel(status, confirmed), label);
    }

    // Only order_id, package_id, catalog_version and channel go into the request body; the owner
    // and the offer's label, currency, amount, points and enabled flag stay out. QJsonObject
    // equality fails if any extra key appears. The stored JSON uses camelCase keys such as
    // "orderID", while this body uses snake_case.
    void orderBodyHoldsOnlyTheFourMembers()
    {
        const QJsonObject body = sampleIntent().body();
        QCOMPARE(body, (QJsonObject{{QStringLiteral("order_id"), QStringLiteral("5f0c9a2e-8b7d-4e61-9a3c-2d1e0f4b6a7c")},
                                    {QStringLiteral("package_id"), QStringLiteral("pkg-small")},
                                    {QStringLiteral("catalog_version"), QStringLiteral("2024-06")},
                                    {QStringLiteral("channel"), QStringLiteral("stripe")}}));
    }

    // Extra keys are accepted. A missing, null or wrongly typed required member rejects the whole
    // intent, whether at the top level or inside the offer. Types are strict: 1 is not a boolean,
    // "3500" is not an amount, and 1.5 is not a whole points count.
    void intentDecoding_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<bool>("decodes");

        QTest::newRow("as written") << sampleIntent().toJson() << true;
        QTest::newRow("other keys ignored") << intentJsonWith(QStringLiteral("note"), QStringLiteral("x")) << true;
        QTest::newRow("no offer") << intentJsonWith(QStringLiteral("offer"), absent) << false;
        QTest::newRow("offer as a text") << intentJsonWith(QStringLiteral("offer"), QStringLiteral("pkg-small")) << false;
        QTest::newRow("no owner") << intentJsonWith(QStringLiteral("owner"), absent) << false;
        QTest::newRow("order id as a number") << intentJsonWith(QStringLiteral("orderID"), 5) << false;
        QTest::newRow("no catalog version") << intentJsonWith(QStringLiteral("catalogVersion"), absent) << false;
        QTest::newRow("channel null") << intentJsonWith(QStringLiteral("channel"), QJsonValue::Null) << false;
        QTest::newRow("offer without enabled") << intentJsonWithOffer(QStringLiteral("enabled"), absent) << false;
        QTest::newRow("offer enabled as 1") << intentJsonWithOffer(QStringLiteral("enabled"), 1) << false;
        QTest::newRow("offer amount as a text") << intentJsonWithOffer(QStringLiteral("amount"), QStringLiteral("3500"))
                                                << false;
        QTest::newRow("offer points as a fraction") << intentJsonWithOffer(QStringLiteral("points"), 1.5) << false;
        QTest::newRow("offer without label") << intentJsonWithOffer(QStringLiteral("label"), absent) << false;
    }

    void intentDecoding()
    {
        QFETCH(QJsonObject, json);
        QFETCH(bool, decodes);
        // fromJson yields an optional. A row that decodes must round-trip to exactly
        // sampleIntent(), so an ignored key such as "note" leaves no trace in the result.
        const auto intent = WalletIntent::fromJson(json);
        QCOMPARE(intent.has_value(), decodes);
        if (intent)
            QCOMPARE(*intent, sampleIntent());
    }

    // Inserts a comma every three digits from the right, and a leading minus sits outside the
    // grouping. The lowest row prints the qint64 minimum, whose magnitude has no positive qint64
    // of its own.
    void points_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << QStringLiteral("0");
        QTest::newRow("999") << qint64(999) << QStringLiteral("999");
        QTest::newRow("1000") << qint64(1000) << QStringLiteral("1,000");
        QTest::newRow("1234567") << qint64(1234567) << QStringLiteral("1,234,567");
        QTest::newRow("-1234") << qint64(-1234) << QStringLiteral("-1,234");
        QTest::newRow("9e15") << qint64(9000000000000001LL) << QStringLiteral("9,000,000,000,000,001");
        QTest::newRow("lowest") << std::numeric_limits<qint64>::min() << QStringLiteral("-9,223,372,036,854,775,808");
    }

    void points()
    {
        QFETCH(qint64, count);
        QFETCH(QString, text);
        QCOMPARE(WalletRules::points(count), text);
    }

    // Amounts are minor units shown with two decimals: 123456789 splits into 1234567 and 89,
    // giving "¥1,234,567.89". The minus goes before the symbol, as in "-¥35.10". CNY maps to "¥"
    // and USD to "US$". An unknown code falls back to the code, a space and the raw amount over
    // "/100", with no grouping.
    void money_data()
    {
        QTest::addColumn<qint64>("amount");
        QTest::addColumn<QString>("currency");
        QTest::addColumn<QString>("text");
        QTest::newRow("35 yuan") << qint64(3500) << "CNY" << QStringLiteral("¥35.00");
        QTest::newRow("five fen") << qint64(5) << "CNY" << QStringLiteral("¥0.05");
        QTest::newRow("zero") << qint64(0) << "CNY" << QStringLiteral("¥0.00");
        QTest::newRow("grouped") << qint64(123456789) << "CNY" << QStringLiteral("¥1,234,567.89");
        QTest::newRow("negative") << qint64(-3510) << "CNY" << QStringLiteral("-¥35.10");
        QTest::newRow("dollars") << qint64(100) << "USD" << QStringLiteral("US$1.00");
        // Beyond what a double holds exactly: the last cent must survive.
        QTest::newRow("9e15 + 1 fen") << qint64(9000000000000001LL) << "CNY"
                                      << QStringLiteral("¥90,000,000,000,000.01");
        QTest::newRow("highest") << std::numeric_limits<qint64>::max() << "USD"
                                 << QStringLiteral("US$92,233,720,368,547,758.07");
        QTest::newRow("lowest") << std::numeric_limits<qint64>::min() << "CNY"
                                << QStringLiteral("-¥92,233,720,368,547,758.08");
        QTest::newRow("unknown currency") << qint64(3500) << "EUR" << QStringLiteral("EUR 3500/100");
    }

    void money()
    {
        QFETCH(qint64, amount);
        QFETCH(QString, currency);
        QFETCH(QString, text);
        QCOMPARE(WalletRules::money(amount, currency), text);
    }

    // Checks the quota message word for word, so any change to its text must be made here too.
    void quotaMessage()
    {
        QCOMPARE(WalletRules::quotaMessage(),
                 QStringLiteral("云端额度不足。原话与本机资料已保留，请打开钱包核对试用次数或充值。"));
    }
};

// Supplies main with a QCoreApplication and no GUI. The moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_GUILESS_MAIN(WalletRecordsTest)
#include "tst_walletrecords.moc"
