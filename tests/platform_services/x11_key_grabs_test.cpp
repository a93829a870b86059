// Key grabs on a real X server (tests/support/with-x.sh), keys sent through
// XTEST with xdotool, as a user's keyboard would send them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/x11_key_grabs.h"

using namespace cvn::platform::x11;
using Clock = std::chrono::steady_clock;

namespace {

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Starts a command without waiting for it.
pid_t start(const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

struct Connection {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~Connection() { xcb_disconnect(c); }
};

struct Seen {
    std::vector<GrabbedKeyEvent> grabbed;
    int raw_presses = 0;  // key presses the server sent (auto-repeat included)
};

// Feeds the connection's events to `grabs` until `done` holds or the time is up.
void pump(Connection& x, KeyGrabs& grabs, Seen& seen, const std::function<bool()>& done, int timeout_ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done() && Clock::now() < end) {
        xcb_flush(x.c);
        xcb_generic_event_t* e = xcb_poll_for_event(x.c);
        if (!e) {
            usleep(2000);
            continue;
        }
        if ((e->response_type & 0x7f) == XCB_KEY_PRESS) ++seen.raw_presses;
        for (const auto& k : grabs.handle_event(e)) seen.grabbed.push_back(k);
        free(e);
    }
}

KeyCombination ctrl(const char* key) { return {*keycode_of(key), true, false, false}; }

class KeyGrabsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/with-x.sh";
        ASSERT_EQ(xcb_connection_has_error(x.c), 0);
    }
    void TearDown() override { (void)std::system("setxkbmap us; xdotool keyup ctrl shift alt h q"); }

    // Runs xdotool with `args` while the events are pumped, and a little
    // longer (a late second press would show then); returns what was seen.
    Seen press(KeyGrabs& grabs, const std::string& args) {
        Seen seen;
        const pid_t typist = start("xdotool " + args);
        int status = -1;
        pump(x, grabs, seen, [&] { return waitpid(typist, &status, WNOHANG) == typist; }, 15000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args;
        pump(x, grabs, seen, [] { return false; }, 200);
        return seen;
    }

    Connection x;
};

}  // namespace

TEST_F(KeyGrabsTest, AHeldKeyPressesAndReleasesOnce) {
    KeyGrabs grabs(x.c);
    auto id = grabs.grab(ctrl("H"));
    ASSERT_TRUE(id.ok()) << id.error();
    // Held for a second: the server's auto-repeat sends more presses meanwhile.
    const Seen seen = press(grabs, "keydown ctrl+h sleep 1 keyup h keyup ctrl");
    ASSERT_EQ(seen.grabbed.size(), 2u);
    EXPECT_TRUE(seen.grabbed[0].pressed);
    EXPECT_FALSE(seen.grabbed[1].pressed);
    EXPECT_EQ(seen.grabbed[0].id, id.value());
    EXPECT_EQ(seen.grabbed[1].id, id.value());
    EXPECT_GT(seen.grabbed[0].time, 0u);
    EXPECT_GT(seen.raw_presses, 2) << "the server did not auto-repeat, so the test proved nothing";

    // Other combinations of the key do not fire it.
    const Seen shifted = press(grabs, "key ctrl+shift+h key h");
    EXPECT_TRUE(shifted.grabbed.empty());
}

