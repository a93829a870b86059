// Start-up and application assembly: the back end's spine.
//
// run() assembles the application on the framework's AppBuilder in a fixed
// order (services, set-up hook, window-event handler, the four shared state
// objects, the command dispatcher), builds the configuration on a thread with
// an 8 MiB stack, builds the application and runs its event loop. The
// executable's entry only calls run() (src/main.cpp); tests drive run_with()
// with the fake platform.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_context.h"
#include "platform/app.h"
#include "platform/result.h"

namespace cvn::lib {

// Exit code of a start-up that ends with a fatal error, and of a failed
// configuration build.
inline constexpr int FATAL_EXIT_CODE = 101;
inline constexpr std::size_t CONFIG_THREAD_STACK_BYTES = 8u << 20;
inline constexpr const char* CAPTURE_REGION_WINDOW_LABEL = "capture-region";

using ContextBuilder = std::function<Result<platform::AppContext>()>;
using BuilderFactory = std::function<std::unique_ptr<platform::AppBuilder>()>;

// The product start-up: the configuration of config/config.h and the
// product's command dispatcher (lib/dispatcher.h).
int run(const BuilderFactory& make_builder);

// Steps 2 to 9 of start-up on `builder`, with `invoke` as the command
// dispatcher; returns the process exit code.
int run_with(platform::AppBuilder& builder, const ContextBuilder& build_context, platform::InvokeHandler invoke);

// Writes the message of a fatal start-up error; returns FATAL_EXIT_CODE.
int fatal_error(const std::string& message);

// Runs `build_context` on a thread of its own with an 8 MiB stack and waits.
// The outer error: the thread could not be created.
Result<Result<platform::AppContext>> build_context_on_large_stack(const ContextBuilder& build_context);

// The set-up hook: the tray (shown once the desktop has a tray host), then
// the click-through thread, which is stopped and joined when the application
// shuts down. Closing "main" hides it while the tray shows its icon, and
// ends the application with code 0 while there is none.
Status setup_app(platform::App& app);
void handle_window_event(platform::App& app, platform::Window& window, platform::WindowEvent& event);
void on_second_instance(platform::App& app, const std::vector<std::string>& arguments, const std::string& working_dir);

}  // namespace cvn::lib
