// The wallet's reply readers: every bound, and which check a broken reply fails first.
#include "WalletTesting.h"

#include "billing/WalletReplyRules.h"

#include <QtTest>

using namespace WalletTesting;

namespace {

// Compared with thrownBy's result where a reader must accept its input.
const QString accepted = QStringLiteral("(nothing)");

// Distinct ids keep the duplicate-id check from firing, so that in the "51 valid packages" row
// only the count limit can refuse the catalog.
QJsonArray packagesNamed(int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(fullPackage(QStringLiteral("pkg-%1").arg(i)));
    return array;
}

// Every element is the same default channel. This doubles as the proof that repeated channel ids
// are accepted.
QJsonArray channels(int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(fullChannel());
    return array;
}

QJsonObject walletWith(std::initializer_list<std::pair<const char *, QJsonValue>> changes)
{
    return with(fullWallet(), changes);
}

QJsonObject catalogWith(std::initializer_list<std::pair<const char *, QJsonValue>> changes)
{
    return with(fullCatalog(), changes);
}

QJsonObject orderWith(std::initializer_list<std::pair<const char *, QJsonValue>> changes)
{
    return with(fullOrder(), changes);
}

// A catalog whose only package, or only channel, has one member changed.
QJsonObject withPackage(const char *key, const QJsonValue &value)
{
    // Replaces the catalog's package list with a single package that has one member changed. Each
    // row then tests one package rule in isolation.
    return catalogWith({{"packages", QJsonArray{with(fullPackage(), QLatin1String(key), value)}}});
}

QJsonObject withChannel(const char *key, const QJsonValue &value)
{
    return catalogWith({{"channels", QJsonArray{with(fullChannel(), QLatin1String(key), value)}}});
}

// Inserting this value drops the member, which is how the tables make a required member absent.
const QJsonValue absent = QJsonValue(QJsonValue::Undefined);
// The magnitude limit the wallet reader applies to its integer amounts and revision. Values at
// exactly ±9e15 pass, and one past them fails.
constexpr qint64 nineE15 = 9000000000000000LL;

} // namespace

class WalletReadersTest : public QObject {
    Q_OBJECT

private slots:
    void fieldReaders_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("thrown");
        const QString key = QStringLiteral("catalog_version");
        const QString missing = QStringLiteral("钱包响应缺少有效的catalog_version。");
        // One code point outside the BMP takes two UTF-16 units. The 300-repeat row therefore
        // holds 600 units and is still accepted, which shows the limit counts scalars, not units.
        const QString astral = QStringLiteral("\U0001F4B0"); // one scalar, two UTF-16 units

