/*
 * Converts between the character offsets an accessibility element reports and UTF-16 indexes into
 * a QString. It walks the string and treats a high surrogate followed by a low surrogate as one
 * character. unitOf picks the unit from a reported count, and toUtf16 and fromUtf16 then use that
 * unit in either direction.
 */
#include "CharacterOffsets.h"

namespace CharacterOffsets {

namespace {

// A lone surrogate with no partner still counts as one code point; for example "a😀" is three
// UTF-16 units but two code points.
qint64 codePoints(const QString &text)
{
    qint64 count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

}

std::optional<Unit> unitOf(const QString &text, qint64 characterCount)
{
    // Code points are tested first, so text without any surrogate pair, where both counts agree,
    // yields CodePoints.
    if (characterCount == codePoints(text))
        return Unit::CodePoints;
    if (characterCount == text.size())
        return Unit::Utf16;
    return std::nullopt;
}

std::optional<qsizetype> toUtf16(const QString &text, qint64 offset, Unit unit)
{
    if (offset < 0)
        return std::nullopt;
    if (unit == Unit::Utf16)
        return offset <= text.size() ? std::optional<qsizetype>(offset) : std::nullopt;
    qsizetype i = 0;
    // Each step moves past one code point; if the text runs out before the offset is reached the
    // result is nothing, while an offset equal to the code-point count ends at text.size().
    for (qint64 n = 0; n < offset; ++n) {
        if (i >= text.size())
            return std::nullopt;
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            i += 2;
        else
            ++i;
    }
    return i;
}

std::optional<qint64> fromUtf16(const QString &text, qsizetype offset, Unit unit)
{
    if (offset < 0 || offset > text.size())
        return std::nullopt;
    if (offset > 0 && offset < text.size() && text.at(offset - 1).isHighSurrogate() && text.at(offset).isLowSurrogate())
        return std::nullopt;
    if (unit == Unit::Utf16)
        return offset;
    return codePoints(text.left(offset));
}

}
