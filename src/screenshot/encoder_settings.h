// The PNG encoder's zlib and filter settings. The product uses PNG_SETTINGS;
// bench/screenshot_bench measures the alternatives on a desktop-like and a
// noisy 4K frame, which is how these values were chosen.
#pragma once

#include <string>

#include <png.h>
#include <zlib.h>

#include "platform/result.h"
#include "platform/tray.h"

namespace cvn::screenshot {

struct PngSettings {
    int level;
    int strategy;
    int filters;  // PNG_FILTER_* bits
};

// Level 1 with the "up" filter: on the desktop-like 4K frame the fastest of
// the settings measured but "none" and 17 % smaller than "sub"; level 6 with
// every filter (libpng's default) is 4 times slower for 17 % less.
inline constexpr PngSettings PNG_SETTINGS{1, Z_DEFAULT_STRATEGY, PNG_FILTER_UP};

Result<std::string> encode_png_with(const platform::RgbaImage& image, const PngSettings& settings);

}  // namespace cvn::screenshot
