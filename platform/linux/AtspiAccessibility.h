#pragma once

#include "platform/Accessibility.h"

#include <chrono>
#include <memory>

// Other applications' focused text elements through the desktop's accessibility service
// (AT-SPI, over its own D-Bus bus), with libatspi.
//
// The service counts as switched on when the session bus has the accessibility bus and its
// "IsEnabled" status is true; requestTrust() sets that status, which makes Qt, Chromium and
// Firefox publish their elements too. Without a session bus nothing is attempted.
//
// Keyboard focus is followed from the applications' focus events: while a global hot key is
// held the X server grabs the keyboard, and toolkits then report their field as no longer
// focused. The last element that gained focus in each process is remembered and used when
// nothing in that process reports focus at the moment of asking.
//
// Every call to another application is bounded by a short timeout, so a dead or slow
// application cannot freeze the program, and no call ever goes to this process itself: it
// would wait on the very thread that has to answer it.
class AtspiAccessibility final : public Accessibility {
public:
    struct Timeouts {
        // For one call to an application.
        std::chrono::milliseconds call{300};
        // For one call to an application that is still starting.
        std::chrono::milliseconds starting{1500};
        // For the accessibility bus's status.
        std::chrono::milliseconds status{1000};
    };

    AtspiAccessibility();
    explicit AtspiAccessibility(Timeouts timeouts);
    ~AtspiAccessibility() override;

    AtspiAccessibility(const AtspiAccessibility &) = delete;
    AtspiAccessibility &operator=(const AtspiAccessibility &) = delete;

    bool trusted() override;
    void requestTrust() override;
    void followFocus() override;
    // The connection is made and focus changes are being followed.
    bool followingFocus() const;
    // An element of the process was seen gaining focus.
    bool sawFocusIn(qint64 pid) const;
    std::shared_ptr<AccessibleText> focusedElement(const RunningApplication &application) override;

    // Texts with more characters than this are not read (about 1 MB).
    static constexpr qint64 maximumCharacters = 1024 * 1024;

private:
    struct State;
    std::unique_ptr<State> m;
};
