// The X11 capture on a real X server (the one in DISPLAY): windows filled
// with known colours at known places, read back through shared memory and
// through GetImage, through the RandR monitor list and its fallbacks.
// tests/screenshot/CMakeLists.txt runs this on Xvfb at depths 24, 30 and 16,
// and the monitor cases on Xorg with the dummy driver.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_support.h"
#include "platform/linux/x11_screen_capture.h"
#include "screenshot/screenshot.h"

namespace cvn::platform::x11 {
namespace {

using screenshot::testing::pixel;

// A client of the test's own that paints the screen: override-redirect
// windows, so no window manager moves them, filled by the server itself.
class Painter {
public:
    Painter() {
        // With nullptr, xcb_connect uses DISPLAY and reports the default screen number; the loop
        // steps the roots iterator that many times to reach that screen.
        c_ = xcb_connect(nullptr, &screen_number_);
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screen_number_; ++i) xcb_screen_next(&it);
        screen_ = it.data;
        // Searches every allowed depth for the root visual, so that pixel_of can read its channel
        // masks; visual_ stays zeroed if none matches.
        for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d))
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == screen_->root_visual) visual_ = *v.data;
    }
    // Disconnecting also frees windows still open, since the server drops a closed client's
    // resources.
    ~Painter() { xcb_disconnect(c_); }

    int depth() const { return screen_->root_depth; }
    // Sizes of the whole root window, not of any one monitor.
    std::uint32_t width() const { return screen_->width_in_pixels; }
    std::uint32_t height() const { return screen_->height_in_pixels; }
    std::uint32_t root() const { return screen_->root; }

    // The root visual's pixel for an 8-bit colour, widened exactly.
    std::uint32_t pixel_of(std::uint32_t rgb) const {
        auto put = [](std::uint32_t v8, std::uint32_t mask) {
            const int bits = std::popcount(mask), shift = std::countr_zero(mask);
            // Widens or narrows an 8-bit channel to the mask's bit count by repeating its top
            // bits. At 10 bits, 0xd0 becomes (0xd0<<2)|(0xd0>>6) = 0x343; at 5 bits it becomes
            // 0xd0>>3 = 0x1a; at 8 bits it stays 0xd0. The result is then shifted to the mask's
            // lowest set bit.
            std::uint32_t v = bits >= 8 ? (v8 << (bits - 8)) | (v8 >> (16 - bits)) : v8 >> (8 - bits);
            return (v << shift) & mask;
        };
        return put(rgb >> 16 & 0xff, visual_.red_mask) | put(rgb >> 8 & 0xff, visual_.green_mask) |
               put(rgb & 0xff, visual_.blue_mask);
    }

    void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
        const xcb_window_t id = xcb_generate_id(c_);
        // Values follow ascending mask-bit order, BACK_PIXEL before OVERRIDE_REDIRECT, as the X
        // protocol requires. A background pixel lets the server fill the window on map with no
        // drawing by this client.
        const std::uint32_t values[] = {pixel_of(rgb), 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, id);
        windows_.push_back(id);
        // GetInputFocus is a round trip, so its reply arrives only after the server has handled
        // the queued create and map. xcb allocates the reply with malloc, hence free.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // painted once this returns
    }
    void clear() {
        // Destroys every window made since the last clear, then waits the same way so the next
        // test starts from the bare root.
        for (auto id : windows_) xcb_destroy_window(c_, id);
        windows_.clear();
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

private:
    xcb_connection_t* c_;
    int screen_number_ = 0;
    xcb_screen_t* screen_;
    xcb_visualtype_t visual_{};
    std::vector<xcb_window_t> windows_;
};

// The whole screen is the first display on Xvfb; the tests paint into it.
struct Scene {
    // Colours as 0xRRGGBB; GREY's three channels all differ, so a swap of channels changes the
    // value read back.
    static constexpr std::uint32_t RED = 0xd01020, GREEN = 0x20c040, BLUE = 0x1030e0, GREY = 0x7f8081;
    explicit Scene(Painter& p) : painter(p) {
        // The grey full-screen window is mapped first and the others stack above it. Red covers
        // [10,40)x[20,60), green [100,107)x[50,53), and blue the last 5x5 corner, so the screen's
        // final pixel is known.
        painter.fill(0, 0, std::uint16_t(p.width()), std::uint16_t(p.height()), GREY);
        painter.fill(10, 20, 30, 40, RED);
        painter.fill(100, 50, 7, 3, GREEN);
        painter.fill(std::int16_t(p.width() - 5), std::int16_t(p.height() - 5), 5, 5, BLUE);
    }
    ~Scene() { painter.clear(); }
    Painter& painter;
};

// Turns 0xRRGGBB into the opaque 0xRRGGBBAA that pixel() returns.
std::uint32_t rgba(std::uint32_t rgb) { return rgb << 8 | 0xff; }

