// Screenshots: the display list, the capture of a whole display or of a
// rectangle of it, and the picture as a data URL of a PNG, or else a JPEG at
// quality 95, 90 or 85, of at most 2,000,000 bytes.
//
// Every operation here blocks and runs on a blocking thread of the task pool,
// on a ScreenCapture session of its own call (platform/screen_capture.h). No
// state outlives a call. The region selection that may come before a capture
// belongs to region_capture/.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/screen_capture.h"
#include "platform/tray.h"
#include "region_capture/region_selection.h"

namespace cvn::screenshot {

inline constexpr std::size_t SCREENSHOT_MAX_BYTES = 2'000'000;
inline constexpr std::array<int, 3> SCREENSHOT_JPEG_QUALITIES{95, 90, 85};
inline constexpr std::chrono::milliseconds REGION_CAPTURE_DELAY{100};
inline constexpr double MIN_REGION_SIDE = 2.0;
inline constexpr double EDGE_TOLERANCE = 0.5;

inline constexpr const char* DISPLAY_DISCONNECTED_TEXT = "显示屏已断开，请重新选择。";
inline constexpr const char* REGION_OUTSIDE_TEXT = "选区超出显示屏范围，请重新截图。";
inline constexpr const char* SCREENSHOT_TOO_LARGE_TEXT = "截图内容过大，请使用局部截图保留题目区域。";

// One entry of `list_screenshot_displays`.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};
// {"id", "name", "width", "height", "primary"} in this order.
OrderedJson to_json(const DisplayInfo& display);

struct DisplayGeometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The integer rectangle that is captured, relative to the display.
using CaptureRect = platform::CaptureArea;

struct EncodedImage {
    std::string format;  // "png" or "jpeg"
    std::string bytes;
};

struct CaptureRequest {
    std::optional<region_capture::Region> region;  // physical pixels relative to the display
    std::uint32_t display_id = 0;
};

// The displays in the window system's order; a read that fails gives its
// default ("", 0, false) and never drops the display.
Result<std::vector<DisplayInfo>> list_displays_blocking(platform::ScreenCapture& screen);

// The first display whose handle's low 32 bits are `display_id`.
Result<platform::CaptureDisplay> find_display(platform::ScreenCapture& screen, std::uint32_t display_id);

// x, y, width and height, read in this order; the first failing read ends it.
Result<DisplayGeometry> display_geometry_blocking(platform::ScreenCapture& screen, std::uint32_t display_id);

// The whole display, or the request's region after REGION_CAPTURE_DELAY, as
// a data URL.
Result<std::string> capture_display_blocking(platform::ScreenCapture& screen, const CaptureRequest& request);

// The region cut from a picture of the whole display taken earlier (the
// region selection's frozen frame), as a data URL. The region is checked
// against the display's `width` x `height`; a picture with more pixels than
// that (a scaled monitor) is cut at the same place.
Result<std::string> cut_frame_blocking(const platform::DisplayFrame& frame, std::uint32_t width, std::uint32_t height,
                                       const region_capture::Region& region);

// The rectangle rule: refuses non-finite values, a start left of or above
// the display, sides below 2 pixels and more than half a pixel past the right
// or bottom edge; rounds outwards and cuts at the display's edges.
Result<CaptureRect> region_to_capture_rect(const region_capture::Region& region, std::uint32_t width,
                                           std::uint32_t height);

// PNG when it fits in `max_bytes`, else the first JPEG of 95, 90, 85 that
// does; an encoder error ends at once. The alpha channel is dropped.
Result<EncodedImage> encode_screenshot(const platform::RgbaImage& image, std::size_t max_bytes = SCREENSHOT_MAX_BYTES);

// The two encoders alone (the benchmark and the tests measure them).
Result<std::string> encode_png(const platform::RgbaImage& image);
Result<std::string> encode_jpeg(const platform::RgbaImage& image, int quality);

// "data:image/png;base64,..." or "data:image/jpeg;base64,...".
std::string data_url(const EncodedImage& image);

}  // namespace cvn::screenshot
