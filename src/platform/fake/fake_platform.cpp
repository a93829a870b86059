/*
 * Gives unit tests a platform that records every request and can be told to fail. Each fake
 * operation appends a call string, checks a `failing` set, and changes its scripted state only
 * when it succeeds. FakeApp guards its windows, posted work and shutdown hooks with one recursive
 * lock, which run_on_main also holds, so test code and threads of the code under test take turns.
 * make_call pairs a CommandCall with a Responder that appends to a shared AnswerLog, and channel
 * references resolve through ChannelBook's shared map. FakeAppBuilder logs each configuration
 * call; build() creates the FakeApp and hands it the handlers and states; run() adds windows, runs
 * the set-up hook and on_run, then shuts the app down.
 */
#include "platform/fake/fake_platform.h"

#include <cstdio>
#include <exception>

namespace cvn::platform::fake {

// ---- FakeWindow ----
Status FakeWindow::op(const std::string& name, const std::string& recorded) {
    // The call is recorded before the failure check, so a failing operation still shows in
    // `calls`. The failure is looked up by `name`, not by the recorded text:
    // "set_always_on_top(true)" fails when "set_always_on_top" is in `failing`.
    calls.push_back(recorded);
    if (failing.count(name)) return fail(name + " failed");
    return {};
}

Status FakeWindow::show() {
    auto s = op("show", "show");
    // State changes only on success, so a failing show() leaves `visible` as it was.
    if (s) visible = true;
    return s;
}
Status FakeWindow::hide() {
    auto s = op("hide", "hide");
    if (s) visible = false;
    return s;
}
Status FakeWindow::unminimize() {
    auto s = op("unminimize", "unminimize");
    if (s) minimized = false;
    return s;
}
Status FakeWindow::set_focus() {
    auto s = op("set_focus", "set_focus");
    if (s) focused = true;
    return s;
}
Status FakeWindow::set_always_on_top(bool on) {
    auto s = op("set_always_on_top", std::string("set_always_on_top(") + (on ? "true" : "false") + ")");
    if (s) always_on_top = on;
    return s;
}
Status FakeWindow::set_ignore_cursor_events(bool ignore) {
    auto s = op("set_ignore_cursor_events", std::string("set_ignore_cursor_events(") + (ignore ? "true" : "false") + ")");
    if (s) ignoring_cursor = ignore;
    return s;
}
Status FakeWindow::set_decorations(bool on) {
    auto s = op("set_decorations", std::string("set_decorations(") + (on ? "true" : "false") + ")");
    if (s) decorated = on;
    return s;
}
// Dragging has no scripted state; it is only recorded and can be made to fail.
Status FakeWindow::start_dragging() { return op("start_dragging", "start_dragging"); }
Status FakeWindow::close() {
    auto s = op("close", "close");
    if (s) close_requested = true;
    return s;
}
Status FakeWindow::destroy() {
    auto s = op("destroy", "destroy");
    if (s) destroyed = true;
    return s;
}
Result<CursorPosition> FakeWindow::cursor_position() {
    // Getters also pass through op(), so a name in `failing` turns the scripted value into that
    // error.
    if (auto s = op("cursor_position", "cursor_position"); !s) return fail(s.error());
    return cursor;
}
Result<PhysicalPosition> FakeWindow::inner_position() {
    if (auto s = op("inner_position", "inner_position"); !s) return fail(s.error());
    return inner_pos;
}
Result<PhysicalPosition> FakeWindow::outer_position() {
    if (auto s = op("outer_position", "outer_position"); !s) return fail(s.error());
    return outer_pos;
}
Result<PhysicalSize> FakeWindow::inner_size() {
    if (auto s = op("inner_size", "inner_size"); !s) return fail(s.error());
    return inner_sz;
}
Result<PhysicalSize> FakeWindow::outer_size() {
    if (auto s = op("outer_size", "outer_size"); !s) return fail(s.error());
    return outer_sz;
}
Result<double> FakeWindow::scale_factor() {
    if (auto s = op("scale_factor", "scale_factor"); !s) return fail(s.error());
    return scale;
}
Status FakeWindow::set_position(PhysicalPosition position) {
    auto s = op("set_position", "set_position");
    // Inner and outer position are set to the same value; there is no frame offset between them.
    if (s) outer_pos = inner_pos = position;
    return s;
}
Status FakeWindow::set_size(PhysicalSize size) {
    auto s = op("set_size", "set_size");
    // As with set_position, inner and outer size become equal.
    if (s) outer_sz = inner_sz = size;
    return s;
}
Status FakeWindow::cover_display(PhysicalPosition position, PhysicalSize size) {
    // Changes no state; the arguments go into the recorded text, e.g.
    // "cover_display(0,0,1920,1080)", for tests to match exactly.
    return op("cover_display", "cover_display(" + std::to_string(position.x) + "," + std::to_string(position.y) + "," +
                                   std::to_string(size.width) + "," + std::to_string(size.height) + ")");
}
Status FakeWindow::set_backdrop(const DisplayFrame& frame, PhysicalSize size) {
    // Records only the frame and target sizes, e.g. "set_backdrop(1920x1080 over 1920x1080)"; the
    // pixels are not kept.
    return op("set_backdrop", "set_backdrop(" + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " over " +
                                  std::to_string(size.width) + "x" + std::to_string(size.height) + ")");
}
Result<std::optional<Monitor>> FakeWindow::current_monitor() {
    if (auto s = op("current_monitor", "current_monitor"); !s) return fail(s.error());
    return monitor;
}
Status FakeWindow::emit(const std::string& event, const Json& payload) {
    auto s = op("emit", "emit(" + event + ")");
    if (s) emitted.emplace_back(event, payload);
    return s;
}
std::size_t FakeWindow::count_calls(const std::string& prefix) const {
    // compare(0, n, prefix) == 0 means the call starts with prefix, so "set_decorations" counts
    // both the true and the false form.
    std::size_t n = 0;
    for (const auto& c : calls)
        if (c.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

// ---- Tray ----
Status FakeTrayIcon::set_menu(const std::vector<MenuItemSpec>& items) {
    // Recorded before the failure check; the menu is replaced only when set_menu does not fail.
    calls.push_back("set_menu");
    if (failing.count("set_menu")) return fail("set_menu failed");
    menu = items;
    return {};
}
Status FakeTrayIcon::set_tooltip(const std::string& text) {
    calls.push_back("set_tooltip");
    if (failing.count("set_tooltip")) return fail("set_tooltip failed");
    tooltip = text;
    return {};
}
void FakeTrayIcon::pick(const std::string& item_id) const {
    // Calls the handler given at creation directly on the calling thread; does nothing when that
    // handler is unset.
    if (spec.on_menu) spec.on_menu(item_id);
}
void FakeTrayIcon::icon_event(const TrayIconEvent& event) const {
    if (spec.on_icon) spec.on_icon(event);
}

Result<TrayIcon*> FakeTrayHost::create(TraySpec spec) {
    // create_error wins over the duplicate check; a duplicate id fails and leaves the existing
    // icon in place.
    if (create_error) return fail(*create_error);
    if (icons_.count(spec.id)) return fail("a tray icon with id " + spec.id + " already exists");
    // The id is copied out first because `spec` is moved into the icon on the next lines.
    const std::string id = spec.id;
    auto& slot = icons_[id];
    slot = std::make_unique<FakeTrayIcon>(std::move(spec));
    // An icon made while no host is present stays hidden until host_appears() marks every icon
    // shown.
    slot->shown = host_present;
    return static_cast<TrayIcon*>(slot.get());
}
void FakeTrayHost::host_appears() {
    host_present = true;
    for (auto& [id, icon] : icons_) icon->shown = true;
}
TrayIcon* FakeTrayHost::get(const std::string& id) { return icon(id); }
FakeTrayIcon* FakeTrayHost::icon(const std::string& id) {
    auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second.get();
}

// ---- Tasks ----
void FakeTaskPool::run_guarded(const std::function<void()>& task) {
    // Exceptions are caught and kept for task_errors(), so a throwing task neither ends a worker
    // thread nor escapes into the test.
    try {
        task();
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.emplace_back(e.what());
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.emplace_back("unknown exception");
    }
}

void FakeTaskPool::submit(std::function<void()> task, bool blocking) {
    // Counters rise in every mode, before the task runs or is queued.
    ++(blocking ? spawned_blocking : spawned);
    switch (mode_) {
        // Inline runs without holding mutex_, so a task may spawn further tasks, which also run at
        // once, nested.
        case Mode::Inline: run_guarded(task); break;
        case Mode::Queued: {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(task));
            break;
        }
        case Mode::Threads: {
            std::lock_guard<std::mutex> lock(mutex_);
            // The thread starts under mutex_; run_guarded takes mutex_ only after an exception, so
            // it waits at most until submit returns.
            threads_.emplace_back([this, task = std::move(task)] { run_guarded(task); });
            break;
        }
    }
}

std::size_t FakeTaskPool::run_pending() {
    std::size_t ran = 0;
    for (;;) {
        // Each task is popped under the lock and run outside it, so tasks it spawns are queued and
        // run by this same loop and counted in `ran`.
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) return ran;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        run_guarded(task);
        ++ran;
    }
}

std::size_t FakeTaskPool::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void FakeTaskPool::join_all() {
    for (;;) {
        // Threads are swapped out under the lock and joined outside it; the loop repeats because
        // joined tasks may have started new threads.
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) return;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
}

std::vector<std::string> FakeTaskPool::task_errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

// ---- Services ----
Status FakeOpener::open_url(const std::string& url) {
    opened.push_back(url);
    if (error) return fail(*error);
    return {};
}

// ---- Channels and calls ----
bool FakeChannel::send_json_text(std::string json_text) {
    // After close() every send returns false and the message is dropped, as when the page is gone.
    if (!alive_) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(json_text));
    return true;
}