        QTest::newRow("300 scalars") << QJsonObject{{key, QString(300, u'v')}} << accepted;
        QTest::newRow("300 scalars outside the BMP") << QJsonObject{{key, astral.repeated(300)}} << accepted;
        QTest::newRow("301 scalars") << QJsonObject{{key, QString(301, u'v')}} << missing;
        // Empty, absent, a number and null all give the same sentence, which names the key.
        QTest::newRow("empty") << QJsonObject{{key, QString()}} << missing;
        QTest::newRow("absent") << QJsonObject{} << missing;
        QTest::newRow("a number") << QJsonObject{{key, 2024}} << missing;
        QTest::newRow("null") << QJsonObject{{key, QJsonValue::Null}} << missing;
    }

    void fieldReaders()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, thrown);
        // Exercises the generic text reader directly, with catalog_version as a sample key.
        QCOMPARE(thrownBy([&] { WalletRules::text(reply, QStringLiteral("catalog_version")); }), thrown);
    }

    // Payment modes must match a known lower-case word exactly. UUIDs are accepted in either case
    // and returned in lower case, but braces, a missing hyphen or a non-hex character are refused.
    void modeAndUuid_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QJsonValue>("input");
        QTest::addColumn<QString>("result"); // the value returned, or the sentence thrown

        QTest::newRow("mode test") << "mode" << QJsonValue(QStringLiteral("test")) << QStringLiteral("test");
        QTest::newRow("mode in capitals") << "mode" << QJsonValue(QStringLiteral("LIVE"))
                                          << QStringLiteral("支付模式无法验证。");
        QTest::newRow("mode unknown") << "mode" << QJsonValue(QStringLiteral("sandbox"))
                                      << QStringLiteral("支付模式无法验证。");
        QTest::newRow("mode missing") << "mode" << absent << QStringLiteral("钱包响应缺少有效的payment_mode。");
        QTest::newRow("uuid upper case") << "uuid" << QJsonValue(QStringLiteral("5F0C9A2E-8B7D-4E61-9A3C-2D1E0F4B6A7C"))
                                         << QStringLiteral("5f0c9a2e-8b7d-4e61-9a3c-2d1e0f4b6a7c");
        QTest::newRow("uuid in braces") << "uuid" << QJsonValue(QStringLiteral("{5f0c9a2e-8b7d-4e61-9a3c-2d1e0f4b6a7c}"))
                                        << QStringLiteral("订单标识无法验证。");
        QTest::newRow("uuid without hyphens") << "uuid" << QJsonValue(QStringLiteral("5f0c9a2e8b7d4e619a3c2d1e0f4b6a7c"))
                                              << QStringLiteral("订单标识无法验证。");
        QTest::newRow("uuid with a g") << "uuid" << QJsonValue(QStringLiteral("5f0c9a2e-8b7d-4e61-9a3c-2d1e0f4b6a7g"))
                                       << QStringLiteral("订单标识无法验证。");
    }

    void modeAndUuid()
    {
        QFETCH(QString, operation);
        QFETCH(QJsonValue, input);
        QFETCH(QString, result);
        QString value;
        // The result column holds either the returned value or the thrown sentence. The comparison
        // picks whichever applies, so a row fails if the reader throws when it should return, or
        // the other way round.
        const QString thrown = thrownBy([&] {
            value = operation == QLatin1String("mode")
                ? WalletRules::mode(with(QJsonObject{}, QStringLiteral("payment_mode"), input))
                : WalletRules::uuid(input.toString());
        });
        QCOMPARE(thrown == accepted ? value : thrown, result);
    }

    // The rows fix the order of checks. Scope and unit come first; then the amounts, each
    // range-checked; then consistency between them; then the mode, revision, flags and catalog
    // version. A reply with several faults reports only the first one in that order.
    void wallet_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("thrown");
        const QString scope = QStringLiteral("钱包账号范围或额度单位不匹配。");
        const QString inconsistent = QStringLiteral("钱包余额响应不一致。");

        QTest::newRow("complete") << fullWallet() << accepted;
        // A balance of -5 with 10 reserved is consistent with 0 available. A shortfall does not
        // make the available figure negative.
        QTest::newRow("negative balance below the reservation")
            << walletWith({{"token_balance", -5}, {"reserved_tokens", 10}, {"available_tokens", 0}}) << accepted;
        QTest::newRow("bounds at ±9e15")
            << walletWith({{"token_balance", -nineE15}, {"available_tokens", 0}, {"reserved_tokens", nineE15},
                       {"revision", nineE15}})
            << accepted;
        // The workspace mismatch is reported although token_balance is not even a number, which
        // shows scope is checked before any amount is read.
        QTest::newRow("another workspace, before any number")
            << walletWith({{"workspace_id", "workspace-2"}, {"token_balance", "many"}}) << scope;
        QTest::newRow("user id missing") << walletWith({{"user_id", absent}}) << scope;
        QTest::newRow("user id of other case") << walletWith({{"user_id", "USER-1"}}) << scope;
        QTest::newRow("another unit") << walletWith({{"unit", "credits"}}) << scope;
        // A negative available figure is refused as a bad number, before the consistency check
        // could report it.
        QTest::newRow("available below zero, before consistency")
            << walletWith({{"token_balance", -5}, {"reserved_tokens", 10}, {"available_tokens", -15}})
            << QStringLiteral("钱包数值无法验证：available_tokens。");
        QTest::newRow("balance beyond -9e15") << walletWith({{"token_balance", -nineE15 - 1}})
                                              << QStringLiteral("钱包数值无法验证：token_balance。");
        // Only whole numbers count: a fraction and a boolean are both refused as the number
        // itself.
        QTest::newRow("balance as a fraction") << walletWith({{"token_balance", 12.5}})
                                               << QStringLiteral("钱包数值无法验证：token_balance。");
        QTest::newRow("balance as true") << walletWith({{"token_balance", true}})
                                         << QStringLiteral("钱包数值无法验证：token_balance。");
        // With reserved given as text and available wrong, the error names reserved_tokens. All
        // amounts are parsed before any consistency check.
        QTest::newRow("reserved read last of the amounts")
            << walletWith({{"reserved_tokens", "500"}, {"available_tokens", 3}})
            << QStringLiteral("钱包数值无法验证：reserved_tokens。");
        QTest::newRow("available disagrees") << walletWith({{"available_tokens", 1001}}) << inconsistent;
        // With fullWallet's trial limit of 20, a remaining count of 21 is inconsistent.
        QTest::newRow("trial remaining above its limit") << walletWith({{"trial_remaining", 21}}) << inconsistent;
        QTest::newRow("inconsistent before an unknown mode")
            << walletWith({{"available_tokens", 999}, {"payment_mode", "sandbox"}}) << inconsistent;
        QTest::newRow("unknown mode") << walletWith({{"payment_mode", "sandbox"}}) << QStringLiteral("支付模式无法验证。");
        QTest::newRow("revision below zero") << walletWith({{"revision", -1}})
                                             << QStringLiteral("钱包数值无法验证：revision。");
        // can_use must be a real boolean; 1 is refused. It is read before catalog_version, whose
        // absence goes unreported here.
        QTest::newRow("can_use as 1, before the catalog version")
            << walletWith({{"can_use", 1}, {"catalog_version", absent}}) << QStringLiteral("钱包状态无法验证：can_use。");
        QTest::newRow("low_balance missing") << walletWith({{"low_balance", absent}})
                                             << QStringLiteral("钱包状态无法验证：low_balance。");
        QTest::newRow("catalog version empty") << walletWith({{"catalog_version", ""}})
                                               << QStringLiteral("钱包响应缺少有效的catalog_version。");
    }

    void wallet()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, thrown);
        QCOMPARE(thrownBy([&] { WalletRules::parseWallet(reply, owner()); }), thrown);
    }

    // fullWallet's balance of 1500 minus 500 reserved gives the 1000 available, and the rest come
    // straight from the reply.
    void walletValues()
    {
        WalletSnapshot snapshot = WalletRules::parseWallet(fullWallet(), owner());
        QCOMPARE(snapshot.balance, 1500);
        QCOMPARE(snapshot.available, 1000);
        QCOMPARE(snapshot.reserved, 500);
        QCOMPARE(snapshot.trialLimit, 20);
        QCOMPARE(snapshot.trialRemaining, 5);
        QCOMPARE(snapshot.revision, 7);
        QCOMPARE(snapshot.warning, QStringLiteral("warn-1"));
        QCOMPARE(snapshot.catalogVersion, QStringLiteral("2024-06"));
        QCOMPARE(snapshot.pricing, QJsonObject({{QStringLiteral("per_task"), 10}}));

        // Optional members of the wrong type count as absent instead of failing the reply.
        snapshot = WalletRules::parseWallet(walletWith({{"low_balance_warning_id", 3}, {"pricing", QJsonArray{}}}), owner());
        QCOMPARE(snapshot.warning, QString());
        QVERIFY(!snapshot.pricing);
    }

    // Catalog rules: at most 50 packages and 10 channels, either list possibly empty, and both
    // must be arrays of objects. Currency is only upper-case CNY. A package id or label may have
    // up to 120 characters, the price must be 3000 to 100000000, tokens 1 to 1e11, and enabled
    // must be a boolean.
    void catalog_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("thrown");
        const QString shape = QStringLiteral("充值套餐响应无法验证。");

        QTest::newRow("complete") << fullCatalog() << accepted;
        QTest::newRow("50 packages, 10 channels") << catalogWith({{"packages", packagesNamed(50)}, {"channels", channels(10)}})
                                                  << accepted;
        QTest::newRow("no packages, no channels") << catalogWith({{"packages", QJsonArray{}}, {"channels", QJsonArray{}}})
                                                  << accepted;
        QTest::newRow("51 valid packages") << catalogWith({{"packages", packagesNamed(51)}}) << shape;
        QTest::newRow("11 channels") << catalogWith({{"channels", channels(11)}}) << shape;
        QTest::newRow("a package that is no object") << catalogWith({{"packages", QJsonArray{fullPackage(), 1}}}) << shape;
        QTest::newRow("packages as an object") << catalogWith({{"packages", fullPackage()}}) << shape;
        QTest::newRow("channels missing") << catalogWith({{"channels", absent}}) << shape;
        QTest::newRow("another unit") << catalogWith({{"unit", "points"}}) << shape;
        QTest::newRow("currency EUR") << withPackage("currency", "EUR") << QStringLiteral("充值币种暂不支持。");
        QTest::newRow("currency lower case") << withPackage("currency", "cny") << QStringLiteral("充值币种暂不支持。");
        QTest::newRow("currency empty") << withPackage("currency", "") << QStringLiteral("钱包响应缺少有效的currency。");
        QTest::newRow("package id of 120") << withPackage("package_id", QString(120, u'p')) << accepted;
        QTest::newRow("package id of 121") << withPackage("package_id", QString(121, u'p'))
                                           << QStringLiteral("钱包响应缺少有效的package_id。");
        QTest::newRow("label of 121") << withPackage("label", QString(121, u'l'))
                                      << QStringLiteral("钱包响应缺少有效的label。");
        QTest::newRow("price 2999") << withPackage("amount_minor", 2999)
                                    << QStringLiteral("钱包数值无法验证：amount_minor。");
        QTest::newRow("price 3000") << withPackage("amount_minor", 3000) << accepted;
        QTest::newRow("price 100000000") << withPackage("amount_minor", 100000000) << accepted;
        QTest::newRow("price 100000001") << withPackage("amount_minor", 100000001)
                                         << QStringLiteral("钱包数值无法验证：amount_minor。");
        QTest::newRow("no tokens") << withPackage("tokens", 0) << QStringLiteral("钱包数值无法验证：tokens。");
        QTest::newRow("1e11 tokens") << withPackage("tokens", 100000000000LL) << accepted;
        QTest::newRow("1e11 + 1 tokens") << withPackage("tokens", 100000000001LL)
                                         << QStringLiteral("钱包数值无法验证：tokens。");
        QTest::newRow("enabled as a text") << withPackage("enabled", "true")
                                           << QStringLiteral("钱包状态无法验证：enabled。");
        // Packages are checked in array order, so the first package's bad token count is reported
        // and the second's currency never is.
        QTest::newRow("first broken package decides")
            << catalogWith({{"packages", QJsonArray{with(fullPackage(QStringLiteral("a")), QStringLiteral("tokens"), 0),
                                                with(fullPackage(QStringLiteral("b")), QStringLiteral("currency"),
                                                     QStringLiteral("EUR"))}}})
            << QStringLiteral("钱包数值无法验证：tokens。");
        // Duplicate package ids are caught before the channels are read, so the unknown channel in
        // the same reply goes unreported.
        QTest::newRow("duplicate package ids, before channels")
            << catalogWith({{"packages", QJsonArray{fullPackage(), fullPackage()}},
                        {"channels", QJsonArray{fullChannel(QStringLiteral("paypal"))}}})
            << QStringLiteral("充值套餐标识重复。");
        QTest::newRow("repeated channel ids") << catalogWith({{"channels", channels(3)}}) << accepted;
        QTest::newRow("unknown channel") << withChannel("channel", "paypal")
                                         << QStringLiteral("当前客户端不支持此支付渠道。");
        QTest::newRow("channel id of 41") << withChannel("channel", QString(41, u'c'))
                                          << QStringLiteral("钱包响应缺少有效的channel。");
        QTest::newRow("channel label of 101") << withChannel("label", QString(101, u'l'))
                                              << QStringLiteral("钱包响应缺少有效的label。");
        QTest::newRow("channel mode unknown") << withChannel("payment_mode", "prod")
                                              << QStringLiteral("支付模式无法验证。");
        // An unconfigured channel may omit checkout_enabled; a configured one may not.
        QTest::newRow("not configured, no checkout flag")
            << catalogWith({{"channels", QJsonArray{with(with(fullChannel(), QStringLiteral("configured"), false),
                                                     QStringLiteral("checkout_enabled"), absent)}}})
            << accepted;
        QTest::newRow("configured, no checkout flag") << withChannel("checkout_enabled", absent)
                                                      << QStringLiteral("钱包状态无法验证：checkout_enabled。");
        // The missing version is reported ahead of the unknown catalog mode, so catalog_version is
        // read after the channels but before the catalog's own mode.
        QTest::newRow("catalog version missing, after the channels")
            << catalogWith({{"catalog_version", absent}, {"payment_mode", "prod"}})
            << QStringLiteral("钱包响应缺少有效的catalog_version。");
        QTest::newRow("catalog mode unknown") << catalogWith({{"payment_mode", "prod"}}) << QStringLiteral("支付模式无法验证。");
        QTest::newRow("catalog checkout flag missing") << catalogWith({{"checkout_enabled", absent}})
                                                       << QStringLiteral("钱包状态无法验证：checkout_enabled。");
    }

    void catalog()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, thrown);
        QCOMPARE(thrownBy([&] { WalletRules::parseCatalog(reply); }), thrown);
    }

    void catalogValues()
    {
        // This channel is unconfigured but claims checkout is on; the next one is configured with
        // checkout off. Both must come out disabled.
        const QJsonObject unconfigured = with(with(fullChannel(QStringLiteral("wechat_h5")), QStringLiteral("configured"),
                                                   false),
                                              QStringLiteral("checkout_enabled"), true);
        const QJsonObject switchedOff = with(fullChannel(), QStringLiteral("checkout_enabled"), false);
        const WalletCatalog parsed = WalletRules::parseCatalog(
            catalogWith({{"channels", QJsonArray{fullChannel(), unconfigured, switchedOff}}}));
        QCOMPARE(parsed.version, QStringLiteral("2024-06"));
        QCOMPARE(parsed.mode, QStringLiteral("live"));
        QVERIFY(parsed.enabled);
        // The two packages are fullCatalog's own, and the first keeps every member of the reply.
        QCOMPARE(parsed.offers.size(), 2);
        QCOMPARE(parsed.offers[0], (WalletOffer{QStringLiteral("pkg-small"), QStringLiteral("小额套餐"),
                                                QStringLiteral("CNY"), 3500, 100000, true}));
        QCOMPARE(parsed.offers[1].id, QStringLiteral("pkg-large"));
        QCOMPARE(parsed.channels.size(), 3);
        QCOMPARE(parsed.channels[0], (WalletChannel{QStringLiteral("stripe"), QStringLiteral("银行卡"),
                                                    QStringLiteral("test"), true}));
        // A channel that is not configured is off, whatever its checkout flag says.
        QVERIFY(!parsed.channels[1].enabled);
        QVERIFY(!parsed.channels[2].enabled);
    }

    // Order rules: ownership comes first, so even an empty object reports it. Then id, status,
    // mode, and set membership of status, channel and currency. After that the price of 1 to
    // 100000000, agreement between the credit flag and the credited tokens, the checkout link,
    // payment code, deadline, version and refunds.
    void order_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("thrown");
        const QString notOwned = QStringLiteral("订单不属于当前账号和工作台。");
        const QString sets = QStringLiteral("订单状态或币种无法验证。");
        const QString receipt = QStringLiteral("到账回执额度不一致，请核对订单。");
        const QString link = QStringLiteral("支付地址不属于受支持的官方渠道。");
        const QString deadline = QStringLiteral("支付期限无法验证。");
        const QString stripePage = QStringLiteral("https://checkout.stripe.com/c/pay/cs_test_a1");

        QTest::newRow("complete") << fullOrder() << accepted;
        QTest::newRow("empty object") << QJsonObject{} << notOwned;
        QTest::newRow("another workspace") << orderWith({{"workspace_id", "workspace-2"}}) << notOwned;
        QTest::newRow("user id as a number") << orderWith({{"user_id", 1}}) << notOwned;
        QTest::newRow("id not a UUID") << orderWith({{"id", "order-1"}}) << QStringLiteral("订单标识无法验证。");
        QTest::newRow("id upper case") << orderWith({{"id", orderID.toUpper()}}) << accepted;
        QTest::newRow("status empty") << orderWith({{"status", ""}}) << QStringLiteral("钱包响应缺少有效的status。");
        // An unknown status alongside an unknown mode reports the mode, so the mode is read before
        // the sets are checked.
        QTest::newRow("mode read before the sets") << orderWith({{"status", "lost"}, {"payment_mode", "prod"}})
                                                   << QStringLiteral("支付模式无法验证。");
        QTest::newRow("unknown status") << orderWith({{"status", "lost"}}) << sets;
        QTest::newRow("unknown channel") << orderWith({{"channel", "paypal"}}) << sets;
        QTest::newRow("unknown currency") << orderWith({{"currency", "EUR"}}) << sets;
        QTest::newRow("status before the amount") << orderWith({{"status", "lost"}, {"amount_minor", 0}}) << sets;
        // An order's minimum price is 1, unlike the catalog's 3000, and a refund equal to the
        // price is allowed.
        QTest::newRow("price 1") << orderWith({{"amount_minor", 1}, {"refunded_amount_minor", 1}}) << accepted;
        QTest::newRow("price 0") << orderWith({{"amount_minor", 0}}) << QStringLiteral("钱包数值无法验证：amount_minor。");
        QTest::newRow("price 100000001") << orderWith({{"amount_minor", 100000001}})
                                         << QStringLiteral("钱包数值无法验证：amount_minor。");
        QTest::newRow("credited and confirmed") << orderWith({{"credit_confirmed", true}, {"credited_tokens", 100000}})
                                                << accepted;
        // The credit flag and credited tokens must agree. Confirmed with no tokens, or tokens
        // without confirmation, are both refused.
        QTest::newRow("confirmed without the tokens") << orderWith({{"credit_confirmed", true}}) << receipt;
        QTest::newRow("tokens credited without confirmation") << orderWith({{"credited_tokens", 5}}) << receipt;
        QTest::newRow("credited missing") << orderWith({{"credited_tokens", absent}})
                                          << QStringLiteral("钱包数值无法验证：credited_tokens。");
        QTest::newRow("official checkout page") << orderWith({{"checkout_url", stripePage}}) << accepted;
        // Only the official host on its default port and over https is accepted. The
        // manual-transfer channel may carry no checkout link at all.
        QTest::newRow("checkout page on another port") << orderWith({{"checkout_url", "https://checkout.stripe.com:8443/c"}})
                                                       << link;
        QTest::newRow("checkout page for a manual transfer")
            << orderWith({{"channel", "manual_qr"}, {"checkout_url", stripePage}}) << link;
        // The bad link is reported ahead of version 0, so the link is checked before the version.
        QTest::newRow("checkout page before the version")
            << orderWith({{"checkout_url", "http://checkout.stripe.com/c"}, {"version", 0}}) << link;
        QTest::newRow("checkout empty") << orderWith({{"channel", "manual_qr"}, {"checkout_url", ""}}) << accepted;
        // An empty or non-text checkout member is accepted in place of a link.
        QTest::newRow("checkout not a text") << orderWith({{"channel", "manual_qr"}, {"checkout_url", 1}}) << accepted;
        QTest::newRow("payment code") << orderWith({{"qr_png_base64", base64Of(pngHeader(256, 256))}}) << accepted;
        // The PNG header is checked for size. A width of 2048 is refused, while 256 by 256 passes.
        QTest::newRow("payment code 2048 wide") << orderWith({{"qr_png_base64", base64Of(pngHeader(2048, 256))}})
                                                << QStringLiteral("支付二维码尺寸超出保护范围。");
        QTest::newRow("payment code empty") << orderWith({{"qr_png_base64", ""}}) << accepted;
        QTest::newRow("deadline, whole seconds") << orderWith({{"expires_at", "2024-06-01T10:00:00Z"}}) << accepted;
        QTest::newRow("deadline, fraction and offset") << orderWith({{"expires_at", "2024-06-01T18:00:00.250+08:00"}})
                                                       << accepted;
        QTest::newRow("deadline empty") << orderWith({{"expires_at", ""}}) << deadline;
        QTest::newRow("deadline without time") << orderWith({{"expires_at", "2024-06-01"}}) << deadline;
        QTest::newRow("deadline without zone") << orderWith({{"expires_at", "2024-06-01T10:00:00"}}) << deadline;
        // The deadline must be a date and time joined by "T" with a zone, with nothing after it,
        // and the date must exist. A fraction and a numeric offset are allowed.
        QTest::newRow("deadline with a space") << orderWith({{"expires_at", "2024-06-01 10:00:00Z"}}) << deadline;
        QTest::newRow("deadline with a line break") << orderWith({{"expires_at", "2024-06-01T10:00:00Z\n"}}) << deadline;
        QTest::newRow("deadline on 30 February") << orderWith({{"expires_at", "2024-02-30T10:00:00Z"}}) << deadline;
        // A numeric deadline is accepted rather than refused.
        QTest::newRow("deadline as a number") << orderWith({{"expires_at", 1717236000}}) << accepted;
        QTest::newRow("version 0") << orderWith({{"version", 0}}) << QStringLiteral("钱包数值无法验证：version。");
        QTest::newRow("refund of the whole price") << orderWith({{"refunded_amount_minor", 3500}, {"refunded_tokens", 100000}})
                                                   << accepted;
        QTest::newRow("refund above the price") << orderWith({{"refunded_amount_minor", 3501}})
                                                << QStringLiteral("钱包数值无法验证：refunded_amount_minor。");
        QTest::newRow("refund above the tokens") << orderWith({{"refunded_tokens", 100001}})
                                                 << QStringLiteral("钱包数值无法验证：refunded_tokens。");
    }

    void order()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, thrown);
        QCOMPARE(thrownBy([&] { WalletRules::parseOrder(reply, owner()); }), thrown);
    }

    // The upper-case id comes back in lower case, and the host comes back lower-cased.
    // 18:00:00.250 at +08:00 is 10:00:00.250 UTC on 2024-06-01, which is 1717236000.25 seconds. A
    // non-text review_note is read as empty.
    void orderValues()
    {
        const QByteArray code = pngHeader(64, 32);
        const WalletOrder parsed = WalletRules::parseOrder(
            orderWith({{"id", orderID.toUpper()},
                     {"checkout_url", "https://CHECKOUT.stripe.com/c/pay?x=1#frag"},
                     {"qr_png_base64", base64Of(code)},
                     {"expires_at", "2024-06-01T18:00:00.250+08:00"},
                     {"payee_label", "Tavi"},
                     {"review_note", 7}}),
            owner());
        QCOMPARE(parsed.id, orderID);
        QCOMPARE(parsed.user, QStringLiteral("user-1"));
        QCOMPARE(parsed.workspace, QStringLiteral("workspace-1"));
        QCOMPARE(parsed.checkout->toString(QUrl::FullyEncoded), QStringLiteral("https://checkout.stripe.com/c/pay?x=1#frag"));
        QCOMPARE(*parsed.qr, code);
        QCOMPARE(parsed.expires->unixSeconds(), 1717236000.25);
        QCOMPARE(parsed.payee, QStringLiteral("Tavi"));
        QCOMPARE(parsed.note, QString());
        QCOMPARE(parsed.instructions, QString());
        QCOMPARE(parsed.amount, 3500);
        QCOMPARE(parsed.points, 100000);
        QCOMPARE(parsed.version, 1);

        const WalletOrder bare = WalletRules::parseOrder(fullOrder(), owner());
        // fullOrder carries no usable checkout link, payment code or deadline, so all three come
        // back empty.
        QVERIFY(!bare.checkout && !bare.qr && !bare.expires);
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(WalletReadersTest)
#include "tst_walletreaders.moc"
