// Screenshots through the desktop portal's screen cast: the real
// xdg-desktop-portal frontend, a stand-in backend that asks, refuses and
// scales as desktops do and whose stream is a real PipeWire video node of
// known pixels, and the screenshot commands' own operations on top. XWayland's
// monitors are given as the test's list. Run by tests/support/with-portal.sh;
// the NoPortal case alone runs on a bus without any portal (WITH_PORTAL=none).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>

#include "platform/linux/pipewire_frame.h"
#include "platform/qt/portal/portal_screen_cast.h"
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

// Reads pixel (x, y) of a row-major RGBA image, 4 bytes a pixel, and drops alpha. The offset is
// computed in size_t, so y * width cannot wrap at 32 bits. For example, (2, 1) in a 640-wide image
// starts at byte (640 + 2) * 4 = 2568.
std::array<int, 3> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.rgba.data() + (std::size_t(y) * image.width + x) * 4;
    return {p[0], p[1], p[2]};
}

// The capture's RGBA order. The source writes BGRx bytes with its bar red, so a correct conversion
// gives these values.
constexpr std::array<int, 3> GREEN{0, 255, 0};
constexpr std::array<int, 3> RED{255, 0, 0};

// Each timeout is 5 s, long enough for the portal round trips but short enough that a hang fails
// the test instead of stalling it.
ScreenCastTimeouts quick() {
    ScreenCastTimeouts t;
    t.call = std::chrono::milliseconds(5000);
    t.start = std::chrono::milliseconds(5000);
    t.frame = std::chrono::milliseconds(5000);
    return t;
}

// Every monitor built here has y = 0, so several of them lie side by side on one row, placed by x.
CaptureDisplay monitor(std::uint64_t handle, std::string name, std::int32_t x, std::uint32_t width,
                       std::uint32_t height, bool primary) {
    CaptureDisplay d;
    d.handle = handle;
    d.name = std::move(name);
    d.x = x, d.y = 0, d.width = width, d.height = height, d.primary = primary;
    return d;
}

// XWayland's one monitor over the source's 640 x 360 stream.
const CaptureDisplay XWAYLAND0 = monitor(0x200031, "XWAYLAND0", 0, 640, 360, true);

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor of the listing
// itself. Those extras are the same on every call, so comparing a count before and after a step
// still shows a leaked descriptor.
std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Whether one of the process's descriptors is the file `what` describes.
bool holds(const struct stat& what) {
    bool found = false;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            struct stat st {};
            // The name check is evaluated first, so "." and ".." (which atoi turns into 0) never
            // reach fstat. The listing's own descriptor is skipped too.
            const int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd != dirfd(d) && fstat(fd, &st) == 0 && st.st_dev == what.st_dev &&
                st.st_ino == what.st_ino)
                found = true;
        }
        closedir(d);
    }
    return found;
}