// Crafted key events read against the server's real keyboard state. The
// server stamps each half of an auto-repeat pair with its own clock reading,
// so on a busy machine the press can come a millisecond after the release:
// seen after the key went up, that pair is no second press. And a release
// read late, when the user has already pressed the key again, is real: it and
// the new press both come out, in order, or the new press would be lost.
TEST_F(KeyGrabsTest, CraftedReleasesAndPressesAreTakenByTheirTimes) {
    KeyGrabs grabs(x.c);
    auto id = grabs.grab(ctrl("H"));
    ASSERT_TRUE(id.ok()) << id.error();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data->root;
    const auto key = [&](std::uint8_t type, std::uint32_t time) {
        xcb_key_press_event_t e{};
        e.response_type = type;
        e.detail = *keycode_of("H");
        e.time = time;
        e.root = root;
        e.event = root;
        e.state = XCB_MOD_MASK_CONTROL;
        return grabs.handle_event(&e);
    };
    // What comes out, in order: P a press, R a release, each with its time.
    struct Step { bool held; std::uint8_t type; std::uint32_t time; const char* expect; };
    const Step steps[] = {
        {false, XCB_KEY_PRESS, 1000, "P1000"},
        {false, XCB_KEY_RELEASE, 1500, "R1500"},  // the repeat's release, handled once the key is up
        {false, XCB_KEY_PRESS, 1501, ""},     // its press, a tick later
        {false, XCB_KEY_RELEASE, 1540, ""},   // the real release
        {false, XCB_KEY_PRESS, 1600, "P1600"},    // a new press by the user
        {false, XCB_KEY_RELEASE, 1700, "R1700"},
        {false, XCB_KEY_PRESS, 1720, "P1720"},  // pressed again 20 ms on, as xdotool can
        {false, XCB_KEY_RELEASE, 1750, "R1750"},
        // From here the key is down on the server while the events are read.
        {true, XCB_KEY_PRESS, 2000, "P2000"},
        {true, XCB_KEY_RELEASE, 2600, ""},    // a repeat pair, stamped apart
        {true, XCB_KEY_PRESS, 2601, ""},
        {true, XCB_KEY_PRESS, 2640, ""},      // a detectable repeat
        {true, XCB_KEY_RELEASE, 2900, ""},    // released, and read after the next press
        {true, XCB_KEY_PRESS, 3300, "R2900 P3300"},
        {false, XCB_KEY_RELEASE, 3400, "R3400"},
    };
    bool held = false;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.time);
        if (step.held != held) {
            run(step.held ? "xdotool keydown h" : "xdotool keyup h");
            held = step.held;
        }
        std::string got;
        for (const auto& event : key(step.type, step.time)) {
            got += (got.empty() ? "" : " ") + std::string(event.pressed ? "P" : "R") + std::to_string(event.time);
            EXPECT_EQ(event.id, id.value());
        }
        EXPECT_EQ(got, step.expect);
    }
}

TEST_F(KeyGrabsTest, LockKeysDoNotSilenceAGrab) {
    KeyGrabs grabs(x.c);
    ASSERT_TRUE(grabs.grab(ctrl("H")).ok());
    run("xdotool key Num_Lock");
    const Seen numlock = press(grabs, "key ctrl+h");
    run("xdotool key Num_Lock key Caps_Lock");
    const Seen capslock = press(grabs, "key ctrl+h");
    run("xdotool key Caps_Lock");
    EXPECT_EQ(numlock.grabbed.size(), 2u) << "with NumLock on";
    EXPECT_EQ(capslock.grabbed.size(), 2u) << "with CapsLock on";
}

TEST_F(KeyGrabsTest, APhysicalKeyKeepsFiringUnderAnotherLayout) {
    KeyGrabs grabs(x.c);
    auto id = grabs.grab(ctrl("Q"));
    ASSERT_TRUE(id.ok()) << id.error();
    // Under the French layout the key a US keyboard labels Q types "a".
    run("setxkbmap fr");
    Seen seen;
    pump(x, grabs, seen, [] { return false; }, 300);  // the mapping change renews the grabs
    seen = press(grabs, "key ctrl+a");
    ASSERT_EQ(seen.grabbed.size(), 2u);
    EXPECT_EQ(seen.grabbed[0].id, id.value());
    // "q" sits elsewhere now and is not the grabbed key.
    EXPECT_TRUE(press(grabs, "key ctrl+q").grabbed.empty());
}

