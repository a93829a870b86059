/*
 * Cuts a rectangle of a display out of a captured picture, and converts between the two picture
 * forms: 8-bit RGBA bytes and 0xffRRGGBB words. Both cut_display_area overloads share picture_cut,
 * which maps the area from display pixels to picture pixels, and blank_image, which sizes the
 * output. They differ only in how each row is copied. capture_frame gives the default
 * whole-display DisplayFrame by passing the RGBA capture through frame_from_rgba.
 */
#include "platform/screen_capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cvn::platform {
namespace {

// The picture's pixels that show `area` of a `width` x `height` display, as
// rows [top, bottom) and columns [left, right) of a picture of `frame_width`
// x `frame_height`.
struct PictureCut {
    std::uint32_t left, top, right, bottom;
};

// Scales the area by the picture-to-display ratio, rounding the start down and the end up so that
// no pixel of the area is lost. For example, a 2400-wide picture of a 1920-wide display gives sx
// 1.25, so area x 1, width 1 becomes columns [1, 3). Every cut holds at least one pixel and stays
// inside the picture.
Result<PictureCut> picture_cut(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t width,
                               std::uint32_t height, const CaptureArea& area) {
    // The sums are taken in 64 bits, so a large x plus width cannot wrap around past the check.
    if (area.width == 0 || area.height == 0 || std::uint64_t(area.x) + area.width > width ||
        std::uint64_t(area.y) + area.height > height)
        return fail("the capture area lies outside the display");
    const double sx = double(frame_width) / width, sy = double(frame_height) / height;
    // Capping at the last pixel keeps left + 1 no greater than frame_width, which the clamp below
    // needs as its lower bound.
    const auto left = std::min(frame_width - 1, std::uint32_t(std::floor(area.x * sx)));
    const auto top = std::min(frame_height - 1, std::uint32_t(std::floor(area.y * sy)));
    const auto right = std::clamp(std::uint32_t(std::ceil((double(area.x) + area.width) * sx)), left + 1, frame_width);
    const auto bottom =
        std::clamp(std::uint32_t(std::ceil((double(area.y) + area.height) * sy)), top + 1, frame_height);
    return PictureCut{left, top, right, bottom};
}

RgbaImage blank_image(const PictureCut& cut) {
    RgbaImage out;
    out.width = cut.right - cut.left;
    out.height = cut.bottom - cut.top;
    out.rgba.resize(std::size_t(out.width) * out.height * 4);
    return out;
}

}  // namespace

Result<DisplayFrame> ScreenCapture::capture_frame(const CaptureDisplay& display) {
    auto image = capture(display, std::nullopt);
    // A failure of the RGBA capture is passed on with its own text.
    if (!image) return fail(image.error());
    DisplayFrame frame = frame_from_rgba(image.value());
    if (!frame.pixels) return fail("the display's picture is empty");
    return frame;
}

Result<RgbaImage> cut_display_area(const RgbaImage& frame, std::uint32_t width, std::uint32_t height,
                                   const CaptureArea& area) {
    // Refuses a picture whose byte count does not match its size, so the row copies below cannot
    // read past its buffer.
    if (width == 0 || height == 0 || frame.width == 0 || frame.height == 0 ||
        frame.rgba.size() != std::size_t(frame.width) * frame.height * 4)
        return fail("the display's picture is empty");
    auto cut = picture_cut(frame.width, frame.height, width, height, area);
    if (!cut) return fail(cut.error());
    RgbaImage out = blank_image(cut.value());
    // Each row of the cut is contiguous in both pictures, so it is one copy of out.width pixels
    // starting at column left of source row top + y.
    const std::size_t row = std::size_t(out.width) * 4;
    for (std::uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.rgba.data() + row * y,
                    frame.rgba.data() + (std::size_t(cut.value().top + y) * frame.width + cut.value().left) * 4, row);
    return out;
}

Result<RgbaImage> cut_display_area(const DisplayFrame& frame, std::uint32_t width, std::uint32_t height,
                                   const CaptureArea& area) {
    if (width == 0 || height == 0 || frame.width == 0 || frame.height == 0 || !frame.pixels)
        return fail("the display's picture is empty");
    auto cut = picture_cut(frame.width, frame.height, width, height, area);
    if (!cut) return fail(cut.error());
    RgbaImage out = blank_image(cut.value());
    std::uint8_t* dst = out.rgba.data();
    for (std::uint32_t y = cut.value().top; y < cut.value().bottom; ++y) {
        const std::uint32_t* src = frame.pixels.get() + std::size_t(y) * frame.width;
        for (std::uint32_t x = cut.value().left; x < cut.value().right; ++x, dst += 4) {
            // Unpacks the 0xffRRGGBB word into R, G and B bytes; the word's own alpha is dropped
            // and 255 is written instead.
            const std::uint32_t p = src[x];
            dst[0] = std::uint8_t(p >> 16);
            dst[1] = std::uint8_t(p >> 8);
            dst[2] = std::uint8_t(p);
            dst[3] = 255;
        }
    }
    return out;
}

DisplayFrame frame_from_rgba(const RgbaImage& image) {
    const std::size_t count = std::size_t(image.width) * image.height;
    // On a mismatch this returns a frame with null pixels, which capture_frame reports as an empty
    // picture.
    if (count == 0 || image.rgba.size() != count * 4) return {};
    // Left uninitialised, because the loop below writes every one of the count words.
    auto pixels = std::make_shared_for_overwrite<std::uint32_t[]>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = image.rgba.data() + i * 4;
        pixels[i] = 0xff000000u | std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    }
    return DisplayFrame{image.width, image.height, std::move(pixels)};
}

}  // namespace cvn::platform
