/*
 * Floating-window commands: one pins the calling window above other windows, and two only validate
 * a frame and an opacity.
 */
#include "app_shell/floating_window.h"

#include <cmath>

namespace cvn::app_shell {

Status set_floating_visibility(const lib::CallingWindow& window, bool enabled) {
    return window.with([enabled](platform::Window& w) { return w.set_always_on_top(enabled); });
}

Status set_floating_frame(double x, double y, double width, double height) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height))
        return fail(INVALID_FLOATING_FRAME);
    // A non-finite value or a side below 1 is rejected; nothing is applied.
    if (width < MIN_FLOATING_FRAME_SIZE || height < MIN_FLOATING_FRAME_SIZE) return fail(INVALID_FLOATING_FRAME);
    return {};
}

Status set_window_opacity(double opacity) {
    if (!std::isfinite(opacity) || opacity < MIN_WINDOW_OPACITY || opacity > 1.0) return fail(INVALID_WINDOW_OPACITY);
    // Exactly 1 succeeds; a valid opacity from 0.35 up to just below 1 still fails as unsupported.
    if (opacity == 1.0) return {};
    return fail(OPACITY_NOT_SUPPORTED);
}

}  // namespace cvn::app_shell
