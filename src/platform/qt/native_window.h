// The window-system calls Qt cannot make, behind one neutral interface: the
// input shape that makes a window click-through, the taskbar state set before
// a window is mapped, capture exclusion, and the pointer as the window system
// sees it (physical pixels). One implementation per window system:
// platform/linux/x11_window.cpp for X11; a port adds its own file.
// Main thread unless a function says otherwise.
#pragma once

#include <memory>
#include <optional>

#include <QPoint>
#include <QRect>

#include "platform/result.h"
#include "platform/screen_capture.h"

class QWidget;

namespace cvn::platform::qt::native {

// Whether this application runs on the window system these calls serve
// (false on another Qt platform, e.g. offscreen); every call below fails or
// answers none when it does not.
bool available();

// Empties the window's input region (ignore = true), so the pointer reaches
// whatever lies below, or gives the window its whole input region back.
Status set_input_passthrough(QWidget* window, bool ignore);

// Keeps the window off the taskbar and the pager. The window manager forgets
// this state when a window is withdrawn, so it is set before every map; on a
// window that is mapped already, the window manager is asked to add it.
Status add_skip_taskbar_state(QWidget* window);

// Whether the window manager has taken the window in (reparented it into a
// frame of its own). Some window managers copy a client's input shape to
// their frame only when it changes after that.
bool in_window_manager_frame(QWidget* window);

// Makes the window fullscreen on the monitor it is placed on, above panels;
// set before every map, like the taskbar state.
Status add_fullscreen_state(QWidget* window);

// After the map: asks the window manager to span the fullscreen window over
// the monitor with exactly this rectangle (physical pixels). Window managers
// without that request keep the state above.
Status set_fullscreen_monitor(QWidget* window, const QRect& monitor);

// Returns once the window system has carried out every request made so far
// (a window hidden before it is really off the screen).
void sync();

// Any thread: a screen-capture session on a window-system connection of its
// own (platform/screen_capture.h).
Result<std::unique_ptr<ScreenCapture>> open_screen_capture();

// Keeps the window's content out of screen captures where the window system
// can (it cannot on X11: nothing happens there).
Status set_content_protected(QWidget* window, bool on);

// The pointer on the desktop and the top-left corner of a window's client
// area, in the window system's physical pixels. Qt's own positions are in
// whole logical pixels, up to a physical pixel off on a scaled display.
std::optional<QPoint> pointer_position();
std::optional<QPoint> client_origin(QWidget* window);

// A busy sign that the window system shows the moment it is asked, drawn
// without Qt: the first frame of a new window that holds a web view may keep
// the main thread for a few hundred milliseconds (the window's OpenGL set-up,
// in software where there is no GPU), and the user must see at once that
// something is coming. A dark pill of `pill` (physical pixels, desktop
// coordinates) with three light dots, above the managed windows, taking no
// input; gone with the handle. None where the window system cannot.
class InstantBusySign {
public:
    virtual ~InstantBusySign() = default;
};
struct BusySignLook {
    int radius = 0;       // of the pill's corners
    int dot = 0;          // a dot's diameter
    int dot_spacing = 0;  // between the dots' centres
};
std::unique_ptr<InstantBusySign> show_instant_busy_sign(const QRect& pill, const BusySignLook& look);

// Whether an XEmbed system tray runs: the tray selection of this display's
// screen has an owner.
bool tray_selection_owned();

// Whether the primary pointer button is held, asked from any thread. Made on
// the main thread while the application runs; close() (main thread) before
// the QApplication goes, after which it answers false.
class PointerButtons {
public:
    PointerButtons();
    ~PointerButtons();
    PointerButtons(const PointerButtons&) = delete;
    PointerButtons& operator=(const PointerButtons&) = delete;

    bool primary_down();  // any thread
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace cvn::platform::qt::native