std::vector<std::string> FakeChannel::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::shared_ptr<FakeChannel> ChannelBook::open(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(*mutex_);
    // open() reuses an existing channel of that id, so opening twice gives the same object and
    // message list.
    auto& slot = (*channels_)[id];
    if (!slot) slot = std::make_shared<FakeChannel>(id);
    return slot;
}

ChannelResolver ChannelBook::resolver() {
    // The resolver captures the shared mutex and map, not `this`. It yields null unless the
    // reference holds a non-negative integer under the key of an opened channel: {"__cvnChannel":
    // -1}, {"__cvnChannel": "7"} and unknown ids all resolve to null.
    return [mutex = mutex_, channels = channels_](const Json& reference) -> ChannelPtr {
        auto id = reference.find(CHANNEL_REFERENCE_KEY);
        if (id == reference.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0) return nullptr;
        std::lock_guard<std::mutex> lock(*mutex);
        auto it = channels->find(id->get<std::uint64_t>());
        return it == channels->end() ? nullptr : it->second;
    };
}

void AnswerLog::add(Answer answer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    // Waiters are woken after the lock is released.
    cv_.notify_all();
}
std::size_t AnswerLog::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
}
std::optional<Answer> AnswerLog::last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (answers_.empty()) return std::nullopt;
    return answers_.back();
}
bool AnswerLog::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns true at once if an answer is already logged; otherwise waits up to the timeout.
    return cv_.wait_for(lock, timeout, [&] { return !answers_.empty(); });
}

