#include "PairingLink.h"

#include <QByteArray>
#include <QStringDecoder>

namespace PairingLink {

namespace {

bool isAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isHexDigit(char16_t c)
{
    return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The characters a URI may hold at all: letters, digits, the unreserved and reserved marks
// and "%". Spaces, controls and anything outside ASCII mean the text is not an address.
bool isUriCharacter(char16_t c)
{
    if (isAsciiLetter(c) || isAsciiDigit(c))
        return true;
    static constexpr char16_t marks[] = u"-._~:/?#[]@!$&'()*+,;=%";
    for (char16_t mark : marks) {
        if (mark != 0 && c == mark)
            return true;
    }
    return false;
}

// The pieces of the address the callback looks at, as views into the raw text.
struct Pieces {
    QStringView scheme;
    QStringView host;
    bool hasQuery = false;
    QStringView query;
};

// Splits the raw text the way a URI is split, without resolving it against anything and
// without changing the letter case of any piece. Nothing when the text is not a well-formed
// address with a scheme and an authority.
std::optional<Pieces> split(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!isUriCharacter(c))
            return std::nullopt;
        if (c == u'%') {
            if (i + 2 >= text.size() || !isHexDigit(text.at(i + 1).unicode())
                || !isHexDigit(text.at(i + 2).unicode()))
                return std::nullopt;
        }
    }

    // The scheme runs up to the first ":", provided no "/", "?" or "#" comes before it.
    qsizetype colon = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u':') {
            colon = i;
            break;
        }
        if (c == u'/' || c == u'?' || c == u'#')
            break;
    }
    if (colon <= 0 || !isAsciiLetter(text.at(0).unicode()))
        return std::nullopt;
    Pieces pieces;
    pieces.scheme = text.first(colon);
    for (QChar c : pieces.scheme) {
        if (!isAsciiLetter(c.unicode()) && !isAsciiDigit(c.unicode()) && c != u'+' && c != u'-' && c != u'.')
            return std::nullopt;
    }

    QStringView rest = text.sliced(colon + 1);
    // A second "#" cannot be part of the fragment.
    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0 && rest.indexOf(u'#', hash + 1) >= 0)
        return std::nullopt;
    const QStringView beforeFragment = hash >= 0 ? rest.first(hash) : rest;

    if (!beforeFragment.startsWith(u"//"))
        return std::nullopt;
    QStringView afterSlashes = beforeFragment.sliced(2);
    qsizetype authorityEnd = afterSlashes.size();
    for (qsizetype i = 0; i < afterSlashes.size(); ++i) {
        if (afterSlashes.at(i) == u'/' || afterSlashes.at(i) == u'?') {
            authorityEnd = i;
            break;
        }
    }
    const QStringView authority = afterSlashes.first(authorityEnd);
    const QStringView pathAndQuery = afterSlashes.sliced(authorityEnd);

    // Authority: [user info "@"] host [":" port]. A bracketed host is an IP literal.
    const qsizetype at = authority.lastIndexOf(u'@');
    const QStringView hostAndPort = at >= 0 ? authority.sliced(at + 1) : authority;
    if (at >= 0 && authority.first(at).contains(u'@'))
        return std::nullopt;
    QStringView port;
    if (hostAndPort.startsWith(u'[')) {
        const qsizetype close = hostAndPort.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        pieces.host = hostAndPort.first(close + 1);
        const QStringView after = hostAndPort.sliced(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(u':'))
                return std::nullopt;
            port = after.sliced(1);
        }
    } else {
        const qsizetype portColon = hostAndPort.indexOf(u':');
        pieces.host = portColon >= 0 ? hostAndPort.first(portColon) : hostAndPort;
        if (portColon >= 0)
            port = hostAndPort.sliced(portColon + 1);
    }
    for (QChar c : port) {
        if (!isAsciiDigit(c.unicode()))
            return std::nullopt;
    }
    // Brackets belong only around an IP-literal host, nowhere else in the address.
    const qsizetype brackets = pieces.host.startsWith(u'[') ? 1 : 0;
    if (text.count(u'[') != brackets || text.count(u']') != brackets)
        return std::nullopt;

    const qsizetype question = pathAndQuery.indexOf(u'?');
    if (question >= 0) {
        pieces.hasQuery = true;
        pieces.query = pathAndQuery.sliced(question + 1);
    }
    return pieces;
}

// Percent-decodes one name or value to text. "+" stays "+": in this address it is part of
// the code, not a space. Nothing when the bytes are not UTF-8.
std::optional<QString> decode(QStringView encoded)
{
    const QByteArray bytes = QByteArray::fromPercentEncoding(encoded.toLatin1());
    // Stateless: this piece stands alone. ConvertInitialBom: a leading U+FEFF is part of the
    // value, not a marker to drop.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    if (text.isNull())
        text = QLatin1String("");
    return text;
}

}

std::optional<QString> code(const QString &rawText)
{
    const std::optional<Pieces> pieces = split(rawText);
    if (!pieces || pieces->scheme != QLatin1String(scheme) || pieces->host != QLatin1String(host))
        return std::nullopt;
    if (!pieces->hasQuery)
        return std::nullopt;

    std::optional<QString> found;
    int values = 0;
    for (QStringView item : pieces->query.tokenize(u'&')) {
        const qsizetype equals = item.indexOf(u'=');
        const std::optional<QString> name = decode(equals >= 0 ? item.first(equals) : item);
        if (!name)
            return std::nullopt;
        if (equals < 0) {
            // "code" without "=" has no value and does not count.
            continue;
        }
        const std::optional<QString> value = decode(item.sliced(equals + 1));
        if (!value)
            return std::nullopt;
        if (*name == QLatin1String("code")) {
            ++values;
            found = value;
        }
    }
    if (values != 1)
        return std::nullopt;
    return found;
}

bool isPairingLink(const QString &rawText)
{
    const std::optional<Pieces> pieces = split(rawText);
    return pieces && pieces->scheme == QLatin1String(scheme) && pieces->host == QLatin1String(host);
}

bool hasLinkScheme(const QString &rawText)
{
    return rawText.startsWith(QLatin1String(scheme) + QLatin1Char(':'), Qt::CaseInsensitive);
}

}
