/*
 * Runs the application on Qt. init() loads the web channel script, settles the single-instance
 * role, builds the web profile with the app scheme handler and fills the command router. run()
 * queues start() and runs the event loop. start() opens the configured main window and then the
 * setup hook. Windows are kept by label and reached by bridge for events and document checks.
 * shutdown() runs once, in a fixed order: it closes the main-thread queue, stops the task pool,
 * ends windows, dialogs and captures, waits for tasks, runs the shutdown hooks, and only then
 * frees windows, trays and the profile.
 */
#include "platform/qt/qt_app.h"

#include <chrono>
#include <iostream>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTimer>
#include <QWebEngineProfile>

#include "platform/qt/bridge/app_scheme.h"
#include "platform/qt/bridge/bridge_host.h"
#include "platform/qt/file_dialogs_qt.h"
#include "platform/qt/portal/portal_screen_cast.h"
#include "platform/qt/qt_task_pool.h"
#include "platform/qt/single_instance.h"
#include "platform/qt/window_system.h"

namespace cvn::platform::qt {
namespace {

// The exit code of a start-up that cannot go on (the same as the back end's
// other fatal start-up errors).
constexpr int FATAL_START_EXIT_CODE = 101;
// How long the shutdown waits for tasks still busy.
constexpr auto SHUTDOWN_TASK_WAIT = std::chrono::milliseconds(2000);

// Opens a URL with the desktop's default handler; the call itself is made on the main thread
// through run_on_main, so open_url can be called from any thread.
class QtOpener : public Opener {
public:
    explicit QtOpener(App& app) : app_(app) {}
    Status open_url(const std::string& url_text) override {
        // StrictMode rejects malformed text, and text with no scheme fails the next check before
        // the desktop sees it.
        const QUrl url(QString::fromStdString(url_text), QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty()) return fail("invalid URL: " + url_text);
        bool opened = false;
        // A false return means the lambda never ran, so `opened` is not read as an answer;
        // `opened` is read only after run_on_main returns true.
        if (!app_.run_on_main([&]() { opened = QDesktopServices::openUrl(url); }))
            return fail("the application is shutting down");
        if (!opened) return fail("no application can open " + url_text);
        return {};
    }

private:
    App& app_;
};

class QtPaths : public Paths {
public:
    Result<std::string> download_dir() override {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        // The location is empty when the platform knows no Downloads folder.
        if (dir.isEmpty()) return fail("the Downloads folder is unknown");
        return QDir(dir).absolutePath().toStdString();
    }
};

// Stays in dialogs_ unless init() finds the Dialogs service, so every pick fails until then.
class NoFileDialogs : public FileDialogs {
public:
    PickOutcome pick(const FileDialogRequest&) override { return fail("the application has no file dialogs"); }
};

}  // namespace

// Member order matters: receiver_ exists before main_queue_ targets it, and context_ is built
// before router_ takes the address of its permissions.
QtApp::QtApp(AppHooks hooks, std::shared_ptr<StateRegistry> states, AppContext context)
    : hooks_(std::move(hooks)),
      states_(std::move(states)),
      context_(std::move(context)),
      receiver_(std::make_unique<QObject>()),
      main_queue_(std::make_unique<MainThreadQueue>(receiver_.get())),
      router_(&context_.permissions),
      tasks_(std::make_unique<QtTaskPool>()),
      opener_(std::make_unique<QtOpener>(*this)),
      paths_(std::make_unique<QtPaths>()),
      dialogs_(std::make_unique<NoFileDialogs>()) {}

// Safe to reach after an earlier shutdown(): the shut_down_ flag turns the second call into a
// no-op.
QtApp::~QtApp() { shutdown(); }

TaskPool& QtApp::tasks() { return *tasks_; }

// In development the path is resolved against the dev URL by the usual relative-URL rules: a base
// ending in "/ui/" with "index.html#capture-region" gives ".../ui/index.html#capture-region",
// while a base without the trailing slash loses its last segment.
QUrl QtApp::page_url(const std::string& path) const {
    if (context_.dev_url) {
        QUrl base(QString::fromStdString(*context_.dev_url));
        return base.resolved(QUrl(QString::fromStdString(path)));
    }
    return app_url(path);
}

Status QtApp::init() {
    QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channel_js.open(QIODevice::ReadOnly)) return fail("the web channel script is missing from Qt's resources");
    // Read once here and handed to every window create_window makes.
    webchannel_js_ = channel_js.readAll().toStdString();
    buttons_ = std::make_unique<native::PointerButtons>();
    // The X server of a Wayland session holds only X11 windows' pixels: the
    // screen's pictures come from the desktop portal there.
    if (wayland_session()) screen_cast_ = std::make_unique<PortalScreenCast>();
    // Read now: once an update replaces the file, the link to the running
    // executable names a deleted file.
    executable_path_ = QCoreApplication::applicationFilePath().toStdString();

