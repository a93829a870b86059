// An in-memory platform for unit tests: App, Window, TrayHost, TaskPool,
// Opener, Paths, FileDialogs and AppBuilder that record what was asked of them, in order,
// and can be told to fail. No event loop and no threads of their own (unless
// the task pool runs in Threads mode).
//
// Threading: FakeApp::run_on_main runs the function at once on the calling
// thread while holding the app's "main thread" lock, so work of several
// threads is serialised as on a real main thread. A test that changes a
// window's scripted values while another thread of the code under test runs
// does so inside app.run_on_main(...) as well.
//
// Typical use:
//   fake::FakeApp app;                      // one window? add it: app.add_window("main")
//   app.states().manage(std::make_shared<MyState>());
//   auto call = app.call("stop_capture", {{"x", 1}});   // a CommandCall with a counting responder
//   bool handled = lib::dispatch(table, app, call.call);
//   app.tasks_fake().run_pending();         // Queued pool: run the spawned tasks
//   EXPECT_EQ(call.log->count(), 1); call.log->last().error_text() ...
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app_context.h"
#include "platform/app.h"
#include "platform/channel.h"
#include "platform/command.h"

namespace cvn::platform::fake {

// ---- Window ----
class FakeWindow : public Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    // Scripted values and flags; tests read and write them directly.
    CursorPosition cursor;
    PhysicalPosition inner_pos, outer_pos;
    PhysicalSize inner_sz{352, 82}, outer_sz{352, 82};
    double scale = 1.0;
    std::optional<Monitor> monitor;
    bool visible = true, minimized = false, always_on_top = false, ignoring_cursor = false;
    bool focused = false, decorated = true, destroyed = false, close_requested = false;
    // Operation names ("show", "cursor_position", ...) that fail with "<name> failed".
    std::set<std::string> failing;
    // Every operation in call order, e.g. "show", "set_ignore_cursor_events(true)".
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, Json>> emitted;

    std::string label() const override { return label_; }
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Status set_always_on_top(bool on) override;
    Status set_ignore_cursor_events(bool ignore) override;
    Status set_decorations(bool on) override;
    Status start_dragging() override;
    Status close() override;
    Status destroy() override;
    Result<CursorPosition> cursor_position() override;
    Result<PhysicalPosition> inner_position() override;
    Result<PhysicalPosition> outer_position() override;
    Result<PhysicalSize> inner_size() override;
    Result<PhysicalSize> outer_size() override;
    Result<double> scale_factor() override;
    Status set_position(PhysicalPosition position) override;
    Status set_size(PhysicalSize size) override;
    Result<std::optional<Monitor>> current_monitor() override;
    Status cover_display(PhysicalPosition position, PhysicalSize size) override;
    Status set_backdrop(const DisplayFrame& frame, PhysicalSize size) override;
    bool is_visible() const override { return visible; }
    bool is_minimized() const override { return minimized; }
    bool is_always_on_top() const override { return always_on_top; }
    Status emit(const std::string& event, const Json& payload) override;

    // How many recorded calls start with `prefix`.
    std::size_t count_calls(const std::string& prefix) const;

private:
    Status op(const std::string& name, const std::string& recorded);
    std::string label_;
};

// ---- Tray ----
class FakeTrayIcon : public TrayIcon {
public:
    explicit FakeTrayIcon(TraySpec spec) : spec(std::move(spec)), menu(this->spec.menu), tooltip(this->spec.tooltip) {}

    TraySpec spec;  // as created (handlers included)
    std::vector<MenuItemSpec> menu;
    std::string tooltip;
    std::set<std::string> failing;  // "set_menu", "set_tooltip"
    std::vector<std::string> calls;
    bool shown = true;  // in a tray host

    std::string id() const override { return spec.id; }
    Status set_menu(const std::vector<MenuItemSpec>& items) override;
    Status set_tooltip(const std::string& text) override;
    bool shown_in_tray() const override { return shown; }

    // What the user does: picks a menu item, or acts on the icon.
    void pick(const std::string& item_id) const;
    void icon_event(const TrayIconEvent& event) const;
};

class FakeTrayHost : public TrayHost {
public:
    std::optional<std::string> create_error;  // set: create() fails with it
    bool host_present = true;  // false: icons wait for host_appears()

    Result<TrayIcon*> create(TraySpec spec) override;
    TrayIcon* get(const std::string& id) override;
    FakeTrayIcon* icon(const std::string& id);
    // A tray host starts: every icon made so far is shown.
    void host_appears();

private:
    std::map<std::string, std::unique_ptr<FakeTrayIcon>> icons_;
};

