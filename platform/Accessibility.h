#pragma once

#include "platform/WindowManager.h"

#include <QString>
#include <memory>
#include <optional>

// A range of a text field's value, in UTF-16 code units of that value.
struct TextSpan {
    qsizetype location = 0;
    qsizetype length = 0;
    friend bool operator==(TextSpan, TextSpan) = default;
};

// What kind of element has keyboard focus, as far as writing into it is concerned.
enum class TextRole {
    TextField, // a single-line entry
    TextArea,  // a multi-line text
    ComboBox,  // a combo box that takes typed text
    Password,  // a password entry: never read or written
    Terminal,  // a terminal: typed text would run as commands
    Other,     // anything else, or a role that could not be read
};

// The focused element of another application. Every call goes to that application and may
// fail: the element vanished, the application quit or did not answer in time. Values are
// UTF-16, whatever unit the toolkit counts in.
class AccessibleText {
public:
    virtual ~AccessibleText();

    virtual TextRole role() = 0;
    // Whether the element takes typed text (not read-only, not disabled).
    virtual bool editable() = 0;
    // The whole text; nothing when it cannot be read or is too large to handle.
    virtual std::optional<QString> value() = 0;
    // The selected range, or the caret with length 0; nothing when neither can be read.
    virtual std::optional<TextSpan> selection() = 0;

    enum class WriteResult {
        Done,    // the application said it took the new text
        Refused, // the application answered that it did not
        Unknown, // no answer in time, or the element went away: the text may or may not land
    };
    // Replaces the whole text.
    virtual WriteResult setValue(const QString &text) = 0;
    // Puts the caret at a UTF-16 offset of the current text; false when that failed.
    virtual bool setCaret(qsizetype location) = 0;
    // Whether both refer to the same element of the same application.
    virtual bool sameElement(const AccessibleText &other) const = 0;
};

// Reading and writing the focused text element of other applications.
class Accessibility {
public:
    virtual ~Accessibility();

    // Whether other applications' elements can be reached at all (the accessibility
    // service runs and is switched on).
    virtual bool trusted() = 0;
    // Asks the desktop to switch the accessibility service on; the answer shows later in
    // trusted().
    virtual void requestTrust() = 0;
    // Connects to the accessibility service, when it is switched on, and from then on follows
    // which element gains focus in each application, so that a field whose focus a keyboard
    // grab hides for a moment is still known. Asks in the background and returns at once; a
    // service that is off or does not answer leaves things as they were.
    virtual void followFocus() {}
    // The element of the application that has keyboard focus; nothing when none is known,
    // and always nothing for this process itself.
    virtual std::shared_ptr<AccessibleText> focusedElement(const RunningApplication &application) = 0;
};
