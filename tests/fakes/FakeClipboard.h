#pragma once

#include "platform/Clipboard.h"

#include <QString>

// Keeps what was put on the clipboard and how often.
class FakeClipboard final : public Clipboard {
public:
    QString text;
    int sets = 0;

    void setText(const QString &newText) override
    {
        text = newText;
        ++sets;
    }
};
