#pragma once

#include "memory/MemoryCommands.h"

// The modal dialog of one memory: its message and informative text, an editor holding the
// whole text, and the buttons "保存文字", "取消" and "删除这条", in that order from the left.
// Closing it counts as "取消". Returns once the user has chosen; the text is the memory's own,
// character for character, where the user did not change it.
MemoryEditResult runMemoryEditDialog(const QString &message, const QString &informative, const QString &text);

namespace MemoryEditText {

// The text the user typed, given the memory's `original` text and the editor document's raw
// text as it was shown (`shown`) and as it is now (`edited`). The document keeps line ends as
// paragraph separators, and its plain text turns no-break spaces into spaces and line
// separators into line feeds; so the text is rebuilt from `original` outside the part the
// user changed, and only that part comes from the document, with its paragraph separators
// as line feeds. An untouched document gives `original` itself.
QString asTyped(const QString &original, const QString &shown, const QString &edited);

} // namespace MemoryEditText
