#pragma once

#include <QString>
#include <optional>

// A range of a text in UTF-16 code units, the unit text fields report selections in.
struct TextRange {
    qsizetype location = 0;
    qsizetype length = 0;
    friend bool operator==(TextRange, TextRange) = default;
};

struct MergeResult {
    QString text;
    TextRange caret; // just after the insertion, length 0
};

namespace InputMerge {
// Replaces `selection` of `text` with `insertion`; nothing when the range does not fit.
// Works on code units: a range that splits a surrogate pair is not refused.
std::optional<MergeResult> merge(const QString &text, TextRange selection, const QString &insertion);
}
