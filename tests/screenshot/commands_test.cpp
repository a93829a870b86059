// The screenshot commands and the region hand-over on the fake platform with
// a scripted screen: what is listed, what is captured, which texts answer,
// and what happens to the selection window and the pending selection.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "image_support.h"
#include "lib/command_table.h"
#include "lib/startup.h"
#include "platform/fake/fake_platform.h"
#include "region_capture/region_capture.h"
#include "screenshot/commands.h"
#include "screenshot/screenshot.h"

namespace cvn::screenshot {
namespace {

using namespace std::chrono_literals;
using platform::CaptureArea;
using platform::CaptureDisplay;
using platform::fake::FakeApp;
using platform::fake::FakeCall;
using platform::fake::FakeTaskPool;
using region_capture::RegionSelection;
using namespace testing;

CaptureDisplay display(std::uint64_t handle, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                       std::string name = "DUMMY", bool primary = false) {
    CaptureDisplay d;
    d.handle = handle;
    d.name = std::move(name);
    d.x = x, d.y = y, d.width = w, d.height = h, d.primary = primary;
    return d;
}

// What the scripted screen shows and what was asked of it. Pixel (x, y) of
// a display's picture is (x % 251, y % 251, colour); a whole display's
// picture has `picture_scale` pixels for each of the display's (a scaled
// monitor's stream).
struct ScreenScript {
    // Guards every field below, since captures run on the task pool's threads while the test reads
    // and changes the script.
    std::mutex mutex;
    std::vector<CaptureDisplay> displays;
    std::optional<std::string> enumeration_error;
    bool compositing = true;
    std::uint8_t colour = 0x40;
    // A scale of 2 turns a 1280x1024 display into a 2560x2048 whole-display picture.
    std::uint32_t picture_scale = 1;
    // One entry per capture request: the display's handle and the area asked for, where no area
    // means the whole display.
    std::vector<std::pair<std::uint64_t, std::optional<CaptureArea>>> captures;
    std::function<void()> on_capture;  // runs as a capture starts, outside the lock
    std::optional<std::string> capture_error;
};

// Answers the platform's capture calls from the shared script, so each instance the app builds
// sees the test's latest settings.
class ScriptedScreen : public platform::ScreenCapture {
public:
    explicit ScriptedScreen(std::shared_ptr<ScreenScript> s) : s_(std::move(s)) {}
    Result<std::vector<CaptureDisplay>> displays() override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (s_->enumeration_error) return fail(*s_->enumeration_error);
        return s_->displays;
    }
    Result<platform::RgbaImage> capture(const CaptureDisplay& d, std::optional<CaptureArea> area) override {
        if (s_->on_capture) s_->on_capture();
        std::lock_guard<std::mutex> lock(s_->mutex);
        // Each capture is recorded before the error check, so a failing capture still counts.
        s_->captures.emplace_back(d.handle, area);
        if (s_->capture_error) return fail(*s_->capture_error);
        // Without an area the picture is the whole display, multiplied by picture_scale.
        const CaptureArea a = area.value_or(
            CaptureArea{0, 0, d.width.value() * s_->picture_scale, d.height.value() * s_->picture_scale});
        // Blue carries the script's colour and alpha is opaque. The red and green bytes are
        // overwritten per pixel below.
        platform::RgbaImage image = solid(a.width, a.height, 0x000000ffu | std::uint32_t(s_->colour) << 8);
        for (std::uint32_t y = 0; y < a.height; ++y)
            for (std::uint32_t x = 0; x < a.width; ++x) {
                auto* p = image.rgba.data() + (std::size_t(y) * a.width + x) * 4;
                // Red and green come from the pixel's position in the display's picture, not in
                // the cut. A cut starting at x 100 therefore begins with red 100, which shows
                // where it was taken.
                p[0] = std::uint8_t((a.x + x) % 251), p[1] = std::uint8_t((a.y + y) % 251);
            }
        return image;
    }
    bool compositing() override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        return s_->compositing;
    }

private:
    std::shared_ptr<ScreenScript> s_;
};

class Screenshots : public ::testing::Test {
protected:
    void SetUp() override { build({}); }
    // Waits for the background tasks before the fixture and its shared script go away.
    void TearDown() override { app.tasks_fake().join_all(); }

    void build(region_capture::RegionCaptureOptions options) {
        table = std::make_shared<lib::CommandTable>();
        ASSERT_TRUE(register_screenshot_commands_with(*table, options).ok());
        ASSERT_TRUE(region_capture::register_region_capture_commands(*table).ok());
    }