    if (hooks_.single_instance) {
        single_instance_ = new SingleInstance(
            [this](const std::vector<std::string>& arguments, const std::string& cwd) {
                if (hooks_.second_instance) hooks_.second_instance(*this, arguments, cwd);
            },
            receiver_.get());
        std::vector<std::string> arguments;
        for (const QString& a : QCoreApplication::arguments()) arguments.push_back(a.toStdString());
        // This launch's arguments and working directory go along; if another instance takes them,
        // init succeeds without a profile, and run() then returns 0.
        auto role = single_instance_->start(context_.product.identifier, arguments, QDir::currentPath().toStdString());
        if (!role) return fail(role.error());
        if (role.value() == SingleInstance::Role::HandedOver) {
            handed_over_ = true;
            return {};
        }
        // A problem is logged only; this instance still goes on as the first.
        if (!single_instance_->problem().empty()) std::cerr << "corvane: " << single_instance_->problem() << "\n";
    }

    // A named profile keeps its storage under the product identifier, so it is shared by every
    // window and by later launches.
    profile_ = new QWebEngineProfile(QString::fromStdString(context_.product.identifier), receiver_.get());
    scheme_handler_ =
        new AppSchemeHandler(&context_.assets, page_policy(context_.csp, context_.assets.script_hashes), receiver_.get());
    // Requests on APP_SCHEME are served from context_.assets under the page policy built from the
    // CSP and the script hashes.
    profile_->installUrlSchemeHandler(APP_SCHEME, scheme_handler_);

    // These five services are registered whatever the hooks ask for; the optional ones follow in
    // the order the builder added them.
    router_.add_service(make_app_service(*this));
    router_.add_service(make_event_service(*this));
    router_.add_service(make_window_service(*this));
    router_.add_service(make_webview_service(*this));
    router_.add_service(make_resources_service(*this));
    for (ServiceKind kind : hooks_.services) {
        switch (kind) {
        // Already handled above through hooks_.single_instance; it has no router service.
        case ServiceKind::SingleInstance: break;
        case ServiceKind::HttpFetch: router_.add_service(make_http_service(*this)); break;
        case ServiceKind::Dialogs: {
            router_.add_service(make_dialog_service(*this));
            auto dialogs = std::make_unique<QtFileDialogs>(*this);
            // Kept as a raw pointer so shutdown() can close open dialogs while dialogs_ owns the
            // object.
            qt_dialogs_ = dialogs.get();
            dialogs_ = std::move(dialogs);
            break;
        }
        case ServiceKind::GlobalShortcuts: router_.add_service(make_global_shortcut_service(*this)); break;
        case ServiceKind::Opener: router_.add_service(make_opener_service(*this)); break;
        case ServiceKind::Process: router_.add_service(make_process_service(*this)); break;
        case ServiceKind::Updater: router_.add_service(make_updater_service(*this)); break;
        case ServiceKind::WebSocket: router_.add_service(make_websocket_service(*this)); break;
        }
    }
    // These groups always get a service that reports them as unsupported.
    for (const char* group : {"path", "image", "menu", "tray"})
        router_.add_service(make_unsupported_service(*this, group));
    if (hooks_.invoke)
        router_.set_invoke_handler([this](CommandCall call) { return hooks_.invoke(*this, std::move(call)); });
    return {};
}

int QtApp::run() {
    // A handed-over launch ends with 0; a missing profile means init() failed or was never called,
    // giving 1.
    if (handed_over_) return 0;
    if (!profile_) return 1;
    // start() runs on the first turn of the event loop, once exec() is running.
    QTimer::singleShot(0, receiver_.get(), [this]() { start(); });
    const int code = QCoreApplication::exec();
    // Frees windows and profile while the QApplication still exists; the destructor's later call
    // does nothing.
    shutdown();
    return code;
}

