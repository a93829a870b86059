// System-wide key grabs on X11: passive grabs on the root window of one X
// connection, for keys named by physical position.
//
// Keys are resolved to the X key codes of the evdev key code set (the kernel's
// code + 8, what the page's key codes are built from), so a French layout
// still finds "Q" on the key a US layout labels Q. Every combination is
// grabbed four times, with and without CapsLock and NumLock, so a lit lock
// key does not silence it. A grab that another client holds is refused
// (BadAccess) and leaves nothing grabbed. A held key sends one press and one
// release: auto-repeat (release/press pairs, or repeated presses) is dropped,
// and a release read late, when the key is already down again, still comes
// out, before the press that follows it.
// After a keyboard-mapping change the lock masks are looked up again and the
// grabs follow them. Touches only the connection it is given; the caller feeds
// it the connection's events. One thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.h"

struct xcb_connection_t;

namespace cvn::platform::x11 {

// The X key code of a physical key named as an accelerator names it ("Q",
// "Digit1", "F13", "BracketLeft", "Left", ...); none for other names.
std::optional<std::uint8_t> keycode_of(std::string_view key);

struct KeyCombination {
    std::uint8_t keycode = 0;
    bool control = false;
    bool alt = false;
    bool shift = false;
};

struct GrabbedKeyEvent {
    int id = 0;  // as grab() returned it
    bool pressed = false;
    std::uint32_t time = 0;  // the X server's time of the key event
};

class KeyGrabs {
public:
    // Grabs go to the first screen's root window of `connection`.
    explicit KeyGrabs(xcb_connection_t* connection);
    ~KeyGrabs();  // releases every grab
    KeyGrabs(const KeyGrabs&) = delete;
    KeyGrabs& operator=(const KeyGrabs&) = delete;

    // Grabs the combination (all lock variants). Fails with the server's
    // refusal when another client holds any variant; then nothing stays
    // grabbed. Returns the grab's id.
    Result<int> grab(const KeyCombination& combination);
    // Releases a grab; unknown ids are ignored.
    void ungrab(int id);
    bool empty() const { return grabs_.empty(); }

    // Looks at one event of the connection (an xcb_generic_event_t). Returns
    // the presses and releases of grabs it settles, in order: none, one, or a
    // held-back release and then a press. A keyboard-mapping change renews the
    // grabs and returns none.
    std::vector<GrabbedKeyEvent> handle_event(const void* xcb_event);

    // Looks the lock and Alt masks up again; where they moved, grabs the new
    // variants before releasing the old ones, so no press slips through
    // meanwhile. Grabs the server refuses stay registered but silent, and are
    // tried again at the next renewal.
    void regrab_all();

private:
    struct Grab {
        KeyCombination combination;
        bool active = false;  // grabbed on the server right now
    };

    void load_modifier_masks();
    std::uint16_t base_mask(const KeyCombination& c) const;
    std::vector<std::uint16_t> variants(const KeyCombination& c) const;
    Status grab_on_server(const KeyCombination& c);
    void ungrab_on_server(const KeyCombination& c);
    bool key_is_down(std::uint8_t keycode);

    xcb_connection_t* connection_;
    std::uint32_t root_ = 0;
    std::uint8_t xkb_first_event_ = 0;  // 0 when the server has no XKB
    std::uint16_t alt_mask_ = 0;
    std::uint16_t num_lock_mask_ = 0;
    std::map<int, Grab> grabs_;
    std::map<std::uint8_t, int> down_;  // grab id by key code, while a grabbed key is held
    std::map<std::uint8_t, std::uint32_t> last_release_;  // time of each key's last release
    // A release read while its key was down again: half of an auto-repeat
    // pair, or a real release whose next press is already on its way. That
    // press tells which (by its time).
    std::map<std::uint8_t, std::uint32_t> held_release_;
    int next_id_ = 1;
};

}  // namespace cvn::platform::x11