    // dispatch only starts the command and reports whether the table knew it. The answer arrives
    // later in the returned call's log.
    FakeCall call(const std::string& name, Json args, const std::string& label = "main") {
        FakeCall c = app.call(name, std::move(args), label);
        EXPECT_TRUE(lib::dispatch(*table, app, c.call));
        return c;
    }
    // The answer as text: the error, or the JSON value.
    static std::string outcome(const FakeCall& c) {
        // Waits up to five seconds. A missing answer becomes a readable text, so the comparison
        // fails with it.
        if (!c.log->wait(5s)) return "<no answer>";
        const auto a = *c.log->last();
        // An error gives its text and any other answer its JSON, so an empty answer reads "null".
        return a.is_error() ? a.error_text() : a.json().dump();
    }
    static platform::Answer answer(const FakeCall& c) {
        EXPECT_TRUE(c.log->wait(5s));
        return *c.log->last();
    }
    // Gives nothing for an error or for a non-string answer, such as the null of a cancelled
    // selection. Otherwise it decodes the data URL into pixels.
    std::optional<platform::RgbaImage> picture(const FakeCall& c) {
        auto a = answer(c);
        if (a.is_error() || !a.json().is_string()) return std::nullopt;
        return decode_data_url(a.json().get<std::string>());
    }

