#pragma once

#include <QString>

// The desktop's clipboard.
class Clipboard {
public:
    virtual ~Clipboard();

    // Replaces whatever the clipboard held with the text, as plain text.
    virtual void setText(const QString &text) = 0;
};
