// App: the running application as the back end's own code sees it, and
// AppBuilder: how start-up assembles it. The Qt implementation lives in
// platform/qt, an in-memory one for unit tests in platform/fake.
//
// Threading: window(), windows(), trays() and emit_all() are main-thread only.
// Other threads use run_on_main(), which waits for the main thread and fails
// (returns false) once the event loop is gone, so no worker can hang on it;
// what the work throws is rethrown on the waiting thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_context.h"
#include "platform/command.h"
#include "platform/file_dialogs.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/screen_capture.h"
#include "platform/services/opener.h"
#include "platform/services/paths.h"
#include "platform/state.h"
#include "platform/tasks.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace cvn::platform {

class App {
public:
    virtual ~App() = default;

    virtual Window* window(const std::string& label) = 0;
    virtual std::vector<Window*> windows() = 0;
    // Sends a page event to every web view; failures are reported, not thrown.
    virtual Status emit_all(const std::string& event, const Json& payload) = 0;

    virtual void post(std::function<void()> fn) = 0;
    virtual bool run_on_main(const std::function<void()>& fn) = 0;

    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;

    // Main thread. `fn` runs on the main thread when the application shuts
    // down: after the event loop has ended and run_on_main() has started to
    // fail, before the windows, their pages and the window system's
    // connection go away. A thread that uses the App is stopped and joined
    // here. Hooks run in reverse order of registration, each once.
    virtual void at_shutdown(std::function<void()> fn) = 0;

    // Whether the primary (left) mouse button is held down at this moment,
    // anywhere on the desktop. Callable from any thread; the click-through
    // thread asks it on every pass.
    virtual bool left_button_down() { return false; }

    // Main thread. Creates a further window of the application (the region
    // overlay) with its own web view; `config.url` is a page path of the
    // embedded files ("index.html#capture-region"). Fails when the label is
    // taken or the platform has no windows.
    virtual Result<Window*> create_window(const WindowConfig& config) {
        (void)config;
        return fail("this platform cannot create windows");
    }

    // Any thread but the main one (it may wait on the window system): a
    // screen-capture session on a connection of its own, for one call.
    virtual Result<std::unique_ptr<ScreenCapture>> open_screen_capture() {
        return fail("this platform cannot capture the screen");
    }

    virtual StateRegistry& states() = 0;
    virtual TaskPool& tasks() = 0;
    virtual TrayHost& trays() = 0;
    virtual Opener& opener() = 0;
    virtual Paths& paths() = 0;
    // The native file dialogs of the back end (blocking; never from the main thread).
    virtual FileDialogs& dialogs() = 0;

    template <class T>
    std::shared_ptr<T> state() { return states().template try_get<T>(); }
};

using SetupHook = std::function<Status(App&)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;
// Returns true when the call was handled (answered now or later); false lets
// the framework answer "Command {name} not found".
using InvokeHandler = std::function<bool(App&, CommandCall)>;
using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& arguments, const std::string& working_dir)>;

// The platform services start-up adds, in the order it adds them.
enum class ServiceKind { SingleInstance, HttpFetch, Dialogs, GlobalShortcuts, Opener, Process, Updater, WebSocket };

class AppBuilder {
public:
    virtual ~AppBuilder() = default;

    virtual void add_single_instance(SecondInstanceHandler handler) = 0;
    virtual void add_service(ServiceKind kind) = 0;  // every kind but SingleInstance
    virtual void set_setup(SetupHook hook) = 0;
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;
    template <class T>
    void manage(std::shared_ptr<T> state) { states().manage(std::move(state)); }
    virtual void set_invoke_handler(InvokeHandler handler) = 0;

    // Builds the application for `context`; then run() runs the event loop
    // and returns the exit code.
    virtual Status build(const AppContext& context) = 0;
    virtual int run() = 0;

    virtual StateRegistry& states() = 0;
};

}  // namespace cvn::platform
