// The region branch of a screenshot: the "capture-region" window over one
// display, the wait for the user's rectangle, and `finish_region_capture`,
// through which that window's page hands the rectangle over.
//
// Runs on a blocking thread of the task pool (the window work is posted to
// the main thread); touches the RegionSelection state (region_selection.h)
// only for its short store, take and send steps. The window is built first,
// so that its page loads while the rest goes on, and shows a busy sign until
// that page has painted. Where no compositing manager draws the desktop, a
// transparent window would hide what it covers: the display is photographed
// before the window shows, that frame is shown under the page and the
// selection is cut from the same frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/app_context.h"
#include "lib/command_table.h"
#include "platform/app.h"
#include "platform/result.h"
#include "platform/screen_capture.h"
#include "region_capture/region_selection.h"
#include "screenshot/screenshot.h"

namespace cvn::region_capture {

inline constexpr std::chrono::milliseconds SELECTION_TIMEOUT{std::chrono::seconds(120)};

inline constexpr const char* REGION_WINDOW_LABEL = "capture-region";
inline constexpr const char* REGION_WINDOW_TITLE = "选择截图区域";
inline constexpr const char* REGION_WINDOW_URL = "index.html#capture-region";

inline constexpr const char* SELECTION_PENDING_TEXT = "正在选择截图区域。";
inline constexpr const char* SELECTION_UNAVAILABLE_TEXT = "selection unavailable";
inline constexpr const char* SELECTION_TIMED_OUT_TEXT = "截图选择已取消或超时，请重试。";
inline constexpr const char* INVALID_SELECTION_WINDOW_TEXT = "invalid selection window";
inline constexpr const char* SELECTION_EXPIRED_TEXT = "selection expired";

struct RegionCaptureOptions {
    std::chrono::milliseconds timeout = SELECTION_TIMEOUT;
};

// What the user chose: the rectangle in physical pixels relative to the
// display, the display, and the frame to cut it from when the display was
// photographed before the window opened (no compositing manager).
struct SelectedRegion {
    Region region;
    screenshot::DisplayGeometry display;
    std::optional<platform::DisplayFrame> frame;
};

// The window "capture-region" for a display, as it is created (hidden; it is
// placed and shown afterwards).
platform::WindowConfig region_window_config(const screenshot::DisplayGeometry& display);

// The region branch. An error text ends the command with that text; none
// ends it with null (the user gave up or closed the window).
Result<std::optional<SelectedRegion>> select_region_blocking(platform::App& app, platform::ScreenCapture& screen,
                                                             std::uint32_t display_id,
                                                             const RegionCaptureOptions& options = {});

// The command body: only the "capture-region" window may finish. The
// selection arrives in CSS pixels of that window's client area and is handed
// over in physical desktop pixels: client origin + CSS x scale factor.
Status finish_region_capture(const lib::CallingWindow& window, const std::optional<Region>& selection,
                             RegionSelection& state);

Status register_region_capture_commands(lib::CommandTable& table);

}  // namespace cvn::region_capture
