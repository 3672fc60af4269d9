#pragma once

#include <QList>
#include <QString>

// Turns the final results of a dictation into one text. Stateless.
namespace DictationTranscript {

// A final result: when it starts in the recording, in seconds, and its text.
struct Pair {
    double start = 0;
    QString text;
};

// The texts ordered by start time (ties by their Unicode scalar values, a proper prefix
// first), joined with nothing between them for a language that begins with "zh" (exactly
// so, lower case) and with one space otherwise. Empty texts stay in.
QString canonical(QList<Pair> pairs, const QString &language);

// The join of canonical(), on its own: the live text joins the latest texts this way too.
QString join(const QStringList &texts, const QString &language);

}