void QtApp::start() {
    // The configured windows first, then the set-up hook: the hook's work
    // (the click-through thread) expects "main" to exist.
    if (context_.main_window.create) {
        auto created = create_window(context_.main_window, page_url(context_.main_window.url));
        if (!created) {
            std::cerr << "error while creating the window \"" << context_.main_window.label
                      << "\": " << created.error() << "\n";
            // exit() closes the queue and queues the loop's end with code 101; the setup hook
            // never runs.
            return exit(FATAL_START_EXIT_CODE);
        }
    }
    if (hooks_.setup) {
        Status status;
        try {
            status = hooks_.setup(*this);
        } catch (const std::exception& e) {
            // A std::exception from the hook counts as a failed status, so it ends the start the
            // same way.
            status = fail(e.what());
        }
        if (!status) {
            std::cerr << "error while running the setup hook: " << status.error() << "\n";
            return exit(FATAL_START_EXIT_CODE);
        }
    }
}

void QtApp::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // Closed first, so work that threads post during the rest of the shutdown is dropped.
    main_queue_->close();
    // Blocking work that watches the pool (requests, bus calls) ends now;
    // tasks not yet started never run, and none starts from here on.
    tasks_->stop();
    // Every window still open ends with its Destroyed event, so what waits
    // on one (a pending region selection) ends now and not after the exit.
    for (QtWindow* window : qt_windows()) {
        WindowEvent destroyed(WindowEventKind::Destroyed);
        window_event(*window, destroyed);
    }
    // Open file dialogs close, so the picks waiting on them fail and their
    // threads end within the wait below; before the windows that own them.
    if (qt_dialogs_) qt_dialogs_->shutdown();
    // Captures waiting for the user's answer end too.
    if (screen_cast_) screen_cast_->close();
    // The one wait for tasks: what is still busy after it runs on alone
    // (the app itself outlives every thread, see QtAppBuilder), and the
    // process ends without it.
    const QtTaskPool::Busy busy = tasks_->wait_until_idle(SHUTDOWN_TASK_WAIT);
    if (busy.pooled > 0) std::cerr << "corvane: pool tasks still run at shutdown\n";
    if (busy.blocking > 0) std::cerr << "corvane: blocking work still runs at shutdown\n";
    // Threads of the back end end here, while what they use still exists.
    while (!shutdown_hooks_.empty()) {
        // The newest hook runs first; a hook that registers another through at_shutdown has it run
        // next.
        std::function<void()> hook = std::move(shutdown_hooks_.back());
        shutdown_hooks_.pop_back();
        run_guarded(hook, "shutdown");
    }
    // The window system's connection goes away with the QApplication.
    if (buttons_) buttons_->close();
    // Web views before the profile they use.
    closed_windows_.clear();
    // A window's web view is freed here, before the profile is deleted below.
    windows_.clear();
    trays_.clear();
    if (single_instance_) single_instance_->release();
    delete profile_;
    profile_ = nullptr;
}

Result<Window*> QtApp::create_window(const WindowConfig& config, const QUrl& url) {
    // Labels are the windows' keys: empty or repeated ones are refused, and so is any window
    // before init() or after shutdown(), when profile_ is null.
    if (config.label.empty()) return fail("a window needs a label");
    if (qt_window(config.label)) return fail("a window with the label \"" + config.label + "\" already exists");
    if (!profile_) return fail("the application is not built");
    windows_.push_back(
        std::make_unique<QtWindow>(this, config, profile_, webchannel_js_, page_scripts_, url, context_.window_icon));
    // Each window sits behind its own unique_ptr, so the pointer stays valid when windows_ grows,
    // until the window is destroyed or the app shuts down.
    return static_cast<Window*>(windows_.back().get());
}

Window* QtApp::window(const std::string& label) { return qt_window(label); }

// A snapshot in creation order; destroyed windows waiting in closed_windows_ are not in it.
std::vector<Window*> QtApp::windows() {
    std::vector<Window*> out;
    for (auto& w : windows_) out.push_back(w.get());
    return out;
}

QtWindow* QtApp::qt_window(const std::string& label) {
    for (auto& w : windows_)
        if (w->label() == label) return w.get();
    return nullptr;
}

std::vector<QtWindow*> QtApp::qt_windows() {
    std::vector<QtWindow*> out;
    for (auto& w : windows_) out.push_back(w.get());
    return out;
}

Status QtApp::emit_all(const std::string& event, const Json& payload) {
    // Succeeds even when no window received the event; send_event's count is dropped.
    send_event(event, payload, nullptr);
    return {};
}

void QtApp::post(std::function<void()> fn) { main_queue_->post(std::move(fn)); }

bool QtApp::run_on_main(const std::function<void()>& fn) { return main_queue_->run_on_main(fn); }