// The source and portal are created once for the whole suite and shared by every test. SetUp puts
// the portal back to granting at scale 1 with zeroed counters, and offers the single 640 x 360
// monitor.
class ScreenCast : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The source must be up before the portal is opened, because the portal hands out the
        // source's node id as its stream.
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
        portal->questions = 0;
        portal->sessions = 0;
        portal->scale = 1;
        portal->positioned = true;
        portal->x = 0;
        // The monitor list that session's callback returns. A test may replace it before it
        // captures.
        monitors = {XWAYLAND0};
    }

    // Each call opens a new ScreenCapture over the same PortalScreenCast. Whatever share survives
    // from one session to the next therefore lives in `cast`, which is why the tests count the
    // portal's questions across several sessions. The callback reads `monitors` when it is called,
    // not when the session is opened.
    std::unique_ptr<ScreenCapture> session(PortalScreenCast& cast) {
        return open_portal_screen_capture(cast, [this]() -> Result<std::vector<CaptureDisplay>> { return monitors; });
    }
    Result<std::vector<CaptureDisplay>> list(PortalScreenCast& cast) {
        return off_main<Result<std::vector<CaptureDisplay>>>([&] { return session(cast)->displays(); });
    }
    // The first listed display, or the one with `handle`.
    Result<RgbaImage> capture(PortalScreenCast& cast, std::optional<CaptureArea> area = std::nullopt,
                              std::function<void()> meanwhile = {}, std::optional<std::uint64_t> handle = {}) {
        // Opens a session, lists its displays and captures the first match, all on the worker
        // thread. A listing error is passed on unchanged, and "no display" is returned when no
        // display has `handle`.
        return off_main<Result<RgbaImage>>(
            [&]() -> Result<RgbaImage> {
                auto screen = session(cast);
                auto displays = screen->displays();
                if (!displays) return fail(displays.error());
                for (const CaptureDisplay& d : displays.value())
                    if (!handle || d.handle == *handle) return screen->capture(d, area);
                return fail("no display");
            },
            meanwhile);
    }

    std::vector<CaptureDisplay> monitors;
    static ScreenSource* source;
    static StandInPortal* portal;
};
// Out-of-class definitions of the suite-wide statics. They stay null until SetUpTestSuite runs.
ScreenSource* ScreenCast::source = nullptr;
StandInPortal* ScreenCast::portal = nullptr;

TEST_F(ScreenCast, OnlyACaptureAsksTheUserOrSharesAgain) {
    // Steps: a list of the displays; a capture the user grants, or refuses;
    // the user stopping the share from the desktop. A share the user let be
    // kept comes back without a question, but only for a capture.
    struct Case {
        const char* steps;
        int questions, sessions;
    };
    // Expected counts, traced for two cases. In "refuse list capture", the refusal asks once, the
    // list asks nothing and the capture asks again, giving 2 questions and 2 sessions. In "capture
    // stop list capture", the second capture opens a new session but reuses the kept share without
    // asking, giving 1 question and 2 sessions.
    for (const Case c : {Case{"list", 0, 0}, Case{"list capture", 1, 1}, Case{"refuse list list list", 1, 1},
                         Case{"refuse list capture", 2, 2}, Case{"capture stop list list", 1, 1},
                         Case{"capture stop list capture", 1, 2}}) {
        SCOPED_TRACE(c.steps);
        // SetUp runs once per test, not once per case, so the counters are zeroed here. A fresh
        // cast per case keeps a share from one case out of the next.
        portal->questions = 0;
        portal->sessions = 0;
        PortalScreenCast cast(quick());
        std::istringstream steps(c.steps);
        for (std::string step; steps >> step;) {
            if (step == "list") {
                auto displays = list(cast);
                ASSERT_TRUE(displays) << displays.error();
                // A list shows the monitor even when nothing is shared, and the "list" case
                // expects 0 questions.
                ASSERT_EQ(displays.value().size(), 1u) << "XWayland's monitor, shared or not";
                const CaptureDisplay& d = displays.value().front();
                EXPECT_EQ(d.handle, XWAYLAND0.handle);
                EXPECT_EQ(d.name.value(), "XWAYLAND0");
                EXPECT_EQ(d.width.value(), 640u);
                EXPECT_TRUE(d.primary.value());
            } else if (step == "stop") {
                // The portal ends the share. The wait polls cast.current() every 5 ms, up to 1000
                // times (about 5 s), on a worker thread so that the main thread keeps serving
                // events meanwhile.
                portal->end_session(portal->cast_session);
                ASSERT_TRUE(off_main<bool>([&] {
                    for (int i = 0; i < 1000 && cast.current(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    return !cast.current();
                })) << "the share did not end";
            } else {
                // Refuse is set only for this one capture and put back at once, so every later
                // step is granted.
                portal->start = step == "refuse" ? StandInPortal::Answer::Refuse : StandInPortal::Answer::Grant;
                auto picture = capture(cast);
                portal->start = StandInPortal::Answer::Grant;
                if (step == "refuse") {
                    ASSERT_FALSE(picture);
                    EXPECT_EQ(picture.error(), SCREEN_CAST_REFUSED_TEXT);
                } else {
                    ASSERT_TRUE(picture) << picture.error();
                }
                // Checked after every capture, whether it was granted or refused.
                EXPECT_EQ(portal->select_options.value("types").toUInt(), 1u) << "monitors";
            }
        }
        EXPECT_EQ(portal->questions, c.questions);
        EXPECT_EQ(portal->sessions, c.sessions);
    }
}

TEST_F(ScreenCast, WholeAndRegionCapturesAreTheStreamsPixels) {
    PortalScreenCast cast(quick());
    auto whole = capture(cast);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(whole.value().width, 640u);
    ASSERT_EQ(whole.value().height, 360u);
    // Every pixel must match. The source's fill paints the columns below width / 7 (91 of 640) red
    // and the rest green.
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
        auto screen = session(cast);
        // CaptureRequest takes a 32-bit id. The handle 0x200031 fits, so the cast keeps it whole.
        const auto id = static_cast<std::uint32_t>(XWAYLAND0.handle);
        return screenshot::capture_display_blocking(*screen, screenshot::CaptureRequest{std::nullopt, id});
    });
    ASSERT_TRUE(url) << url.error();
    // rfind from position 0 returning 0 means the URL starts with the PNG data prefix.
    EXPECT_EQ(url.value().rfind("data:image/png;base64,", 0), 0u);
    // All three captures in this test share one grant: the later sessions on the same cast reuse
    // it without asking.
    EXPECT_EQ(portal->questions, 1);
}

