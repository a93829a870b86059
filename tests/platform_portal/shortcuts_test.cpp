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

// What one grab heard from the desktop.
struct Outcome {
    bool told = false;
    Status status;
};

int grab(PortalShortcuts& shortcuts, native::ShortcutKeys keys, const std::string& id, Outcome& outcome) {
    outcome = {};
    auto made = shortcuts.grab({std::move(keys), id, "the " + id + " action"}, [&outcome](Status bound) {
        outcome.told = true;
        outcome.status = std::move(bound);
    });
    EXPECT_TRUE(made.ok()) << made.error();
    return made.ok() ? made.value() : 0;
}

// One session for the run: a set is bound when it holds a shortcut the
// session lacks, and only then; the desktop's refusal or a shortcut it left
// without a key fail those grabs alone, and what it held before still fires.
TEST(GlobalShortcuts, OneSessionBindsOnlyWhatItLacksAndKeepsItsBindingWhenTheDesktopRefuses) {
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
    PortalShortcuts shortcuts([&](int id, bool pressed) { keys.emplace_back(id, pressed); },
                              [] { return QStringLiteral("x11:2a"); });
    const auto pressed = [&](const QString& id, int grab) {
        keys.clear();
        if (!portal.press(id)) return ::testing::AssertionFailure() << id.toStdString() << " is not bound";
        if (!until([&] { return keys.size() >= 2; })) return ::testing::AssertionFailure() << "no press of " << grab;
        if (keys != std::vector<std::pair<int, bool>>{{grab, true}, {grab, false}})
            return ::testing::AssertionFailure() << "the press reached another grab";
        return ::testing::AssertionSuccess();
    };
    const native::ShortcutKeys CTRL_H{"H", true, false, false}, CTRL_ALT_H{"H", true, true, false};
    const native::ShortcutKeys CTRL_SHIFT_ENTER{"Enter", true, false, true};

    Outcome capture_bound, solve_bound;
    int capture = grab(shortcuts, CTRL_H, "capture", capture_bound);
    int solve = grab(shortcuts, CTRL_SHIFT_ENTER, "solve", solve_bound);
    ASSERT_TRUE(until([&] { return capture_bound.told && solve_bound.told; }));
    EXPECT_TRUE(capture_bound.status.ok()) << capture_bound.status.error();
    EXPECT_TRUE(solve_bound.status.ok()) << solve_bound.status.error();
    EXPECT_EQ(portal.binds, 1) << "the registrations of one burst are bound together";
    ASSERT_EQ(portal.asked.size(), 2);
    EXPECT_EQ(portal.asked[0].first, "capture");
    EXPECT_EQ(portal.asked[0].second.value("preferred_trigger").toString(), "CTRL+h");
    EXPECT_EQ(portal.asked[0].second.value("description").toString(), "the capture action");
    EXPECT_EQ(portal.asked[1].second.value("preferred_trigger").toString(), "CTRL+SHIFT+Return");
    EXPECT_EQ(portal.bind_parent, "x11:2a") << "the desktop's question opens over the application";
    EXPECT_TRUE(portal.shortcut_session.endsWith(QStringLiteral("/") + PORTAL_SHORTCUTS_SESSION_TOKEN))
        << portal.shortcut_session.toStdString();
    EXPECT_TRUE(pressed("solve", solve));

    struct Round {
        const char* what;
        test::StandInPortal::Answer answer;
        QStringList withheld;
        native::ShortcutKeys capture_keys;
        int binds;                // asked of the desktop so far
        const char* capture_fails;  // nullptr: bound
    };
    const Round rounds[] = {
        {"the same set again (a reload)", test::StandInPortal::Answer::Grant, {}, CTRL_H, 1, nullptr},
        {"a new key, refused", test::StandInPortal::Answer::Refuse, {}, CTRL_ALT_H, 2, SHORTCUT_REFUSED_TEXT},
        {"a new key, left without one", test::StandInPortal::Answer::Grant, {"capture"}, CTRL_ALT_H, 3,
         SHORTCUT_NOT_BOUND_TEXT},
        {"a new key, granted", test::StandInPortal::Answer::Grant, {}, CTRL_ALT_H, 4, nullptr},
        {"back to the key it has", test::StandInPortal::Answer::Grant, {}, CTRL_ALT_H, 4, nullptr},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        portal.bind_answer = round.answer;
        portal.withheld = round.withheld;
        // The page's cycle: everything goes, everything comes back.
        shortcuts.ungrab(capture);
        shortcuts.ungrab(solve);
        solve = grab(shortcuts, CTRL_SHIFT_ENTER, "solve", solve_bound);
        capture = grab(shortcuts, round.capture_keys, "capture", capture_bound);
        ASSERT_TRUE(until([&] { return capture_bound.told && solve_bound.told; }));
        EXPECT_EQ(portal.binds, round.binds);
        EXPECT_TRUE(solve_bound.status.ok()) << "a shortcut the session holds stays bound: " << solve_bound.status.error();
        if (round.capture_fails) {
            ASSERT_FALSE(capture_bound.status.ok());
            EXPECT_EQ(capture_bound.status.error(), round.capture_fails);
        } else {
            EXPECT_TRUE(capture_bound.status.ok()) << capture_bound.status.error();
            EXPECT_TRUE(pressed("capture", capture));
        }
        EXPECT_TRUE(pressed("solve", solve)) << "the binding the desktop kept still fires";
    }
    EXPECT_EQ(portal.shortcut_sessions, 1) << "one session for the run";

    // A press in a session that is not ours reaches nobody: the press that
    // follows it is the first to arrive.
    keys.clear();
    portal.press("solve", portal.shortcut_session + QStringLiteral("_other"));
    ASSERT_TRUE(portal.press("capture"));
    ASSERT_TRUE(until([&] { return keys.size() >= 2; }));
    EXPECT_EQ(keys, (std::vector<std::pair<int, bool>>{{capture, true}, {capture, false}}));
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
