/*
 * Registers four sign-in commands in a command table. Each handler captures the shared auth
 * object, copies its JSON arguments and the calling window's label, and hands the work to
 * run_blocking, which runs it with the pool's stop token and either finishes the reply with its
 * result or answers with an error.
 */
#include "auth/commands.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace cvn::auth {
namespace {

// The sign-in commands wait on the network and on the keyring (which may
// prompt the user): they run as blocking tasks, never on the task pool. The
// pool's stop ends their requests when the application shuts down.
template <class Work>
void run_blocking(platform::App& app, const lib::Reply& reply, Work work) {
    // The reply and the work are copied into the task, and the stop token is taken when the task
    // is spawned, so the task needs nothing from the handler after it returns.
    app.tasks().spawn_blocking([reply, work = std::move(work), stop = app.tasks().stopping()]() mutable {
        try {
            reply.finish(work(stop));
        } catch (const std::exception& e) {
            // An exception from the work becomes an error answer naming the command, for example
            // "command poll_desktop_auth failed: " followed by the exception's text.
            reply.answer(platform::Answer::error("command " + reply.command() + " failed: " + e.what()));
        } catch (...) {
            // A thrown value that is not a std::exception gives the same answer without any text.
            reply.answer(platform::Answer::error("command " + reply.command() + " failed"));
        }
    });
}

}  // namespace

// The auth object comes from make_desktop_auth; the _with form takes any other instance.
Status register_auth_commands(lib::CommandTable& table) { return register_auth_commands_with(table, make_desktop_auth()); }

// All four handlers share one auth object through the captured shared_ptr. The first add that
// fails returns its status, and the commands after it are never registered.
Status register_auth_commands_with(lib::CommandTable& table, std::shared_ptr<DesktopAuth> auth) {
    using OptionalText = std::optional<std::string>;
    // The calling window comes after the JSON arguments, so that their errors
    // are the ones a call sees first.
    if (auto s = table.add(
            "begin_desktop_auth",
            [auth](const lib::Reply& reply, const OptionalText& api_origin, platform::App& app,
                   lib::CallingWindow& window) {
                // Only the label is kept from the window, because the window reference is not held
                // past the handler.
                run_blocking(app, reply, [auth, api_origin, label = window.label()](std::stop_token stop) {
                    return begin_desktop_auth(*auth, label, api_origin, stop);
                });
            },
            lib::arg<OptionalText>("apiOrigin"), lib::injected_app(), lib::injected_window());
        !s)
        return s;
    if (auto s = table.add(
            "poll_desktop_auth",
            [auth](const lib::Reply& reply, const std::string& device_code, const OptionalText& api_origin,
                   platform::App& app, lib::CallingWindow& window) {
                run_blocking(app, reply,
                             [auth, device_code, api_origin, label = window.label()](std::stop_token stop) {
                                 return poll_desktop_auth(*auth, label, device_code, api_origin, stop);
                });
            },
            lib::arg<std::string>("deviceCode"), lib::arg<OptionalText>("apiOrigin"), lib::injected_app(),
            lib::injected_window());
        !s)
        return s;
    if (auto s = table.add(
            "refresh_desktop_session",
            [auth](const lib::Reply& reply, const OptionalText& api_origin, platform::App& app,
                   lib::CallingWindow& window) {
                run_blocking(app, reply, [auth, api_origin, label = window.label()](std::stop_token stop) {
                    return refresh_desktop_session(*auth, label, api_origin, stop);
                });
            },
            lib::arg<OptionalText>("apiOrigin"), lib::injected_app(), lib::injected_window());
        !s)
        return s;
    return table.add(
        "clear_desktop_session",
        [auth](const lib::Reply& reply, platform::App& app, lib::CallingWindow& window) {
            // Clearing ignores the stop token, so a shutdown does not end it.
            run_blocking(app, reply,
                         [auth, label = window.label()](std::stop_token) { return clear_desktop_session(*auth, label); });
        },
        lib::injected_app(), lib::injected_window());
}

}  // namespace cvn::auth