// ---- Tasks ----
class FakeTaskPool : public TaskPool {
public:
    enum class Mode {
        Inline,   // spawn runs the task at once on the calling thread
        Queued,   // tasks wait until run_pending()
        Threads,  // every task on a thread of its own; join_all() waits
    };
    explicit FakeTaskPool(Mode mode = Mode::Inline) : mode_(mode) {}
    ~FakeTaskPool() override { join_all(); }

    void set_mode(Mode mode) { mode_ = mode; }
    void spawn(std::function<void()> task) override { submit(std::move(task), false); }
    void spawn_blocking(std::function<void()> task) override { submit(std::move(task), true); }
    std::stop_token stopping() const override { return stop_.get_token(); }
    // What the application's shutdown does first.
    void stop() { stop_.request_stop(); }

    // Queued mode: runs the waiting tasks (and those they spawn); returns how many ran.
    std::size_t run_pending();
    std::size_t pending() const;
    // Threads mode: joins every thread started so far.
    void join_all();

    std::atomic<int> spawned{0}, spawned_blocking{0};
    // what() of exceptions that escaped a task (the pool itself never throws).
    std::vector<std::string> task_errors() const;

private:
    void submit(std::function<void()> task, bool blocking);
    void run_guarded(const std::function<void()>& task);
    Mode mode_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::string> errors_;
    std::stop_source stop_;
};

// ---- Services ----
class FakeOpener : public Opener {
public:
    std::vector<std::string> opened;
    std::optional<std::string> error;
    Status open_url(const std::string& url) override;
};

class FakePaths : public Paths {
public:
    Result<std::string> downloads = std::string("/tmp/cvn-fake-downloads");
    Result<std::string> download_dir() override { return downloads; }
};

// What the user does in each file dialog: `user` answers every pick (on the
// picking thread; it may block until the test lets it go). Without one,
// every dialog is cancelled.
class FakeFileDialogs : public FileDialogs {
public:
    std::function<PickOutcome(const FileDialogRequest&)> user;

    PickOutcome pick(const FileDialogRequest& request) override;
    std::vector<FileDialogRequest> requests() const;  // every dialog opened, in order

    // A pick of these local paths.
    static PickOutcome picked(const std::vector<std::string>& paths);

private:
    mutable std::mutex mutex_;
    std::vector<FileDialogRequest> requests_;
};

// ---- Channels and calls ----
class FakeChannel : public Channel {
public:
    explicit FakeChannel(std::uint64_t id) : id_(id) {}
    std::uint64_t id() const override { return id_; }
    bool send_json_text(std::string json_text) override;

    std::vector<std::string> messages() const;
    void close() { alive_ = false; }  // the page went away

private:
    std::uint64_t id_;
    std::atomic<bool> alive_{true};
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Channels the page has made, by id.
class ChannelBook {
public:
    std::shared_ptr<FakeChannel> open(std::uint64_t id);
    ChannelResolver resolver();
    // The JSON the page sends for a channel: {"__cvnChannel": id}.
    static Json reference(std::uint64_t id) { return Json{{CHANNEL_REFERENCE_KEY, id}}; }

private:
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::map<std::uint64_t, std::shared_ptr<FakeChannel>>> channels_ =
        std::make_shared<std::map<std::uint64_t, std::shared_ptr<FakeChannel>>>();
};

// Every answer a call received (the Responder lets one through at most).
class AnswerLog {
public:
    void add(Answer answer);
    std::size_t count() const;
    std::optional<Answer> last() const;
    // Waits until at least one answer arrived; false on time-out.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Answer> answers_;
};

struct FakeCall {
    CommandCall call;
    std::shared_ptr<AnswerLog> log;
};

FakeCall make_call(std::string name, Json args = Json::object(), std::string window_label = "main",
                   ChannelResolver resolver = {});
FakeCall make_bytes_call(std::string name, Bytes bytes, std::string window_label = "main");

// ---- App ----
class FakeApp : public App {
public:
    explicit FakeApp(FakeTaskPool::Mode mode = FakeTaskPool::Mode::Inline) : tasks_(mode) {}
    ~FakeApp() override { shut_down(); }

    // What the framework does once the event loop has ended: run_on_main
    // fails from now on, the task pool's stop is raised, then the shutdown
    // hooks run (newest first). Once.
    void shut_down();

    FakeWindow& add_window(const std::string& label);
    void remove_window(const std::string& label);  // the window is gone for good
    FakeWindow* fake_window(const std::string& label);

    // Handlers the framework would call (set by FakeAppBuilder::build).
    WindowEventHandler window_event_handler;
    InvokeHandler invoke_handler;
    SecondInstanceHandler second_instance_handler;

