// The Qt application builder: the one way start-up gets the real platform.
// make_qt_app_builder() registers the app's URL scheme, creates the
// QApplication and returns the builder (on the window system of
// qt/window_system.h: where that cannot be reached it writes one line and
// ends the process with code 1); build() assembles a QtApp from the
// context and run() runs its event loop. It adds a flag to the web engine's
// (QTWEBENGINE_CHROMIUM_FLAGS): hidden pages' timers are not slowed.
#pragma once

#include <memory>

#include "platform/app.h"

namespace cvn::platform {

std::unique_ptr<AppBuilder> make_qt_app_builder(int argc, char** argv);

}  // namespace cvn::platform
