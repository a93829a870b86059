/*
 * Registers the desktop shell's page commands in one command table. Each entry binds a command
 * name to a lambda whose parameters are filled, in order, by the injected app or calling window
 * and by named page arguments. The lambda then hands them to the shell function.
 */
#include "app_shell/app_shell_commands.h"

#include <string>

#include "app_shell/floating_window.h"
#include "app_shell/text_download.h"
#include "app_shell/tray.h"

namespace cvn::app_shell {

Status register_app_shell_commands(lib::CommandTable& table) {
    using lib::arg;
    // The array initializer runs every add in order, so a failed registration does not stop the
    // later ones.
    const Status added[] = {
        table.add(
            "set_interface_language",
            [](platform::App& app, const std::string& language) { return set_interface_language(app, language); },
            lib::injected_app(), arg<std::string>("language")),
        table.add(
            "set_floating_visibility",
            [](const lib::CallingWindow& window, bool enabled) { return set_floating_visibility(window, enabled); },
            lib::injected_window(), arg<bool>("enabled")),
        table.add(
            "set_floating_frame",
            [](const lib::CallingWindow&, double x, double y, double width, double height) {
                // The calling window is injected but unused, because the frame is only validated.
                return set_floating_frame(x, y, width, height);
            },
            lib::injected_window(), arg<double>("x"), arg<double>("y"), arg<double>("width"), arg<double>("height")),
        table.add(
            "set_window_opacity",
            [](const lib::CallingWindow&, double opacity) { return set_window_opacity(opacity); },
            lib::injected_window(), arg<double>("opacity")),
        table.add(
            "save_text_download",
            [](platform::App& app, const std::string& filename, const std::string& content) {
                return save_text_download(app, filename, content);
            },
            lib::injected_app(), arg<std::string>("filename"), arg<std::string>("content")),
    };
    // The first failure in registration order is returned, and any later failures are dropped.
    for (const Status& s : added)
        if (!s) return s;
    return {};
}

}  // namespace cvn::app_shell