FakeCall make_call(std::string name, Json args, std::string window_label, ChannelResolver resolver) {
    // The log is created first so the responder's lambda and the FakeCall share it.
    FakeCall fake{CommandCall{}, std::make_shared<AnswerLog>()};
    fake.call.name = std::move(name);
    // args_text is written before `args` is moved away.
    fake.call.args_text = args.dump();
    fake.call.args = std::move(args);
    fake.call.window_label = std::move(window_label);
    fake.call.responder = std::make_shared<Responder>([log = fake.log](Answer a) { log->add(std::move(a)); });
    fake.call.resolve_channel = std::move(resolver);
    return fake;
}

FakeCall make_bytes_call(std::string name, Bytes bytes, std::string window_label) {
    FakeCall fake = make_call(std::move(name), Json::object(), std::move(window_label));
    // A bytes call has no argument text; `args` stays the empty object make_call received.
    fake.call.args_text.clear();
    fake.call.bytes_payload = std::move(bytes);
    return fake;
}

// ---- File dialogs ----
PickOutcome FakeFileDialogs::pick(const FileDialogRequest& request) {
    std::function<PickOutcome(const FileDialogRequest&)> answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is recorded and `user` copied under the lock; `user` runs outside it, so it
        // may block while requests() stays readable.
        requests_.push_back(request);
        answer = user;
    }
    // With no `user`, the outcome is an empty optional: the dialog counts as cancelled.
    if (!answer) return std::optional<std::vector<PickedLocation>>{};
    return answer(request);
}