void QtApp::exit(int code) {
    // Closed before the exit is queued, so posted work stops running from the moment exit is asked
    // for.
    main_queue_->close();
    // QCoreApplication::exit belongs to the main thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code]() { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void QtApp::at_shutdown(std::function<void()> fn) {
    // Empty functions are ignored, so every stored hook can be called.
    if (fn) shutdown_hooks_.push_back(std::move(fn));
}

// False when buttons_ was never made, as in a handed-over launch.
bool QtApp::left_button_down() { return buttons_ && buttons_->primary_down(); }

Result<std::unique_ptr<ScreenCapture>> QtApp::open_screen_capture() {
    // Inside a Wayland session the portal supplies the pictures; elsewhere the native capture
    // does.
    if (screen_cast_) return open_portal_screen_capture(*screen_cast_);
    return native::open_screen_capture();
}

void QtApp::add_page_script(const std::string& name, const std::string& source) {
    // Only windows created after this call get the script, since create_window passes the list
    // along when it makes a window.
    page_scripts_.push_back({name, source});
}

int QtApp::send_event(const std::string& event, const Json& payload, const std::string* target) {
    // A compact dump that keeps non-ASCII text; invalid UTF-8 is replaced with U+FFFD instead of
    // throwing.
    const std::string json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    int sent = 0;
    for (auto& w : windows_) {
        // A null target sends to every window; the count covers only bridges that took the event.
        if (target && w->label() != *target) continue;
        if (w->bridge() && w->bridge()->send_event(event, json)) ++sent;
    }
    return sent;
}

void QtApp::set_listening(const std::string& label, const std::string& event, bool on) {
    // An unknown label or a window without a bridge is ignored.
    if (QtWindow* w = qt_window(label))
        if (w->bridge()) w->bridge()->set_listening(event, on);
}

void QtApp::release_single_instance() {
    if (single_instance_) single_instance_->release();
}

void QtApp::reclaim_single_instance() {
    if (!single_instance_) return;
    // No arguments go along, since none are pending; a failure only means later launches get no
    // answer.
    auto role = single_instance_->start(context_.product.identifier, {}, QDir::currentPath().toStdString());
    if (!role) std::cerr << "corvane: second launches will not be answered: " << role.error() << "\n";
    else if (!single_instance_->problem().empty()) std::cerr << "corvane: " << single_instance_->problem() << "\n";
}

void QtApp::window_event(QtWindow& window, WindowEvent& event) {
    if (!hooks_.window_event) return;
    // A std::exception from the handler is logged, so one bad handler does not abort a shutdown
    // loop or window code.
    try {
        hooks_.window_event(*this, window, event);
    } catch (const std::exception& e) {
        std::cerr << "corvane: the window-event handler failed: " << e.what() << "\n";
    }
}

bool QtApp::document_is_current(const std::string& label, std::uint64_t document) {
    QtWindow* w = qt_window(label);
    // True only while the window exists, has a bridge and its link's generation equals `document`;
    // a number taken earlier stops matching once that generation changes.
    return w && w->bridge() && w->bridge()->link()->generation() == document;
}

void QtApp::on_document_ended(std::function<void(const std::string&)> handler) {
    document_handlers_.push_back(std::move(handler));
}

void QtApp::document_changed(const std::string& label) {
    for (const auto& handler : document_handlers_) handler(label);
}

void QtApp::window_destroyed(const std::string& label) {
    // Only the first window with this label is moved; an unknown label changes nothing. The return
    // after erase is needed because erase invalidates `it`.
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if ((*it)->label() != label) continue;
        closed_windows_.push_back(std::move(*it));
        windows_.erase(it);
        document_changed(label);  // no document of it is current any more
        // Deleted once the event that destroyed it has unwound.
        QTimer::singleShot(0, receiver_.get(), [this]() { closed_windows_.clear(); });
        return;
    }
}

void QtApp::dispatch(CommandCall call) { router_.route(std::move(call)); }

bool QtApp::origin_allowed(const QUrl& url) const {
    // A dev origin must match the dev URL's scheme, host and port exactly: the same host on
    // another port is refused, and since port() is -1 when none is written, an explicit default
    // port does not match an omitted one.
    if (is_app_origin(url)) return true;
    if (!context_.dev_url) return false;
    const QUrl dev(QString::fromStdString(*context_.dev_url));
    return url.scheme() == dev.scheme() && url.host() == dev.host() && url.port() == dev.port();
}

}  // namespace cvn::platform::qt
