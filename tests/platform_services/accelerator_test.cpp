// The accelerator grammar of the global-shortcut service, and the physical
// key table behind it.
#include <gtest/gtest.h>

#include "platform/linux/x11_key_grabs.h"
#include "platform/qt/services/accelerator.h"

using cvn::platform::parse_accelerator;

// Each case pairs a text with the canonical form parse_accelerator must give back. Modifiers come
// out as Control, Alt, Shift whatever order they were written in, so
// "Shift+Alt+CommandOrControl+V" becomes "Control+Alt+Shift+V". CommandOrControl folds into
// Control, so "CommandOrControl+Control+Q" yields one Control and is not counted as a repeated
// modifier.
TEST(Accelerator, ValidTextsAndTheirCombination) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    const Case cases[] = {
        {"CommandOrControl+H", "Control+H"},
        {"Control+H", "Control+H"},
        {"Shift+Alt+CommandOrControl+V", "Control+Alt+Shift+V"},
        {"CommandOrControl+Control+Q", "Control+Q"},
        {"F8", "F8"},
        {"F24", "F24"},
        {"Alt+F1", "Alt+F1"},
        {"CommandOrControl+Digit0", "Control+Digit0"},
        {"CommandOrControl+Shift+Equal", "Control+Shift+Equal"},
        {"CommandOrControl+BracketLeft", "Control+BracketLeft"},
        {"Control+Backquote", "Control+Backquote"},
        {"Shift+Left", "Shift+Left"},
    };
    for (const auto& c : cases) {
        auto a = parse_accelerator(c.text);
        // ASSERT ends the test at the first text that fails to parse, before value() is read from
        // a failed result.
        ASSERT_TRUE(a.ok()) << c.text << ": " << a.error();
        EXPECT_EQ(a.value().canonical(), c.canonical) << c.text;
    }
}

// Matching is case-sensitive and exact: "control", "h" and "enter" are unknown, web key names such
// as "KeyH" and "ArrowLeft" are not in the grammar, and a space before the key stays part of the
// key name. F-keys run only from F1 to F24 with no leading zero, and a key alone, even "Enter",
// needs a modifier.
TEST(Accelerator, InvalidTextsNameTheirFault) {
    struct Case {
        const char* text;
        const char* fault;
    };
    const Case cases[] = {
        {"", "an empty part"},
        {"CommandOrControl+", "an empty part"},
        {"+H", "an empty part"},
        {"CommandOrControl++H", "an empty part"},
        {"H", "the key \"H\" needs a modifier"},
        {"Enter", "needs a modifier"},
        {"F0", "unknown key \"F0\""},
        {"F25", "unknown key \"F25\""},
        {"F08", "unknown key \"F08\""},
        {"Ctrl+H", "unknown modifier \"Ctrl\""},
        {"Super+H", "unknown modifier \"Super\""},
        {"control+H", "unknown modifier \"control\""},
        {"CommandOrControl+h", "unknown key \"h\""},
        {"CommandOrControl+KeyH", "unknown key \"KeyH\""},
        {"CommandOrControl+ArrowLeft", "unknown key \"ArrowLeft\""},
        {"CommandOrControl+enter", "unknown key \"enter\""},
        {"Shift+Shift+H", "the modifier \"Shift\" appears twice"},
        {"CommandOrControl+H+J", "more than one key (\"H\")"},
        {"CommandOrControl+Shift", "no key after the modifiers"},
        {"CommandOrControl+ H", "unknown key \" H\""},
    };
    for (const auto& c : cases) {
        auto a = parse_accelerator(c.text);
        ASSERT_FALSE(a.ok()) << c.text;
        EXPECT_NE(a.error().find(c.fault), std::string::npos) << c.text << ": " << a.error();
        // rfind from position 0 can only match at the very start, so every message must begin by
        // quoting the whole text, e.g. `invalid accelerator "H": `, before naming the fault.
        EXPECT_EQ(a.error().rfind(std::string("invalid accelerator \"") + c.text + "\": ", 0), 0u) << a.error();
        EXPECT_NE(a.error().find("an accelerator is"), std::string::npos) << "the grammar is stated";
    }
}

// Builds the whole key vocabulary: 26 letters, 10 digits, F1 to F24 and 25 named keys, 85 names in
// all. Each must be accepted by the grammar and have an X key code, and the set of codes catches
// two names that land on the same physical key.
TEST(Accelerator, EveryKeyOfTheGrammarHasAPhysicalKey) {
    std::vector<std::string> keys;
    for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
    for (int d = 0; d <= 9; ++d) keys.push_back("Digit" + std::to_string(d));
    for (int f = 1; f <= 24; ++f) keys.push_back("F" + std::to_string(f));
    for (const char* named : {"Enter", "Space", "Tab", "Backspace", "Delete", "Escape", "Home", "End", "PageUp",
                              "PageDown", "Left", "Right", "Up", "Down", "Comma", "Period", "Semicolon", "Quote",
                              "BracketLeft", "BracketRight", "Minus", "Equal", "Slash", "Backslash", "Backquote"})
        keys.emplace_back(named);
    std::set<int> codes;
    for (const auto& key : keys) {
        EXPECT_TRUE(cvn::platform::is_accelerator_key(key)) << key;
        const auto code = cvn::platform::x11::keycode_of(key);
        ASSERT_TRUE(code.has_value()) << key;
        EXPECT_TRUE(codes.insert(*code).second) << key << " shares key code " << int(*code);
    }
    // Fixed points of the evdev key codes (Linux input code + 8).
    EXPECT_EQ(cvn::platform::x11::keycode_of("Q"), 24);
    EXPECT_EQ(cvn::platform::x11::keycode_of("A"), 38);
    EXPECT_EQ(cvn::platform::x11::keycode_of("Left"), 113);
    EXPECT_EQ(cvn::platform::x11::keycode_of("F13"), 191);
    // The table knows only the grammar's names, so the web-style "KeyQ" finds no code.
    EXPECT_FALSE(cvn::platform::x11::keycode_of("KeyQ").has_value());
}
