#pragma once

#include <QString>

// How the program counts and compares user text. QString::size() counts UTF-16 units,
// which is only right for selections and insertion.
namespace TextUnits {
// User-perceived characters (extended grapheme clusters).
qsizetype graphemeCount(const QString &text);
// graphemeCount(text) > limit, without walking the whole text when its UTF-16 length
// already settles it.
bool graphemesExceed(const QString &text, qsizetype limit);
// The first `limit` user-perceived characters (all of the text when it is shorter): a cut
// never splits an emoji or an accent from its letter.
QString firstGraphemes(const QString &text, qsizetype limit);
// Unicode scalar values (code points; a lone surrogate counts as one).
qsizetype scalarCount(const QString &text);
// Equality under canonical equivalence (é == e + U+0301).
bool canonicallyEqual(const QString &a, const QString &b);
// White space and line breaks removed from both ends (Unicode White_Space, U+3000 included).
QString trimmed(const QString &text);
}
