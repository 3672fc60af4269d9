#include "DictationTranscript.h"

#include <algorithm>

namespace DictationTranscript {

namespace {

// Scalar by scalar rather than UTF-16 unit by unit: a character outside the Basic Multilingual
// Plane sorts after every character inside it, as it does by its code point.
bool scalarsBefore(const QString &a, const QString &b)
{
    const QList<uint> left = a.toUcs4();
    const QList<uint> right = b.toUcs4();
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

} // namespace

QString join(const QStringList &texts, const QString &language)
{
    return texts.join(language.startsWith(QLatin1String("zh")) ? QString() : QStringLiteral(" "));
}

QString canonical(QList<Pair> pairs, const QString &language)
{
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair &a, const Pair &b) {
        if (a.start != b.start)
            return a.start < b.start;
        return scalarsBefore(a.text, b.text);
    });
    QStringList texts;
    texts.reserve(pairs.size());
    for (const Pair &pair : pairs)
        texts.append(pair.text);
    return join(texts, language);
}

}
