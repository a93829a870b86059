// QtApp: the running application on Qt. Owns the web profile with the app
// scheme, the windows by label, the command router with the platform
// services, the tray host, the task pool and the single-instance socket.
// Built by QtAppBuilder; main thread unless a method says otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "platform/app_context.h"
#include "platform/app.h"
#include "platform/qt/bridge/command_router.h"
#include "platform/qt/main_thread_queue.h"
#include "platform/qt/native_window.h"
#include "platform/qt/qt_tray.h"
#include "platform/qt/qt_window.h"
#include "platform/qt/services/resource_table.h"
#include "platform/qt/services/services.h"

class QThreadPool;
class QWebEngineProfile;

namespace cvn::platform::qt {

class AppSchemeHandler;
class QtFileDialogs;
class QtTaskPool;
class PortalScreenCast;
class SingleInstance;

struct AppHooks {
    std::vector<ServiceKind> services;  // in the order start-up added them
    SecondInstanceHandler second_instance;
    bool single_instance = false;
    SetupHook setup;
    WindowEventHandler window_event;
    InvokeHandler invoke;
};

class QtApp : public App, public ServiceHost, public WindowOwner {
public:
    // `states` lives as long as the app does (the builder keeps the app
    // alive past its own end).
    QtApp(AppHooks hooks, std::shared_ptr<StateRegistry> states, AppContext context);
    ~QtApp() override;

    // Sets up profile, services and single instance. HandedOver: another
    // instance took this launch; run() then ends at once with 0.
    Status init();
    bool handed_over() const { return handed_over_; }
    int run();
    // Ends everything that needs the QApplication: windows, pages, profile,
    // trays, the single-instance socket. Work posted afterwards is dropped.
    void shutdown();

    // Creates a window of the app's profile (label must be new).
    Result<Window*> create_window(const WindowConfig& config, const QUrl& url);
    Result<Window*> create_window(const WindowConfig& config) override {
        return create_window(config, page_url(config.url));
    }
    // The page URL for a window path ("index.html", "index.html#capture-region").
    QUrl page_url(const std::string& path) const;

    // App
    Window* window(const std::string& label) override;
    std::vector<Window*> windows() override;
    Status emit_all(const std::string& event, const Json& payload) override;
    void post(std::function<void()> fn) override;             // any thread
    bool run_on_main(const std::function<void()>& fn) override;  // any thread
    void exit(int code) override;                               // any thread
    void at_shutdown(std::function<void()> fn) override;
    bool left_button_down() override;                           // any thread
    Result<std::unique_ptr<ScreenCapture>> open_screen_capture() override;  // any thread
    StateRegistry& states() override { return *states_; }
    TaskPool& tasks() override;
    TrayHost& trays() override { return trays_; }
    Opener& opener() override { return *opener_; }
    Paths& paths() override { return *paths_; }
    FileDialogs& dialogs() override { return *dialogs_; }

    // ServiceHost
    App& app() override { return *this; }
    const AppContext& context() const override { return context_; }
    QtWindow* qt_window(const std::string& label) override;
    std::vector<QtWindow*> qt_windows() override;
    void add_page_script(const std::string& name, const std::string& source) override;
    int send_event(const std::string& event, const Json& payload, const std::string* target) override;
    void set_listening(const std::string& label, const std::string& event, bool on) override;
    bool document_is_current(const std::string& label, std::uint64_t document) override;
    void on_document_ended(std::function<void(const std::string& label)> handler) override;
    const std::string& executable_path() const override { return executable_path_; }
    ResourceTable& resources() override { return resources_; }
    void release_single_instance() override;
    void reclaim_single_instance() override;

    // WindowOwner
    void window_event(QtWindow& window, WindowEvent& event) override;
    void window_destroyed(const std::string& label) override;
    void document_changed(const std::string& label) override;
    void dispatch(CommandCall call) override;
    bool origin_allowed(const QUrl& url) const override;

    const std::vector<ServiceKind>& service_order() const { return hooks_.services; }

private:
    void start();

    AppHooks hooks_;
    std::shared_ptr<StateRegistry> states_;
    AppContext context_;
    std::unique_ptr<QObject> receiver_;  // main-thread target of posted work
    std::unique_ptr<MainThreadQueue> main_queue_;
    CommandRouter router_;
    QtTrayHost trays_;
    std::unique_ptr<QtTaskPool> tasks_;
    std::unique_ptr<Opener> opener_;
    std::unique_ptr<Paths> paths_;
    // Qt's dialogs once start-up added the dialog service; until then every pick fails.
    std::unique_ptr<FileDialogs> dialogs_;
    QtFileDialogs* qt_dialogs_ = nullptr;
    QWebEngineProfile* profile_ = nullptr;
    AppSchemeHandler* scheme_handler_ = nullptr;
    SingleInstance* single_instance_ = nullptr;
    std::string webchannel_js_;
    std::vector<PageScript> page_scripts_;
    std::vector<std::function<void(const std::string&)>> document_handlers_;
    std::string executable_path_;
    ResourceTable resources_;
    std::vector<std::unique_ptr<QtWindow>> windows_;
    std::vector<std::unique_ptr<QtWindow>> closed_windows_;  // deleted after their last event
    std::vector<std::function<void()>> shutdown_hooks_;
    std::unique_ptr<PortalScreenCast> screen_cast_;  // in a Wayland session only
    std::unique_ptr<native::PointerButtons> buttons_;  // read by left_button_down()
    bool handed_over_ = false;
    bool shut_down_ = false;
};

}  // namespace cvn::platform::qt
