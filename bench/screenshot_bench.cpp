// Screenshot benchmark: a 3840 x 2160 capture of the X screen, encoded and
// turned into a data URL exactly as `capture_screenshot` does it, for a
// desktop-like frame and for a noisy worst case (every pixel random, which
// no encoder can shrink: PNG, then three JPEGs, then the too-large text).
// The reference is ImageMagick on the same frame: `import -window root`
// into `convert` writing a PNG. Also prints the PNG settings measured on
// both frames, which is how the encoder's settings were chosen.
//
// Run: bench/screenshot_bench.sh (a 4K Xvfb of its own), or on a display of
// 3840 x 2160: build-test/bench/screenshot_bench.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/linux/x11_screen_capture.h"
#include "screenshot/encoder_settings.h"
#include "screenshot/screenshot.h"

namespace {

using Clock = std::chrono::steady_clock;
using cvn::platform::RgbaImage;
// Fixed frame size. Stage::ok refuses any other screen size, so the frame builders and Stage::show
// can index by W and H directly.
constexpr std::uint32_t W = 3840, H = 2160;

// Uses the steady clock, so changes to the system clock during a run do not skew the timings.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        f();
        times.push_back(ms_since(t));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void fill_rect(RgbaImage& img, int x0, int y0, int w, int h, std::uint32_t rgb) {
    // Clips to the frame: the loops start at max(0, x0) and max(0, y0) and stop at W and H, so
    // partly off-frame rectangles are cut. Bytes are R, G, B from 0xRRGGBB and alpha 255.
    for (int y = std::max(0, y0); y < std::min<int>(H, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min<int>(W, x0 + w); ++x) {
            auto* p = img.rgba.data() + (std::size_t(y) * W + x) * 4;
            p[0] = rgb >> 16, p[1] = rgb >> 8, p[2] = rgb, p[3] = 255;
        }
}

// A wallpaper gradient, a task bar, windows with title bars, lines of
// text-like glyphs on white and dark, and a few photo-like tiles.
RgbaImage desktop_frame() {
    // The zero-filled buffer holds 3840 * 2160 * 4 = 33,177,600 bytes.
    RgbaImage img{W, H, std::vector<std::uint8_t>(std::size_t(W) * H * 4)};
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            auto* p = img.rgba.data() + (std::size_t(y) * W + x) * 4;
            // Red runs from 20 to 79 across, green from 40 to 119 down, and blue from 90 to 129
            // along the diagonal.
            p[0] = std::uint8_t(20 + x * 60 / W), p[1] = std::uint8_t(40 + y * 80 / H), p[2] = std::uint8_t(90 + (x + y) * 40 / (W + H)),
            p[3] = 255;
        }
    // A fixed seed makes every run draw the same text and tiles, so sizes are comparable between
    // runs and settings.
    std::mt19937 rng(42);
    // The task bar covers the bottom 64 rows across the full width.
    fill_rect(img, 0, H - 64, W, 64, 0x202428);
    struct Win { int x, y, w, h; std::uint32_t bg, fg; };
    const Win wins[] = {{120, 100, 1900, 1300, 0xffffff, 0x202020}, {1700, 500, 1800, 1200, 0x1e1e1e, 0xd4d4d4},
                        {300, 1450, 1300, 560, 0xf3f3f3, 0x333333}};
    for (const auto& w : wins) {
        // A 40-row title bar with the body below it, so each window is h rows tall in total.
        fill_rect(img, w.x, w.y, w.w, 40, 0xdadde1);
        fill_rect(img, w.x, w.y + 40, w.w, w.h - 40, w.bg);
        // Text: glyph-sized marks in lines, with word gaps and ragged ends.
        for (int line = w.y + 70; line + 20 < w.y + w.h; line += 30) {
            // Lines start indented by 0, 40 or 80 pixels and end 40 to 439 pixels before the right
            // edge.
            int x = w.x + 24 + int(rng() % 3) * 40;
            const int end = w.x + w.w - 40 - int(rng() % 400);
            while (x < end) {
                // Each word has 3 to 10 glyph cells, 11 pixels wide, each holding five marks of
                // 1-2 by 2-5 pixels inside a 7 by 14 box.
                const int word = 3 + int(rng() % 8);
                for (int c = 0; c < word && x < end; ++c, x += 11)
                    for (int k = 0; k < 5; ++k)
                        fill_rect(img, x + int(rng() % 7), line + int(rng() % 14), 1 + int(rng() % 2), 2 + int(rng() % 4),
                                  w.fg);
                // Skips one empty cell after each word as the word gap.
                x += 11;
            }
        }
    }
    for (int t = 0; t < 6; ++t) {  // photo-like tiles: noise over a colour
        // Two rows of three 400 by 130 tiles, 420 pixels apart across and 150 apart down, ending
        // at row 2059 above the task bar. Alpha keeps the gradient's 255.
        const int x0 = 2200 + (t % 3) * 420, y0 = 1780 + (t / 3) * 150;
        for (int y = y0; y < y0 + 130; ++y)
            for (int x = x0; x < x0 + 400; ++x) {
                auto* p = img.rgba.data() + (std::size_t(y) * W + x) * 4;
                p[0] = std::uint8_t(120 + rng() % 60), p[1] = std::uint8_t(80 + rng() % 60), p[2] = std::uint8_t(60 + rng() % 60);
            }
    }
    return img;
}

RgbaImage noisy_frame() {
    // Seed 7. Each pixel takes the low three bytes of one 32-bit draw, with red from the lowest
    // byte.
    RgbaImage img{W, H, std::vector<std::uint8_t>(std::size_t(W) * H * 4)};
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
        const std::uint32_t r = rng();
        img.rgba[i] = r, img.rgba[i + 1] = r >> 8, img.rgba[i + 2] = r >> 16, img.rgba[i + 3] = 255;
    }
    return img;
}

