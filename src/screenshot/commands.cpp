/*
 * Registers list_screenshot_displays and capture_screenshot. Each handler hands its work to
 * answer_on_blocking_thread, which runs list_answer or capture_answer on a pool thread and answers
 * the reply with the result. Each call opens its own screen capture session, and no state is kept
 * between calls.
 */
#include "screenshot/commands.h"

#include <exception>
#include <functional>
#include <utility>

#include "screenshot/screenshot.h"

namespace cvn::screenshot {
namespace {

// Answers the call from a blocking thread with what `work` returns; a task
// that cannot start or that throws answers the pool's text.
void answer_on_blocking_thread(platform::App& app, const lib::Reply& reply, std::function<platform::Answer()> work) {
    // The outer try covers a spawn that throws, so the call is still answered when no task starts.
    // Reply and work are copied into the task.
    try {
        app.tasks().spawn_blocking([reply, work = std::move(work)] {
            // Any exception out of work, standard or not, becomes an error answer.
            try {
                reply.answer(work());
            } catch (const std::exception& e) {
                reply.answer(platform::Answer::error(std::string("the screen capture task failed: ") + e.what()));
            } catch (...) {
                reply.answer(platform::Answer::error("the screen capture task failed"));
            }
        });
    } catch (const std::exception& e) {
        reply.answer(platform::Answer::error(std::string("the screen capture task could not start: ") + e.what()));
    }
}

platform::Answer url_answer(const Result<std::string>& url) {
    if (!url) return platform::Answer::error(url.error());
    return platform::Answer::value(OrderedJson(url.value()));
}

platform::Answer list_answer(platform::App& app) {
    auto screen = app.open_screen_capture();
    if (!screen) return platform::Answer::error(screen.error());
    auto displays = list_displays_blocking(*screen.value());
    if (!displays) return platform::Answer::error(displays.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& d : displays.value()) out.push_back(to_json(d));
    return platform::Answer::value(std::move(out));
}

platform::Answer capture_answer(platform::App& app, std::uint32_t display_id, bool region,
                                const region_capture::RegionCaptureOptions& options) {
    auto screen = app.open_screen_capture();
    if (!screen) return platform::Answer::error(screen.error());
    // One session serves both the selection and the capture that follows it.
    platform::ScreenCapture& session = *screen.value();
    if (!region) return url_answer(capture_display_blocking(session, CaptureRequest{std::nullopt, display_id}));

    auto selected = region_capture::select_region_blocking(app, session, display_id, options);
    if (!selected) return platform::Answer::error(selected.error());
    // An empty choice means the user gave up or closed the window, so the answer is null rather
    // than an error.
    if (!selected.value()) return platform::Answer::null();
    const region_capture::SelectedRegion& choice = *selected.value();
    // With a frozen frame, the rectangle is cut from that frame, the picture shown under the page.
    // Otherwise the display is captured live.
    if (choice.frame)
        return url_answer(cut_frame_blocking(*choice.frame, choice.display.width, choice.display.height, choice.region));
    return url_answer(capture_display_blocking(session, CaptureRequest{choice.region, display_id}));
}

}  // namespace

Status register_screenshot_commands_with(lib::CommandTable& table, region_capture::RegionCaptureOptions options) {
    // If the first add fails, its status is returned and capture_screenshot is never added.
    if (Status added = table.add(
            "list_screenshot_displays",
            [](const lib::Reply& reply, platform::App& app) {
                answer_on_blocking_thread(app, reply, [&app] { return list_answer(app); });
            },
            lib::injected_app());
        !added)
        return added;
    return table.add(
        "capture_screenshot",
        [options](const lib::Reply& reply, platform::App& app, std::uint32_t display_id, std::optional<bool> region) {
            // An absent region argument counts as false, meaning a whole-display capture.
            answer_on_blocking_thread(app, reply, [&app, display_id, region = region.value_or(false), options] {
                return capture_answer(app, display_id, region, options);
            });
        },
        lib::injected_app(), lib::arg<std::uint32_t>("displayId"), lib::arg<std::optional<bool>>("region"));
}

Status register_screenshot_commands(lib::CommandTable& table) {
    return register_screenshot_commands_with(table, {});
}

}  // namespace cvn::screenshot
