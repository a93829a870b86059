// Global shortcuts through the desktop portal: the real xdg-desktop-portal
// frontend with the stand-in backend (stand_in_portal.h). What is bound, and
// how the desktop's activations come back.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <QEventLoop>
#include <QTimer>

#include "platform/qt/portal_shortcuts.h"
#include "tests/platform_portal/stand_in_portal.h"

namespace cvn::platform::qt {
namespace {

// Serves the event loop until `done` holds (or a long while has passed).
bool until(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer check, give_up;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QObject::connect(&give_up, &QTimer::timeout, &loop, &QEventLoop::quit);
    check.start(5);
    give_up.start(20000);
    if (!done()) loop.exec();
    return done();
}

TEST(GlobalShortcuts, AcceleratorsAreBoundAndTheirActivationsArePressesAndReleases) {
    test::StandInPortal portal;
    ASSERT_TRUE(portal.open());
    // Asked from a thread of its own: the main thread serves the stand-in
    // backend, which the frontend asks as it starts.
    std::atomic<int> available{-1};
    std::thread asker([&] { available = portal_shortcuts_available(20000) ? 1 : 0; });
    until([&] { return available >= 0; });
    asker.join();
    ASSERT_EQ(available, 1) << "the frontend offers no global shortcuts";

    std::vector<std::pair<int, bool>> keys;
    PortalShortcuts shortcuts([&](int id, bool pressed) { keys.emplace_back(id, pressed); });
    const int capture = shortcuts.grab({"H", true, false, false}).value();
    const int solve = shortcuts.grab({"Enter", true, false, true}).value();
    ASSERT_TRUE(until([&] { return shortcuts.binds() == 1 || !shortcuts.error().empty(); })) << "never bound";
    ASSERT_EQ(shortcuts.error(), "");
    EXPECT_EQ(portal.binds, 1) << "the registrations of one burst are bound together";
    ASSERT_EQ(portal.bound.size(), 2);
    EXPECT_EQ(portal.bound[0].first, "CTRL+h");
    EXPECT_EQ(portal.bound[0].second.value("preferred_trigger").toString(), "CTRL+h");
    EXPECT_EQ(portal.bound[1].first, "CTRL+SHIFT+Return");

    portal.press("CTRL+SHIFT+Return");
    ASSERT_TRUE(until([&] { return keys.size() >= 2; }));
    EXPECT_EQ(keys, (std::vector<std::pair<int, bool>>{{solve, true}, {solve, false}}));

    // A new set is a new session: the old one's activations are not ours.
    const QString old_session = portal.shortcut_session;
    shortcuts.ungrab(capture);
    ASSERT_TRUE(until([&] { return shortcuts.binds() == 2; }));
    ASSERT_EQ(portal.bound.size(), 1);
    EXPECT_EQ(portal.bound[0].first, "CTRL+SHIFT+Return");
    keys.clear();
    portal.press("CTRL+SHIFT+Return", old_session);
    portal.press("CTRL+SHIFT+Return");
    ASSERT_TRUE(until([&] { return keys.size() >= 2; }));
    EXPECT_EQ(keys, (std::vector<std::pair<int, bool>>{{solve, true}, {solve, false}}));
    portal.close();
}

TEST(GlobalShortcuts, TriggersUseTheDesktopShortcutNotation) {
    const std::vector<std::pair<native::ShortcutKeys, std::string>> cases = {
        {{"Q", true, false, false}, "CTRL+q"},
        {{"Digit0", true, false, false}, "CTRL+0"},
        {{"BracketLeft", true, true, false}, "CTRL+ALT+bracketleft"},
        {{"Quote", true, false, true}, "CTRL+SHIFT+apostrophe"},
        {{"F8", false, false, false}, "F8"},
        {{"F24", false, false, true}, "SHIFT+F24"},
        {{"PageDown", false, true, false}, "ALT+Page_Down"},
        {{"Backquote", true, false, false}, "CTRL+grave"},
        {{"Nope", true, false, false}, ""},
    };
    for (const auto& [keys, trigger] : cases) EXPECT_EQ(portal_trigger(keys), trigger) << keys.key;
}

}  // namespace
}  // namespace cvn::platform::qt
