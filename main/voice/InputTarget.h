#pragma once

#include "platform/Accessibility.h"
#include "platform/WindowManager.h"
#include "store/InputMerge.h"
#include "store/Timestamp.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

// A steady reading that never jumps with the wall clock; ages are measured with it.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The text field that had keyboard focus in another application when the input panel was
// called up. Copied freely: the element is shared. Only AccessibilityBridge::capture makes
// one.
struct InputTarget {
    RunningApplication application;
    std::shared_ptr<AccessibleText> element;
    // The field's text at capture.
    QString original;
    // The selection at capture, in UTF-16 code units of `original` (the caret at the end
    // when the field did not tell).
    TextRange selection;
    // When it was captured, for the record.
    Timestamp at;
    // When it was captured, on the steady clock: the age that decides whether the target
    // may still be written into, safe from wall-clock changes.
    std::chrono::steady_clock::time_point capturedAt;

    // The application's name, else its identifier, else "当前应用".
    QString source() const;
    // The selected part of `original`; empty for an empty or ill-fitting selection.
    QString selectedText() const;
};
