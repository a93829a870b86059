// The default window icon, drawn from the brand mark's geometry (icons/
// brand-mark.svg, a 1024-unit square): a rounded square of radius 224 and the
// monogram, a "C" (a ring through (700, 324) and (700, 700) around the
// centre, stroke 124 with round ends, open to the right) with a dot of radius
// 62 at (716, 512) in its opening. Each pixel is sampled 16 x 16 times, which
// gives the edges their antialiasing.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "config/config.h"

namespace cvn::config {
namespace {

constexpr double UNITS = 1024.0;
constexpr double CENTRE = UNITS / 2;
constexpr double CORNER_RADIUS = 224.0;
constexpr double HALF_STROKE = 62.0;
constexpr double END_X = 700.0, END_Y = 324.0;  // upper end; the lower one mirrors it
constexpr double DOT_X = 716.0, DOT_Y = 512.0, DOT_RADIUS = 62.0;

bool inside_square(double x, double y) {
    if (x < 0 || y < 0 || x > UNITS || y > UNITS) return false;
    const double r = CORNER_RADIUS;
    const double cx = std::clamp(x, r, UNITS - r);
    const double cy = std::clamp(y, r, UNITS - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool inside_monogram(double x, double y) {
    if (std::hypot(x - DOT_X, y - DOT_Y) <= DOT_RADIUS) return true;
    const double ex = END_X - CENTRE, ey = END_Y - CENTRE;
    const double ring = std::hypot(ex, ey);
    const double dx = x - CENTRE, dy = y - CENTRE;
    // The ring covers every direction except the opening between its ends.
    const double gap = std::atan2(std::abs(ey), ex);
    if (std::abs(std::atan2(dy, dx)) >= gap) return std::abs(std::hypot(dx, dy) - ring) <= HALF_STROKE;
    return std::hypot(dx - ex, std::abs(dy) - std::abs(ey)) <= HALF_STROKE;  // a round end
}

std::uint8_t mix(int from, int to, double t) {
    return static_cast<std::uint8_t>(std::lround(from + (to - from) * t));
}

}  // namespace

platform::RgbaImage default_window_icon() {
    constexpr std::uint32_t ICON_SIZE = 32;
    constexpr int SAMPLES_PER_AXIS = 16;
    platform::RgbaImage image;
    image.width = ICON_SIZE;
    image.height = ICON_SIZE;
    image.rgba.resize(std::size_t{ICON_SIZE} * ICON_SIZE * 4);
    const double scale = UNITS / ICON_SIZE;
    for (std::uint32_t py = 0; py < ICON_SIZE; ++py) {
        for (std::uint32_t px = 0; px < ICON_SIZE; ++px) {
            int square = 0, mark = 0;
            for (int sy = 0; sy < SAMPLES_PER_AXIS; ++sy) {
                for (int sx = 0; sx < SAMPLES_PER_AXIS; ++sx) {
                    const double x = (px + (sx + 0.5) / SAMPLES_PER_AXIS) * scale;
                    const double y = (py + (sy + 0.5) / SAMPLES_PER_AXIS) * scale;
                    if (!inside_square(x, y)) continue;
                    ++square;
                    if (inside_monogram(x, y)) ++mark;
                }
            }
            // Colour of the covered part, alpha of its coverage (not premultiplied).
            const double ink = square ? static_cast<double>(mark) / square : 0.0;
            std::uint8_t* p = &image.rgba[(std::size_t{py} * ICON_SIZE + px) * 4];
            p[0] = mix(0x2B, 0x07, ink);
            p[1] = mix(0xD4, 0x11, ink);
            p[2] = mix(0xA8, 0x0E, ink);
            p[3] = static_cast<std::uint8_t>(std::lround(255.0 * square / (SAMPLES_PER_AXIS * SAMPLES_PER_AXIS)));
        }
    }
    return image;
}

}  // namespace cvn::config