TEST_F(KeyGrabsTest, GrabsFollowAModifierMappingChange) {
    KeyGrabs grabs(x.c);
    ASSERT_TRUE(grabs.grab(ctrl("H")).ok());
    // Move NumLock to another modifier (Mod2 -> Mod3, or back): grabs made
    // with the old NumLock mask would stay silent while it is lit.
    Connection admin;
    auto* map = xcb_get_modifier_mapping_reply(admin.c, xcb_get_modifier_mapping(admin.c), nullptr);
    ASSERT_NE(map, nullptr);
    const int per = map->keycodes_per_modifier;
    std::vector<xcb_keycode_t> before(xcb_get_modifier_mapping_keycodes(map),
                                      xcb_get_modifier_mapping_keycodes(map) + 8 * per);
    free(map);
    const xcb_keycode_t num_lock = 77;  // evdev KEY_NUMLOCK + 8
    int from = -1;
    for (int m = 3; m < 8; ++m)
        for (int k = 0; k < per; ++k)
            if (before[m * per + k] == num_lock) from = m;
    ASSERT_GE(from, 3) << "NumLock is on no modifier";
    std::vector<xcb_keycode_t> after = before;
    const int to = from == 4 ? 5 : 4;  // Mod2 is index 4
    for (int k = 0; k < per; ++k) {
        if (after[from * per + k] == num_lock) after[from * per + k] = 0;
    }
    bool placed = false;
    for (int k = 0; k < per && !placed; ++k)
        if (!after[to * per + k]) after[to * per + k] = num_lock, placed = true;
    ASSERT_TRUE(placed);
    const auto set = [&](const std::vector<xcb_keycode_t>& codes) {
        auto* r = xcb_set_modifier_mapping_reply(
            admin.c, xcb_set_modifier_mapping(admin.c, static_cast<std::uint8_t>(per), codes.data()), nullptr);
        const int status = r ? r->status : -1;
        free(r);
        return status;
    };
    ASSERT_EQ(set(after), XCB_MAPPING_STATUS_SUCCESS);
    Seen settle;
    pump(x, grabs, settle, [] { return false; }, 300);  // MappingNotify renews the grabs
    run("xdotool key Num_Lock");
    const Seen seen = press(grabs, "key ctrl+h");
    run("xdotool key Num_Lock");
    EXPECT_EQ(set(before), XCB_MAPPING_STATUS_SUCCESS);
    EXPECT_EQ(seen.grabbed.size(), 2u) << "NumLock on its new modifier silenced the grab";
}

// Every switch between input devices (XTEST, a second keyboard) sends a
// keyboard notify. Renewing the grabs then would release them for a moment,
// and a press in that moment would reach the focused window instead.
TEST_F(KeyGrabsTest, AKeyboardNotifyThatMovesNoMaskLeavesTheGrabsInPlace) {
    KeyGrabs grabs(x.c);
    for (const char* key : {"H", "Q", "Digit1"}) ASSERT_TRUE(grabs.grab(ctrl(key)).ok());
    const auto next_request = [&] {
        const auto cookie = xcb_get_input_focus(x.c);
        free(xcb_get_input_focus_reply(x.c, cookie, nullptr));
        return cookie.sequence;
    };
    xcb_mapping_notify_event_t notify{};
    notify.response_type = XCB_MAPPING_NOTIFY;
    notify.request = XCB_MAPPING_KEYBOARD;
    const unsigned before = next_request();
    EXPECT_TRUE(grabs.handle_event(&notify).empty());
    const unsigned sent = next_request() - before - 1;
    // The keyboard and modifier mappings are read again; no grab is released.
    EXPECT_EQ(sent, 2u);
    const Seen seen = press(grabs, "key ctrl+h");
    EXPECT_EQ(seen.grabbed.size(), 2u);
}

TEST_F(KeyGrabsTest, AGrabAnotherClientHoldsIsRefusedAndLeavesNothing) {
    Connection other;
    KeyGrabs holder(other.c);
    // The other client holds only the CapsLock variant of Ctrl+J.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other.c)).data->root;
    xcb_generic_error_t* error = xcb_request_check(
        other.c, xcb_grab_key_checked(other.c, 0, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_LOCK, *keycode_of("J"),
                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(error, nullptr);

    KeyGrabs grabs(x.c);
    auto refused = grabs.grab(ctrl("J"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the key combination is taken by another application");
    EXPECT_TRUE(grabs.empty());

    // The plain variant was not kept: a third client can take it.
    Connection third;
    KeyGrabs taker(third.c);
    xcb_ungrab_key(other.c, *keycode_of("J"), root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_LOCK);
    free(xcb_get_input_focus_reply(other.c, xcb_get_input_focus(other.c), nullptr));  // a round trip
    EXPECT_TRUE(taker.grab(ctrl("J")).ok());
    EXPECT_FALSE(grabs.grab(ctrl("J")).ok()) << "the third client holds it now";
}

TEST_F(KeyGrabsTest, UngrabStopsTheEvents) {
    KeyGrabs grabs(x.c);
    auto id = grabs.grab(ctrl("H"));
    ASSERT_TRUE(id.ok());
    grabs.ungrab(id.value());
    grabs.ungrab(id.value());  // twice is harmless
    EXPECT_TRUE(press(grabs, "key ctrl+h").grabbed.empty());
    // Released on the server too: another client can take it.
    Connection other;
    KeyGrabs taker(other.c);
    EXPECT_TRUE(taker.grab(ctrl("H")).ok());
}
