/*
 * Splices an insertion into a text at a checked UTF-16 range and reports where the caret lands.
 */
#include "InputMerge.h"

namespace InputMerge {

std::optional<MergeResult> merge(const QString &text, TextRange selection, const QString &insertion)
{
    const qsizetype length = text.size();
    // Written as differences so a huge location or length cannot overflow.
    if (selection.location < 0 || selection.length < 0 || length < selection.location
        || length - selection.location < selection.length)
        return std::nullopt;
    QString merged = text;
    merged.replace(selection.location, selection.length, insertion);
    // Replacing 2 units at 3 with "abc" puts the caret at 6.
    return MergeResult{merged, TextRange{selection.location + insertion.size(), 0}};
}

}