    // A window event through the handler; a close request that is not
    // prevented destroys the window. Returns whether the close was prevented.
    bool send_window_event(const std::string& label, WindowEventKind kind);
    // A command call through the invoke handler, as the bridge makes it.
    struct Invoked {
        bool handled;
        FakeCall call;
    };
    Invoked invoke(const std::string& name, Json args = Json::object(), const std::string& window_label = "main");
    FakeCall call(const std::string& name, Json args = Json::object(), const std::string& window_label = "main");

    Window* window(const std::string& label) override;
    std::vector<Window*> windows() override;
    Status emit_all(const std::string& event, const Json& payload) override;
    void post(std::function<void()> fn) override;
    bool run_on_main(const std::function<void()>& fn) override;
    void exit(int code) override;
    void at_shutdown(std::function<void()> fn) override;
    bool left_button_down() override { return left_button.load(); }
    // A window made here starts as its configuration says (visible or not);
    // a destroyed window of the same label is replaced.
    Result<Window*> create_window(const WindowConfig& config) override;
    Result<std::unique_ptr<ScreenCapture>> open_screen_capture() override;
    StateRegistry& states() override { return states_; }
    TaskPool& tasks() override { return tasks_; }
    TrayHost& trays() override { return trays_; }
    Opener& opener() override { return opener_; }
    Paths& paths() override { return paths_; }
    FileDialogs& dialogs() override { return dialogs_; }

    FakeTaskPool& tasks_fake() { return tasks_; }
    FakeFileDialogs& dialogs_fake() { return dialogs_; }
    FakeTrayHost& trays_fake() { return trays_; }
    FakeOpener& opener_fake() { return opener_; }
    FakePaths& paths_fake() { return paths_; }
    ChannelBook channels;

    // Runs what post() queued; returns how many ran.
    std::size_t run_posted();

    std::vector<std::pair<std::string, Json>> emitted_all;  // every emit_all, in order
    std::optional<std::string> emit_error;                  // set: emit_all fails with it
    std::atomic<bool> loop_running{true};                   // false: run_on_main fails
    std::atomic<bool> left_button{false};
    std::optional<int> exit_code;
    std::vector<WindowConfig> created_windows;     // every create_window, in order
    std::optional<std::string> create_window_error;        // set: create_window fails with it
    std::set<std::string> new_window_failing;              // `failing` of every window made from now on
    // Opens a screen-capture session; unset: the platform cannot capture.
    std::function<Result<std::unique_ptr<ScreenCapture>>()> screen_capture;

    void replace_states(StateRegistry states) { states_ = std::move(states); }

private:
    std::recursive_mutex main_;
    std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::function<void()>> shutdown_hooks_;
    StateRegistry states_;
    FakeFileDialogs dialogs_;  // before the pool, whose threads may still use it
    FakeTaskPool tasks_;
    FakeTrayHost trays_;
    FakeOpener opener_;
    FakePaths paths_;
};

// ---- Builder ----
class FakeAppBuilder : public AppBuilder {
public:
    // Every call in order: "single_instance", "service:HttpFetch", ...,
    // "setup", "window_event_handler", "states", "invoke_handler", "build", "run".
    std::vector<std::string> log;
    std::optional<std::string> build_error;  // set: build() fails with it
    // What run() does after the windows and the set-up hook; its result is
    // the exit code (default 0).
    std::function<int(FakeApp&)> on_run;
    // The windows run() creates before the set-up hook.
    std::vector<std::string> window_labels{"main"};
    // Called after those windows exist, before the set-up hook.
    std::function<void(FakeApp&)> on_windows_created;
    std::optional<std::string> setup_error;  // the hook's error, after run()
    std::optional<AppContext> context;  // as given to build()

    SecondInstanceHandler second_instance;
    SetupHook setup;
    WindowEventHandler window_events;
    InvokeHandler invoke;

    void add_single_instance(SecondInstanceHandler handler) override;
    void add_service(ServiceKind kind) override;
    void set_setup(SetupHook hook) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    void set_invoke_handler(InvokeHandler handler) override;
    Status build(const AppContext& context) override;
    int run() override;
    StateRegistry& states() override;

    // The built app. Code that starts threads on it (the click-through
    // thread) keeps it for the life of the process: such tests stop its loop
    // (loop_running = false) and do not destroy the builder.
    FakeApp* app() { return app_.get(); }

private:
    StateRegistry states_;
    std::unique_ptr<FakeApp> app_;
};

const char* service_name(ServiceKind kind);

}  // namespace cvn::platform::fake
