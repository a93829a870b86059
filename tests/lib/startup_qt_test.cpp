// Start-up on the real Qt platform (run under tests/support/with-x.sh): the
// builder keeps the order run_with gives it. When the set-up hook runs, the
// services stand in their order, the four states are registered in theirs and
// "main" exists, created from the configuration; the hook then builds the
// tray and starts the click-through thread, which finds "main".
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <typeindex>
#include <unistd.h>
#include <vector>

#include <QTimer>

#include "app_shell/tray.h"
#include "capture_commands/capture_state.h"
#include "document_import/import_selection.h"
#include "lib/startup.h"
#include "mouse_interaction/mouse_interaction.h"
#include "platform/qt/qt_app.h"
#include "platform/qt/qt_app_builder.h"
#include "region_capture/region_selection.h"

using namespace cvn;
using namespace cvn::platform;

namespace {

// Checks made inside the Qt event loop are collected here rather than through a test framework;
// main prints them and turns them into the exit code.
std::vector<std::string> problems;

// Only a failed check is recorded, as its text.
void expect(bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
}

// Forwards every step to the real builder; it only wraps the set-up hook to
// look at the application around it.
class Observed : public AppBuilder {
public:
    explicit Observed(std::unique_ptr<AppBuilder> real) : real_(std::move(real)) {}
    void add_single_instance(SecondInstanceHandler handler) override { real_->add_single_instance(std::move(handler)); }
    void add_service(ServiceKind kind) override { real_->add_service(kind); }
    void set_window_event_handler(WindowEventHandler handler) override {
        real_->set_window_event_handler(std::move(handler));
    }
    void set_invoke_handler(InvokeHandler handler) override { real_->set_invoke_handler(std::move(handler)); }
    Status build(const AppContext& context) override { return real_->build(context); }
    int run() override { return real_->run(); }
    StateRegistry& states() override { return real_->states(); }
    // The hook's own status is returned unchanged, so a failing hook still fails start-up, while
    // before_setup and after_setup only record problems.
    void set_setup(SetupHook hook) override {
        real_->set_setup([hook = std::move(hook)](App& app) -> Status {
            before_setup(app);
            Status status = hook(app);
            // status.error() is read only when the status is not ok.
            expect(status.ok(), "the set-up hook failed: " + (status.ok() ? "" : status.error()));
            after_setup(app);
            return status;
        });
    }

private:
    // These checks run just before the hook. They need the real Qt application, the eight services
    // and four states in start-up order, an existing "main", and no tray yet.
    static void before_setup(App& app) {
        auto* qt_app = dynamic_cast<qt::QtApp*>(&app);
        expect(qt_app != nullptr, "the application is not the Qt one");
        if (qt_app)
            expect(qt_app->service_order() ==
                       std::vector<ServiceKind>{ServiceKind::SingleInstance, ServiceKind::HttpFetch, ServiceKind::Dialogs,
                                                ServiceKind::GlobalShortcuts, ServiceKind::Opener, ServiceKind::Process,
                                                ServiceKind::Updater, ServiceKind::WebSocket},
                   "services out of order");
        expect(app.states().order() ==
                   std::vector<std::type_index>{typeid(capture::CaptureState), typeid(document_import::ImportSelection),
                                                typeid(region_capture::RegionSelection),
                                                typeid(mouse_interaction::MouseInteraction)},
               "states out of order");
        expect(app.window("main") != nullptr, "\"main\" does not exist when the set-up hook runs");
        expect(app.trays().get(app_shell::TRAY_ID) == nullptr, "a tray before the set-up hook");
    }

    // After the hook, a tray must exist. The mouse state is then switched so the pointer lies
    // outside the only clickable rectangle.
    static void after_setup(App& app) {
        expect(app.trays().get(app_shell::TRAY_ID) != nullptr, "the set-up hook built no tray");
        // Click-through on, the one clickable rectangle far from the pointer:
        // the thread lets the mouse pass "main" at its next pass.
        if (auto mouse = app.state<mouse_interaction::MouseInteraction>()) {
            if (auto guard = mouse->inner->lock()) {
                (*guard)->regions = {mouse_interaction::HitRect{-10000, -10000, 1, 1}};
                (*guard)->enabled = true;
            }
        }
        // The timer has no parent; it deletes itself with deleteLater inside its own timeout.
        auto* timer = new QTimer();
        // Polling every 20 ms for up to 10 s gives the click-through thread time for at least one
        // pass over "main".
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // app is captured by reference; it outlives the loop that fires this timer.
        QObject::connect(timer, &QTimer::timeout, [&app, timer, deadline] {
            auto* main = dynamic_cast<qt::QtApp&>(app).qt_window("main");
            const bool passing = main && main->ignores_cursor_events();
            // Before the deadline, a tick that does not yet see pass-through just waits for the
            // next one.
            if (!passing && std::chrono::steady_clock::now() < deadline) return;
            expect(passing, "the click-through thread never reached \"main\"");
            timer->stop();
            timer->deleteLater();
            // Ending the loop makes run_with return this code: 0 with no problems, otherwise 1.
            app.exit(problems.empty() ? 0 : 1);
        });
        timer->start(20);
    }

    std::unique_ptr<AppBuilder> real_;
};

}  // namespace

int main(int argc, char** argv) {
    Observed builder(make_qt_app_builder(argc, argv));
    const auto context = [] {
        AppContext c;
        // The process id makes the application identifier differ from run to run.
        c.product = {"Corvane", "0.1.17", "com.corvane.desktop.startup-" + std::to_string(getpid()), "", ""};
        c.main_window.label = "main";
        c.main_window.url = "index.html";
        c.main_window.title = "Corvane";
        c.main_window.width = 352;
        c.main_window.height = 82;
        c.csp = "default-src 'self'";
        return Result<AppContext>(c);
    };
    // This invoke handler handles no command; the test only exercises start-up.
    const int code = lib::run_with(builder, context, [](App&, CommandCall) { return false; });
    for (const auto& p : problems) std::fprintf(stderr, "FAILED: %s\n", p.c_str());
    std::printf("start-up on the Qt platform: exit code %d, %zu problem(s)\n", code, problems.size());
    // Success needs both a zero exit code from the loop and no recorded problem.
    return code == 0 && problems.empty() ? 0 : 1;
}
