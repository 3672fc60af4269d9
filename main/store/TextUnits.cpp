/*
 * Counts, compares and cuts user text by grapheme clusters, scalar values or canonical form
 * instead of UTF-16 units. Grapheme work walks QTextBoundaryFinder boundaries. firstGraphemes
 * first calls graphemesExceed and returns short text whole.
 */
#include "TextUnits.h"

#include <QTextBoundaryFinder>

namespace TextUnits {

qsizetype graphemeCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // Each boundary after position 0 closes one grapheme: "ab" yields the boundaries 1 and 2,
    // giving a count of 2.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

bool graphemesExceed(const QString &text, qsizetype limit)
{
    // Every grapheme holds at least one UTF-16 unit.
    if (text.size() <= limit)
        return false;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) {
        if (++count > limit)
            return true;
    }
    return false;
}

qsizetype scalarCount(const QString &text)
{
    qsizetype count = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        // A valid surrogate pair is skipped past together and counted once.
        if (text[i].isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

bool canonicallyEqual(const QString &a, const QString &b)
{
    // Identical strings skip both normalisations.
    if (a == b)
        return true;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

QString trimmed(const QString &text)
{
    return text.trimmed();
}

QString firstGraphemes(const QString &text, qsizetype limit)
{
    if (!graphemesExceed(text, limit))
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    // With limit 2 on "a😀b" the boundaries are 1 and 3, so the result is left(3), which is "a😀".
    for (qsizetype taken = 0; taken < limit; ++taken) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
    }
    return text.left(end);
}

}