    // The window is looked up by label and may be null before it is built.
    platform::fake::FakeWindow* overlay() { return app.fake_window(region_capture::REGION_WINDOW_LABEL); }
    // Polls the window's state on the main thread up to 500 times, 10 ms apart, so for about five
    // seconds.
    bool overlay_shown() {
        for (int i = 0; i < 500; ++i) {
            bool shown = false;
            app.run_on_main([&] { shown = overlay() && overlay()->visible && !overlay()->destroyed; });
            if (shown) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // A poisoned lock gives an empty guard, which counts as nothing pending.
    bool pending() {
        auto guard = selection->pending.lock();
        return guard && (*guard)->has_value();
    }
    FakeCall finish(Json selection_json, const std::string& label = region_capture::REGION_WINDOW_LABEL) {
        return call("finish_region_capture", {{"selection", std::move(selection_json)}}, label);
    }
    // Locked because capture threads may be appending at the same time.
    std::size_t capture_count() {
        std::lock_guard<std::mutex> lock(screen->mutex);
        return screen->captures.size();
    }

    // Threads mode runs tasks on real threads, so answers arrive asynchronously.
    FakeApp app{FakeTaskPool::Mode::Threads};
    std::shared_ptr<ScreenScript> screen = [] {
        auto s = std::make_shared<ScreenScript>();
        // DUMMY0 lies at the origin. DUMMY1, handle 0x42 and primary, sits to its right at x 1920
        // and is the display the region tests capture.
        s->displays = {display(0x10000041, 0, 0, 1920, 1080, "DUMMY0"),
                       display(0x42, 1920, 0, 1280, 1024, "DUMMY1", true)};
        return s;
    }();
    std::shared_ptr<RegionSelection> selection = std::make_shared<RegionSelection>();
    std::shared_ptr<lib::CommandTable> table;

public:
    Screenshots() {
        // Registers the shared selection state so both region commands reach the same pending
        // slot.
        app.states().manage(selection);
        // Routes window events, such as a close request, through the library's handler.
        app.window_event_handler = lib::handle_window_event;
        app.screen_capture = [this]() -> Result<std::unique_ptr<platform::ScreenCapture>> {
            return std::unique_ptr<platform::ScreenCapture>(std::make_unique<ScriptedScreen>(screen));
        };
        app.add_window("main");
    }
};

TEST_F(Screenshots, ListKeepsOrderKeysAndDefaultsForUnreadableValues) {
    CaptureDisplay unreadable;
    // The handle's high bits are dropped, so the listed id is 7. Its unset name and size are
    // listed as "" and 0.
    unreadable.handle = 0xabcd00000007;  // only the low 32 bits are the id
    screen->displays.push_back(unreadable);
    // Ids are the low 32 bits of the handles: 0x10000041 is 268435521 and 0x42 is 66. The order
    // follows the platform's list.
    EXPECT_EQ(outcome(call("list_screenshot_displays", Json::object())),
              R"([{"id":268435521,"name":"DUMMY0","width":1920,"height":1080,"primary":false},)"
              R"({"id":66,"name":"DUMMY1","width":1280,"height":1024,"primary":true},)"
              R"({"id":7,"name":"","width":0,"height":0,"primary":false}])");

    // An enumeration failure is answered with the platform's own text.
    screen->enumeration_error = "the X server's monitors cannot be listed (X error 2)";
    EXPECT_EQ(outcome(call("list_screenshot_displays", Json::object())), *screen->enumeration_error);
    app.screen_capture = nullptr;
    EXPECT_EQ(outcome(call("list_screenshot_displays", Json::object())), "this platform cannot capture the screen");
}

TEST_F(Screenshots, WholeDisplayForRegionAbsentNullOrFalse) {
    for (Json args : {Json{{"displayId", 0x42}}, Json{{"displayId", 0x42}, {"region", nullptr}},
                      Json{{"displayId", 0x42}, {"region", false}}}) {
        auto image = picture(call("capture_screenshot", args));
        ASSERT_TRUE(image) << args.dump();
        EXPECT_EQ(image->width, 1280u);
        EXPECT_EQ(image->height, 1024u);
        // Whole display, so the area starts at 0. At x 250, y 3 the red is 250 % 251 = 0xfa and
        // the green is 3, then come the script's blue 0x40 and the alpha.
        EXPECT_EQ(pixel(*image, 250, 3), 0xfa0340ffu);
    }
    EXPECT_EQ(screen->captures.size(), 3u);
    for (const auto& [handle, area] : screen->captures) {
        EXPECT_EQ(handle, 0x42u);
        // None of the three forms of the region argument asks for an area.
        EXPECT_FALSE(area);
    }
    EXPECT_TRUE(app.created_windows.empty()) << "no selection window without the region flag";
}

TEST_F(Screenshots, UnknownDisplayAndBadArguments) {
    // An unknown display is refused before any selection window is built or selection is made
    // pending, with or without the region flag.
    EXPECT_EQ(outcome(call("capture_screenshot", {{"displayId", 99}})), DISPLAY_DISCONNECTED_TEXT);
    EXPECT_EQ(outcome(call("capture_screenshot", {{"displayId", 99}, {"region", true}})), DISPLAY_DISCONNECTED_TEXT);
    EXPECT_TRUE(app.created_windows.empty());
    EXPECT_FALSE(pending());

    const std::string key = "invalid args `displayId` for command `capture_screenshot`: ";
    // The id must be a JSON integer in the unsigned 32-bit range. Negative values, 2^32, strings
    // and floats are all refused.
    for (Json id : {Json(-1), Json(4294967296LL), Json("66"), Json(66.0)})
        EXPECT_EQ(outcome(call("capture_screenshot", {{"displayId", id}})).rfind(key, 0), 0u) << id.dump();
    EXPECT_EQ(outcome(call("capture_screenshot", Json::object())),
              key + "command capture_screenshot missing required key displayId");
    EXPECT_EQ(outcome(call("capture_screenshot", {{"displayId", 66}, {"region", "yes"}}))
                  .rfind("invalid args `region` for command `capture_screenshot`: ", 0),
              0u);
    // None of the refused calls reached the screen.
    EXPECT_TRUE(screen->captures.empty());
}

TEST_F(Screenshots, TwoDisplaysSharingTheLow32BitsGiveTheFirst) {
    // Both handles have 0x42 as their low 32 bits. The first in the list, 640 wide, is the one
    // captured.
    screen->displays = {display(0x100000042, 0, 0, 640, 480), display(0x42, 640, 0, 800, 600)};
    auto image = picture(call("capture_screenshot", {{"displayId", 0x42}}));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 640u);
}

TEST_F(Screenshots, RegionWindowIsBuiltPlacedShownThenTheScaledSelectionIsCaptured) {
    auto capture = call("capture_screenshot", {{"displayId", 0x42}, {"region", true}});
    ASSERT_TRUE(overlay_shown());
    ASSERT_EQ(app.created_windows.size(), 1u);
    // The window is built hidden and is shown only after placement.
    const platform::WindowConfig& w = app.created_windows[0];
    EXPECT_EQ(w.label, "capture-region");
    EXPECT_EQ(w.url, "index.html#capture-region");
    EXPECT_EQ(w.title, "选择截图区域");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 1024);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.transparent && !w.decorations && w.always_on_top && w.skip_taskbar && !w.shadow && w.focus &&
                w.accept_first_mouse && w.content_protected);
    EXPECT_TRUE(w.busy_until_painted) << "a busy sign until its page has painted";
    EXPECT_TRUE(w.resizable) << "every other setting keeps its default";
    // The window is positioned, sized and stretched over DUMMY1's rectangle, then shown, focused
    // and raised.
    EXPECT_EQ(overlay()->calls, (std::vector<std::string>{"set_position", "set_size", "cover_display(1920,0,1280,1024)",
                                                          "show", "set_focus", "set_always_on_top(true)"}));
    EXPECT_EQ(overlay()->inner_pos.x, 1920);

    // The page works in CSS pixels of a window scaled by 1.5 whose client
    // area the window manager put 24 pixels below the display's top edge.
    overlay()->scale = 1.5;
    // The selection is in CSS pixels, so it is scaled by 1.5 and shifted by the window's client
    // offset. x becomes 10×1.5 = 15, y becomes 20×1.5 + 24 = 54, and the size becomes 450x300. The
    // area is relative to the display, whose left edge equals the window's x of 1920.
    overlay()->inner_pos = {1920, 24};
    EXPECT_EQ(outcome(finish({{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}})), "null");
    auto image = picture(capture);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 450u);
    EXPECT_EQ(image->height, 300u);
    // With a compositor the screen is photographed only once, after the selection.
    ASSERT_EQ(screen->captures.size(), 1u);
    const CaptureArea area = *screen->captures[0].second;
    EXPECT_EQ((std::vector<std::uint32_t>{area.x, area.y, area.width, area.height}),
              (std::vector<std::uint32_t>{15, 54, 450, 300}));
    // Finishing destroys the window and empties the pending slot.
    EXPECT_TRUE(overlay()->destroyed);
    EXPECT_FALSE(pending());
    // Nothing is pending any more: a second finish answers null and changes nothing.
    EXPECT_EQ(outcome(finish(Json::array({1, 2, 3, 4}))), "null");
}