// Shows `img` on the whole screen in an override-redirect window.
class Stage {
public:
    Stage() {
        // Connects to the default display and keeps its first screen. Callers check ok() before
        // calling show.
        c_ = xcb_connect(nullptr, nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~Stage() { xcb_disconnect(c_); }
    bool ok() const {
        // Requires exactly W x H at depth 24, because show uploads depth-24 rows that are W pixels
        // wide.
        return !xcb_connection_has_error(c_) && screen_->width_in_pixels == W && screen_->height_in_pixels == H &&
               screen_->root_depth == 24;
    }
    void show(const RgbaImage& img) {
        // Each call replaces the previous window with a new one.
        if (window_) xcb_destroy_window(c_, window_);
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {1};
        // Override-redirect (value 1) keeps the window manager from placing or decorating the
        // window, so it covers the root from 0,0.
        xcb_create_window(c_, 24, window_, screen_->root, 0, 0, W, H, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, window_, 0, nullptr);
        // Each strip is 16 rows of 3840 pixels at 4 bytes, 245,760 bytes per put_image. 2160 / 16
        // gives 135 strips with no remainder.
        constexpr std::uint32_t rows = 16;  // within the core request size
        std::vector<std::uint8_t> strip(std::size_t(W) * rows * 4);
        for (std::uint32_t y = 0; y < H; y += rows) {
            for (std::size_t i = 0; i < std::size_t(W) * rows; ++i) {
                const auto* s = img.rgba.data() + (std::size_t(y) * W) * 4 + i * 4;
                // Writes each pixel as B, G, R and a zero pad byte.
                strip[i * 4] = s[2], strip[i * 4 + 1] = s[1], strip[i * 4 + 2] = s[0], strip[i * 4 + 3] = 0;
            }
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc, W, rows, 0, std::int16_t(y), 0, 24,
                          std::uint32_t(strip.size()), strip.data());
        }
        xcb_free_gc(c_, gc);
        // A round trip: waiting for this reply means the server has handled all 135 uploads before
        // timing starts. The reply itself is discarded.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    xcb_window_t window_ = 0;
};

struct Ours {
    // Timings of one run. total_ms starts before the session opens, so it also covers setup and
    // building the outcome text.
    double total_ms = 0, capture_ms = 0, encode_ms = 0, base64_ms = 0;
    std::string outcome;
};

Ours run_ours(int runs) {
    // Sorts the runs by total and returns the middle one, so its parts come from a single run
    // rather than separate medians.
    Ours best;
    std::vector<Ours> all;
    for (int i = 0; i < runs; ++i) {
        Ours o;
        const auto t0 = Clock::now();
        // A fresh capture session per run, so capture_ms includes connecting and listing displays.
        // The first display is the one captured.
        auto session = cvn::platform::x11::open_screen_capture("");
        auto displays = session.value()->displays();
        auto image = session.value()->capture(displays.value()[0], std::nullopt);
        o.capture_ms = ms_since(t0);
        const auto t1 = Clock::now();
        auto encoded = cvn::screenshot::encode_screenshot(image.value());
        o.encode_ms = ms_since(t1);
        // When encoding fails, base64_ms stays 0, but total_ms still includes the failed encode
        // attempts.
        if (encoded) {
            const auto t2 = Clock::now();
            const std::string url = cvn::screenshot::data_url(encoded.value());
            o.base64_ms = ms_since(t2);
            o.outcome = encoded.value().format + " " + std::to_string(encoded.value().bytes.size()) + " B, URL " +
                        std::to_string(url.size()) + " chars";
        } else {
            o.outcome = "too large (" + std::string("PNG and JPEG 95/90/85 all over the limit)");
        }
        o.total_ms = ms_since(t0);
        all.push_back(o);
    }
    std::sort(all.begin(), all.end(), [](const Ours& a, const Ours& b) { return a.total_ms < b.total_ms; });
    return all[all.size() / 2];
}

double run_imagemagick(int runs) {
    // Median time of the shell pipeline that grabs the root window and writes a PNG. A failure is
    // reported, but its time is still counted.
    return median_ms(runs, [] {
        if (std::system("import -window root miff:- | convert miff:- png:/tmp/cvn-screenshot-bench.png") != 0)
            std::fprintf(stderr, "ImageMagick failed\n");
    });
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument sets the run count, at least 1. The default is 5.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    Stage stage;
    if (!stage.ok()) {
        std::fprintf(stderr, "screenshot_bench needs a 3840x2160 depth-24 X screen: run bench/screenshot_bench.sh\n");
        return 2;
    }
    const RgbaImage desktop = desktop_frame();
    const RgbaImage noisy = noisy_frame();

    (void)cvn::screenshot::encode_png(desktop);  // warm up: the first row is not to pay for cold memory
    std::printf("PNG settings (one encode of each frame):\n");
    struct Choice { const char* name; cvn::screenshot::PngSettings s; };
    // Each choice is a compression level, a zlib strategy and a set of PNG filters.
    const Choice choices[] = {
        {"product setting", cvn::screenshot::PNG_SETTINGS},
        {"level 1, filter sub", {1, Z_DEFAULT_STRATEGY, PNG_FILTER_SUB}},
        {"level 1, filter none", {1, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE}},
        {"level 1, filter up", {1, Z_DEFAULT_STRATEGY, PNG_FILTER_UP}},
        {"level 1, all filters", {1, Z_DEFAULT_STRATEGY, PNG_ALL_FILTERS}},
        {"level 1, RLE, filter sub", {1, Z_RLE, PNG_FILTER_SUB}},
        {"level 1, RLE, filter up", {1, Z_RLE, PNG_FILTER_UP}},
        {"level 1, RLE, filter none", {1, Z_RLE, PNG_FILTER_NONE}},
        {"level 2, filter up", {2, Z_DEFAULT_STRATEGY, PNG_FILTER_UP}},
        {"level 3, filter sub", {3, Z_DEFAULT_STRATEGY, PNG_FILTER_SUB}},
        {"level 6 (libpng default), all filters", {6, Z_DEFAULT_STRATEGY, PNG_ALL_FILTERS}},
    };
    for (const auto& c : choices) {
        std::size_t sizes[2];
        double times[2];
        const RgbaImage* frames[2] = {&desktop, &noisy};
        // One timed encode per frame and setting, so these figures are single samples, not
        // medians.
        for (int f = 0; f < 2; ++f) {
            const auto t = Clock::now();
            sizes[f] = cvn::screenshot::encode_png_with(*frames[f], c.s).value().size();
            times[f] = ms_since(t);
        }
        std::printf("  %-40s desktop %7.1f ms %9zu B   noisy %7.1f ms %9zu B\n", c.name, times[0], sizes[0], times[1],
                    sizes[1]);
    }

    struct Row { const char* name; Ours ours; double im; };
    std::vector<Row> rows;
    // Shows each frame full-screen, then times ours and the reference. The reference gets half as
    // many runs with at least one, e.g. 5 runs gives 2.
    for (auto [name, frame] : {std::pair<const char*, const RgbaImage*>{"desktop", &desktop}, {"noisy", &noisy}}) {
        stage.show(*frame);
        Ours ours = run_ours(runs);
        const double im = run_imagemagick(std::max(1, runs / 2));
        std::printf("%s 4K: ours %.1f ms (capture %.1f, encode %.1f, base64 %.1f; %s); ImageMagick import+convert PNG %.1f ms\n",
                    name, ours.total_ms, ours.capture_ms, ours.encode_ms, ours.base64_ms, ours.outcome.c_str(), im);
        rows.push_back({name, ours, im});
    }
    // The speed-up is the reference time divided by ours. rows[0] is the desktop frame and rows[1]
    // the noisy one, in loop order.
    std::printf("screenshot_bench 3840x2160: desktop %.0f ms vs ImageMagick %.0f ms (%.1fx faster); noisy worst case %.0f ms vs %.0f ms (%.1fx faster)\n",
                rows[0].ours.total_ms, rows[0].im, rows[0].im / rows[0].ours.total_ms, rows[1].ours.total_ms, rows[1].im,
                rows[1].im / rows[1].ours.total_ms);
    return 0;
}
