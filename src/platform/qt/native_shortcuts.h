// System-wide shortcuts behind one neutral interface: grabs of physical keys
// with modifiers, reported as one press and one release each time. One
// implementation per window system: platform/linux/x11_key_grabs.cpp (key
// grabs on the X connection Qt opened); a port adds its own file.
// Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"

namespace cvn::platform::qt::native {

struct ShortcutKeys {
    std::string key;  // a physical key as accelerators name it: "Q", "Digit1", "F13", "Left"
    bool control = false;
    bool alt = false;
    bool shift = false;
};

class ShortcutGrabs {
public:
    // `on_key(id, pressed)` runs for each press and release of a grab.
    explicit ShortcutGrabs(std::function<void(int id, bool pressed)> on_key);
    ~ShortcutGrabs();
    ShortcutGrabs(const ShortcutGrabs&) = delete;
    ShortcutGrabs& operator=(const ShortcutGrabs&) = delete;

    // The grab's id. Fails when the window system offers no grabs, or
    // another application holds the combination; nothing stays grabbed then.
    Result<int> grab(const ShortcutKeys& keys);
    // Unknown ids are ignored.
    void ungrab(int id);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace cvn::platform::qt::native
