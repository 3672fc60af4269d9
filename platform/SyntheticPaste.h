#pragma once

// Pastes into whatever has keyboard focus by pressing the desktop's paste keys (Control+V)
// on the user's behalf. The only key press the program ever makes.
class SyntheticPaste {
public:
    virtual ~SyntheticPaste();

    // Presses and releases the paste keys; false when the key events could not be made
    // (no way to send them, or a modifier held down would turn them into another command).
    virtual bool paste() = 0;
};
