// The two mouse commands as the page calls them: argument forms, the
// contract's texts, and what stays stored after bad input.
#include <gtest/gtest.h>

#include <string>

#include "lib/command_table.h"
#include "mouse_interaction/mouse_interaction.h"
#include "mouse_interaction/mouse_interaction_commands.h"
#include "platform/fake/fake_platform.h"

namespace cvn::mouse_interaction {
namespace {

using platform::fake::FakeApp;

// Registers both commands in the table and manages the shared state in the fake app, where the
// handlers look it up.
struct Commands : ::testing::Test {
    lib::CommandTable table;
    FakeApp app;
    std::shared_ptr<MouseInteraction> mouse = std::make_shared<MouseInteraction>(new_mouse_interaction());

    void SetUp() override {
        ASSERT_TRUE(register_mouse_interaction_commands(table).ok());
        app.states().manage(mouse);
    }
    // "" for null, else the error text.
    std::string answer(const std::string& command, const std::string& args_text) {
        auto call = app.call(command, Json::parse(args_text));
        // The raw argument text goes along with the parsed value, so the handler sees the text as
        // sent.
        call.call.args_text = args_text;
        // Dispatch must find the command and log exactly one answer.
        EXPECT_TRUE(lib::dispatch(table, app, call.call));
        EXPECT_EQ(call.log->count(), 1u);
        auto last = call.log->last();
        if (!last) return "<no answer>";
        return last->is_error() ? last->error_text() : "";
    }
    std::vector<HitRect> stored() { return (*mouse->inner->lock())->regions; }
    bool enabled() { return (*mouse->inner->lock())->enabled; }
};

// Builds a JSON array of n array-form rectangles, each at x = i: rects(2) gives
// [[0,0,1,1],[1,0,1,1]].
std::string rects(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string("[") + std::to_string(i) + ",0,1,1]";
    return out + "]";
}

TEST_F(Commands, RegionsInEitherFormUpToSixteen) {
    // The object form and the four-number array form are both accepted, mixed in one list. The
    // extra "id" key is ignored.
    EXPECT_EQ(answer("set_mouse_regions", R"({"regions": [{"x": 1, "y": 2.5, "width": 3, "height": 4, "id": "bar"},
                                                        [5, 6, 7, 8]]})"),
              "");
    EXPECT_EQ(stored(), (std::vector<HitRect>{{1, 2.5, 3, 4}, {5, 6, 7, 8}}));

    EXPECT_EQ(answer("set_mouse_regions", R"({"regions": )" + rects(16) + "}"), "");
    EXPECT_EQ(stored().size(), 16u);
    // Parse failures carry this prefix naming the argument and the command. Values that parse but
    // break the rules (count, size) get the bare text.
    const std::string regions_error = "invalid args `regions` for command `set_mouse_regions`: ";
    const std::pair<std::string, std::string> refused[] = {
        {rects(17), "invalid mouse regions"},
        {R"([[0, 0, 0, 1]])", "invalid mouse regions"},
        {R"([[0, 0, 1, 1], {"x": 0, "y": 0, "width": 1, "height": -2}])", "invalid mouse regions"},
        {R"([{"x": 0, "y": 0, "width": 1}])", regions_error + "missing field `height`"},
        {R"([{"x": null, "y": 0, "width": 1, "height": 1}])", regions_error + "invalid type: null, expected f64"},
        {R"([[0, 0, "1", 1]])", regions_error + "invalid type: string \"1\", expected f64"},
        {R"([[0, 0, 1]])", regions_error + "invalid length 3, expected struct HitRect with 4 elements"},
        {R"([[0, 0, 1, 1, 1]])", regions_error + "invalid length 5, expected fewer elements in array"},
        {R"([{"x": 0, "x": 1, "y": 0, "width": 1, "height": 1}])", regions_error + "duplicate field `x`"},
        {R"({"x": 0})", regions_error + "invalid type: map, expected a sequence"},
        {R"([true])", regions_error + "invalid type: boolean `true`, expected struct HitRect"},
    };
    for (const auto& [regions, expected] : refused)
        EXPECT_EQ(answer("set_mouse_regions", R"({"regions": )" + regions + "}"), expected) << regions;
    // No refused list changes what was stored.
    EXPECT_EQ(stored().size(), 16u);  // nothing half-stored

    // An empty list is valid and clears the regions.
    EXPECT_EQ(answer("set_mouse_regions", R"({"regions": []})"), "");
    EXPECT_TRUE(stored().empty());
}

TEST_F(Commands, ThePassthroughSwitch) {
    // A missing key or a wrong type is refused and leaves the switch off. An unknown extra key is
    // ignored.
    EXPECT_EQ(answer("set_mouse_passthrough", R"({})"),
              "invalid args `enabled` for command `set_mouse_passthrough`: command set_mouse_passthrough missing "
              "required key enabled");
    EXPECT_FALSE(enabled());
    EXPECT_EQ(answer("set_mouse_passthrough", R"({"enabled": 1})"),
              "invalid args `enabled` for command `set_mouse_passthrough`: invalid type: integer `1`, expected a "
              "boolean");
    EXPECT_EQ(answer("set_mouse_passthrough", R"({"enabled": true, "other": 1})"), "");
    EXPECT_TRUE(enabled());

    // Once the lock is poisoned, both commands answer unavailable.
    mouse->inner->poison();
    EXPECT_EQ(answer("set_mouse_passthrough", R"({"enabled": false})"), "mouse interaction unavailable");
    EXPECT_EQ(answer("set_mouse_regions", R"({"regions": []})"), "mouse interaction unavailable");
}

}  // namespace
}  // namespace cvn::mouse_interaction
