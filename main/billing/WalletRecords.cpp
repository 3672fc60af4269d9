/*
 * Supplies the fixed lists of wire values that the reply readers accept, the order's state tests
 * and label, and the two JSON forms of a pending top-up request. body() is what is sent to create
 * an order, while toJson() and fromJson() are the stored form and use the same keys, so a request
 * written to disk decodes back to an equal one. orderLabel is the single mapping from status to
 * user text, reached through WalletOrder::label.
 */
#include "WalletRecords.h"

#include "store/JsonText.h"

namespace WalletValues {

const QStringList &channels()
{
    // Built once on first call and returned by reference, so every caller compares against the
    // same list.
    static const QStringList values{QStringLiteral("manual_qr"),        QStringLiteral("wechat_native"),
                                    QStringLiteral("wechat_h5"),        QStringLiteral("alipay_precreate"),
                                    QStringLiteral("alipay_wap"),       QStringLiteral("stripe")};
    return values;
}

const QStringList &modes()
{
    static const QStringList values{QStringLiteral("unconfigured"), QStringLiteral("test"), QStringLiteral("live")};
    return values;
}

const QStringList &currencies()
{
    static const QStringList values{QStringLiteral("CNY"), QStringLiteral("USD")};
    return values;
}

const QStringList &orderStatuses()
{
    static const QStringList values{
        QStringLiteral("pending"),  QStringLiteral("checkout_ready"), QStringLiteral("pending_review"),
        QStringLiteral("review_rejected"), QStringLiteral("paid"),   QStringLiteral("expired"),
        QStringLiteral("cancelled"), QStringLiteral("refunded"),     QStringLiteral("payment_failed"),
        QStringLiteral("needs_reconciliation")};
    return values;
}

}

bool WalletOrder::terminal() const
{
    // A paid order stays open until its credit is confirmed; pending, checkout_ready,
    // pending_review, review_rejected and needs_reconciliation are never terminal.
    if (status == QLatin1String("paid"))
        return confirmed;
    return status == QLatin1String("expired") || status == QLatin1String("cancelled")
        || status == QLatin1String("refunded") || status == QLatin1String("payment_failed");
}

bool WalletOrder::payable(Timestamp now) const
{
    // Only checkout_ready can be paid, and the deadline is strict: an order whose expiry equals
    // now is no longer payable, while one without a deadline stays payable.
    return status == QLatin1String("checkout_ready") && (!expires || *expires > now);
}

QString WalletOrder::label() const
{
    return WalletRules::orderLabel(status, confirmed);
}

QJsonObject WalletIntent::body() const
{
    // The owner and the offer's label, price and points stay on this computer; the service is
    // given only the ids, the catalog version and the channel.
    return QJsonObject{{QStringLiteral("order_id"), orderID},
                       {QStringLiteral("package_id"), offer.id},
                       {QStringLiteral("catalog_version"), catalogVersion},
                       {QStringLiteral("channel"), channel}};
}

QJsonObject WalletIntent::toJson() const
{
    // Amount and points become JSON numbers here; fromJson reads them back through
    // JsonText::exactInteger.
    const QJsonObject offerObject{{QStringLiteral("id"), offer.id},
                                  {QStringLiteral("label"), offer.label},
                                  {QStringLiteral("currency"), offer.currency},
                                  {QStringLiteral("amount"), offer.amount},
                                  {QStringLiteral("points"), offer.points},
                                  {QStringLiteral("enabled"), offer.enabled}};
    return QJsonObject{{QStringLiteral("owner"), owner},
                       {QStringLiteral("orderID"), orderID},
                       {QStringLiteral("catalogVersion"), catalogVersion},
                       {QStringLiteral("channel"), channel},
                       {QStringLiteral("offer"), offerObject}};
}

std::optional<WalletIntent> WalletIntent::fromJson(const QJsonObject &object)
{
    // Tells a missing or non-string member (nothing) apart from an empty string, which is accepted
    // as a value.
    const auto text = [](const QJsonObject &o, const char *key) -> std::optional<QString> {
        const QJsonValue v = o.value(QLatin1String(key));
        return v.isString() ? std::optional(v.toString()) : std::nullopt;
    };
    const QJsonValue offerValue = object.value(QLatin1String("offer"));
    if (!offerValue.isObject())
        return std::nullopt;
    const QJsonObject o = offerValue.toObject();
    const auto owner = text(object, "owner");
    const auto orderID = text(object, "orderID");
    const auto catalogVersion = text(object, "catalogVersion");
    const auto channel = text(object, "channel");
    const auto id = text(o, "id");
    const auto label = text(o, "label");
    const auto currency = text(o, "currency");
    const auto amount = JsonText::exactInteger(o.value(QLatin1String("amount")));
    const auto points = JsonText::exactInteger(o.value(QLatin1String("points")));
    const QJsonValue enabled = o.value(QLatin1String("enabled"));
    // Every field is read before any is checked, and one missing or mistyped field, or an enabled
    // that is not a boolean, refuses the whole record.
    if (!owner || !orderID || !catalogVersion || !channel || !id || !label || !currency || !amount || !points
        || !enabled.isBool())
        return std::nullopt;
    return WalletIntent{*owner, *orderID, *catalogVersion, *channel,
                        WalletOffer{*id, *label, *currency, *amount, *points, enabled.toBool()}};
}

namespace WalletRules {

QString orderLabel(const QString &status, bool confirmed)
{
    // Paid is split on the credit flag, so a payment the service has not yet credited is never
    // labelled as arrived.
    if (status == QLatin1String("paid"))
        return confirmed ? QStringLiteral("已到账") : QStringLiteral("已支付 · 待确认到账");
    static const QList<std::pair<QString, QString>> labels{
        {QStringLiteral("pending_review"), QStringLiteral("等待人工核款")},
        {QStringLiteral("review_rejected"), QStringLiteral("核款未通过 · 请勿重复转账")},
        {QStringLiteral("refunded"), QStringLiteral("已退款")},
        {QStringLiteral("cancelled"), QStringLiteral("已取消")},
        {QStringLiteral("expired"), QStringLiteral("订单已过期")},
        {QStringLiteral("payment_failed"), QStringLiteral("支付失败")},
        {QStringLiteral("needs_reconciliation"), QStringLiteral("需要核对 · 尚未确认到账")},
    };
    for (const auto &[known, label] : labels) {
        if (status == known)
            return label;
    }
    // Any status not listed, including pending, checkout_ready and unknown values, reads as
    // awaiting payment.
    return QStringLiteral("待支付");
}

}