// A region over the red block's top-left corner, and its cut as a PNG.
const region_capture::Region CUT{9.5, 19.5, 31, 3};
// CUT rounds outwards to x 9..41 and y floor(19.5)=19 .. ceil(22.5)=23, a 32x4 cut. Its (0,0) is
// screen (9,19), which is grey; (1,1) is (10,20), red's first pixel; (31,1) is (40,20), just past
// red. PNG is required because only it keeps these colours exact.
void expect_cut_at_the_red_corner(const Result<std::string>& url) {
    ASSERT_TRUE(url.ok()) << url.error();
    ASSERT_EQ(url.value().rfind("data:image/png;base64,", 0), 0u);
    auto image = screenshot::testing::decode_data_url(url.value());
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 32u);  // 9 .. ceil(40.5) = 41
    EXPECT_EQ(pixel(*image, 0, 0), rgba(Scene::GREY));
    EXPECT_EQ(pixel(*image, 1, 1), rgba(Scene::RED));
    EXPECT_EQ(pixel(*image, 31, 1), rgba(Scene::GREY));
}

// The bool parameter chooses the pixel path: true should report "shm", false "get-image".
class X11Capture : public ::testing::TestWithParam<bool> {};

TEST_P(X11Capture, KnownColoursAtKnownPlacesWholeAndInPart) {
    Painter painter;
    Scene scene(painter);
    // Minor version 5 is the top RandR level in the fallbacks test, where the monitor list is
    // read.
    auto session = open_screen_capture("", CaptureOptions{GetParam(), 5});
    ASSERT_TRUE(session.ok()) << session.error();
    auto displays = session.value()->displays();
    ASSERT_TRUE(displays.ok()) << displays.error();
    ASSERT_FALSE(displays.value().empty());
    const CaptureDisplay& d = displays.value()[0];
    // On Xvfb the first display is the whole screen at the origin, so the pixel coordinates below
    // are also screen coordinates.
    ASSERT_EQ(d.x.value(), 0);
    ASSERT_EQ(d.width.value(), painter.width());

    auto whole = session.value()->capture(d, std::nullopt);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(session.value()->last_pixel_path(), GetParam() ? "shm" : "get-image");
    const auto& image = whole.value();
    ASSERT_EQ(image.width, painter.width());
    ASSERT_EQ(image.height, painter.height());
    // Red's first pixel, its last inside pixel (39,59), then (40,60) just outside; (106,52) is
    // green's last pixel.
    EXPECT_EQ(pixel(image, 10, 20), rgba(Scene::RED));
    EXPECT_EQ(pixel(image, 39, 59), rgba(Scene::RED));
    EXPECT_EQ(pixel(image, 40, 60), rgba(Scene::GREY));
    EXPECT_EQ(pixel(image, 106, 52), rgba(Scene::GREEN));
    EXPECT_EQ(pixel(image, painter.width() - 1, painter.height() - 1), rgba(Scene::BLUE));

    // An 8x4 area from (100,50) reaches one pixel past green's 7x3 block: (6,2) is still green and
    // (7,3) is grey.
    auto part = session.value()->capture(d, CaptureArea{100, 50, 8, 4});
    ASSERT_TRUE(part.ok()) << part.error();
    ASSERT_EQ(part.value().width, 8u);
    EXPECT_EQ(pixel(part.value(), 0, 0), rgba(Scene::GREEN));
    EXPECT_EQ(pixel(part.value(), 6, 2), rgba(Scene::GREEN));
    EXPECT_EQ(pixel(part.value(), 7, 3), rgba(Scene::GREY));

    // Starts on the last column but is 2 wide, so it runs past the screen and must be refused.
    EXPECT_FALSE(session.value()->capture(d, CaptureArea{painter.width() - 1, 0, 2, 2}).ok());
}

TEST_P(X11Capture, PngDataUrlCarriesTheExactPixels) {
    Painter painter;
    Scene scene(painter);
    auto session = open_screen_capture("", CaptureOptions{GetParam(), 5});
    ASSERT_TRUE(session.ok()) << session.error();
    const auto first = session.value()->displays().value()[0];
    // The display's handle is passed as a 32-bit id next to the region; the expected result is the
    // same as the frame cut in the next test.
    expect_cut_at_the_red_corner(screenshot::capture_display_blocking(*session.value(), {CUT, std::uint32_t(first.handle)}));
}

