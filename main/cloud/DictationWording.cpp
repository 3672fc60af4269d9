/*
 * Prepares the wording-polish request and judges its reply. requestBody gathers the text, a
 * supported locale from locale(), the style, and the replacements that customWords parses from the
 * settings' free text; it adds the dictation session id only when that id is a UUID. provenText
 * accepts the reworded text only when the reply echoes the sent text and its digest and the new
 * text's length is in range. The two calls share no state: the caller keeps the sent text and its
 * digest between them.
 */
#include "DictationWording.h"

#include "store/Identifiers.h"
#include "store/TextUnits.h"

#include <QJsonArray>
#include <QJsonValue>
#include <array>

namespace DictationWording {

namespace {

bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    // LF, VT, FF, CR, NEL and the Unicode line and paragraph separators each count as a break, so
    // a CR LF pair is two breaks.
    return (u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

// Only space separators and the tab: a zero-width space or a line break is content.
bool isTrimmed(QChar c)
{
    // Separator_Space includes the no-break and ideographic spaces, so a full-width space around
    // an entry is trimmed too.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimSpaces(QStringView part)
{
    qsizetype begin = 0;
    qsizetype end = part.size();
    // Trimming works on a view and copies only once at the end. A part made only of spaces gives
    // an empty string, which entry() rejects.
    while (begin < end && isTrimmed(part[begin]))
        ++begin;
    while (end > begin && isTrimmed(part[end - 1]))
        --end;
    return part.mid(begin, end - begin).toString();
}

std::optional<CustomWord> entry(QStringView piece)
{
    // The piece is split at every arrow, so "a→b→c" has three parts and is dropped rather than
    // read as a→"b→c".
    const auto parts = piece.split(u'\u2192');
    if (parts.size() != 2)
        return std::nullopt;
    CustomWord word{trimSpaces(parts[0]), trimSpaces(parts[1])};
    // Sides are measured in graphemes after trimming, so surrounding spaces do not count against
    // the 100.
    if (word.from.isEmpty() || word.to.isEmpty() || TextUnits::graphemesExceed(word.from, maxCustomWordSide)
        || TextUnits::graphemesExceed(word.to, maxCustomWordSide))
        return std::nullopt;
    return word;
}

} // namespace

QList<CustomWord> customWords(const QString &text)
{
    QList<CustomWord> words;
    qsizetype start = 0;
    // The loop counts pieces, not kept entries. Blank or malformed lines use up a slot too, and
    // text after the 100th piece is never looked at.
    for (qsizetype piece = 0; piece < maxCustomWordLines; ++piece) {
        qsizetype end = start;
        while (end < text.size() && !isLineBreak(text[end]))
            ++end;
        if (auto word = entry(QStringView(text).mid(start, end - start)))
            words.append(*word);
        // A text that ends in a break still yields a final empty piece, which entry() drops;
        // "a→b\n" is read as "a→b" and then "", using two of the 100 slots.
        if (end >= text.size())
            break;
        start = end + 1;
    }
    return words;
}

QString locale(const QString &language)
{
    // Any language not listed exactly falls back, so "zh-TW" or "en" both become zh-CN.
    static const std::array<QString, 8> supported = {
        QStringLiteral("zh-CN"), QStringLiteral("en-US"), QStringLiteral("en-GB"), QStringLiteral("ja-JP"),
        QStringLiteral("ko-KR"), QStringLiteral("es-ES"), QStringLiteral("fr-FR"), QStringLiteral("de-DE")};
    for (const QString &candidate : supported) {
        if (language == candidate)
            return language;
    }
    // front() is zh-CN, so the list's first entry is also the fallback; reordering the list
    // changes it.
    return supported.front();
}

QJsonObject requestBody(const QString &text, const DesktopSettings &settings,
                        const std::optional<QString> &dictationSessionID, const QString &requestID)
{
    QJsonArray words;
    // Custom words keep the order customWords returned, malformed lines already dropped. An empty
    // list is still sent, as [].
    for (const CustomWord &word : customWords(settings.customWords))
        words.append(QJsonObject{{QStringLiteral("from"), word.from}, {QStringLiteral("to"), word.to}});
    QJsonObject body{
        {QStringLiteral("request_id"), requestID},
        {QStringLiteral("text"), text},
        {QStringLiteral("locale"), locale(settings.language)},
        {QStringLiteral("style"), settings.dictationStyle},
        {QStringLiteral("custom_words"), words},
    };
    // A session id that is present but is not a UUID is left out, and the request goes ahead
    // without it.
    if (dictationSessionID && Identifiers::isUuid(*dictationSessionID))
        body.insert(QStringLiteral("dictation_session_id"), *dictationSessionID);
    return body;
}

std::optional<QString> provenText(const QJsonObject &reply, const QString &sent, const QString &sentDigest)
{
    const QJsonValue raw = reply.value(QLatin1String("raw_text"));
    // The echo is compared with TextUnits::canonicallyEqual rather than ==, while the digest below
    // must match exactly.
    if (!raw.isString() || !TextUnits::canonicallyEqual(raw.toString(), sent))
        return std::nullopt;
    const QJsonValue digest = reply.value(QLatin1String("raw_sha256"));
    // A digest that differs in any character fails, an upper-case hex form of the same hash
    // included.
    if (!digest.isString() || digest.toString() != sentDigest)
        return std::nullopt;
    const QJsonValue text = reply.value(QLatin1String("text"));
    if (!text.isString())
        return std::nullopt;
    const QString reworded = text.toString();
    // An empty reworded text fails the proof, so the caller keeps the dictated text instead of
    // getting nothing back. The cap is counted in graphemes, as the 4,000 limit on the request is.
    if (reworded.isEmpty() || TextUnits::graphemesExceed(reworded, maxReplyCharacters))
        return std::nullopt;
    return reworded;
}

}