std::vector<FileDialogRequest> FakeFileDialogs::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

PickOutcome FakeFileDialogs::picked(const std::vector<std::string>& paths) {
    std::vector<PickedLocation> locations;
    for (const auto& path : paths) locations.push_back({path, "file://" + path});
    return std::optional<std::vector<PickedLocation>>(std::move(locations));
}

// ---- FakeApp ----
FakeWindow& FakeApp::add_window(const std::string& label) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    // add_window replaces any window of that label, destroyed or not, unlike create_window.
    auto& slot = windows_[label];
    slot = std::make_unique<FakeWindow>(label);
    return *slot;
}

void FakeApp::remove_window(const std::string& label) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    windows_.erase(label);
}

FakeWindow* FakeApp::fake_window(const std::string& label) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

Window* FakeApp::window(const std::string& label) { return fake_window(label); }

Result<Window*> FakeApp::create_window(const WindowConfig& config) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    // The configuration is recorded before any failure, so failed attempts show in created_windows
    // too.
    created_windows.push_back(config);
    if (create_window_error) return fail(*create_window_error);
    auto& slot = windows_[config.label];
    // Only a live window blocks the label; one whose destroy() succeeded is replaced.
    if (slot && !slot->destroyed) return fail("a window with the label \"" + config.label + "\" already exists");
    slot = std::make_unique<FakeWindow>(config.label);
    slot->visible = config.visible;
    slot->decorated = config.decorations;
    slot->always_on_top = config.always_on_top;
    // New windows inherit new_window_failing, so tests can script failures of windows the code
    // creates itself.
    slot->failing = new_window_failing;
    return static_cast<Window*>(slot.get());
}

Result<std::unique_ptr<ScreenCapture>> FakeApp::open_screen_capture() {
    if (!screen_capture) return fail("this platform cannot capture the screen");
    return screen_capture();
}

std::vector<Window*> FakeApp::windows() {
    std::lock_guard<std::recursive_mutex> lock(main_);
    std::vector<Window*> out;
    // Windows come out in label order, the map's order, not in order of creation.
    for (auto& [label, w] : windows_) out.push_back(w.get());
    return out;
}

Status FakeApp::emit_all(const std::string& event, const Json& payload) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    if (emit_error) return fail(*emit_error);
    emitted_all.emplace_back(event, payload);
    return {};
}

void FakeApp::post(std::function<void()> fn) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    // post() only queues; nothing runs until run_posted().
    posted_.push_back(std::move(fn));
}

std::size_t FakeApp::run_posted() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::recursive_mutex> lock(main_);
            if (posted_.empty()) return ran;
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        // Run outside the lock through run_on_main; once the loop has stopped the function is
        // dropped, yet still counted in `ran`.
        run_on_main(fn);
        ++ran;
    }
}

bool FakeApp::run_on_main(const std::function<void()>& fn) {
    // After exit() or shut_down() nothing runs and the caller gets false.
    if (!loop_running.load()) return false;
    std::lock_guard<std::recursive_mutex> lock(main_);
    fn();
    return true;
}

void FakeApp::exit(int code) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    // Only the first exit code is kept; later calls still stop the loop.
    if (!exit_code) exit_code = code;
    loop_running = false;
}

void FakeApp::at_shutdown(std::function<void()> fn) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    if (fn) shutdown_hooks_.push_back(std::move(fn));
}

void FakeApp::shut_down() {
    // The loop stops and the pool's stop is raised before any hook runs; hooks are popped from the
    // back, newest first.
    loop_running = false;
    tasks_.stop();
    for (;;) {
        std::function<void()> hook;
        {
            std::lock_guard<std::recursive_mutex> lock(main_);
            // Hooks are removed as they run, so the destructor's second shut_down() after builder
            // run() runs none again.
            if (shutdown_hooks_.empty()) return;
            hook = std::move(shutdown_hooks_.back());
            shutdown_hooks_.pop_back();
        }
        // Not under the main lock: a hook joins threads that may be waiting for it.
        hook();
    }
}

