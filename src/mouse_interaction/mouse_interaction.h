// Click-through: the page's clickable rectangles, the switch, and the thread
// that tells the window "main" whether to let the mouse pass to what lies
// below. Owns `MouseInteraction` (the fourth shared state object); touches
// the window "main" only from its thread, through App::run_on_main.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/poisonable.h"
#include "platform/result.h"

namespace cvn::mouse_interaction {

// A part of the page that must stay clickable: CSS pixels relative to the
// top-left corner of the main window's client area.
struct HitRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const HitRect&, const HitRect&) = default;
};

inline constexpr std::size_t MAX_MOUSE_REGIONS = 16;
inline constexpr std::chrono::milliseconds CLICK_THROUGH_ACTIVE_PERIOD{16};
inline constexpr std::chrono::milliseconds CLICK_THROUGH_IDLE_PERIOD{80};

struct MouseInteractionInner {
    std::vector<HitRect> regions;  // at most MAX_MOUSE_REGIONS
    bool enabled = false;          // click-through wanted
};

// The shared state: a handle to one guarded record. Copies share the record.
struct MouseInteraction {
    std::shared_ptr<Poisonable<MouseInteractionInner>> inner;
};

inline MouseInteraction new_mouse_interaction() {
    return MouseInteraction{std::make_shared<Poisonable<MouseInteractionInner>>()};
}

// What one pass of the loop decided.
struct ClickThroughPass {
    bool keep_running = true;
    std::chrono::milliseconds pause = CLICK_THROUGH_IDLE_PERIOD;
};

// One pass of the click-through loop. `applied` is the ignore-cursor setting
// this thread last gave the window; it carries from pass to pass.
ClickThroughPass click_through_pass(platform::App& app, const MouseInteraction& mouse, bool& applied);

// How the click-through thread is told to end: set once, wakes its pause.
class ClickThroughStop {
public:
    void request();
    bool requested() const;
    // Pauses for `period`; false when the stop was asked for (before or during).
    bool pause(std::chrono::milliseconds period) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool requested_ = false;
};

// The thread's body: passes until "main" is gone, the lock is poisoned or
// `stop` is requested.
void click_through_loop(platform::App& app, MouseInteraction mouse, const ClickThroughStop& stop);

// The running thread: stop() requests the end and joins (also on
// destruction), so nothing of the application is read after it returns.
class ClickThroughThread {
public:
    // Starts the loop; throws std::system_error when no thread can be made.
    ClickThroughThread(platform::App& app, MouseInteraction mouse);
    ClickThroughThread(const ClickThroughThread&) = delete;
    ClickThroughThread& operator=(const ClickThroughThread&) = delete;
    ~ClickThroughThread() { stop(); }
    void stop();

private:
    ClickThroughStop stop_;
    std::thread thread_;  // after stop_, which it reads
};

// Starts the click-through thread on the registered MouseInteraction; an
// error when there is none or no thread can be made.
Result<std::unique_ptr<ClickThroughThread>> start_click_through(platform::App& app);

// The command bodies (registered by register_mouse_commands).
Status set_mouse_regions(const std::vector<HitRect>& regions, MouseInteraction& state);
Status set_mouse_passthrough(bool enabled, MouseInteraction& state);

}  // namespace cvn::mouse_interaction
