// ScreenCapture: the window system's displays and their pixels, for the
// screenshot commands. One session is opened per command call on a blocking
// thread (App::open_screen_capture) and used only there; it holds its own
// connection to the window system, never the event loop's.
//
// Displays come in the window system's order. Each read of one display may
// fail on its own; the session never drops a display because one of its
// reads failed. Positions and sizes are in the desktop's physical pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/tray.h"

namespace cvn::platform {

struct CaptureDisplay {
    // Stable for one connector while the display stays plugged in.
    std::uint64_t handle = 0;
    Result<std::string> name = fail("no name");
    Result<std::int32_t> x = fail("no position");
    Result<std::int32_t> y = fail("no position");
    Result<std::uint32_t> width = fail("no size");
    Result<std::uint32_t> height = fail("no size");
    Result<bool> primary = fail("no primary flag");
};

// A picture of a whole display as a window paints it under its page: one
// 32-bit word 0xffRRGGBB a pixel (opaque, in the machine's byte order), rows
// from the top. Shared, as a window may paint it after the capture is over.
struct DisplayFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::shared_ptr<const std::uint32_t[]> pixels;
};

// A rectangle relative to a display's top-left corner.
struct CaptureArea {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const CaptureArea&, const CaptureArea&) = default;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    virtual Result<std::vector<CaptureDisplay>> displays() = 0;

    // The whole display (no area) or a rectangle of it, as 8-bit RGBA with
    // alpha 255. Fails when the area leaves the display.
    virtual Result<RgbaImage> capture(const CaptureDisplay& display, std::optional<CaptureArea> area) = 0;

    // The whole display as a DisplayFrame, for a window to show before the
    // user cuts from it. By default the RGBA capture, converted.
    virtual Result<DisplayFrame> capture_frame(const CaptureDisplay& display);

    // Whether a compositing manager draws the desktop: only then does a
    // transparent window show what lies below it.
    virtual bool compositing() = 0;
};

// The part of `frame`, a picture of a whole display of `width` x `height`,
// that shows `area` of that display. A picture with more pixels than the
// display has (a scaled monitor's stream) is cut at the same place, rounded
// outwards to its own pixels. Fails when the area leaves the display.
Result<RgbaImage> cut_display_area(const RgbaImage& frame, std::uint32_t width, std::uint32_t height,
                                   const CaptureArea& area);
// The same cut from a DisplayFrame, as 8-bit RGBA with alpha 255.
Result<RgbaImage> cut_display_area(const DisplayFrame& frame, std::uint32_t width, std::uint32_t height,
                                   const CaptureArea& area);

// An RGBA picture (alpha ignored) as a DisplayFrame; an empty one when the
// picture's size and pixels disagree.
DisplayFrame frame_from_rgba(const RgbaImage& image);

}  // namespace cvn::platform