TEST_F(ScreenCast, AScaledMonitorOrOneWithoutPositionIsCutAtTheSamePlaceOfItsStream) {
    // The stream always sends 640 x 360; XWayland's monitor has the logical
    // size, the stream's divided by the scale.
    struct Case {
        int scale;
        bool positioned;
    };
    for (const Case c : {Case{1, false}, Case{2, true}, Case{2, false}}) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << (c.positioned ? "" : ", no position"));
        // SetUp does not run between cases, so each case sets both portal fields itself.
        portal->scale = c.scale;
        portal->positioned = c.positioned;
        // At scale 2 the monitor is 320 x 180 logical pixels, while the stream stays 640 x 360.
        const std::uint32_t w = 640 / c.scale, h = 360 / c.scale;
        monitors = {monitor(0x200031, "XWAYLAND0", 0, w, h, true)};
        PortalScreenCast cast(quick());

        // The region branch's geometry is XWayland's, where the window goes.
        auto geometry = off_main<Result<screenshot::DisplayGeometry>>([&] {
            auto screen = session(cast);
            return screenshot::display_geometry_blocking(*screen, 0x200031);
        });
        ASSERT_TRUE(geometry) << geometry.error();
        // The geometry follows the monitor list, in logical pixels, and not the stream's size.
        EXPECT_EQ(geometry.value().width, w);
        EXPECT_EQ(geometry.value().height, h);

        auto whole = capture(cast);
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_EQ(whole.value().width, 640u) << "all of the stream's pixels";
        // 10 x 5 monitor pixels from (80, 20) / scale: across the bar's edge.
        const std::uint32_t x0 = 80 / c.scale;
        // At scale 2 this asks for 10 x 5 monitor pixels at (40, 10), which must come back as 20 x
        // 10 stream pixels from (80, 20). The bar's edge then falls at column 11 of the region, as
        // at scale 1.
        auto region = capture(cast, CaptureArea{x0, 20u / c.scale, 20u / c.scale, 10u / c.scale});
        ASSERT_TRUE(region) << region.error();
        ASSERT_EQ(region.value().width, 20u);
        ASSERT_EQ(region.value().height, 10u);
        for (std::uint32_t x = 0; x < 20; ++x)
            ASSERT_EQ(pixel(region.value(), x, 5), 80 + x < std::uint32_t(source->bar_width()) ? RED : GREEN) << x;
    }
}

