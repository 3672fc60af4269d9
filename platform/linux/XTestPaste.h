#pragma once

#include "platform/SyntheticPaste.h"

#include <QByteArray>
#include <memory>

// Control+V pressed through the X server's XTest extension, on a connection of our own;
// it reaches whichever window has the keyboard focus.
//
// No key is pressed when there is no X display, under Wayland (the X server would deliver
// the keys only to the few X clients), without the extension, when no key carries "v",
// or while Shift, Alt or Super is held down: with them the keys would be another command.
class XTestPaste final : public SyntheticPaste {
public:
    // The display to open; empty means the one DISPLAY names.
    explicit XTestPaste(QByteArray display = {});
    ~XTestPaste() override;

    XTestPaste(const XTestPaste &) = delete;
    XTestPaste &operator=(const XTestPaste &) = delete;

    bool paste() override;

private:
    struct State;
    std::unique_ptr<State> m;
};
