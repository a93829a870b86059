/*
 * Parses accelerator text into modifier flags and one key, and gives each combination a single
 * canonical spelling. Parsing splits on every "+", checks every part but the last as a modifier
 * and the last as a key. Each failure returns an error naming the fault and restating GRAMMAR.
 * CommandOrControl keeps its own flag while parsing, so it repeats only with itself, and it is
 * folded into control at the end.
 */
#include "platform/qt/services/accelerator.h"

#include <array>
#include <vector>

namespace cvn::platform {
namespace {

constexpr std::array<std::string_view, 25> NAMED_KEYS = {
    "Enter", "Space", "Tab", "Backspace", "Delete", "Escape", "Home", "End", "PageUp",
    "PageDown", "Left", "Right", "Up", "Down", "Comma", "Period", "Semicolon", "Quote",
    "BracketLeft", "BracketRight", "Minus", "Equal", "Slash", "Backslash", "Backquote"};

constexpr const char* GRAMMAR =
    "an accelerator is up to four distinct modifiers (CommandOrControl, Control, Alt, Shift) and one key "
    "(A-Z, Digit0-Digit9, F1-F24, Enter, Space, Tab, Backspace, Delete, Escape, Home, End, PageUp, PageDown, "
    "Left, Right, Up, Down, Comma, Period, Semicolon, Quote, BracketLeft, BracketRight, Minus, Equal, Slash, "
    "Backslash, Backquote), joined by \"+\" and written in this case; keys other than F1-F24 need a modifier";

// Accepts F1 through F24: one or two digits after "F" with no leading zero, so "F0", "F07" and
// "F25" are all refused.
bool is_function_key(std::string_view key) {
    if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return false;
    int n = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return false;
        n = n * 10 + (key[i] - '0');
    }
    return key[1] != '0' && n >= 1 && n <= 24;
}

Error refuse(std::string_view text, const std::string& why) {
    return fail("invalid accelerator \"" + std::string(text) + "\": " + why + "; " + GRAMMAR);
}

}  // namespace

bool is_accelerator_key(std::string_view key) {
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return true;
    if (key.size() == 6 && key.substr(0, 5) == "Digit" && key[5] >= '0' && key[5] <= '9') return true;
    if (is_function_key(key)) return true;
    for (auto name : NAMED_KEYS)
        if (key == name) return true;
    return false;
}

// The modifier order is fixed, so "Shift+Alt+X" and "Alt+Shift+X" both give "Alt+Shift+X".
std::string Accelerator::canonical() const {
    std::string out;
    if (control) out += "Control+";
    if (alt) out += "Alt+";
    if (shift) out += "Shift+";
    return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
    std::vector<std::string_view> parts;
    // Splitting keeps empty pieces, so "Control++A", a leading or trailing "+", and the empty text
    // all produce an empty part and are refused below.
    for (std::size_t start = 0;;) {
        const auto plus = text.find('+', start);
        parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (auto part : parts)
        if (part.empty()) return refuse(text, "an empty part");

    Accelerator a;
    bool command_or_control = false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto part = parts[i];
        bool* flag = part == "CommandOrControl" ? &command_or_control
                     : part == "Control"        ? &a.control
                     : part == "Alt"            ? &a.alt
                     : part == "Shift"          ? &a.shift
                                                : nullptr;
        if (!flag) {
            // A key name in modifier position means two keys, as in "A+B", and gets its own
            // message instead of "unknown modifier".
            if (is_accelerator_key(part)) return refuse(text, "more than one key (\"" + std::string(part) + "\")");
            return refuse(text, "unknown modifier \"" + std::string(part) + "\"");
        }
        if (*flag) return refuse(text, "the modifier \"" + std::string(part) + "\" appears twice");
        *flag = true;
    }
    const auto key = parts.back();
    if (!is_accelerator_key(key)) {
        // Text made only of modifiers, such as "Control+Shift", leaves a modifier as the last
        // part.
        if (key == "CommandOrControl" || key == "Control" || key == "Alt" || key == "Shift")
            return refuse(text, "no key after the modifiers");
        return refuse(text, "unknown key \"" + std::string(key) + "\"");
    }
    a.key = std::string(key);
    a.control = a.control || command_or_control;
    // Only single-part text can lack a modifier, because every earlier part was checked to be one;
    // "F8" passes and "A" is refused.
    if (parts.size() == 1 && !is_function_key(key)) return refuse(text, "the key \"" + a.key + "\" needs a modifier");
    return a;
}

}  // namespace cvn::platform
