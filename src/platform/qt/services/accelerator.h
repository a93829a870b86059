// Accelerators of the global-shortcut service: the text the page registers
// ("CommandOrControl+Shift+V") read into modifiers and one physical key.
//
// Grammar: parts joined by "+", zero or more distinct modifiers
// (CommandOrControl, Control, Alt, Shift) and then exactly one key: a letter
// A-Z, Digit0-Digit9, F1-F24 or one of the named keys below. Names are
// case-sensitive, as the page writes them. A modifier is required unless the
// key is a function key. Keys name physical positions (the page's key codes
// without "Key"/"Arrow"), so "Q" is the key that a US layout labels Q,
// whatever the active layout prints on it. Pure code.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace cvn::platform {

struct Accelerator {
    // CommandOrControl is Control on this platform.
    bool control = false;
    bool alt = false;
    bool shift = false;
    std::string key;  // "H", "Digit0", "F8", "Enter", "BracketLeft", ...

    // One text per combination: modifiers in a fixed order, then the key
    // ("Control+Shift+V"); "CommandOrControl+H" and "Control+H" share it.
    std::string canonical() const;
};

// The accelerator, or why the text is not one (names the offending part and
// states the grammar).
Result<Accelerator> parse_accelerator(std::string_view text);

// True for the grammar's key names.
bool is_accelerator_key(std::string_view key);

}  // namespace cvn::platform
