// Global shortcuts through the desktop portal: the real xdg-desktop-portal
// frontend with the stand-in backend (stand_in_portal.h). What is bound, how
// the desktop's activations come back, and how a session that ends or a
// portal that restarts is made again.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QEventLoop>
#include <QTimer>

#include "platform/qt/portal/portal_bus.h"
#include "platform/qt/portal/portal_shortcuts.h"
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

// Whether the frontend offers global shortcuts, asked from a thread of its
// own: the main thread serves the stand-in backend, which the frontend asks
// as it starts. The bus starts a frontend that is not running.
bool frontend_offers_shortcuts() {
    std::atomic<int> available{-1};
    std::thread asker([&] { available = portal_shortcuts_available(20000) ? 1 : 0; });
    until([&] { return available >= 0; });
    asker.join();
    return available == 1;
}

// Ends the frontend the bus started, as a crash or a restart of the
// desktop's portal service does: true once its name has left it.
bool stop_frontend() {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    const QString owner = bus->serviceOwner(portal::SERVICE).value();
    const QDBusReply<uint> pid = bus->servicePid(portal::SERVICE);
    if (owner.isEmpty() || !pid.isValid() || ::kill(pid_t(pid.value()), SIGTERM) != 0) return false;
    return until([&] { return bus->serviceOwner(portal::SERVICE).value() != owner; });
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

const native::ShortcutKeys CTRL_H{"H", true, false, false}, CTRL_ALT_H{"H", true, true, false};
const native::ShortcutKeys CTRL_SHIFT_ENTER{"Enter", true, false, true};

// The application's side: the grabs' presses and releases, and the grabs it
// was told it lost.
struct Client {
    explicit Client(test::StandInPortal& stand_in, PortalRenewal renewal = {})
        : portal(stand_in),
          shortcuts([this](int id, bool pressed) { keys.emplace_back(id, pressed); },
                    [this](int grab, const std::string& why) { lost.emplace_back(grab, why); },
                    [] { return QStringLiteral("x11:2a"); }, renewal) {}

    // A press of `id` on the desktop reaches `grab`, and only it.
    ::testing::AssertionResult pressed(const QString& id, int grab) {
        keys.clear();
        if (!portal.press(id)) return ::testing::AssertionFailure() << id.toStdString() << " is not bound";
        if (!until([&] { return keys.size() >= 2; })) return ::testing::AssertionFailure() << "no press of " << grab;
        if (keys != std::vector<std::pair<int, bool>>{{grab, true}, {grab, false}})
            return ::testing::AssertionFailure() << "the press reached another grab";
        return ::testing::AssertionSuccess();
    }

    test::StandInPortal& portal;
    std::vector<std::pair<int, bool>> keys;
    std::vector<std::pair<int, std::string>> lost;
    PortalShortcuts shortcuts;
};

// One session for the run: a set is bound when it holds a shortcut the
// session lacks, and only then; the desktop's refusal or a shortcut it left
// without a key fail those grabs alone, and what it held before still fires.
TEST(GlobalShortcuts, OneSessionBindsOnlyWhatItLacksAndKeepsItsBindingWhenTheDesktopRefuses) {
    test::StandInPortal portal;
    ASSERT_TRUE(portal.open());
    ASSERT_TRUE(frontend_offers_shortcuts()) << "the frontend offers no global shortcuts";
    Client client(portal);
    PortalShortcuts& shortcuts = client.shortcuts;
    auto& keys = client.keys;
    const auto pressed = [&](const QString& id, int grab) { return client.pressed(id, grab); };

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
    EXPECT_TRUE(client.lost.empty()) << "a bound shortcut was never lost";
    portal.close();
}

// The desktop ends the session, the frontend restarts, the backend restarts:
// each time the session is made again with the same token and the set bound
// again under the same ids, and the shortcuts fire as before, without a word
// to the application. A renewal the desktop answers with less loses the
// shortcuts it left out, each once.
TEST(GlobalShortcuts, ASessionThatEndsIsMadeAgainForTheSameSetAndWhatTheRenewalCannotBindIsLost) {
    test::StandInPortal portal;
    ASSERT_TRUE(portal.open());
    ASSERT_TRUE(frontend_offers_shortcuts());
    // Each loss is a renewal's first, which runs at once; without the portal
    // only its return can make the session again before the test ends.
    Client client(portal, PortalRenewal{std::chrono::minutes(5), 5, std::chrono::milliseconds(0)});
    Outcome capture_bound, solve_bound;
    const int capture = grab(client.shortcuts, CTRL_H, "capture", capture_bound);
    const int solve = grab(client.shortcuts, CTRL_SHIFT_ENTER, "solve", solve_bound);
    ASSERT_TRUE(until([&] { return capture_bound.told && solve_bound.told; }));
    ASSERT_TRUE(capture_bound.status.ok() && solve_bound.status.ok());
    const QString session = portal.shortcut_session;
    EXPECT_TRUE(client.pressed("capture", capture));

    struct End {
        const char* what;
        std::function<bool()> act;
    };
    const End ends[] = {
        {"the desktop ends the session", [&] { return portal.end_session(portal.shortcut_session), true; }},
        {"the frontend restarts", [&] { return stop_frontend() && frontend_offers_shortcuts(); }},
        {"the backend restarts", [&] { return portal.restart(); }},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.what);
        const int sessions = portal.shortcut_sessions;
        const int binds = portal.binds;
        ASSERT_TRUE(end.act());
        ASSERT_TRUE(until([&] { return portal.shortcut_sessions > sessions && portal.bound.size() == 2; }));
        EXPECT_EQ(portal.shortcut_session, session) << "the same token";
        EXPECT_EQ(portal.binds, binds + 1) << "the set in one bind";
        ASSERT_EQ(portal.asked.size(), 2);
        EXPECT_EQ(portal.asked[0].first, "capture");
        EXPECT_EQ(portal.asked[0].second.value("preferred_trigger").toString(), "CTRL+h");
        EXPECT_EQ(portal.asked[1].first, "solve");
        EXPECT_TRUE(client.pressed("capture", capture));
        EXPECT_TRUE(client.pressed("solve", solve));
        EXPECT_TRUE(client.lost.empty());
    }

    struct Failing {
        const char* what;
        test::StandInPortal::Answer answer;
        QStringList withheld;
        std::vector<std::pair<int, std::string>> lost;  // all so far
    };
    const Failing failing[] = {
        {"a renewal that leaves capture without a key", test::StandInPortal::Answer::Grant, {"capture"},
         {{capture, SHORTCUT_NOT_BOUND_TEXT}}},
        {"a renewal the desktop refuses", test::StandInPortal::Answer::Refuse, {},
         {{capture, SHORTCUT_NOT_BOUND_TEXT}, {solve, SHORTCUT_REFUSED_TEXT}}},
    };
    for (const Failing& round : failing) {
        SCOPED_TRACE(round.what);
        portal.bind_answer = round.answer;
        portal.withheld = round.withheld;
        const int binds = portal.binds;
        portal.end_session(portal.shortcut_session);
        ASSERT_TRUE(until([&] { return client.lost.size() >= round.lost.size(); }));
        EXPECT_EQ(client.lost, round.lost);
        EXPECT_EQ(portal.binds, binds + 1) << "the desktop's answer is not asked again";
    }
    portal.bind_answer = test::StandInPortal::Answer::Grant;
    portal.withheld.clear();
    EXPECT_FALSE(portal.press("solve")) << "nothing is bound after the refusal";
    portal.close();
}

