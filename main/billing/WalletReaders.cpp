// The readers that turn the wallet API's replies into records.
#include "WalletReplyRules.h"

#include "store/NativeSession.h"
#include "store/Identifiers.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace WalletRules {

namespace {

// Upper bounds handed to number() for prices and token counts; parseOrder bounds refunds by the
// order's own amount and points instead.
constexpr qint64 maxPrice = 100000000;      // minor units
constexpr qint64 maxTokens = 100000000000LL; // tokens of one package or order

// Every reader reports failure through this, so the caller gets a QuilFailure with exactly one
// sentence and no partial record.
[[noreturn]] void fail(const char *sentence)
{
    throw QuilFailure(QString::fromUtf8(sentence));
}

// False when the member is missing or not a string, so a numeric user_id never matches the
// session's text even when the digits agree.
bool textEquals(const QJsonObject &object, const char *key, const QString &expected)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() && value.toString() == expected;
}

// The member when it is a JSON text, else the empty text.
QString optionalText(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// The array under `key` when every element is an object and there are at most `max`.
std::optional<QJsonArray> objectArray(const QJsonObject &object, const char *key, qsizetype max)
{
    // The whole array is checked before any element is used, so callers may call toObject on each
    // element without further tests; a non-array or an oversized array gives nothing.
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    if (array.size() > max)
        return std::nullopt;
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            return std::nullopt;
    }
    return array;
}

// An internet date-time with whole seconds, or one with a fraction; a zone is required.
// The shape is checked first because QDateTime alone also takes a date without a time or a
// time without a zone (read as local time).
std::optional<Timestamp> internetDate(const QString &text)
{
    // Compiled once. Captures 1 to 6 are the date and time, 7 the fraction digits, 8 the zone
    // sign, 9 and 10 the zone hours and minutes; a trailing Z leaves 8 empty and the offset 0.
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral(
        "(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)(?:\\.(\\d+))?(?:Z|([+-])(\\d\\d):(\\d\\d))")));
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const auto part = [&](int i) { return m.captured(i).toInt(); };
    const QDate date(part(1), part(2), part(3));
    const QTime time(part(4), part(5), part(6));
    int offset = 0;
    if (m.capturedLength(8) > 0) {
        // Zone parts are bounded by hand because the pattern takes any two digits; "+08:00" gives
        // (8*60+0)*60 = 28800 seconds and "-05:30" gives -19800.
        if (part(9) > 23 || part(10) > 59)
            return std::nullopt;
        offset = (part(9) * 60 + part(10)) * 60 * (m.captured(8) == QLatin1String("-") ? -1 : 1);
    }
    // QDate and QTime built from out-of-range parts are invalid rather than wrapped, so a month of
    // 13 or an hour of 24 is refused here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QDateTime moment(date, time, Qt::OffsetFromUTC, offset);
    double fraction = 0;
    // The digits are read as a decimal after "0.", so ".25" adds 0.25 seconds to the whole seconds
    // of the offset-aware moment.
    if (m.capturedLength(7) > 0)
        fraction = (QStringLiteral("0.") + m.captured(7)).toDouble();
    return Timestamp::fromUnixSeconds(double(moment.toSecsSinceEpoch()) + fraction);
}

WalletOffer readOffer(const QJsonObject &package)
{
    WalletOffer offer;
    // The currency is checked first, so an unsupported currency is reported with its own sentence
    // before any other field of the package.
    offer.currency = text(package, QStringLiteral("currency"));
    if (!WalletValues::currencies().contains(offer.currency))
        fail("充值币种暂不支持。");
    offer.id = text(package, QStringLiteral("package_id"), 120);
    offer.label = text(package, QStringLiteral("label"), 120);
    // A package priced below 3000 minor units fails the whole reply rather than being skipped.
    offer.amount = number(package, QStringLiteral("amount_minor"), 3000, maxPrice);
    offer.points = number(package, QStringLiteral("tokens"), 1, maxTokens);
    offer.enabled = boolean(package, QStringLiteral("enabled"));
    return offer;
}

