#include "auth/commands.h"

#include <optional>
#include <string>

namespace cvn::auth {

Status register_auth_commands(lib::CommandTable& table) { return register_auth_commands_with(table, make_desktop_auth()); }

Status register_auth_commands_with(lib::CommandTable& table, std::shared_ptr<DesktopAuth> auth) {
    using OptionalText = std::optional<std::string>;
    // The calling window comes after the JSON arguments, so that their errors
    // are the ones a call sees first.
    if (auto s = table.add(
            "begin_desktop_auth",
            [auth](const OptionalText& api_origin, lib::CallingWindow& window) {
                return begin_desktop_auth(*auth, window.label(), api_origin);
            },
            lib::arg<OptionalText>("apiOrigin"), lib::injected_window());
        !s)
        return s;
    if (auto s = table.add(
            "poll_desktop_auth",
            [auth](const std::string& device_code, const OptionalText& api_origin, lib::CallingWindow& window) {
                return poll_desktop_auth(*auth, window.label(), device_code, api_origin);
            },
            lib::arg<std::string>("deviceCode"), lib::arg<OptionalText>("apiOrigin"), lib::injected_window());
        !s)
        return s;
    if (auto s = table.add(
            "refresh_desktop_session",
            [auth](const OptionalText& api_origin, lib::CallingWindow& window) {
                return refresh_desktop_session(*auth, window.label(), api_origin);
            },
            lib::arg<OptionalText>("apiOrigin"), lib::injected_window());
        !s)
        return s;
    return table.add(
        "clear_desktop_session",
        [auth](lib::CallingWindow& window) { return clear_desktop_session(*auth, window.label()); },
        lib::injected_window());
}

}  // namespace cvn::auth