bool FakeApp::send_window_event(const std::string& label, WindowEventKind kind) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    // fake_window takes main_ again, which the recursive mutex allows.
    FakeWindow* w = fake_window(label);
    if (!w) return false;
    WindowEvent event(kind);
    if (window_event_handler) window_event_handler(*this, *w, event);
    const bool prevented = event.close_prevented();
    // An unprevented close request or a Destroyed event removes the window; its FakeWindow pointer
    // then dangles.
    if ((kind == WindowEventKind::CloseRequested && !prevented) || kind == WindowEventKind::Destroyed)
        remove_window(label);
    return prevented;
}

FakeCall FakeApp::call(const std::string& name, Json args, const std::string& window_label) {
    return make_call(name, std::move(args), window_label, channels.resolver());
}

FakeApp::Invoked FakeApp::invoke(const std::string& name, Json args, const std::string& window_label) {
    FakeCall fake = call(name, std::move(args), window_label);
    bool handled = false;
    {
        std::lock_guard<std::recursive_mutex> lock(main_);
        // The handler runs under the main lock, as command handlers would on the main thread.
        if (invoke_handler) handled = invoke_handler(*this, fake.call);
    }
    // An unhandled command is answered with "Command <name> not found"; the Responder ignores this
    // if the handler already answered.
    if (!handled) fake.call.respond(Answer::error("Command " + name + " not found"));
    return {handled, std::move(fake)};
}

// ---- FakeAppBuilder ----
const char* service_name(ServiceKind kind) {
    switch (kind) {
        case ServiceKind::SingleInstance: return "SingleInstance";
        case ServiceKind::HttpFetch: return "HttpFetch";
        case ServiceKind::Dialogs: return "Dialogs";
        case ServiceKind::GlobalShortcuts: return "GlobalShortcuts";
        case ServiceKind::Opener: return "Opener";
        case ServiceKind::Process: return "Process";
        case ServiceKind::Updater: return "Updater";
        case ServiceKind::WebSocket: return "WebSocket";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

void FakeAppBuilder::add_single_instance(SecondInstanceHandler handler) {
    log.emplace_back("single_instance");
    second_instance = std::move(handler);
}
void FakeAppBuilder::add_service(ServiceKind kind) { log.push_back(std::string("service:") + service_name(kind)); }
void FakeAppBuilder::set_setup(SetupHook hook) {
    log.emplace_back("setup");
    setup = std::move(hook);
}
void FakeAppBuilder::set_window_event_handler(WindowEventHandler handler) {
    log.emplace_back("window_event_handler");
    window_events = std::move(handler);
}
void FakeAppBuilder::set_invoke_handler(InvokeHandler handler) {
    log.emplace_back("invoke_handler");
    invoke = std::move(handler);
}
StateRegistry& FakeAppBuilder::states() {
    // Repeated states() calls in a row log "states" once.
    if (log.empty() || log.back() != "states") log.emplace_back("states");
    // Before build() the builder's own registry is used; build() moves it into the app, so later
    // calls go to the app's.
    return app_ ? app_->states() : states_;
}

Status FakeAppBuilder::build(const AppContext& ctx) {
    log.emplace_back("build");
    // On build_error no app is made, and run() returns 1.
    if (build_error) return fail(*build_error);
    context = ctx;
    app_ = std::make_unique<FakeApp>();
    app_->replace_states(std::move(states_));
    app_->window_event_handler = window_events;
    app_->invoke_handler = invoke;
    app_->second_instance_handler = second_instance;
    return {};
}

int FakeAppBuilder::run() {
    log.emplace_back("run");
    if (!app_) return 1;
    for (const auto& label : window_labels) app_->add_window(label);
    if (on_windows_created) on_windows_created(*app_);
    // 101 stays the exit code when the set-up hook fails; on_run is then skipped, but shut_down
    // still runs.
    int code = 101;
    if (setup) {
        if (auto s = setup(*app_); !s) setup_error = s.error();
    }
    if (!setup_error) code = on_run ? on_run(*app_) : 0;
    app_->shut_down();
    return code;
}

}  // namespace cvn::platform::fake
