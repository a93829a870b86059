// Screenshots through the desktop portal's screen cast: the real
// xdg-desktop-portal frontend, a stand-in backend whose stream is a real
// PipeWire video node of known pixels, and the screenshot commands' own
// operations on top. Run by tests/support/with-portal.sh; the NoPortal case
// alone runs on a bus without any portal (WITH_PORTAL=none).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>

#include "platform/qt/portal_screen_cast.h"
#include "screenshot/screenshot.h"
#include "tests/platform_portal/stand_in_portal.h"

namespace cvn::platform::qt {
namespace {

using test::ScreenSource;
using test::StandInPortal;

// Runs `work` on a thread of its own, as a blocking task does, while the
// main thread serves the event loop; `meanwhile` runs on the main thread
// once, right after the work started.
template <class T>
T off_main(std::function<T()> work, std::function<void()> meanwhile = {}) {
    std::atomic<bool> done{false};
    std::optional<T> out;
    std::thread worker([&] {
        out.emplace(work());
        done = true;
    });
    QEventLoop loop;
    if (meanwhile) meanwhile();
    while (!done) loop.processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    return std::move(*out);
}

std::array<int, 3> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.rgba.data() + (std::size_t(y) * image.width + x) * 4;
    return {p[0], p[1], p[2]};
}

constexpr std::array<int, 3> GREEN{0, 255, 0};
constexpr std::array<int, 3> RED{255, 0, 0};

ScreenCastTimeouts quick() {
    ScreenCastTimeouts t;
    t.call = std::chrono::milliseconds(5000);
    t.start = std::chrono::milliseconds(5000);
    t.frame = std::chrono::milliseconds(5000);
    return t;
}

class ScreenCast : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        source = new ScreenSource();
        ASSERT_TRUE(source->start()) << "the PipeWire video source did not come up";
        portal = new StandInPortal();
        ASSERT_TRUE(portal->open()) << "the stand-in backend could not take its name";
        portal->node_id = source->node_id();
    }
    static void TearDownTestSuite() {
        portal->close();
        delete portal;
        delete source;
    }
    void SetUp() override {
        portal->start = StandInPortal::Answer::Grant;
        portal->starts = 0;
    }

    Result<std::vector<CaptureDisplay>> list(PortalScreenCast& cast) {
        return off_main<Result<std::vector<CaptureDisplay>>>([&] { return open_portal_screen_capture(cast)->displays(); });
    }
    Result<RgbaImage> capture(PortalScreenCast& cast, std::optional<CaptureArea> area = std::nullopt,
                              std::function<void()> meanwhile = {}) {
        return off_main<Result<RgbaImage>>(
            [&]() -> Result<RgbaImage> {
                auto session = open_portal_screen_capture(cast);
                auto displays = session->displays();
                if (!displays) return fail(displays.error());
                if (displays.value().empty()) return fail("no display");
                return session->capture(displays.value().front(), area);
            },
            meanwhile);
    }

    static ScreenSource* source;
    static StandInPortal* portal;
};
ScreenSource* ScreenCast::source = nullptr;
StandInPortal* ScreenCast::portal = nullptr;

TEST_F(ScreenCast, TheSharedMonitorsAreTheDisplayListAndTheUserIsAskedOnce) {
    PortalScreenCast cast(quick());
    auto displays = list(cast);
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays.value().size(), 1u);
    const CaptureDisplay& d = displays.value().front();
    EXPECT_EQ(d.name.value(), "") << "no X server to name it";
    EXPECT_EQ(d.width.value(), 640u);
    EXPECT_EQ(d.height.value(), 360u);
    EXPECT_EQ(d.x.value(), 0);
    EXPECT_TRUE(d.primary.value()) << "the monitor at the origin";
    EXPECT_EQ(portal->select_options.value("types").toUInt(), 1u) << "monitors";

    auto again = list(cast);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again.value().front().handle, d.handle) << "the id stays with the monitor";
    auto picture = capture(cast);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(portal->starts, 1) << "one question for the run";
}