WalletChannel readChannel(const QJsonObject &channel)
{
    WalletChannel result;
    result.id = text(channel, QStringLiteral("channel"), 40);
    if (!WalletValues::channels().contains(result.id))
        fail("当前客户端不支持此支付渠道。");
    result.label = text(channel, QStringLiteral("label"), 100);
    result.mode = mode(channel);
    // A channel that is not configured may leave its checkout flag out.
    if (boolean(channel, QStringLiteral("configured")))
        result.enabled = boolean(channel, QStringLiteral("checkout_enabled"));
    return result;
}

} // namespace

QString text(const QJsonObject &object, const QString &key, qsizetype max)
{
    const QJsonValue value = object.value(key);
    // An empty string counts as missing, and the limit counts Unicode scalars rather than UTF-16
    // units; the sentence names the JSON key.
    if (!value.isString() || value.toString().isEmpty() || TextUnits::scalarCount(value.toString()) > max)
        throw QuilFailure(QStringLiteral("钱包响应缺少有效的%1。").arg(key));
    return value.toString();
}

QString mode(const QJsonObject &object)
{
    const QString value = text(object, QStringLiteral("payment_mode"));
    if (!WalletValues::modes().contains(value))
        fail("支付模式无法验证。");
    return value;
}

QString uuid(const QString &text)
{
    if (!Identifiers::isUuid(text))
        fail("订单标识无法验证。");
    // Lower case is the form kept in WalletOrder::id, so an id the service sends in upper case
    // still compares equal later.
    return text.toLower();
}

WalletSnapshot parseWallet(const QJsonObject &reply, const NativeSession &owner)
{
    // Scope and unit are checked before any figure is read, so a reply for another user or
    // workspace yields no numbers.
    if (!textEquals(reply, "user_id", owner.userID) || !textEquals(reply, "workspace_id", owner.workspaceID)
        || !textEquals(reply, "unit", QLatin1String(WalletValues::tokenUnit)))
        fail("钱包账号范围或额度单位不匹配。");
    WalletSnapshot wallet;
    // Only the balance may be negative; balance 1000 with reserved 200 requires available 800,
    // while balance 100 with reserved 300 requires available 0.
    wallet.balance = number(reply, QStringLiteral("token_balance"), -defaultMax);
    wallet.available = number(reply, QStringLiteral("available_tokens"), 0);
    wallet.trialLimit = number(reply, QStringLiteral("trial_limit"), 0);
    wallet.trialRemaining = number(reply, QStringLiteral("trial_remaining"), 0);
    wallet.reserved = number(reply, QStringLiteral("reserved_tokens"), 0);
    // Both bounds are within ±9e15, so the difference cannot overflow.
    if (wallet.available != std::max<qint64>(0, wallet.balance - wallet.reserved)
        || wallet.trialRemaining > wallet.trialLimit)
        fail("钱包余额响应不一致。");
    // Called only for its check: a missing or unknown payment_mode fails the reply although the
    // snapshot keeps no mode.
    mode(reply);
    wallet.revision = number(reply, QStringLiteral("revision"), 0);
    wallet.canUse = boolean(reply, QStringLiteral("can_use"));
    wallet.low = boolean(reply, QStringLiteral("low_balance"));
    wallet.warning = optionalText(reply, "low_balance_warning_id");
    wallet.catalogVersion = text(reply, QStringLiteral("catalog_version"));
    const QJsonValue pricing = reply.value(QLatin1String("pricing"));
    // Pricing is kept only when it is an object; any other value leaves it unset without failing.
    if (pricing.isObject())
        wallet.pricing = pricing.toObject();
    return wallet;
}

