#include "platform/screen_capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cvn::platform {

Result<RgbaImage> cut_display_area(const RgbaImage& frame, std::uint32_t width, std::uint32_t height,
                                   const CaptureArea& area) {
    if (width == 0 || height == 0 || frame.width == 0 || frame.height == 0 ||
        frame.rgba.size() != std::size_t(frame.width) * frame.height * 4)
        return fail("the display's picture is empty");
    if (area.width == 0 || area.height == 0 || std::uint64_t(area.x) + area.width > width ||
        std::uint64_t(area.y) + area.height > height)
        return fail("the capture area lies outside the display");
    const double sx = double(frame.width) / width, sy = double(frame.height) / height;
    const auto left = std::min(frame.width - 1, std::uint32_t(std::floor(area.x * sx)));
    const auto top = std::min(frame.height - 1, std::uint32_t(std::floor(area.y * sy)));
    const auto right =
        std::clamp(std::uint32_t(std::ceil((double(area.x) + area.width) * sx)), left + 1, frame.width);
    const auto bottom =
        std::clamp(std::uint32_t(std::ceil((double(area.y) + area.height) * sy)), top + 1, frame.height);
    RgbaImage out;
    out.width = right - left;
    out.height = bottom - top;
    out.rgba.resize(std::size_t(out.width) * out.height * 4);
    const std::size_t row = std::size_t(out.width) * 4;
    for (std::uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.rgba.data() + row * y, frame.rgba.data() + (std::size_t(top + y) * frame.width + left) * 4, row);
    return out;
}

}  // namespace cvn::platform
