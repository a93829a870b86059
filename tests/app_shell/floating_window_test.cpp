// The floating-window commands as the page calls them: argument reading,
// the order of their checks and texts, and the calling window.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "app_shell/app_shell_commands.h"
#include "app_shell/floating_window.h"
#include "lib/command_table.h"
#include "platform/fake/fake_platform.h"

namespace cvn::app_shell {
namespace {

using platform::fake::FakeApp;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// Each test gets a command table filled by register_app_shell_commands and a fake app holding one
// window labelled "main".
struct Commands : ::testing::Test {
    lib::CommandTable table;
    FakeApp app;
    void SetUp() override {
        // ASSERT inside SetUp ends the test on a failed registration, so no case runs against an
        // incomplete table.
        ASSERT_TRUE(register_app_shell_commands(table).ok());
        app.add_window("main");
    }
    // "" for null, else the error text; the arguments as the page's JSON text.
    std::string answer(const std::string& command, const std::string& args_text, const std::string& window = "main") {
        // The call carries the command, the parsed arguments and the calling window's label, with
        // a log that records each reply.
        auto call = app.call(command, Json::parse(args_text), window);
        EXPECT_TRUE(lib::dispatch(table, app, call.call));
        // Exactly one reply per call: a command that answered twice or never fails here, naming
        // the command and its arguments.
        EXPECT_EQ(call.log->count(), 1u) << command << " " << args_text;
        auto last = call.log->last();
        if (!last) return "<no answer>";
        if (!last->is_error()) {
            // On success these commands reply with JSON null, which answer() turns into "".
            EXPECT_TRUE(last->json().is_null());
            return "";
        }
        return last->error_text();
    }
};

// The range check comes first: 0.34 and 1.01 are out of range, while 0.35 and 0.999 pass it and
// only then meet the platform text; exactly 1, written as an integer or not, succeeds.
TEST_F(Commands, OpacityIsCheckedInItsOrder) {
    const std::string not_here = "Window opacity is currently supported on macOS.";
    const std::string invalid = "invalid window opacity";
    // Argument-reading errors name the argument, the command and what was found instead of an f64;
    // a missing key is reported the same way.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"opacity": 1})", ""},
        {R"({"opacity": 1.0})", ""},
        {R"({"opacity": 0.35})", not_here},
        {R"({"opacity": 0.999})", not_here},
        {R"({"opacity": 0.34})", invalid},
        {R"({"opacity": 1.01})", invalid},
        {R"({"opacity": null})",
         "invalid args `opacity` for command `set_window_opacity`: invalid type: null, expected f64"},
        {R"({"opacity": "1"})",
         "invalid args `opacity` for command `set_window_opacity`: invalid type: string \"1\", expected f64"},
        {R"({})",
         "invalid args `opacity` for command `set_window_opacity`: command set_window_opacity missing required key "
         "opacity"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(answer("set_window_opacity", args), expected) << args;
    // JSON has no infinity or NaN; the body still refuses them.
    for (double v : {INF, -INF, NOT_A_NUMBER}) EXPECT_EQ(set_window_opacity(v).error(), invalid) << v;
}

// Width and height of exactly 1 pass and anything below, such as 0.5 or 0.999, fails, while x and
// y may be negative or fractional.
TEST_F(Commands, FloatingFrameNeedsFiniteValuesAndSizesOfAtLeastOne) {
    const std::string invalid = "invalid floating frame";
    const std::pair<const char*, std::string> cases[] = {
        {R"({"x": 0, "y": 0, "width": 1, "height": 1})", ""},
        {R"({"x": -5000, "y": -20.5, "width": 352, "height": 82})", ""},
        {R"({"x": 0, "y": 0, "width": 0.5, "height": 1})", invalid},
        {R"({"x": 0, "y": 0, "width": 1, "height": 0.999})", invalid},
        {R"({"x": 0, "y": 0, "width": 10})",
         "invalid args `height` for command `set_floating_frame`: command set_floating_frame missing required key "
         "height"},
        {R"({"x": true, "y": null, "width": 10, "height": 10})",
         "invalid args `x` for command `set_floating_frame`: invalid type: boolean `true`, expected f64"},
    };
    // In the boolean row only the first bad key, x, is named, although y is null too.
    for (const auto& [args, expected] : cases) EXPECT_EQ(answer("set_floating_frame", args), expected) << args;
    // NaN and infinity fail in a position as well, where -5000 and -20.5 were accepted above.
    EXPECT_EQ(set_floating_frame(NOT_A_NUMBER, 0, 1, 1).error(), invalid);
    EXPECT_EQ(set_floating_frame(0, INF, 1, 1).error(), invalid);
    EXPECT_EQ(set_floating_frame(0, 0, INF, 1).error(), invalid);  // finiteness first, not "at least 1"
    EXPECT_TRUE(app.fake_window("main")->calls.empty());  // it only validates
}

TEST_F(Commands, FloatingVisibilityActsOnTheCallingWindowOnly) {
    auto& overlay = app.add_window("capture-region");
    // Called from "capture-region", the command sets always-on-top on that window and leaves
    // "main" untouched.
    EXPECT_EQ(answer("set_floating_visibility", R"({"enabled": true})", "capture-region"), "");
    EXPECT_TRUE(overlay.always_on_top);
    EXPECT_FALSE(app.fake_window("main")->always_on_top);

    auto& main = *app.fake_window("main");
    // main starts hidden and on top, so a change to its visibility by the command would show.
    main.visible = false;
    main.always_on_top = true;
    EXPECT_EQ(answer("set_floating_visibility", R"({"enabled": false})"), "");
    EXPECT_FALSE(main.always_on_top);
    EXPECT_FALSE(main.visible);  // neither shown nor hidden
    EXPECT_EQ(main.calls, std::vector<std::string>{"set_always_on_top(false)"});

    // With the fake's set_always_on_top made to fail, the platform's error text comes back as the
    // answer unchanged.
    main.failing = {"set_always_on_top"};
    EXPECT_EQ(answer("set_floating_visibility", R"({"enabled": true})"), "set_always_on_top failed");
    EXPECT_EQ(answer("set_floating_visibility", R"({})"),
              "invalid args `enabled` for command `set_floating_visibility`: command set_floating_visibility missing "
              "required key enabled");
}

}  // namespace
}  // namespace cvn::app_shell