WalletCatalog parseCatalog(const QJsonObject &reply)
{
    // A missing array, more than 50 packages or more than 10 channels give the same sentence as a
    // wrong unit.
    const auto packages = objectArray(reply, "packages", 50);
    const auto channels = objectArray(reply, "channels", 10);
    if (!textEquals(reply, "unit", QLatin1String(WalletValues::tokenUnit)) || !packages || !channels)
        fail("充值套餐响应无法验证。");
    WalletCatalog catalog;
    QSet<QString> ids;
    for (const QJsonValue &package : *packages) {
        catalog.offers.append(readOffer(package.toObject()));
        ids.insert(catalog.offers.constLast().id);
    }
    // Duplicates are found after every package is read: ids a, b, a make a set of 2 against 3
    // offers and fail, while a bad field in any package is reported before this.
    if (ids.size() != catalog.offers.size())
        fail("充值套餐标识重复。");
    for (const QJsonValue &channel : *channels)
        catalog.channels.append(readChannel(channel.toObject()));
    catalog.version = text(reply, QStringLiteral("catalog_version"));
    catalog.mode = mode(reply);
    catalog.enabled = boolean(reply, QStringLiteral("checkout_enabled"));
    return catalog;
}

WalletOrder parseOrder(const QJsonObject &reply, const NativeSession &owner)
{
    // The record's user and workspace are then taken from the session, which this check has just
    // proved equal to the reply's.
    if (!textEquals(reply, "user_id", owner.userID) || !textEquals(reply, "workspace_id", owner.workspaceID))
        fail("订单不属于当前账号和工作台。");
    WalletOrder order;
    order.user = owner.userID;
    order.workspace = owner.workspaceID;
    order.id = uuid(text(reply, QStringLiteral("id")));
    order.status = text(reply, QStringLiteral("status"));
    order.currency = text(reply, QStringLiteral("currency"));
    order.channel = text(reply, QStringLiteral("channel"));
    order.mode = mode(reply);
    // Status, currency and channel are read through text() first, so a missing one gives the
    // missing-field sentence before the list check.
    if (!WalletValues::orderStatuses().contains(order.status) || !WalletValues::channels().contains(order.channel)
        || !WalletValues::currencies().contains(order.currency))
        fail("订单状态或币种无法验证。");
    order.amount = number(reply, QStringLiteral("amount_minor"), 1, maxPrice);
    order.points = number(reply, QStringLiteral("tokens"), 1, maxTokens);
    order.confirmed = boolean(reply, QStringLiteral("credit_confirmed"));
    const qint64 credited = number(reply, QStringLiteral("credited_tokens"), 0);
    // With 5000 tokens and credit_confirmed true only 5000 passes; with it false only 0 passes.
    if (credited != (order.confirmed ? order.points : 0))
        fail("到账回执额度不一致，请核对订单。");

    // An absent or empty checkout_url leaves checkout unset; a present one must pass
    // checkedCheckout, and only its rebuilt URL is kept.
    if (const QString link = optionalText(reply, "checkout_url"); !link.isEmpty()) {
        order.checkout = checkedCheckout(link, order.channel, order.mode);
        if (!order.checkout)
            fail("支付地址不属于受支持的官方渠道。");
    }
    if (const QString code = optionalText(reply, "qr_png_base64"); !code.isEmpty())
        order.qr = png(code);
    // A missing or non-string expires_at leaves the order without a deadline, which payable()
    // treats as not expired; a string must parse.
    if (const QJsonValue expires = reply.value(QLatin1String("expires_at")); expires.isString()) {
        order.expires = internetDate(expires.toString());
        if (!order.expires)
            fail("支付期限无法验证。");
    }
    order.instructions = optionalText(reply, "payment_instructions");
    order.payee = optionalText(reply, "payee_label");
    order.note = optionalText(reply, "review_note");
    order.version = number(reply, QStringLiteral("version"), 1);
    // Refunds are bounded by the order itself: an order of 5000 minor units may report at most
    // 5000 refunded.
    order.refunded = number(reply, QStringLiteral("refunded_amount_minor"), 0, order.amount);
    order.refundedPoints = number(reply, QStringLiteral("refunded_tokens"), 0, order.points);
    return order;
}

}