TEST_F(ScreenCast, EachMonitorTakesItsStream) {
    // A missing position or size leaves those stream fields at their defaults.
    auto stream = [](std::uint32_t node, std::optional<std::pair<int, int>> at, std::optional<std::pair<int, int>> size) {
        ScreenCastStream s;
        s.node_id = node;
        if (at) s.x = at->first, s.y = at->second;
        if (size) s.width = size->first, s.height = size->second;
        return s;
    };
    using P = std::pair<int, int>;
    const auto left = monitor(1, "A", 0, 1920, 1080, true), right = monitor(2, "B", 1920, 1280, 1024, false);
    struct Case {
        const char* what;
        std::vector<CaptureDisplay> monitors;
        std::vector<ScreenCastStream> streams;
        // One entry per monitor, in the order of `monitors`: the index of its stream, or nullopt
        // for a monitor without one.
        std::vector<std::optional<std::size_t>> expected;
    };
    const std::vector<Case> cases = {
        {"the same rectangles", {left, right}, {stream(7, P{1920, 0}, P{1280, 1024}), stream(8, P{0, 0}, P{1920, 1080})},
         {1, 0}},
        {"XWayland scaled by 1.5 (logical 1707 x 960 each)",
         {monitor(1, "A", 0, 2560, 1440, true), monitor(2, "B", 2560, 2560, 1440, false)},
         {stream(7, P{1707, 0}, P{1707, 960}), stream(8, P{0, 0}, P{1707, 960})},
         {1, 0}},
        {"XWayland scaled by 2", {monitor(1, "A", 0, 3840, 2160, true)}, {stream(7, P{0, 0}, P{1920, 1080})}, {0}},
        {"only the second monitor shared", {left, right}, {stream(7, P{1920, 0}, P{1280, 1024})}, {std::nullopt, 0}},
        {"no position: by size", {left, right}, {stream(7, std::nullopt, P{1280, 1024})}, {std::nullopt, 0}},
        {"no position or size, one monitor", {left}, {stream(7, std::nullopt, std::nullopt)}, {0}},
        {"no position or size, two monitors", {left, right}, {stream(7, std::nullopt, std::nullopt)},
         {std::nullopt, std::nullopt}},
        {"the other monitor's place", {left}, {stream(7, P{1920, 0}, P{1280, 1024})}, {0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match_streams_to_monitors(c.streams, c.monitors), c.expected) << c.what;
}

TEST_F(ScreenCast, AShareWithoutTheChosenDisplayAsksOnceMoreAndThenSaysSo) {
    // Two monitors; the user shares the second one only.
    monitors = {XWAYLAND0, monitor(0x200032, "XWAYLAND1", 640, 640, 360, false)};
    // The portal places the shared stream at x = 640, on the second monitor only.
    portal->x = 640;
    PortalScreenCast cast(quick());
    auto second = capture(cast, std::nullopt, {}, 0x200032);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(portal->questions, 1);

    auto first = capture(cast, std::nullopt, {}, XWAYLAND0.handle);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), SCREEN_CAST_NOT_SHARED_TEXT);
    // The capture of the first monitor asks once more, gets the same share without that monitor,
    // and fails with the not-shared text.
    EXPECT_EQ(portal->questions, 2) << "asked to choose again, once";
}