// A portal that went away and that nobody starts again is started by the
// renewal itself, after the delay. A portal that ends every session as soon
// as it is bound is given up on once the renewals in a row are spent, and
// its shortcuts are lost with a text that says so.
TEST(GlobalShortcuts, ARenewalStartsAPortalThatIsGoneAndGivesUpOnOneThatEndsEverySession) {
    test::StandInPortal portal;
    ASSERT_TRUE(portal.open());
    ASSERT_TRUE(frontend_offers_shortcuts());
    constexpr int ATTEMPTS = 3;
    constexpr std::chrono::milliseconds DELAY(50);
    Client client(portal, PortalRenewal{DELAY, ATTEMPTS, std::chrono::minutes(1)});
    Outcome capture_bound;
    const int capture = grab(client.shortcuts, CTRL_H, "capture", capture_bound);
    ASSERT_TRUE(until([&] { return capture_bound.told; }));
    ASSERT_TRUE(capture_bound.status.ok()) << capture_bound.status.error();
    const int sessions = portal.shortcut_sessions;

    ASSERT_TRUE(stop_frontend());
    ASSERT_TRUE(until([&] { return portal.shortcut_sessions > sessions && !portal.bound.isEmpty(); }));
    EXPECT_TRUE(client.pressed("capture", capture)) << "the renewal started the frontend";

    portal.end_at_once = true;
    const auto ended = std::chrono::steady_clock::now();
    portal.end_session(portal.shortcut_session);
    ASSERT_TRUE(until([&] { return !client.lost.empty(); }));
    // The two renewals after the restart's waited one delay and then two.
    EXPECT_GE(std::chrono::steady_clock::now() - ended, 3 * DELAY);
    // Renewals in a row, the restart's one among them: the sessions lasted
    // less than a minute each.
    EXPECT_EQ(portal.shortcut_sessions, sessions + ATTEMPTS);
    const std::string gave_up = std::string(SHORTCUT_SESSION_ENDED_TEXT) + "; gave up after " +
                                std::to_string(ATTEMPTS) + " attempts to bind the shortcuts again";
    EXPECT_EQ(client.lost, (std::vector<std::pair<int, std::string>>{{capture, gave_up}}));
    portal.end_at_once = false;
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
