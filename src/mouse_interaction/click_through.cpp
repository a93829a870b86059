/*
 * Runs the click-through loop on its own thread. Each pass copies the rectangles and the switch
 * from the shared MouseInteraction record under its lock, then asks the main thread where the
 * cursor and the client area of "main" are. The window ignores the cursor only while the switch is
 * on and the cursor is outside every rectangle. The last setting this thread applied is kept by
 * the loop and passed by reference to each pass. ClickThroughStop wakes the loop's pause so stop()
 * can join promptly, and the two command bodies validate and write the record the loop reads.
 */
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "mouse_interaction/mouse_interaction.h"

namespace cvn::mouse_interaction {
namespace {

constexpr const char* MAIN_WINDOW = "main";

struct Geometry {
    platform::CursorPosition cursor;
    platform::PhysicalPosition client;
    double scale = 0;
};

// The cursor outside every rectangle (left/top edges belong to a rectangle,
// right/bottom edges do not): the window should let the mouse pass.
bool outside_all(const std::vector<HitRect>& regions, double px, double py) {
    // Example: a rectangle with x=10 and width=20 covers px from 10 up to but not including 30, so
    // px=30 counts as outside.
    for (const HitRect& r : regions)
        if (r.x <= px && px < r.x + r.width && r.y <= py && py < r.y + r.height) return false;
    return true;
}

}  // namespace

ClickThroughPass click_through_pass(platform::App& app, const MouseInteraction& mouse, bool& applied) {
    std::vector<HitRect> regions;
    bool enabled = false;
    {
        auto guard = mouse.inner->lock();
        // A poisoned lock ends the loop.
        if (!guard) return {false, {}};
        regions = (*guard)->regions;
        enabled = (*guard)->enabled;
    }
    // Polls every 16 ms while the switch is on and every 80 ms while it is off.
    const auto pause = enabled ? CLICK_THROUGH_ACTIVE_PERIOD : CLICK_THROUGH_IDLE_PERIOD;

    // One trip to the main thread: does "main" exist, and where are the
    // cursor and the client area (only when rectangles decide).
    const bool needs_geometry = enabled && !regions.empty();
    bool exists = false;
    // Left empty when any of the cursor, client-position or scale reads fails.
    std::optional<Geometry> geometry;
    const bool ran = app.run_on_main([&] {
        platform::Window* window = app.window(MAIN_WINDOW);
        if (!window) return;
        exists = true;
        if (!needs_geometry) return;
        auto cursor = window->cursor_position();
        auto client = window->inner_position();
        auto scale = window->scale_factor();
        if (cursor && client && scale) geometry = Geometry{cursor.value(), client.value(), scale.value()};
    });
    // A failed trip to the main thread, or a missing "main", ends the loop.
    if (!ran || !exists) return {false, {}};

    bool wanted = false;
    if (!enabled) {
        // With the switch off there is nothing to do unless this thread left the window ignoring
        // the cursor; wanted stays false to undo that.
        if (!applied) return {true, pause};
    } else {
        // Missing geometry, a non-positive scale or an empty rectangle list leaves wanted false,
        // so the window keeps taking the mouse.
        if (geometry && geometry->scale > 0) {
            // Converts physical pixels to CSS pixels: cursor x 300, client x 100 and scale 2 give
            // px = 100.
            const double px = (geometry->cursor.x - geometry->client.x) / geometry->scale;
            const double py = (geometry->cursor.y - geometry->client.y) / geometry->scale;
            wanted = outside_all(regions, px, py);
        }
        // A press or drag is never split between the window and what lies below.
        if (app.left_button_down() || wanted == applied) return {true, pause};
    }

    bool changed = false;
    // The window is looked up again, because it may have closed between the two trips to the main
    // thread.
    app.run_on_main([&] {
        if (platform::Window* window = app.window(MAIN_WINDOW)) changed = window->set_ignore_cursor_events(wanted).ok();
    });
    if (changed) applied = wanted;  // on failure the next pass tries again
    return {true, pause};
}

void ClickThroughStop::request() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is set under the mutex before notifying, so a waiter cannot miss it between its
        // check and its wait.
        requested_ = true;
    }
    cv_.notify_all();
}

bool ClickThroughStop::requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

bool ClickThroughStop::pause(std::chrono::milliseconds period) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // With the predicate, wait_for returns true as soon as requested_ is set, including when it
    // was set before the call, so the function returns false early.
    return !cv_.wait_for(lock, period, [this] { return requested_; });
}

// Takes its own copy of the handle; it shares the record with the application's copy.
void click_through_loop(platform::App& app, MouseInteraction mouse, const ClickThroughStop& stop) {
    bool applied = false;
    try {
        while (!stop.requested()) {
            const ClickThroughPass pass = click_through_pass(app, mouse, applied);
            // The loop ends when a pass reports it should stop, or when the pause reports a stop
            // request.
            if (!pass.keep_running || !stop.pause(pass.pause)) return;
        }
    } catch (...) {
        // Nothing may escape the thread; the window keeps its last setting.
    }
}

ClickThroughThread::ClickThroughThread(platform::App& app, MouseInteraction mouse)
    : thread_(click_through_loop, std::ref(app), std::move(mouse), std::cref(stop_)) {}

void ClickThroughThread::stop() {
    stop_.request();
    // joinable stops a second join, for example in the destructor after an explicit stop().
    if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<ClickThroughThread>> start_click_through(platform::App& app) {
    auto state = app.state<MouseInteraction>();
    if (!state || !state->inner) return fail("mouse interaction state is not registered");
    try {
        // The registered state is copied as a handle, not as a record. std::thread throws
        // std::system_error when it cannot start.
        return std::make_unique<ClickThroughThread>(app, *state);
    } catch (const std::system_error& e) {
        return fail(std::string("unable to start the click-through thread: ") + e.what());
    }
}

Status set_mouse_regions(const std::vector<HitRect>& regions, MouseInteraction& state) {
    // More than 16 rectangles, or any rectangle with a non-finite field or a width or height of 0
    // or less, rejects the whole list and leaves the stored list unchanged.
    if (regions.size() > MAX_MOUSE_REGIONS) return fail("invalid mouse regions");
    for (const HitRect& r : regions) {
        const bool valid = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
                           std::isfinite(r.height) && r.width > 0 && r.height > 0;
        if (!valid) return fail("invalid mouse regions");
    }
    auto guard = state.inner->lock();
    if (!guard) return fail("mouse interaction unavailable");
    (*guard)->regions = regions;
    return {};
}

Status set_mouse_passthrough(bool enabled, MouseInteraction& state) {
    // Only the switch changes. The loop sees it on its next pass, which is at most 80 ms away when
    // it is switched on from idle.
    auto guard = state.inner->lock();
    if (!guard) return fail("mouse interaction unavailable");
    (*guard)->enabled = enabled;
    return {};
}

}  // namespace cvn::mouse_interaction