// The frame a selection window shows: opaque words 0xffRRGGBB that stay
// valid once the session is gone, and a cut from it has the exact pixels.
TEST_P(X11Capture, TheDisplaysFrameHoldsTheKnownColoursOpaqueBeyondItsSession) {
    Painter painter;
    Scene scene(painter);
    auto session = open_screen_capture("", CaptureOptions{GetParam(), 5});
    ASSERT_TRUE(session.ok()) << session.error();
    const CaptureDisplay d = session.value()->displays().value()[0];
    auto captured = session.value()->capture_frame(d);
    ASSERT_TRUE(captured.ok()) << captured.error();
    EXPECT_EQ(session.value()->last_pixel_path(), GetParam() ? "shm" : "get-image");
    session.value().reset();

    const DisplayFrame& frame = captured.value();
    ASSERT_EQ(frame.width, painter.width());
    ASSERT_EQ(frame.height, painter.height());
    // Frame words are row-major, width per row, in 0xAARRGGBB form. Expected values therefore OR
    // opaque alpha into the top byte, unlike rgba(), which puts it in the low byte.
    auto word = [&](std::uint32_t x, std::uint32_t y) { return frame.pixels[std::size_t(y) * frame.width + x]; };
    EXPECT_EQ(word(0, 0), 0xff000000u | Scene::GREY);
    EXPECT_EQ(word(10, 20), 0xff000000u | Scene::RED);
    EXPECT_EQ(word(39, 59), 0xff000000u | Scene::RED);
    EXPECT_EQ(word(40, 60), 0xff000000u | Scene::GREY);
    EXPECT_EQ(word(106, 52), 0xff000000u | Scene::GREEN);
    EXPECT_EQ(word(painter.width() - 1, painter.height() - 1), 0xff000000u | Scene::BLUE);

    // The screen's size serves as the display size, since on Xvfb the first display is the whole
    // screen.
    expect_cut_at_the_red_corner(screenshot::cut_frame_blocking(frame, painter.width(), painter.height(), CUT));
}

// Names each instance after its pixel path, so failures show which path broke.
INSTANTIATE_TEST_SUITE_P(PixelPath, X11Capture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "GetImage"; });

TEST(X11Fallbacks, MonitorsCrtcsAndTheRootWindowGiveTheWholeScreenAsThePrimaryDisplay) {
    Painter painter;
    // Xvfb names no primary output: its sole display is the primary one.
    for (int minor : {5, 4, 0}) {
        auto session = open_screen_capture("", CaptureOptions{true, minor});
        ASSERT_TRUE(session.ok()) << session.error();
        auto displays = session.value()->displays();
        ASSERT_TRUE(displays.ok()) << displays.error();
        ASSERT_EQ(displays.value().size(), 1u) << minor;
        const CaptureDisplay& d = displays.value()[0];
        EXPECT_EQ(d.width.value(), painter.width());
        EXPECT_EQ(d.height.value(), painter.height());
        ASSERT_TRUE(d.primary.ok()) << minor;
        EXPECT_TRUE(d.primary.value()) << minor;
        // With RandR disabled the display is the root window itself: its handle is the root's id,
        // and it has no name.
        if (minor == 0) {
            EXPECT_EQ(d.handle, painter.root());
            EXPECT_FALSE(d.name.ok()) << "the root window has no name: listed as \"\"";
        }
        // Capture must work from a display found at any of the levels.
        EXPECT_TRUE(session.value()->capture(d, CaptureArea{0, 0, 4, 4}).ok());
    }
}

TEST(X11Compositing, AnOwnerOfTheCompositingSelectionIsSeen) {
    auto session = open_screen_capture("");
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_FALSE(session.value()->compositing()) << "with-x.sh starts no compositing manager";
    // The child runs xcompmgr; if exec fails, _exit leaves at once without running the test
    // process's exit handlers or destructors.
    const pid_t manager = fork();
    if (manager == 0) {
        execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(manager, 0);
    bool seen = false;
    // Polls up to 200 times with 25 ms gaps (about 5 s), because the manager takes the compositing
    // selection some time after it starts.
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = session.value()->compositing();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Stops and reaps the child whether or not it was seen, so no manager outlives the test.
    kill(manager, SIGTERM);
    waitpid(manager, nullptr, 0);
    EXPECT_TRUE(seen);
}

TEST(X11Depth, UnsupportedDepthFailsWithAText) {
    Painter painter;
    // Meant for a depth-16 server; at 24 or 30 capture succeeds, so there is nothing to check.
    if (painter.depth() == 24 || painter.depth() == 30) GTEST_SKIP() << "runs on a depth-16 server";
    auto session = open_screen_capture("");
    ASSERT_TRUE(session.ok());
    auto d = session.value()->displays().value()[0];
    auto image = session.value()->capture(d, std::nullopt);
    ASSERT_FALSE(image.ok());
    EXPECT_NE(image.error().find("colour depth 16"), std::string::npos) << image.error();
}

TEST(X11Display, UnreachableServerIsAText) {
    // Display :4711 has no server, and the error must name the display string it tried.
    auto session = open_screen_capture(":4711");
    ASSERT_FALSE(session.ok());
    EXPECT_NE(session.error().find(":4711"), std::string::npos) << session.error();
}

}  // namespace
}  // namespace cvn::platform::x11
