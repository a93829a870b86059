// The one window system the application runs on. The floating window needs
// positioning, stacking, a frameless transparent surface and input shapes,
// which Wayland gives no client: in a Wayland session the application runs
// through the session's X server (XWayland) like everywhere else, unless the
// user chose a Qt platform (QT_QPA_PLATFORM) themselves.
// Called once, before the QApplication is made.
#pragma once

#include "platform/result.h"

namespace cvn::platform::qt {

// Whether the session is a Wayland one (WAYLAND_DISPLAY is set). Such a
// session's X server holds only X11 windows' pixels: screenshots go through
// the desktop portal there.
bool wayland_session();

// Selects Qt's xcb platform in a Wayland session (QT_QPA_PLATFORM unset) and
// checks that its X server answers. Fails with one line of text when it
// does not; the caller ends the process.
Status choose_window_system();

}  // namespace cvn::platform::qt
