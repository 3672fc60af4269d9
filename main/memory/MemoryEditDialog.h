#pragma once

#include "memory/MemoryCommands.h"

// The modal dialog of one memory: its message and informative text, an editor holding the
// whole text, and the buttons "保存文字", "取消" and "删除这条". Closing it counts as
// "取消". Returns once the user has chosen.
MemoryEditResult runMemoryEditDialog(const QString &message, const QString &informative, const QString &text);
