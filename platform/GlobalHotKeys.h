#pragma once

#include <QtGlobal>
#include <functional>

// System-wide key combinations: taken from every other application while held, and their
// presses and releases reported to us even when we are not the frontmost application.
class GlobalHotKeys {
public:
    virtual ~GlobalHotKeys();

    // The few keys the application takes, named by what they are rather than by any
    // keyboard's codes: the backend finds the physical keys that produce them.
    enum class Key { Space, Return, Escape };

    enum Modifier : unsigned { NoModifier = 0, Control = 1u << 0, Alt = 1u << 1 };

    // A key together with the modifiers that must be held with it. Caps Lock and Num Lock
    // never matter: the combination works whether or not either is on.
    struct Chord {
        Key key = Key::Space;
        unsigned modifiers = NoModifier;
    };

    enum class Availability {
        // The desktop lets this process take keys; grab() may now be called.
        Ready,
        // There is no X11 display to talk to (no DISPLAY, or it cannot be reached).
        NoDisplay,
        // A Wayland session: keys pressed in Wayland windows never reach an X11 client, so
        // system-wide keys cannot be taken at all.
        Wayland,
    };

    // Opens the way to the desktop's keyboard. Anything but Ready means no key can be
    // taken, and every grab() fails. Calling it again once Ready changes nothing.
    virtual Availability install() = 0;

    // Takes `chord` system-wide; its presses and releases then arrive tagged with `id`.
    // False when another application already holds the combination, when the keyboard has
    // no such key, or when install() did not succeed; nothing is then held for `id`.
    // Grabbing an id that is already held replaces its combination.
    virtual bool grab(quint32 id, const Chord &chord) = 0;

    // Gives the combination of `id` back to the other applications. A key of `id` that is
    // held down at that moment reports no release. Unknown ids are ignored.
    virtual void release(quint32 id) = 0;

    // Releases everything and closes the way to the keyboard. Runs again harmlessly.
    virtual void uninstall() = 0;

    // One call per press (`down` true) and per release (`down` false) of a held combination,
    // on the main thread, in the order the user typed them. Holding a key down reports one
    // press and, when it is let go, one release: the keyboard's auto-repeat is never seen
    // here. Calls may come from inside the main loop at any time after install().
    std::function<void(quint32 id, bool down)> onKey;
};