TEST_F(Screenshots, EscapeOrAClosedWindowAnswerNullWithoutAPicture) {
    auto escaped = call("capture_screenshot", {{"displayId", 0x42}, {"region", true}});
    ASSERT_TRUE(overlay_shown());
    // A null selection is the cancel case. The finish call and the capture both answer null.
    EXPECT_EQ(outcome(finish(nullptr)), "null");
    EXPECT_EQ(outcome(escaped), "null");
    EXPECT_TRUE(overlay()->destroyed);

    auto closed = call("capture_screenshot", {{"displayId", 0x42}, {"region", true}});
    ASSERT_TRUE(overlay_shown());
    // Window events are sent on the main thread, as the real platform delivers them.
    app.run_on_main([&] { app.send_window_event("capture-region", platform::WindowEventKind::CloseRequested); });
    EXPECT_EQ(outcome(closed), "null");
    // With a compositor neither cancelled capture touched the screen.
    EXPECT_EQ(capture_count(), 0u);
    EXPECT_FALSE(pending());
}

TEST_F(Screenshots, OnlyTheSelectionWindowMayFinishAndASecondRegionCaptureWaits) {
    auto first = call("capture_screenshot", {{"displayId", 0x42}, {"region", true}});
    ASSERT_TRUE(overlay_shown());
    // A finish from any window other than the selection window is refused and leaves the selection
    // alone.
    EXPECT_EQ(outcome(finish({{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}}, "main")), "invalid selection window");
    // A second region capture is answered at once with the busy text, and no second window is
    // built.
    EXPECT_EQ(outcome(call("capture_screenshot", {{"displayId", 0x42}, {"region", true}})), "正在选择截图区域。");
    EXPECT_EQ(app.created_windows.size(), 1u);
    EXPECT_TRUE(pending()) << "the first selection goes on";
    // The first capture is still waiting for its selection.
    EXPECT_EQ(first.log->count(), 0u);

    EXPECT_EQ(outcome(finish(Json::array({100, 100, 20, 10}))), "null");
    auto image = picture(first);
    ASSERT_TRUE(image);
    // The selection array reads x, y, width, height. Unscaled at x 100, y 100, the first pixel is
    // red 0x64, green 0x64 and blue 0x40.
    EXPECT_EQ(pixel(*image, 0, 0), 0x646440ffu);
}

