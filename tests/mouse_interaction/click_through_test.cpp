// Click-through decisions, pass by pass, and the thread's end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <future>
#include <thread>

#include "mouse_interaction/mouse_interaction.h"
#include "platform/fake/fake_platform.h"

namespace cvn::mouse_interaction {
namespace {

using platform::fake::FakeApp;
using platform::fake::FakeWindow;

// Fixture with a fake app, its window "main" and a fresh mouse interaction state. `applied` is
// passed by reference to every pass, so it carries into the next pass the setting the last pass
// left on the window.
struct Pass : ::testing::Test {
    FakeApp app;
    MouseInteraction mouse = new_mouse_interaction();
    FakeWindow* main = nullptr;
    bool applied = false;

    void SetUp() override {
        main = &app.add_window("main");
        // The client area's desktop origin. Cursor positions below are physical desktop
        // coordinates, so a pass must subtract this offset before comparing the cursor with a
        // region.
        main->inner_pos = {100, 200};
    }
    // Writes the switch and the list under the state's lock, the same fields the commands write.
    void set(bool enabled, std::vector<HitRect> regions) {
        auto guard = mouse.inner->lock();
        (*guard)->enabled = enabled;
        (*guard)->regions = std::move(regions);
    }
    // Clears the window's call log first, so counts read after a pass cover that pass alone.
    ClickThroughPass pass() {
        main->calls.clear();
        return click_through_pass(app, mouse, applied);
    }
    // How often the last pass changed the window's ignore-cursor setting.
    std::size_t sets() const { return main->count_calls("set_ignore_cursor_events"); }
};

// Regions are half-open: the left and top edges count as inside, the right and bottom edges as
// outside. At scale 1.5, x = 249 is 149 physical px past the client edge at 100, and 149 / 1.5 ≈
// 99.3 CSS px, inside 0..100. x = 250 gives 150 / 1.5 = 100, exactly on the right edge, so it
// passes through.
TEST_F(Pass, DecidesFromTheCursorInCssPixels) {
    struct Case {
        const char* name;
        double scale;
        double cursor_x, cursor_y;  // physical, desktop
        // True means the window should ignore the cursor, letting clicks through.
        bool wanted;
    };
    // One rectangle {0, 0, 100, 50}; the client area starts at (100, 200).
    const Case cases[] = {
        {"left/top edge belongs to the rectangle", 1.0, 100, 200, false},
        {"inside", 1.0, 150, 220, false},
        {"right edge passes through", 1.0, 200, 220, true},
        {"bottom edge passes through", 1.0, 150, 250, true},
        {"left of the client area", 1.0, 99, 220, true},
        {"scale 1.5, 149 px right of the client edge", 1.5, 249, 210, false},
        {"scale 1.5, 150 px right of the client edge", 1.5, 250, 210, true},
    };
    for (const Case& c : cases) {
        // Starting from the opposite setting forces exactly one set call in every case, which
        // shows each decision is really applied.
        applied = !c.wanted;  // so every case must change the window
        main->scale = c.scale;
        main->cursor = {c.cursor_x, c.cursor_y};
        set(true, {HitRect{0, 0, 100, 50}});
        const auto result = pass();
        EXPECT_TRUE(result.keep_running) << c.name;
        // While the switch is on, the pass asks for the active pause whatever it decides.
        EXPECT_EQ(result.pause, CLICK_THROUGH_ACTIVE_PERIOD) << c.name;
        EXPECT_EQ(applied, c.wanted) << c.name;
        EXPECT_EQ(main->ignoring_cursor, c.wanted) << c.name;
        EXPECT_EQ(sets(), 1u) << c.name;
    }
}

// The cursor is outside both regions. The first pass turns ignoring on. The second pass makes the
// same decision and leaves the window alone.
TEST_F(Pass, TouchesTheWindowOnlyOnAChange) {
    main->cursor = {500, 500};
    set(true, {HitRect{0, 0, 10, 10}, HitRect{50, 50, 10, 10}});
    pass();
    EXPECT_TRUE(applied);
    EXPECT_EQ(sets(), 1u);
    pass();
    EXPECT_EQ(sets(), 0u);  // the reads happen, the setting does not
    // Exactly one cursor read since the log was cleared shows the second pass still reads the
    // cursor.
    EXPECT_EQ(main->count_calls("cursor_position"), 1u);
}

// Each arrangement must leave the window taking the mouse: an empty list, a failing cursor,
// position or scale read, or a scale of 0 or NaN.
TEST_F(Pass, AnEmptyListOrAFailedReadLetsTheWindowReceiveTheMouse) {
    const std::function<void(Pass&)> arrange[] = {
        [](Pass& p) { p.set(true, {}); },
        [](Pass& p) { p.main->failing.insert("cursor_position"); },
        [](Pass& p) { p.main->failing.insert("inner_position"); },
        [](Pass& p) { p.main->failing.insert("scale_factor"); },
        [](Pass& p) { p.main->scale = 0; },
        [](Pass& p) { p.main->scale = std::numeric_limits<double>::quiet_NaN(); },
    };
    // Every round starts from a window that is ignoring, with the cursor far outside, so only the
    // arrangement can turn ignoring off.
    for (std::size_t i = 0; i < std::size(arrange); ++i) {
        main->failing.clear();
        main->scale = 1;
        main->cursor = {1000, 1000};
        set(true, {HitRect{0, 0, 10, 10}});
        applied = true;
        main->ignoring_cursor = true;
        arrange[i](*this);
        pass();
        EXPECT_FALSE(applied) << i;
        EXPECT_FALSE(main->ignoring_cursor) << i;
    }
}

// While the left button is held the pass changes nothing, and the change waits until the button is
// released.
TEST_F(Pass, AHeldButtonKeepsTheSettingUntilReleased) {
    main->cursor = {1000, 1000};
    set(true, {HitRect{0, 0, 10, 10}});
    app.left_button = true;
    pass();
    EXPECT_FALSE(applied);
    EXPECT_EQ(sets(), 0u);
    app.left_button = false;
    pass();
    EXPECT_TRUE(applied);
    EXPECT_TRUE(main->ignoring_cursor);
}

// Switching off clears ignoring at once even with the button held, and the pass slows to the idle
// pause.
TEST_F(Pass, TurningItOffRestoresTheWindowEvenWithTheButtonHeld) {
    main->cursor = {1000, 1000};
    set(true, {HitRect{0, 0, 10, 10}});
    pass();
    ASSERT_TRUE(main->ignoring_cursor);
    set(false, {HitRect{0, 0, 10, 10}});
    app.left_button = true;
    auto result = pass();
    EXPECT_EQ(result.pause, CLICK_THROUGH_IDLE_PERIOD);
    EXPECT_FALSE(applied);
    EXPECT_FALSE(main->ignoring_cursor);
    pass();
    EXPECT_TRUE(main->calls.empty());  // off and applied off: no reads, no setting
}

// A failed set leaves `applied` false, so the next pass sees a difference and sets again.
TEST_F(Pass, AFailedSettingIsRetriedNextPass) {
    main->cursor = {1000, 1000};
    set(true, {HitRect{0, 0, 10, 10}});
    main->failing.insert("set_ignore_cursor_events");
    pass();
    EXPECT_FALSE(applied);
    main->failing.clear();
    pass();
    EXPECT_TRUE(applied);
    EXPECT_EQ(sets(), 1u);
}

// A poisoned lock ends the loop.
TEST_F(Pass, EndsWhenMainIsGoneOrTheLockIsPoisoned) {
    EXPECT_TRUE(pass().keep_running);
    mouse.inner->poison();
    EXPECT_FALSE(pass().keep_running);

    // A fresh state is needed because `mouse` is already poisoned; this case shows a missing
    // "main" alone ends it.
    MouseInteraction fresh = new_mouse_interaction();
    app.remove_window("main");
    EXPECT_FALSE(click_through_pass(app, fresh, applied).keep_running);
}

TEST(ClickThroughThread, AppliesChangesAndEndsOnceMainIsDestroyed) {
    FakeApp app;
    auto& main = app.add_window("main");
    main.cursor = {1000, 1000};
    MouseInteraction mouse = new_mouse_interaction();
    ClickThroughStop stop;
    // `stop` is never signalled here, so only the loss of "main" can end the thread.
    std::thread loop(click_through_loop, std::ref(app), mouse, std::cref(stop));
    ASSERT_TRUE(set_mouse_regions({HitRect{0, 0, 10, 10}}, mouse).ok());
    ASSERT_TRUE(set_mouse_passthrough(true, mouse).ok());
    bool ignoring = false;
    // Polls up to 200 times, 10 ms apart (about 2 s), for the thread to apply the setting.
    for (int i = 0; i < 200 && !ignoring; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The fake window is read on the app's main thread, not on the test thread.
        app.run_on_main([&] { ignoring = main.ignoring_cursor; });
    }
    EXPECT_TRUE(ignoring);
    // With "main" gone, the loop's next pass reports that it should not keep running.
    app.run_on_main([&] { app.remove_window("main"); });
    loop.join();  // returns: the thread ended by itself
}

// Stopped at shutdown while "main" still exists: the join returns and the
// window is not touched afterwards.
TEST(ClickThroughThread, StopsAndJoinsWhileMainStillExists) {
    FakeApp app;
    auto& main = app.add_window("main");
    // start_click_through looks this state up among the app's managed states. Without it, no
    // thread starts, as the test further down shows.
    app.states().manage(std::make_shared<MouseInteraction>(new_mouse_interaction()));
    auto started = start_click_through(app);
    ASSERT_TRUE(started.ok()) << started.error();
    std::unique_ptr<ClickThroughThread> thread = std::move(started).value();
    ASSERT_TRUE(set_mouse_passthrough(true, *app.state<MouseInteraction>()).ok());
    ASSERT_TRUE(set_mouse_regions({HitRect{0, 0, 10, 10}}, *app.state<MouseInteraction>()).ok());
    main.cursor = {1000, 1000};
    bool ignoring = false;
    // Up to 500 polls of 10 ms, about 5 s.
    for (int i = 0; i < 500 && !ignoring; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        app.run_on_main([&] { ignoring = main.ignoring_cursor; });
    }
    ASSERT_TRUE(ignoring);

    // stop() runs on another thread so that a hang fails the assertion within 5 s instead of
    // blocking the test.
    auto stopped = std::async(std::launch::async, [&] { thread->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the thread did not end";
    std::size_t calls = 0;
    app.run_on_main([&] {
        calls = main.calls.size();
        main.cursor = {5, 5};  // inside: a running thread would let the window take the mouse
    });
    // Gives any pass that is still running time to touch the window. The call count must stay the
    // same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app.run_on_main([&] { EXPECT_EQ(main.calls.size(), calls); });
    thread.reset();  // a second stop is harmless
}

TEST(ClickThroughThread, WithoutTheStateThereIsNoThread) {
    FakeApp app;
    app.add_window("main");
    // The error names the missing state.
    EXPECT_EQ(start_click_through(app).error(), "mouse interaction state is not registered");
}

TEST(MouseCommands, StoreValidRegionsAndTheSwitch) {
    MouseInteraction mouse = new_mouse_interaction();
    // Sixteen regions is the largest count accepted.
    const std::vector<HitRect> sixteen(16, HitRect{0, 0, 1, 1});
    EXPECT_TRUE(set_mouse_regions(sixteen, mouse).ok());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each list breaks one rule: 17 entries, a zero width, a negative height, NaN, infinity, or
    // negative infinity in a later entry.
    const std::vector<std::vector<HitRect>> invalid = {
        std::vector<HitRect>(17, HitRect{0, 0, 1, 1}),
        {HitRect{0, 0, 0, 1}},
        {HitRect{0, 0, 1, -1}},
        {HitRect{nan, 0, 1, 1}},
        {HitRect{0, 0, inf, 1}},
        {HitRect{0, 0, 1, 1}, HitRect{0, -inf, 1, 1}},
    };
    // Each list is refused whole, so the sixteen regions stored before stay in place.
    for (const auto& regions : invalid) EXPECT_EQ(set_mouse_regions(regions, mouse).error(), "invalid mouse regions");
    EXPECT_EQ((*mouse.inner->lock())->regions, sixteen);

    EXPECT_TRUE(set_mouse_passthrough(true, mouse).ok());
    // The list and the switch are stored apart: an empty list leaves the switch on.
    EXPECT_TRUE(set_mouse_regions({}, mouse).ok());
    EXPECT_TRUE((*mouse.inner->lock())->enabled);
    EXPECT_TRUE((*mouse.inner->lock())->regions.empty());

    // With the lock poisoned, both commands report the state as unavailable.
    mouse.inner->poison();
    EXPECT_EQ(set_mouse_passthrough(false, mouse).error(), "mouse interaction unavailable");
    EXPECT_EQ(set_mouse_regions(sixteen, mouse).error(), "mouse interaction unavailable");
}

}  // namespace
}  // namespace cvn::mouse_interaction
