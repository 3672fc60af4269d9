#pragma once

#include "platform/SyntheticPaste.h"

// Counts the paste key presses; can be made unable to press any.
class FakeSyntheticPaste final : public SyntheticPaste {
public:
    bool possible = true;
    int presses = 0;

    bool paste() override
    {
        if (!possible)
            return false;
        ++presses;
        return true;
    }
};