TEST_F(Screenshots, SelectionArgumentErrorsLeaveTheSelectionPending) {
    auto capture = call("capture_screenshot", {{"displayId", 0x42}, {"region", true}});
    ASSERT_TRUE(overlay_shown());
    const std::string key = "invalid args `selection` for command `finish_region_capture`: ";
    // Argument errors are answered to the finish call only. The selection stays pending and the
    // capture gets no answer.
    EXPECT_EQ(outcome(finish(Json::array({1, 2, 3}))), key + "invalid length 3, expected struct Region with 4 elements");
    EXPECT_EQ(outcome(finish(Json::array({1, 2, 3, 4, 5}))), key + "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(outcome(finish("x")).rfind(key, 0), 0u);
    EXPECT_NE(outcome(finish("x")).find("struct Region"), std::string::npos);
    // Making the window's scale query fail shows that a platform error while finishing also leaves
    // the selection pending.
    overlay()->failing.insert("scale_factor");
    EXPECT_EQ(outcome(finish(Json::array({1, 2, 3, 4}))), "scale_factor failed");
    EXPECT_TRUE(pending());
    EXPECT_EQ(capture.log->count(), 0u);
    // A selection past the display's edge reaches the rectangle rule.
    overlay()->failing.clear();
    // The selection is 1281 wide on a 1280-wide display. Finish still answers null, and the
    // capture gets the out-of-region text.
    EXPECT_EQ(outcome(finish(Json::array({0, 0, 1281, 100}))), "null");
    EXPECT_EQ(outcome(capture), REGION_OUTSIDE_TEXT);
    EXPECT_TRUE(overlay()->destroyed);
}

TEST_F(Screenshots, NoAnswerWithinTheWaitIsTheTimeOutText) {
    // A 150 ms wait for the selection. When it runs out, the capture answers the time-out text,
    // destroys the window and clears the slot.
    build({std::chrono::milliseconds(150)});
    auto capture = call("capture_screenshot", {{"displayId", 0x42}, {"region", true}});
    EXPECT_EQ(outcome(capture), "截图选择已取消或超时，请重试。");
    EXPECT_TRUE(overlay()->destroyed);
    EXPECT_FALSE(pending());
    EXPECT_EQ(outcome(finish(Json::array({1, 2, 3, 4}))), "null") << "nothing left to finish";
}

TEST_F(Screenshots, AFinishAfterTheWaitEndedIsExpired) {
    // Places a sender whose receiver is already closed, as after the capture stopped waiting. The
    // window is added by hand, so the finish comes from the expected label.
    auto [sender, receiver] = region_capture::make_region_channel();
    {
        auto guard = selection->pending.lock();
        **guard = std::move(sender);
    }
    receiver.close();
    app.add_window("capture-region");
    // Delivering to the closed receiver fails with "selection expired", and the slot is emptied
    // anyway.
    EXPECT_EQ(outcome(finish(Json::array({1, 2, 3, 4}))), "selection expired");
    EXPECT_FALSE(pending());
}

TEST_F(Screenshots, PoisonedSelectionAnswersUnavailable) {
    // Once the lock is poisoned, both commands answer "selection unavailable" and no window is
    // built. Cancelling must tolerate that too.
    selection->pending.poison();
    EXPECT_EQ(outcome(call("capture_screenshot", {{"displayId", 0x42}, {"region", true}})), "selection unavailable");
    app.add_window("capture-region");
    EXPECT_EQ(outcome(finish(nullptr)), "selection unavailable");
    EXPECT_TRUE(app.created_windows.empty());
    region_capture::cancel_region_selection(app);  // does nothing, does not throw
}

TEST_F(Screenshots, WindowThatCannotBeBuiltOrShownCancelsTheSelection) {
    // A window that cannot be created fails the capture with the engine's text and leaves nothing
    // pending.
    app.create_window_error = "the web engine is gone";
    EXPECT_EQ(outcome(call("capture_screenshot", {{"displayId", 0x42}, {"region", true}})), "the web engine is gone");
    EXPECT_FALSE(pending());

    app.create_window_error.reset();
    // Now the new window is created but its show call fails. The window is destroyed and the
    // selection dropped.
    app.new_window_failing = {"show"};
    EXPECT_EQ(outcome(call("capture_screenshot", {{"displayId", 0x42}, {"region", true}})), "show failed");
    EXPECT_TRUE(overlay()->destroyed);
    EXPECT_FALSE(pending());
}

// The window's page loads while the display is photographed: the window is
// built and placed first, and nothing of it is on the screen until after.
TEST_F(Screenshots, WithoutACompositorTheWindowsPageLoadsWhileTheDisplayIsPhotographed) {
    screen->compositing = false;
    std::optional<std::vector<std::string>> at_photograph;
    bool shown_at_photograph = true;
    screen->on_capture = [&] {
        app.run_on_main([&] {
            if (!overlay()) return;
            at_photograph = overlay()->calls;
            shown_at_photograph = overlay()->visible;
        });
    };
    auto capture = call("capture_screenshot", {{"displayId", 0x42}, {"region", true}});
    ASSERT_TRUE(overlay_shown());
    ASSERT_TRUE(at_photograph) << "the window was built before the photograph";
    // At the photograph the window was built and placed but not shown.
    EXPECT_EQ(*at_photograph, (std::vector<std::string>{"set_position", "set_size", "cover_display(1920,0,1280,1024)"}));
    EXPECT_FALSE(shown_at_photograph);
    // The photograph becomes the window's backdrop before the window is shown.
    EXPECT_EQ(overlay()->calls, (std::vector<std::string>{"set_position", "set_size", "cover_display(1920,0,1280,1024)",
                                                          "set_backdrop(1280x1024 over 1280x1024)", "show", "set_focus",
                                                          "set_always_on_top(true)"}));
    EXPECT_EQ(outcome(finish(nullptr)), "null");
    EXPECT_EQ(outcome(capture), "null");

    // A photograph that fails takes the unshown window with it.
    screen->on_capture = nullptr;
    // A failed photograph is answered with its text. The window is destroyed without ever being
    // shown.
    screen->capture_error = "the screen's pixels cannot be read";
    EXPECT_EQ(outcome(call("capture_screenshot", {{"displayId", 0x42}, {"region", true}})),
              "the screen's pixels cannot be read");
    EXPECT_TRUE(overlay()->destroyed);
    EXPECT_EQ(overlay()->count_calls("show"), 0u);
    EXPECT_FALSE(pending());
}

TEST_F(Screenshots, WithoutACompositorTheFrameIsShownOverTheDisplayAndTheSelectionCutFromIt) {
    struct Case {
        std::uint32_t picture_scale;
        const char* backdrop;
        std::uint32_t cut_width, first_red;  // the cut's width, its first pixel's red
    };
    for (const Case c : {Case{1, "set_backdrop(1280x1024 over 1280x1024)", 20, 100},
                         Case{2, "set_backdrop(2560x2048 over 1280x1024)", 40, 200}}) {
        SCOPED_TRACE(c.picture_scale);
        {
            std::lock_guard<std::mutex> lock(screen->mutex);
            screen->compositing = false;
            screen->colour = 0x40;
            screen->picture_scale = c.picture_scale;
            // Captures are cleared so capture_count covers this case only.
            screen->captures.clear();
        }
        auto capture = call("capture_screenshot", {{"displayId", 0x42}, {"region", true}});
        ASSERT_TRUE(overlay_shown());
        const auto calls = overlay()->calls;
        const auto backdrop = std::find(calls.begin(), calls.end(), c.backdrop);
        ASSERT_NE(backdrop, calls.end()) << "the whole picture over the whole display";
        // The backdrop is set before the window is shown.
        EXPECT_LT(backdrop - calls.begin(), std::find(calls.begin(), calls.end(), "show") - calls.begin());
        ASSERT_EQ(capture_count(), 1u) << "the display was photographed before the window opened";
        {
            std::lock_guard<std::mutex> lock(screen->mutex);
            // Any new capture would now have blue 0x99. The 0x40 expected below proves the cut
            // comes from the first frame.
            screen->colour = 0x99;  // the desktop changes while the user selects
        }
        EXPECT_EQ(outcome(finish(Json::array({100, 100, 20, 10}))), "null");
        auto image = picture(capture);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, c.cut_width);
        EXPECT_EQ(image->height, c.cut_width / 2);
        // With scale 2 the 20x10 selection becomes a 40x20 cut starting at picture pixel 200, so
        // red and green are both 200. With scale 1 the cut is 20x10 and both are 100.
        EXPECT_EQ(pixel(*image, 0, 0), 0x000040ffu | c.first_red << 24 | c.first_red << 16)
            << "cut from the frame the user saw, where the selection lay on it";
        EXPECT_EQ(capture_count(), 1u);
        // Lets this case's tasks finish before the next case changes the script.
        app.tasks_fake().join_all();
    }
}

}  // namespace
}  // namespace cvn::screenshot
