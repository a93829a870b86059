// Several monitors on Xorg with the dummy driver (RandR outputs DUMMY0..15
// placed with xrandr): the list, ids stable across a re-plug, a removed
// display's id giving its text, mirrors listed once, capture of the second
// monitor. Run by tests/screenshot/CMakeLists.txt on its own server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "image_support.h"
#include "platform/linux/x11_screen_capture.h"
#include "screenshot/screenshot.h"

namespace cvn::platform::x11 {
namespace {

void xrandr(const std::string& args) { ASSERT_EQ(std::system(("xrandr " + args).c_str()), 0) << args; }

std::map<std::string, CaptureDisplay> by_name(X11ScreenCapture& session) {
    std::map<std::string, CaptureDisplay> out;
    auto displays = session.displays();
    EXPECT_TRUE(displays.ok()) << displays.error();
    if (displays)
        for (auto& d : displays.value()) out.emplace(d.name.ok() ? d.name.value() : "?", d);
    return out;
}

TEST(X11Monitors, SideBySideUnpluggedReplugedAndMirrored) {
    xrandr("--newmode m800 40.00 800 840 968 1056 600 601 605 628 +hsync +vsync");
    xrandr("--newmode m1024 65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync");
    xrandr("--addmode DUMMY0 m800");
    xrandr("--addmode DUMMY1 m1024");
    xrandr("--fb 1824x768 --output DUMMY0 --mode m800 --pos 0x0 --output DUMMY1 --mode m1024 --pos 800x0 --primary");

    auto session = open_screen_capture("");
    ASSERT_TRUE(session.ok()) << session.error();
    auto list = screenshot::list_displays_blocking(*session.value());
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list.value().size(), 2u);
    auto displays = by_name(*session.value());
    ASSERT_EQ(displays.count("DUMMY0"), 1u);
    ASSERT_EQ(displays.count("DUMMY1"), 1u);
    const CaptureDisplay second = displays.at("DUMMY1");
    EXPECT_EQ(second.x.value(), 800);
    EXPECT_EQ(second.y.value(), 0);
    EXPECT_EQ(second.width.value(), 1024u);
    EXPECT_EQ(second.height.value(), 768u);
    EXPECT_TRUE(second.primary.value());
    EXPECT_FALSE(displays.at("DUMMY0").primary.value());
    EXPECT_EQ(displays.at("DUMMY0").width.value(), 800u);
    // No primary output named: the monitor at the root origin is primary,
    // whether read as monitors or as CRTCs.
    xrandr("--noprimary");
    for (int minor : {5, 4}) {
        auto plain = open_screen_capture("", CaptureOptions{true, minor});
        ASSERT_TRUE(plain.ok()) << plain.error();
        auto unnamed = by_name(*plain.value());
        ASSERT_EQ(unnamed.size(), 2u) << minor;
        EXPECT_TRUE(unnamed.at("DUMMY0").primary.value()) << minor;
        EXPECT_FALSE(unnamed.at("DUMMY1").primary.value()) << minor;
    }
    xrandr("--output DUMMY1 --primary");

    const std::uint32_t second_id = std::uint32_t(second.handle);
    EXPECT_NE(second_id, std::uint32_t(displays.at("DUMMY0").handle));

    // The second monitor's own corner is (0, 0) of its capture.
    auto geometry = screenshot::display_geometry_blocking(*session.value(), second_id);
    ASSERT_TRUE(geometry.ok()) << geometry.error();
    EXPECT_EQ(geometry.value().x, 800);
    auto url = screenshot::capture_display_blocking(*session.value(), {region_capture::Region{0, 0, 1024, 768}, second_id});
    ASSERT_TRUE(url.ok()) << url.error();
    auto image = screenshot::testing::decode_data_url(url.value());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1024u);

    // Unplugged: gone from the list, its id answers the disconnected text.
    xrandr("--output DUMMY1 --off");
    EXPECT_EQ(by_name(*session.value()).count("DUMMY1"), 0u);
    EXPECT_EQ(screenshot::find_display(*session.value(), second_id).error(), screenshot::DISPLAY_DISCONNECTED_TEXT);
    EXPECT_EQ(screenshot::capture_display_blocking(*session.value(), {std::nullopt, second_id}).error(),
              screenshot::DISPLAY_DISCONNECTED_TEXT);

    // Plugged in again: the same id.
    xrandr("--output DUMMY1 --mode m1024 --pos 800x0");
    auto again = by_name(*session.value());
    ASSERT_EQ(again.count("DUMMY1"), 1u);
    EXPECT_EQ(std::uint32_t(again.at("DUMMY1").handle), second_id);

    // A mirror shows one picture: one display.
    xrandr("--addmode DUMMY0 m1024");
    xrandr("--output DUMMY0 --mode m1024 --same-as DUMMY1");
    auto mirrored = session.value()->displays();
    ASSERT_TRUE(mirrored.ok());
    EXPECT_EQ(mirrored.value().size(), 1u);
}

}  // namespace
}  // namespace cvn::platform::x11
