/*
 * Lists displays, finds one by id, and turns a capture into a data URL. A live capture flows from
 * find_display through region_to_capture_rect to screen.capture and encode_screenshot. A frozen
 * frame goes through the same rectangle rule and then platform::cut_display_area. Ids are display
 * handles cut to 32 bits, both when listing and when searching, so a listed id finds its display
 * again.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/base64.h"
#include "screenshot/screenshot.h"

namespace cvn::screenshot {
namespace {

// Zero, negative and NaN values give 0, since the negated comparison is true for NaN. Values at or
// above 4,294,967,295 give that maximum, and the rest are truncated.
std::uint32_t to_u32_saturated(double value) {
    if (!(value > 0)) return 0;
    if (value >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

Result<std::string> encode_as_url(const platform::RgbaImage& image) {
    auto encoded = encode_screenshot(image);
    if (!encoded) return fail(encoded.error());
    return data_url(encoded.value());
}

}  // namespace

OrderedJson to_json(const DisplayInfo& d) {
    OrderedJson out = OrderedJson::object();
    out["id"] = d.id;
    out["name"] = d.name;
    out["width"] = d.width;
    out["height"] = d.height;
    out["primary"] = d.primary;
    return out;
}

Result<std::vector<DisplayInfo>> list_displays_blocking(platform::ScreenCapture& screen) {
    auto displays = screen.displays();
    if (!displays) return fail(displays.error());
    std::vector<DisplayInfo> out;
    out.reserve(displays.value().size());
    for (const auto& d : displays.value()) {
        DisplayInfo info;
        info.id = static_cast<std::uint32_t>(d.handle);
        info.name = d.name ? d.name.value() : std::string();
        info.width = d.width ? d.width.value() : 0;
        info.height = d.height ? d.height.value() : 0;
        info.primary = d.primary ? d.primary.value() : false;
        out.push_back(std::move(info));
    }
    return out;
}

Result<platform::CaptureDisplay> find_display(platform::ScreenCapture& screen, std::uint32_t display_id) {
    auto displays = screen.displays();
    if (!displays) return fail(displays.error());
    // When two handles share their low 32 bits, the first one in order wins.
    for (auto& d : displays.value())
        if (static_cast<std::uint32_t>(d.handle) == display_id) return std::move(d);
    return fail(DISPLAY_DISCONNECTED_TEXT);
}

Result<DisplayGeometry> display_geometry_blocking(platform::ScreenCapture& screen, std::uint32_t display_id) {
    auto display = find_display(screen, display_id);
    if (!display) return fail(display.error());
    const auto& d = display.value();
    if (!d.x) return fail(d.x.error());
    if (!d.y) return fail(d.y.error());
    if (!d.width) return fail(d.width.error());
    if (!d.height) return fail(d.height.error());
    return DisplayGeometry{d.x.value(), d.y.value(), d.width.value(), d.height.value()};
}

Result<CaptureRect> region_to_capture_rect(const region_capture::Region& r, std::uint32_t width, std::uint32_t height) {
    const double W = width, H = height;
    // All checks run on the unrounded doubles, so a NaN or infinity is refused before any
    // rounding. The half-pixel tolerance lets a selection that ends just past an edge through, and
    // the min with W and H below pulls it back inside.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height) ||
        r.x < 0 || r.y < 0 || r.width < MIN_REGION_SIDE || r.height < MIN_REGION_SIDE ||
        r.x + r.width > W + EDGE_TOLERANCE || r.y + r.height > H + EDGE_TOLERANCE)
        return fail(REGION_OUTSIDE_TEXT);
    // On a 1920-wide display, x 1900.2 with width 20.2 ends at 1920.4, which is allowed. Left is
    // 1900 and right is min(1921, 1920) = 1920, so the width is 20. Because x is at least 0 and
    // each side at least 2, right always exceeds left.
    const std::uint32_t left = to_u32_saturated(std::floor(r.x));
    const std::uint32_t top = to_u32_saturated(std::floor(r.y));
    const std::uint32_t right = to_u32_saturated(std::min(std::ceil(r.x + r.width), W));
    const std::uint32_t bottom = to_u32_saturated(std::min(std::ceil(r.y + r.height), H));
    return CaptureRect{left, top, right - left, bottom - top};
}

Result<std::string> capture_display_blocking(platform::ScreenCapture& screen, const CaptureRequest& request) {
    // Only a region capture waits, and it waits before the lookup, so the size the region is
    // checked against is read after the pause.
    if (request.region) std::this_thread::sleep_for(REGION_CAPTURE_DELAY);
    auto display = find_display(screen, request.display_id);
    if (!display) return fail(display.error());
    std::optional<platform::CaptureArea> area;
    if (request.region) {
        const auto& d = display.value();
        if (!d.width) return fail(d.width.error());
        if (!d.height) return fail(d.height.error());
        auto rect = region_to_capture_rect(*request.region, d.width.value(), d.height.value());
        if (!rect) return fail(rect.error());
        area = rect.value();
    }
    auto image = screen.capture(display.value(), area);
    if (!image) return fail(image.error());
    return encode_as_url(image.value());
}

Result<std::string> cut_frame_blocking(const platform::DisplayFrame& frame, std::uint32_t width, std::uint32_t height,
                                       const region_capture::Region& region) {
    // The region is checked against the display's size rather than the frame's.
    auto rect = region_to_capture_rect(region, width, height);
    if (!rect) return fail(rect.error());
    auto cut = platform::cut_display_area(frame, width, height, rect.value());
    if (!cut) return fail(cut.error());
    return encode_as_url(cut.value());
}

std::string data_url(const EncodedImage& image) {
    // The base64 text is appended into the same string right after the prefix.
    std::string out = "data:image/" + image.format + ";base64,";
    base64_encode_append(image.bytes, out);
    return out;
}

}  // namespace cvn::screenshot
