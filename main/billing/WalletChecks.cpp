// The checks of what a wallet reply may make the program open or show: payment pages,
// payment codes, and the API requests it may send.
#include "WalletReplyRules.h"

#include "billing/WalletHosts.h"
#include "store/QuilFailure.h"

#include <QRegularExpression>

namespace WalletRules {

namespace {

// Only the characters a URL may hold as written (RFC 3986): no spaces, controls,
// backslashes or characters outside ASCII, and every "%" starts an escape. A link that
// needs more is not one a payment provider hands out.
bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

bool plainUrlText(const QString &text)
{
    static const QString allowed = QStringLiteral("-._~:/?#[]@!$&'()*+,;=%");
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool alnum = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        if (!alnum && (c > 0x7e || !allowed.contains(QChar(c))))
            return false;
        if (c == u'%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])))
            return false;
    }
    return true;
}

// Where the first of `stops` stands in `text` from `from` on, or the end of the text.
qsizetype firstOf(const QString &text, QStringView stops, qsizetype from)
{
    for (qsizetype i = from; i < text.size(); ++i) {
        if (stops.contains(text[i]))
            return i;
    }
    return text.size();
}

// The hosts and the exact path (empty: any path) a channel's payment page may have.
struct CheckoutRule {
    QStringList hosts;
    QString path;
};

std::optional<CheckoutRule> ruleFor(const QString &channel, const QString &mode)
{
    if (channel == QLatin1String("wechat_h5"))
        return CheckoutRule{{QLatin1String(WalletHosts::wechatH5)}, QStringLiteral("/cgi-bin/mmpayweb-bin/checkmweb")};
    if (channel == QLatin1String("alipay_wap")) {
        QStringList hosts{QLatin1String(WalletHosts::alipayGateway)};
        if (mode == QLatin1String("test"))
            hosts.append(QLatin1String(WalletHosts::alipaySandbox));
        return CheckoutRule{hosts, QStringLiteral("/gateway.do")};
    }
    if (channel == QLatin1String("stripe"))
        return CheckoutRule{{QLatin1String(WalletHosts::stripeCheckout), QLatin1String(WalletHosts::stripePaymentLink)},
                            QString()};
    // Manual transfers and QR channels have no payment page at all.
    return std::nullopt;
}

bool followsRule(const QUrl &url, const CheckoutRule &rule, const QString &rawPath)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty()
        && (url.port() == -1 || url.port() == 443) && rule.hosts.contains(url.host().toLower())
        && (rule.path.isEmpty() || rawPath == rule.path);
}

quint32 bigEndian32(const QByteArray &bytes, qsizetype at)
{
    return (quint32(quint8(bytes[at])) << 24) | (quint32(quint8(bytes[at + 1])) << 16)
        | (quint32(quint8(bytes[at + 2])) << 8) | quint32(quint8(bytes[at + 3]));
}

} // namespace

std::optional<QUrl> checkedCheckout(const QString &text, const QString &channel, const QString &mode)
{
    const auto rule = ruleFor(channel, mode);
    const QLatin1String prefix("https://");
    // The scheme is compared as written: a parser would lower-case "HTTPS".
    if (!rule || !text.startsWith(prefix) || !plainUrlText(text))
        return std::nullopt;

    // The authority and path as written. Parsers disagree about "\", "@" and escapes in the
    // authority (one reads a user name where another reads the host), so none may appear.
    const qsizetype authorityEnd = firstOf(text, u"/?#", prefix.size());
    const QString authority = text.mid(prefix.size(), authorityEnd - prefix.size());
    if (authority.contains(QLatin1Char('@')) || authority.contains(QLatin1Char('%')))
        return std::nullopt;
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0 && authority.mid(colon + 1) != QLatin1String("443"))
        return std::nullopt;
    const qsizetype pathEnd = firstOf(text, u"?#", authorityEnd);
    const QString rawPath = text.mid(authorityEnd, pathEnd - authorityEnd);

    const QUrl url(text, QUrl::StrictMode);
    if (!followsRule(url, *rule, rawPath))
        return std::nullopt;
    // What would be opened is the re-serialised URL; it must pass the same check, so a
    // difference between how it was read and how it is written cannot open another page.
    const QString serialised = url.toString(QUrl::FullyEncoded);
    const QUrl reparsed(serialised, QUrl::StrictMode);
    if (!followsRule(reparsed, *rule, reparsed.path(QUrl::FullyEncoded)) || reparsed.host() != url.host())
        return std::nullopt;
    return reparsed;
}

bool validCheckout(const QString &url, const QString &channel, const QString &mode)
{
    return checkedCheckout(url, channel, mode).has_value();
}

QByteArray png(const QString &base64)
{
    const auto unreadable = [] { return QuilFailure(QStringLiteral("支付二维码格式或大小无法验证。")); };
    if (base64.size() > 400000)
        throw unreadable();
    // Strict: only the base64 alphabet, full padding, nothing skipped. Qt's decoder also
    // takes missing padding and stray bits, so the text must be exactly what the decoded
    // bytes encode to.
    static const QRegularExpression alphabet(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9+/]*={0,2}")));
    if (base64.size() % 4 != 0 || !alphabet.match(base64).hasMatch())
        throw unreadable();
    const QByteArray latin1 = base64.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(latin1, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.toBase64() != latin1)
        throw unreadable();
    const QByteArray &bytes = decoded.decoded;
    if (bytes.size() < 24 || bytes.size() > 256000 || !bytes.startsWith(QByteArrayLiteral("\x89PNG\r\n\x1a\n")))
        throw unreadable();

    const quint32 width = bigEndian32(bytes, 16);
    const quint32 height = bigEndian32(bytes, 20);
    if (bytes.mid(12, 4) != QByteArrayLiteral("IHDR") || width < 1 || width > 1024 || height < 1 || height > 1024)
        throw QuilFailure(QStringLiteral("支付二维码尺寸超出保护范围。"));
    return bytes;
}

bool allowedRoute(const QString &path, const QString &method)
{
    // anchoredPattern: a plain "$" would also match before a final line break.
    static const QRegularExpression oneOrder(QRegularExpression::anchoredPattern(QStringLiteral("/orders/[a-f0-9-]{36}")));
    static const QRegularExpression claim(
        QRegularExpression::anchoredPattern(QStringLiteral("/orders/[a-f0-9-]{36}/claim")));
    static const QRegularExpression nextPage(
        QRegularExpression::anchoredPattern(QStringLiteral("/orders\\?cursor=[A-Za-z0-9%._~\\-]{1,1536}&limit=20")));
    if (method == QLatin1String("POST"))
        return path == QLatin1String("/orders") || claim.match(path).hasMatch();
    if (method == QLatin1String("GET"))
        return path.isEmpty() || path == QLatin1String("/catalog") || path == QLatin1String("/orders?limit=20")
            || oneOrder.match(path).hasMatch() || nextPage.match(path).hasMatch();
    return false;
}

}