TEST_F(ScreenCast, TwoCapturesAtOnceOnOneShareBothGetThePictureAndLeaveNoConsumer) {
    PortalScreenCast cast(quick());
    auto first = capture(cast);
    ASSERT_TRUE(first) << first.error();
    // First shows that one finished capture leaves no link on the source.
    ASSERT_TRUE(source->wait_until_unlinked(10000)) << "a finished capture stays linked to the desktop's stream";

    // Both wait on the stream until both are linked to it.
    source->freeze(true);
    // links() is a running total, so the wait below is measured from the count taken here.
    const int links = source->links();
    auto both = off_main<std::pair<Result<RgbaImage>, Result<RgbaImage>>>([&] {
        std::optional<Result<RgbaImage>> other;
        // A second thread inside the worker, so that the two captures run at the same time on
        // separate sessions of one cast.
        std::thread second([&] { other.emplace(session(cast)->capture(XWAYLAND0, std::nullopt)); });
        Result<RgbaImage> mine = session(cast)->capture(XWAYLAND0, CaptureArea{80, 40, 20, 10});
        second.join();
        return std::make_pair(std::move(mine), std::move(*other));
    }, [&] {
        // Runs on the main thread. It lets frames flow again only once both captures are linked,
        // so both must have waited on the same frozen stream.
        EXPECT_TRUE(source->wait_for_links(links + 2, 10000)) << "the two captures were not linked at once";
        source->freeze(false);
    });
    // Unfrozen again, so that a failed wait in the callback cannot leave the source frozen for
    // later tests.
    source->freeze(false);
    ASSERT_TRUE(both.first) << both.first.error();
    ASSERT_TRUE(both.second) << both.second.error();
    EXPECT_EQ(both.first.value().width, 20u);
    EXPECT_EQ(both.second.value().width, 640u);
    EXPECT_EQ(pixel(both.second.value(), 0, 0), RED);
    EXPECT_TRUE(source->wait_until_unlinked(10000));
    EXPECT_EQ(portal->questions, 1);
}

TEST_F(ScreenCast, TheConnectionTakesItsRemoteAndClosesIt) {
    // A remote that is no PipeWire server, or none at all: the connection
    // fails, and the descriptor it took is closed.
    auto closed_peer = [] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        close(pair[1]);
        return pair[0];
    };
    auto regular_file = [] { return open("/proc/self/exe", O_RDONLY | O_CLOEXEC); };
    auto null_device = [] { return open("/dev/null", O_RDWR | O_CLOEXEC); };
    for (const auto& make : std::vector<std::function<int()>>{closed_peer, regular_file, null_device}) {
        // Counted before the descriptor is made. If Connection::open left that descriptor open,
        // the count afterwards would be one higher.
        const std::size_t before = open_descriptors();
        const int fd = make();
        ASSERT_GE(fd, 0);
        auto connection = pipewire::Connection::open(fd, -1, std::chrono::seconds(2));
        // Each remote here is a closed socket peer, a regular file or /dev/null, so the open must
        // fail.
        EXPECT_FALSE(connection);
        EXPECT_EQ(open_descriptors(), before) << "the remote was left open";
    }
    {
        // A client set up without the native protocol: the library refuses
        // the remote before it takes it.
        char folder[] = "/tmp/cvn-pw-conf-XXXXXX";
        // The config directory points the client at a context with no modules, and is unset right
        // after the open so that later connections use the usual configuration.
        ASSERT_TRUE(mkdtemp(folder));
        const std::string conf = std::string(folder) + "/client.conf";
        FILE* f = std::fopen(conf.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("context.properties = { }\ncontext.modules = [ ]\n", f);
        std::fclose(f);
        setenv("PIPEWIRE_CONFIG_DIR", folder, 1);
        const std::size_t before = open_descriptors();
        // closed_peer() is called after `before` is counted, so its descriptor must be closed by
        // the failing open for the counts to match.
        auto connection = pipewire::Connection::open(closed_peer(), -1, std::chrono::seconds(2));
        unsetenv("PIPEWIRE_CONFIG_DIR");
        std::remove(conf.c_str());
        rmdir(folder);
        ASSERT_FALSE(connection);
        EXPECT_NE(connection.error().find("could not connect to the screen share"), std::string::npos) << connection.error();
        EXPECT_EQ(open_descriptors(), before) << "the remote was left open";
    }

    // The session's PipeWire server: a connection that works until it goes.
    // (The source in this process keeps buffers of its own: only the remote
    // is looked for.)
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The session's PipeWire socket, XDG_RUNTIME_DIR/pipewire-0.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/pipewire-0", std::getenv("XDG_RUNTIME_DIR"));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct stat remote {};
    // The socket's device and inode are recorded so holds() can find it among the process's
    // descriptors by identity rather than by number.
    ASSERT_EQ(fstat(fd, &remote), 0);
    {
        auto connection = pipewire::Connection::open(fd, -1, std::chrono::seconds(5));
        ASSERT_TRUE(connection) << connection.error();
        auto frame = connection.value()->take_frame(source->node_id(), std::chrono::seconds(5));
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame.value().width, 640u);
        // While the connection lives it still holds the remote. Once the scope ends and the
        // connection is destroyed, the remote must be gone.
        EXPECT_TRUE(holds(remote));
    }
    EXPECT_FALSE(holds(remote)) << "the connection left its remote open";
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
    // Two questions show that the refusal left no share behind for the grant to reuse.
    EXPECT_EQ(portal->questions, 2);
}

