// The window system choice (qt/window_system.h) on Linux: X11 everywhere,
// through XWayland in a Wayland session, unless the user chose otherwise.
#include <cstdlib>
#include <string>

#include <xcb/xcb.h>

#include "platform/qt/window_system.h"

namespace cvn::platform::qt {
namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

bool wayland_session() { return set("WAYLAND_DISPLAY"); }

Result<std::string> choose_window_system() {
    const std::string platform = set(QT_PLATFORM_SETTING) ? std::getenv(QT_PLATFORM_SETTING) : "";
    if (!wayland_session() || (!platform.empty() && platform != "xcb")) return platform;
    const char* display = std::getenv("DISPLAY");
    const std::string shown = display && *display ? display : "unset";
    if (!set("DISPLAY"))
        return fail("Corvane Desktop runs through XWayland in a Wayland session, and no X server is set (DISPLAY is unset)");
    // XWayland may start on this first connection: the connect waits for it.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error)
        return fail("Corvane Desktop runs through XWayland in a Wayland session, and the X server " + shown +
                    " cannot be reached");
    return std::string("xcb");
}

}  // namespace cvn::platform::qt
