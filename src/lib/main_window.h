// show_main_window: how the back end brings the window "main" back to the
// user (tray item "open", left click on the tray icon, a second launch). It
// turns click-through off and tells every page so before showing the window.
#pragma once

#include "platform/app.h"

namespace cvn::lib {

inline constexpr const char* MAIN_WINDOW_LABEL = "main";
inline constexpr const char* MOUSE_PASSTHROUGH_RESET_EVENT = "mouse-passthrough-reset";

// Never fails: a poisoned MouseInteraction lock skips the switch-off, every
// failed window operation is skipped, a missing "main" ends it early.
void show_main_window(platform::App& app);

}  // namespace cvn::lib
