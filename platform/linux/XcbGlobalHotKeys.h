#pragma once

#include "platform/GlobalHotKeys.h"

#include <QByteArray>
#include <memory>

// System-wide keys on an X11 display, through passive key grabs on the root window of a
// connection of our own. Its events are read on the main thread as they arrive.
//
// Each combination is grabbed four times, with and without Caps Lock and Num Lock, since
// X11 matches modifiers exactly. A combination that another client already holds makes the
// server refuse the grab, which is how a taken key is detected.
//
// A held key repeats. With the keyboard extension the server is asked to report a held key
// as one press followed by repeated presses (no releases in between); where that cannot be
// had, a release immediately followed by a press of the same key at the same instant is the
// signature of a repeat. Either way the repeats are swallowed here.
class XcbGlobalHotKeys final : public GlobalHotKeys {
public:
    struct Options {
        // The display to open; empty means the one DISPLAY names.
        QByteArray display;
        // Ask the server to mark repeats (the usual way). Off, repeats are recognised by the
        // release/press pairing alone, as on a server without the keyboard extension.
        bool serverMarksRepeats = true;
    };

    XcbGlobalHotKeys();
    explicit XcbGlobalHotKeys(Options options);
    ~XcbGlobalHotKeys() override;

    XcbGlobalHotKeys(const XcbGlobalHotKeys &) = delete;
    XcbGlobalHotKeys &operator=(const XcbGlobalHotKeys &) = delete;

    Availability install() override;
    bool grab(quint32 id, const Chord &chord) override;
    void release(quint32 id) override;
    void uninstall() override;

    // Whether the server agreed to mark repeats (known after a successful install()).
    bool serverMarksRepeats() const;

    // Called for every repeat of a held key that was swallowed, with its id. Only for
    // observing the keyboard; nothing depends on it.
    std::function<void(quint32 id)> onRepeatSwallowed;

private:
    void readEvents();
    void readQueuedLater();
    void onMappingChanged(void *mappingNotifyEvent);

    struct State;
    std::unique_ptr<State> m;
};
