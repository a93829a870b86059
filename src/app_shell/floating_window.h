// The floating-window commands of the page, each on the window that sent it:
// keeping it above other windows, and checking a floating frame and a
// surface opacity. The page moves, sizes and shades its window through the
// framework's window operations and its style sheet, so the last two only
// validate and change nothing. Touches only the calling window.
#pragma once

#include "lib/command_table.h"
#include "platform/result.h"

namespace cvn::app_shell {

inline constexpr double MIN_WINDOW_OPACITY = 0.35;
inline constexpr double MIN_FLOATING_FRAME_SIZE = 1.0;

inline constexpr const char* INVALID_FLOATING_FRAME = "invalid floating frame";
inline constexpr const char* INVALID_WINDOW_OPACITY = "invalid window opacity";
inline constexpr const char* OPACITY_NOT_SUPPORTED = "Window opacity is currently supported on macOS.";

// Above all other windows while `enabled`; neither shows nor hides it.
Status set_floating_visibility(const lib::CallingWindow& window, bool enabled);
// null when all four are finite and width and height are at least 1.
Status set_floating_frame(double x, double y, double width, double height);
// null only for exactly 1; 0.35 up to 1 is valid but not supported here.
Status set_window_opacity(double opacity);

}  // namespace cvn::app_shell
