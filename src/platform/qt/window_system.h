// The one window system the application runs on. The floating window needs
// positioning, stacking, a frameless transparent surface and input shapes,
// which Wayland gives no client: in every Wayland session the application
// runs through the session's X server (XWayland), whatever QT_QPA_PLATFORM a
// desktop sets for its own programs, unless CORVANE_QT_PLATFORM names another
// Qt platform for this application. The choice reaches Qt as its "-platform"
// argument, never through the environment, so the programs the application
// starts (a browser, the settings, its own restart) get the environment the
// user gave it.
// Called once, before the QApplication is made.
#pragma once

#include <string>

#include "platform/result.h"

namespace cvn::platform::qt {

// The application's own choice of Qt platform ("wayland", "xcb", ...).
inline constexpr const char* QT_PLATFORM_SETTING = "CORVANE_QT_PLATFORM";

// Whether the session is a Wayland one (WAYLAND_DISPLAY is set). Such a
// session's X server holds only X11 windows' pixels: screenshots go through
// the desktop portal there.
bool wayland_session();

// The Qt platform to start on: the setting when there is one, "xcb" in a
// Wayland session, else empty (Qt's own choice). Before XWayland is chosen it
// checks that the X server answers, and fails with one line of text when it
// does not; the caller ends the process.
Result<std::string> choose_window_system();

}  // namespace cvn::platform::qt
