/*
 * Brings the window "main" back: it switches click-through off in the shared MouseInteraction
 * record, tells every page, then restores, shows and focuses the window.
 */
#include "lib/main_window.h"

#include "mouse_interaction/mouse_interaction.h"

namespace cvn::lib {

void show_main_window(platform::App& app) {
    if (auto mouse = app.state<mouse_interaction::MouseInteraction>(); mouse && mouse->inner) {
        if (auto guard = mouse->inner->lock()) (*guard)->enabled = false;  // the hit rectangles stay
    }
    (void)app.emit_all(MOUSE_PASSTHROUGH_RESET_EVENT, nullptr);

    platform::Window* main = app.window(MAIN_WINDOW_LABEL);
    if (!main) return;
    (void)main->set_ignore_cursor_events(false);
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
}

}  // namespace cvn::lib
