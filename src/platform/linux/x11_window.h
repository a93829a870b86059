// X11 window hooks the Qt layer cannot express: the input shape that makes a
// window click-through, and the EWMH states set before a window is mapped.
// Touches only the X server connection it is given; owns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"

struct xcb_connection_t;

namespace cvn::platform::x11 {

// Empties the window's input region (ignore = true), so the pointer reaches
// whatever lies below, or removes the input shape again (ignore = false).
Status set_input_passthrough(xcb_connection_t* connection, std::uint32_t window, bool ignore);

// Adds _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER to an unmapped
// window's state list, keeping whatever is already there. The window manager
// drops the list when a window is withdrawn, so this runs before every map.
Status add_skip_taskbar_state(xcb_connection_t* connection, std::uint32_t window);

// Capture exclusion does not exist on X11; kept as the hook the window code
// calls so a platform that has it can fill it in.
inline Status set_content_protected(std::uint32_t /*window*/, bool /*on*/) { return {}; }

}  // namespace cvn::platform::x11

namespace cvn::platform::x11 {

// Whether the primary pointer button is held, asked of the X server (the
// connection is thread-safe; any thread).
bool primary_button_down(xcb_connection_t* connection);

struct RootPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// The pointer on the root window, in the server's (physical) pixels. Qt's
// own cursor position is in whole logical pixels, which on a scaled display
// is up to a physical pixel off.
std::optional<RootPoint> pointer_position(xcb_connection_t* connection);

// The top-left corner of `window`'s client area on the root window, in
// physical pixels.
std::optional<RootPoint> client_origin(xcb_connection_t* connection, std::uint32_t window);

}  // namespace cvn::platform::x11