TEST_F(ScreenCast, WholeAndRegionCapturesAreTheStreamsPixels) {
    PortalScreenCast cast(quick());
    auto whole = capture(cast);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(whole.value().width, 640u);
    ASSERT_EQ(whole.value().height, 360u);
    for (std::uint32_t y = 0; y < 360; ++y)
        for (std::uint32_t x = 0; x < 640; ++x)
            ASSERT_EQ(pixel(whole.value(), x, y), x < source->bar_width() ? RED : GREEN) << "at " << x << "," << y;

    // A rectangle across the bar's right edge: 11 red columns, then 9 green.
    const CaptureArea box{80, 40, 20, 10};
    auto region = capture(cast, box);
    ASSERT_TRUE(region) << region.error();
    ASSERT_EQ(region.value().width, 20u);
    ASSERT_EQ(region.value().height, 10u);
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 0; x < 20; ++x)
            ASSERT_EQ(pixel(region.value(), x, y), 80 + x < source->bar_width() ? RED : GREEN) << "at " << x << "," << y;

    // Through the screenshot operations: the same rules as on X11.
    auto url = off_main<Result<std::string>>([&] {
        auto session = open_portal_screen_capture(cast);
        auto displays = session->displays();
        if (!displays) return Result<std::string>(fail(displays.error()));
        const auto id = static_cast<std::uint32_t>(displays.value().front().handle);
        return screenshot::capture_display_blocking(*session, screenshot::CaptureRequest{std::nullopt, id});
    });
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url.value().rfind("data:image/png;base64,", 0), 0u);
    EXPECT_EQ(portal->starts, 1);
}

TEST_F(ScreenCast, AMonitorWhoseStreamIsLargerThanItsSizeIsCutAtTheSamePlace) {
    // A scaled monitor: the portal gives its size in the compositor's units,
    // the stream sends twice as many pixels each way.
    portal->width = 320;
    portal->height = 180;
    PortalScreenCast cast(quick());
    auto displays = list(cast);
    portal->width = 640;
    portal->height = 360;
    ASSERT_TRUE(displays) << displays.error();
    EXPECT_EQ(displays.value().front().width.value(), 320u);
    auto region = capture(cast, CaptureArea{40, 20, 10, 5});
    ASSERT_TRUE(region) << region.error();
    ASSERT_EQ(region.value().width, 20u);
    ASSERT_EQ(region.value().height, 10u);
    for (std::uint32_t x = 0; x < 20; ++x)
        EXPECT_EQ(pixel(region.value(), x, 5), 80 + x < std::uint32_t(source->bar_width()) ? RED : GREEN) << x;
}

TEST_F(ScreenCast, ARefusalIsAnErrorWithoutAPictureAndTheNextCaptureAsksAgain) {
    PortalScreenCast cast(quick());
    portal->start = StandInPortal::Answer::Refuse;
    auto refused = capture(cast);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SCREEN_CAST_REFUSED_TEXT);

    portal->start = StandInPortal::Answer::Grant;
    auto granted = capture(cast);
    ASSERT_TRUE(granted) << granted.error();
    EXPECT_EQ(portal->starts, 2);
}

TEST_F(ScreenCast, ALateAnswerIsAnErrorAndTheNextCaptureAsksAgain) {
    ScreenCastTimeouts timeouts = quick();
    timeouts.start = std::chrono::milliseconds(1000);
    PortalScreenCast cast(timeouts);
    portal->start = StandInPortal::Answer::Silent;
    auto late = capture(cast);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), SCREEN_CAST_LATE_TEXT);

    portal->start = StandInPortal::Answer::Grant;
    auto granted = capture(cast);
    ASSERT_TRUE(granted) << granted.error();
    EXPECT_EQ(portal->starts, 2);
    portal->held.clear();
}

TEST_F(ScreenCast, ASessionClosedMidCaptureIsAnErrorAndTheNextCaptureAsksAgain) {
    // The frame wait would outlast the test's time limit: only the session's
    // end can end it.
    ScreenCastTimeouts timeouts = quick();
    timeouts.frame = std::chrono::minutes(10);
    PortalScreenCast cast(timeouts);
    auto first = capture(cast);
    ASSERT_TRUE(first) << first.error();

    // The source sends nothing, so the capture waits on the stream; once its
    // stream is on the graph, the portal ends the session.
    source->freeze(true);
    const int links = source->links();
    auto ended = capture(cast, std::nullopt, [links] {
        EXPECT_TRUE(source->wait_for_link(links, 10000)) << "the capture never waited on the stream";
        portal->end_session(portal->cast_session);
    });
    source->freeze(false);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), SCREEN_CAST_ENDED_TEXT);

    auto again = capture(cast);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(portal->starts, 2);
}

TEST(NoPortal, TheCaptureFailsWithItsTextAndNoPicture) {
    PortalScreenCast cast(quick());
    auto url = off_main<Result<std::string>>([&] {
        auto session = open_portal_screen_capture(cast);
        if (auto displays = session->displays(); !displays) return Result<std::string>(fail(displays.error()));
        return screenshot::capture_display_blocking(*session, screenshot::CaptureRequest{std::nullopt, 0});
    });
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), SCREEN_CAST_MISSING_TEXT);
}

}  // namespace
}  // namespace cvn::platform::qt
