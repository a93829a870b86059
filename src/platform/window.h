// Window: one top-level window of the application, addressed by its label.
// All methods run on the main thread; worker threads reach a window through
// App::run_on_main. Every operation reports failure as an error text and never
// throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/screen_capture.h"
#include "platform/tray.h"

namespace cvn::platform {

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct CursorPosition {  // physical desktop pixels, as floats
    double x = 0;
    double y = 0;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

class Window {
public:
    virtual ~Window() = default;

    virtual std::string label() const = 0;

    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status set_always_on_top(bool on) = 0;
    virtual Status set_ignore_cursor_events(bool ignore) = 0;
    virtual Status set_decorations(bool on) = 0;
    virtual Status start_dragging() = 0;
    virtual Status close() = 0;    // a close request: goes through the window-event handler
    virtual Status destroy() = 0;  // closes without asking

    virtual Result<CursorPosition> cursor_position() = 0;
    virtual Result<PhysicalPosition> inner_position() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalSize> outer_size() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Status set_position(PhysicalPosition position) = 0;
    virtual Status set_size(PhysicalSize size) = 0;
    virtual Result<std::optional<Monitor>> current_monitor() = 0;

    // Before the window is shown: it is to cover exactly this rectangle of
    // the desktop (physical pixels), above panels and docks, as fullscreen
    // on the monitor that shows the rectangle where the window system can.
    virtual Status cover_display(PhysicalPosition position, PhysicalSize size) {
        (void)position;
        (void)size;
        return {};
    }
    // A picture painted under the page from the client area's top-left
    // corner, stretched over `size` physical pixels (the part of the desktop
    // it shows, which a scaled monitor's picture has more pixels for): what
    // a transparent window shows where no compositing manager draws the
    // desktop.
    virtual Status set_backdrop(const DisplayFrame& frame, PhysicalSize size) {
        (void)frame;
        (void)size;
        return fail("this window cannot show a backdrop");
    }

    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_always_on_top() const = 0;

    // Sends a page event to this window's web view.
    virtual Status emit(const std::string& event, const Json& payload) = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized, ScaleFactorChanged };

// One event of one window. Only a CloseRequested event can be prevented.
class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    void prevent_close() { prevented_ = true; }
    bool close_prevented() const { return prevented_; }

private:
    WindowEventKind kind_;
    bool prevented_ = false;
};

}  // namespace cvn::platform
