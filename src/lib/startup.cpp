/*
 * Assembles and starts the application. run_with registers the single-instance callback, services,
 * set-up hook, window-event handler, four shared state objects and the invoke handler on the
 * builder. It then builds the configuration on a thread with a larger stack, and only then builds
 * and runs the application. setup_app and handle_window_event run later as framework callbacks,
 * and setup_app ties the click-through thread's stop to shutdown. Fatal start-up errors are
 * printed to stderr and turned into FATAL_EXIT_CODE rather than thrown.
 */
#include "lib/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "app_shell/tray.h"
#include "capture_commands/capture_state.h"
#include "document_import/import_selection.h"
#include "lib/main_window.h"
#include "mouse_interaction/mouse_interaction.h"
#include "region_capture/region_selection.h"

namespace cvn::lib {

int fatal_error(const std::string& message) {
    std::fprintf(stderr, "fatal error: %s\n", message.c_str());
    // Flushed at once, so the message is written before the caller returns the exit code.
    std::fflush(stderr);
    return FATAL_EXIT_CODE;
}

namespace {

// Lives on the caller's stack. The worker writes result and the caller reads it only after
// pthread_join, so no lock is needed.
struct ContextJob {
    const ContextBuilder* build;
    std::optional<Result<platform::AppContext>> result;
};

// Every exception becomes an error result inside the thread, since the caller cannot catch
// anything across the thread boundary.
void* context_job_main(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    try {
        job->result.emplace((*job->build)());
    } catch (const std::exception& e) {
        job->result.emplace(fail(e.what()));
    } catch (...) {
        job->result.emplace(fail("unknown failure"));
    }
    return nullptr;
}

}  // namespace

// Two levels of result: the outer one fails only when the thread cannot be started, and the inner
// one carries the configuration builder's own success or error.
Result<Result<platform::AppContext>> build_context_on_large_stack(const ContextBuilder& build_context) {
    ContextJob job{&build_context, std::nullopt};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK_BYTES);
    // The thread is created only when the stack size was accepted. attr is destroyed on both
    // paths, because a created thread does not depend on it.
    if (rc == 0) rc = pthread_create(&thread, &attr, context_job_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    // Keeps the optional from being read while unset.
    if (!job.result) return Result<platform::AppContext>(fail("the configuration was not built"));
    return std::move(*job.result);
}

int run_with(platform::AppBuilder& builder, const ContextBuilder& build_context, platform::InvokeHandler invoke) {
    using platform::ServiceKind;
    builder.add_single_instance(on_second_instance);
    for (ServiceKind kind : {ServiceKind::HttpFetch, ServiceKind::Dialogs, ServiceKind::GlobalShortcuts,
                             ServiceKind::Opener, ServiceKind::Process, ServiceKind::Updater, ServiceKind::WebSocket})
        builder.add_service(kind);
    builder.set_setup(setup_app);
    builder.set_window_event_handler(handle_window_event);

    builder.manage(std::make_shared<capture::CaptureState>());
    builder.manage(std::make_shared<document_import::ImportSelection>());
    builder.manage(std::make_shared<region_capture::RegionSelection>());
    builder.manage(std::make_shared<mouse_interaction::MouseInteraction>(mouse_interaction::new_mouse_interaction()));

    builder.set_invoke_handler(std::move(invoke));

    // The configuration is built after every registration and before build(), which takes it.
    auto built = build_context_on_large_stack(build_context);
    if (!built) return fatal_error(built.error());
    // A configuration error gets its own message prefix but ends with the same exit code.
    if (!built.value()) {
        std::fprintf(stderr, "failed to build the application configuration: %s\n", built.value().error().c_str());
        std::fflush(stderr);
        return FATAL_EXIT_CODE;
    }
    const platform::AppContext& context = built.value().value();

    // run() is reached only after build() succeeded, and its return value becomes the process exit
    // code.
    if (auto app = builder.build(context); !app) return fatal_error("error while building Corvane Desktop: " + app.error());
    return builder.run();
}

Status setup_app(platform::App& app) {
    // If the tray fails, the click-through thread is never started.
    if (auto tray = app_shell::setup_tray(app); !tray) return tray;
    auto started = mouse_interaction::start_click_through(app);
    if (!started) return fail(started.error());
    // Joined at shutdown, before the main-thread gate and the window
    // system's connection go away.
    std::shared_ptr<mouse_interaction::ClickThroughThread> click_through = std::move(started).value();
    // A shared pointer lets the callback be copied, and it keeps the thread object alive until
    // shutdown stops and joins it.
    app.at_shutdown([click_through] { click_through->stop(); });
    return {};
}

void handle_window_event(platform::App& app, platform::Window& window, platform::WindowEvent& event) {
    const std::string label = window.label();
    const auto kind = event.kind();
    if (label == CAPTURE_REGION_WINDOW_LABEL) {
        // Whether the region window is asked to close or is already destroyed, the selection is
        // cancelled.
        if (kind == platform::WindowEventKind::CloseRequested || kind == platform::WindowEventKind::Destroyed)
            region_capture::cancel_region_selection(app);
    } else if (label == MAIN_WINDOW_LABEL) {
        if (kind == platform::WindowEventKind::CloseRequested) {
            // Closing is always vetoed first; the window is then either hidden or the application
            // is ended explicitly.
            event.prevent_close();
            // Hidden without a tray icon, nothing but a second launch could
            // bring the window back: the application ends instead.
            const platform::TrayIcon* tray = app.trays().get(app_shell::TRAY_ID);
            if (tray && tray->shown_in_tray()) (void)window.hide();
            else app.exit(0);
        }
    }
}

// The arguments and working directory of the second launch are ignored.
void on_second_instance(platform::App& app, const std::vector<std::string>&, const std::string&) {
    show_main_window(app);
}

}  // namespace cvn::lib
