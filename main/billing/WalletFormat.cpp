// Token and money amounts as the zh_CN number styles show them. Amounts reach 9e15 and
// beyond what a double holds exactly, so everything here is integer arithmetic.
#include "WalletReplyRules.h"

namespace WalletRules {

namespace {

// The magnitude of any signed 64-bit value, the most negative one included.
quint64 magnitude(qint64 n)
{
    return n < 0 ? quint64(0) - quint64(n) : quint64(n);
}

// Decimal digits grouped by three with ",", as the zh_CN number style does.
QString grouped(quint64 n)
{
    const QString digits = QString::number(n);
    QString result;
    result.reserve(digits.size() + digits.size() / 3);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            result.append(QLatin1Char(','));
        result.append(digits[i]);
    }
    return result;
}

QString sign(qint64 n)
{
    return n < 0 ? QStringLiteral("-") : QString();
}

// The currency symbols of the zh_CN style for the currencies the wallet sells in.
QString symbolOf(const QString &currency)
{
    if (currency == QLatin1String("CNY"))
        return QStringLiteral("¥");
    if (currency == QLatin1String("USD"))
        return QStringLiteral("US$");
    return QString();
}

} // namespace

QString points(qint64 count)
{
    return sign(count) + grouped(magnitude(count));
}

QString money(qint64 amount, const QString &currency)
{
    const QString symbol = symbolOf(currency);
    // A currency without a known symbol gets the plain form instead of a guess.
    if (symbol.isEmpty())
        return currency + QLatin1Char(' ') + QString::number(amount) + QStringLiteral("/100");
    const quint64 minor = magnitude(amount);
    return sign(amount) + symbol + grouped(minor / 100) + QLatin1Char('.')
        + QStringLiteral("%1").arg(minor % 100, 2, 10, QLatin1Char('0'));
}

QString quotaMessage()
{
    return QStringLiteral("云端额度不足。原话与本机资料已保留，请打开钱包核对试用次数或充值。");
}

}
