#include "region_capture/region_capture.h"

#include <exception>
#include <utility>

#include "region_capture/region_arg.h"

namespace cvn::region_capture {
namespace {

// Runs `fn` on the main thread and waits; an error once the loop is gone.
Status on_main(platform::App& app, const std::function<Status()>& fn) {
    Status out = fail("the application is shutting down");
    const bool ran = app.run_on_main([&] {
        try {
            out = fn();
        } catch (const std::exception& e) {
            out = fail(std::string("window operation failed: ") + e.what());
        }
    });
    if (!ran) return fail("the application is shutting down");
    return out;
}

void destroy_window(platform::App& app) {
    (void)on_main(app, [&]() -> Status {
        if (platform::Window* window = app.window(REGION_WINDOW_LABEL)) (void)window->destroy();
        return {};
    });
}

// Steps 4 and 5 up to the show, on the main thread: the window built and
// placed, its page loading, nothing of it on the screen yet.
Status build_window(platform::App& app, const screenshot::DisplayGeometry& display) {
    auto created = app.create_window(region_window_config(display));
    if (!created) return fail(created.error());
    platform::Window& window = *created.value();
    const platform::PhysicalPosition position{display.x, display.y};
    const platform::PhysicalSize size{display.width, display.height};
    Status placed = window.set_position(position);
    if (placed) placed = window.set_size(size);
    if (placed) placed = window.cover_display(position, size);
    return placed;  // the caller cancels and destroys
}

// The rest of step 5 and step 6, on the main thread.
Status show_window(platform::App& app, const screenshot::DisplayGeometry& display,
                   const std::optional<platform::DisplayFrame>& frame) {
    platform::Window* window = app.window(REGION_WINDOW_LABEL);
    if (!window) return fail("the selection window was closed");
    Status shown = frame ? window->set_backdrop(*frame, platform::PhysicalSize{display.width, display.height}) : Status{};
    if (shown) shown = window->show();
    if (shown) shown = window->set_focus();
    if (!shown) return shown;  // the caller cancels and destroys
    (void)window->set_always_on_top(true);
    return {};
}

}  // namespace

platform::WindowConfig region_window_config(const screenshot::DisplayGeometry& display) {
    platform::WindowConfig w;
    w.label = REGION_WINDOW_LABEL;
    w.url = REGION_WINDOW_URL;
    w.title = REGION_WINDOW_TITLE;
    w.width = display.width;  // logical units at creation; placed in physical pixels right after
    w.height = display.height;
    w.visible = false;
    w.transparent = true;
    w.decorations = false;
    w.always_on_top = true;
    w.skip_taskbar = true;
    w.shadow = false;
    w.focus = true;
    w.accept_first_mouse = true;
    w.content_protected = true;
    w.busy_until_painted = true;  // its page may take a while to load
    return w;
}

Result<std::optional<SelectedRegion>> select_region_blocking(platform::App& app, platform::ScreenCapture& screen,
                                                             std::uint32_t display_id,
                                                             const RegionCaptureOptions& options) {
    auto geometry = screenshot::display_geometry_blocking(screen, display_id);
    if (!geometry) return fail(geometry.error());
    const screenshot::DisplayGeometry display = geometry.value();

    auto [sender, receiver] = make_region_channel();
    auto state = app.state<RegionSelection>();
    if (!state) return fail(SELECTION_UNAVAILABLE_TEXT);
    {
        auto guard = state->pending.lock();
        if (!guard) return fail(SELECTION_UNAVAILABLE_TEXT);
        if (**guard) return fail(SELECTION_PENDING_TEXT);
        **guard = std::move(sender);
    }

    // Built before the display is photographed, so that its page loads
    // meanwhile; it is shown only after the photograph.
    auto give_up = [&app](const std::string& text) {
        cancel_region_selection(app);
        destroy_window(app);
        return Result<std::optional<SelectedRegion>>(fail(text));
    };
    if (Status built = on_main(app, [&] { return build_window(app, display); }); !built) return give_up(built.error());

    std::optional<platform::DisplayFrame> frame;
    if (!screen.compositing()) {
        auto target = screenshot::find_display(screen, display_id);
        auto image = target ? screen.capture_frame(target.value()) : Result<platform::DisplayFrame>(fail(target.error()));
        if (!image) return give_up(image.error());
        frame = std::move(image).value();
    }

    if (Status shown = on_main(app, [&] { return show_window(app, display, frame); }); !shown)
        return give_up(shown.error());

    RegionMessage message;
    const RegionWait outcome = receiver.recv_timeout(options.timeout, message);
    receiver.close();
    cancel_region_selection(app);
    destroy_window(app);

    if (outcome != RegionWait::Received) return fail(SELECTION_TIMED_OUT_TEXT);
    if (!message) return std::optional<SelectedRegion>();
    // The message is in desktop pixels; the capture wants the display's.
    Region region = *message;
    region.x -= display.x;
    region.y -= display.y;
    return std::optional<SelectedRegion>(SelectedRegion{region, display, std::move(frame)});
}

Status finish_region_capture(const lib::CallingWindow& window, const std::optional<Region>& selection,
                             RegionSelection& state) {
    if (window.label() != REGION_WINDOW_LABEL) return fail(INVALID_SELECTION_WINDOW_TEXT);
    RegionMessage message;
    if (selection) {
        auto scale = window.with([](platform::Window& w) { return w.scale_factor(); });
        if (!scale) return fail(scale.error());
        // Where the window manager really put the client area, so a window
        // moved off the display's corner does not shift the capture.
        auto origin = window.with([](platform::Window& w) { return w.inner_position(); });
        if (!origin) return fail(origin.error());
        const double s = scale.value();
        message = Region{origin.value().x + selection->x * s, origin.value().y + selection->y * s,
                         selection->width * s, selection->height * s};
    }
    auto guard = state.pending.lock();
    if (!guard) return fail(SELECTION_UNAVAILABLE_TEXT);
    std::optional<RegionSender> sender = std::exchange(**guard, std::nullopt);
    if (!sender) return {};
    if (!sender->send(message)) return fail(SELECTION_EXPIRED_TEXT);
    return {};
}

Status register_region_capture_commands(lib::CommandTable& table) {
    return table.add(
        "finish_region_capture",
        [](lib::CallingWindow& window, std::optional<Region>& selection, RegionSelection& state) {
            return finish_region_capture(window, selection, state);
        },
        lib::injected_window(), lib::arg<std::optional<Region>>("selection"), lib::injected_state<RegionSelection>());
}

}  // namespace cvn::region_capture
