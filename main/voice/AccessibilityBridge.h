#pragma once

#include "voice/InputTarget.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

class Clipboard;
class SyntheticPaste;

// Captures the text field the user was typing in, and writes text back into it
// conservatively: never into a password field, a lock screen, a keyring prompt or this
// program's own windows, never into a target two minutes old, and never when the
// application, the field, its text or its selection changed in the meantime; then the text
// is only put on the clipboard and the user is told so.
//
// Holds its collaborators and nothing else between calls. Main thread only.
class AccessibilityBridge final {
public:
    struct Platform {
        WindowManager &windows;
        Accessibility &accessibility;
        SyntheticPaste &paste;
        Clipboard &clipboard;
    };
    // Who "this program" is: its process and its identifier.
    struct Self {
        qint64 pid = 0;
        QString identifier;
        // Whether one of this program's windows stands aside for the application under it:
        // the input panel, which becomes the active window once the user clicks into it
        // although the text it takes is still meant for the field below. Unset: none does.
        std::function<bool(quint64 window)> standsAside;
    };
    // Runs the job once after the delay, on the main thread.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;

    // With the real clocks and a Qt single-shot timer.
    AccessibilityBridge(Platform platform, Self self);
    AccessibilityBridge(Platform platform, Self self, Clock clock, SteadyClock steady, Scheduler scheduler);
    ~AccessibilityBridge();

    AccessibilityBridge(const AccessibilityBridge &) = delete;
    AccessibilityBridge &operator=(const AccessibilityBridge &) = delete;

    // The sentences the user is shown after an insertion.
    static const QString copiedSentence;    // only copied: no usable target
    static const QString changedSentence;   // only copied: the field changed
    static const QString pastedSentence;    // the application refused the text; pasted
    static const QString manualSentence;    // refused, and no paste keys could be pressed
    static QString writtenSentence(const QString &source);

    // How long a captured target may still be written into.
    static constexpr std::chrono::milliseconds maximumAge{120000};
    // How long the target application gets to come back to the front before the re-check.
    static constexpr std::chrono::milliseconds settleDelay{220};
    // Field texts longer than this (UTF-16 units, about 1 MB) are neither captured nor
    // written: nobody dictates into them and moving them around would stall the program.
    static constexpr qsizetype maximumValueLength = 512 * 1024;

    // Identifiers of lock screens, password and keyring prompts and the keyring manager:
    // whatever they show is never captured. Compared without case against the application's
    // identifier and program name; an entry ending in "*" matches as a prefix.
    static const QStringList refusedApplications;

    // Whether the accessibility service can be used.
    bool allowed() const;
    // Asks for the accessibility service to be switched on; read allowed() again later.
    void request();
    // The focused text field of the frontmost application, or nothing. When the window in
    // front is one of ours that stands aside, the application under it counts as frontmost.
    std::optional<InputTarget> capture();
    // Replaces the clipboard's content with the text.
    void copy(const QString &text);
    // Writes the text into the target, or puts it on the clipboard, and calls the
    // completion exactly once with the sentence for the user: at once when the text is
    // only copied, otherwise after the re-check that follows bringing the target back.
    void insert(const QString &text, const std::optional<InputTarget> &target,
                std::function<void(const QString &)> completion);

private:
    std::shared_ptr<AccessibleText> focused(const RunningApplication &application);
    bool safe(AccessibleText &element);
    bool refused(const RunningApplication &application) const;
    QString recheckAndWrite(const QString &text, const InputTarget &target);

    Platform m_platform;
    Self m_self;
    Clock m_clock;
    SteadyClock m_steady;
    Scheduler m_scheduler;
    // Scheduled re-checks hold this weakly and do nothing once the bridge is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
