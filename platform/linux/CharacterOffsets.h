#pragma once

#include <QString>
#include <optional>

// Accessibility offsets count "characters": Unicode code points in GTK and Firefox, UTF-16
// units in some other toolkits. The program works in UTF-16 throughout, so offsets are
// converted where they cross to and from the accessibility service.
namespace CharacterOffsets {

enum class Unit { CodePoints, Utf16 };

// The unit an element counts in, told from the character count it reports for its text:
// equal to the code points of the text means code points, equal to its UTF-16 length
// means UTF-16 (both agree when the text has no character outside the Basic Multilingual
// Plane). Any other count means the element and its text disagree: nothing.
std::optional<Unit> unitOf(const QString &text, qint64 characterCount);

// The UTF-16 offset of a character offset; nothing when it lies outside the text.
std::optional<qsizetype> toUtf16(const QString &text, qint64 offset, Unit unit);
// The character offset of a UTF-16 offset; nothing when it lies outside the text or
// between the two halves of a surrogate pair (no character offset names that place).
std::optional<qint64> fromUtf16(const QString &text, qsizetype offset, Unit unit);

}