TEST_F(ScreenCast, ALateAnswerIsAnErrorAndTheNextCaptureAsksAgain) {
    ScreenCastTimeouts timeouts = quick();
    // A 1 s start limit, while Silent never answers, makes the capture end with the late text
    // after about a second.
    timeouts.start = std::chrono::milliseconds(1000);
    PortalScreenCast cast(timeouts);
    portal->start = StandInPortal::Answer::Silent;
    auto late = capture(cast);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), SCREEN_CAST_LATE_TEXT);

    portal->start = StandInPortal::Answer::Grant;
    auto granted = capture(cast);
    ASSERT_TRUE(granted) << granted.error();
    EXPECT_EQ(portal->questions, 2);
    portal->held.clear();
}

TEST_F(ScreenCast, ASessionClosedMidCaptureIsAnErrorAndTheNextCaptureSharesAgain) {
    // The frame wait would outlast the test's time limit: only the session's
    // end can end it.
    ScreenCastTimeouts timeouts = quick();
    // Ten minutes is far beyond the test's time limit, so only the session's end can finish the
    // frozen capture.
    timeouts.frame = std::chrono::minutes(10);
    PortalScreenCast cast(timeouts);
    auto first = capture(cast);
    ASSERT_TRUE(first) << first.error();

    // The source sends nothing, so the capture waits on the stream; once its
    // stream is on the graph, the portal ends the session.
    source->freeze(true);
    const int links = source->links();
    // Runs on the main thread while the capture waits. The session is ended only after the
    // capture's link has appeared, so the end reaches a capture already waiting on the stream.
    auto ended = capture(cast, std::nullopt, [links] {
        EXPECT_TRUE(source->wait_for_links(links + 1, 10000)) << "the capture never waited on the stream";
        portal->end_session(portal->cast_session);
    });
    // The source is unfrozen whatever happened, so the next capture gets frames.
    source->freeze(false);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), SCREEN_CAST_ENDED_TEXT);

    auto again = capture(cast);
    ASSERT_TRUE(again) << again.error();
    // The next capture opens a second session, yet asks no second question.
    EXPECT_EQ(portal->sessions, 2);
    EXPECT_EQ(portal->questions, 1) << "the share the user let be kept comes back";
}

// A plain test without the fixture, so no source or portal is set up and the monitor list comes
// from its own callback.
TEST(NoPortal, TheCaptureFailsWithItsTextAndNoPicture) {
    PortalScreenCast cast(quick());
    auto url = off_main<Result<std::string>>([&] {
        auto session =
            open_portal_screen_capture(cast, []() -> Result<std::vector<CaptureDisplay>> { return std::vector{XWAYLAND0}; });
        const auto id = static_cast<std::uint32_t>(XWAYLAND0.handle);
        return screenshot::capture_display_blocking(*session, screenshot::CaptureRequest{std::nullopt, id});
    });
    ASSERT_FALSE(url);
    // The missing-portal text comes back through the screenshot operation unchanged.
    EXPECT_EQ(url.error(), SCREEN_CAST_MISSING_TEXT);
}

}  // namespace
}  // namespace cvn::platform::qt
