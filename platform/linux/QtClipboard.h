#pragma once

#include "platform/Clipboard.h"

// The clipboard through Qt. On X11 the text stays available only while this program runs,
// unless a clipboard manager takes it over. Under Wayland a program without keyboard focus
// may be refused the clipboard; the text is then silently not there.
class QtClipboard final : public Clipboard {
public:
    void setText(const QString &text) override;
};
