#include "platform/qt/qt_app_builder.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QLoggingCategory>

#include "platform/app_context.h"
#include "platform/qt/bridge/app_scheme.h"
#include "platform/qt/qt_app.h"
#include "platform/qt/window_system.h"

namespace cvn::platform {
namespace {

constexpr int WINDOW_SYSTEM_EXIT_CODE = 1;
constexpr const char* CHROMIUM_FLAGS = "QTWEBENGINE_CHROMIUM_FLAGS";
constexpr const char* KEEP_HIDDEN_TIMERS = "--disable-background-timer-throttling";

// The app's pages are no background tabs: a hidden window's page keeps its
// timers' time. The engine would align them to whole seconds, which stretches
// the screenshot's 180 ms wait after hiding the main window to up to a second.
// Added to the engine's flags the user may have set, once.
void keep_hidden_pages_timers() {
    QByteArray flags = qgetenv(CHROMIUM_FLAGS);
    if (flags.split(' ').contains(KEEP_HIDDEN_TIMERS)) return;
    if (!flags.isEmpty()) flags += ' ';
    qputenv(CHROMIUM_FLAGS, flags + KEEP_HIDDEN_TIMERS);
}

class QtAppBuilder : public AppBuilder {
public:
    QtAppBuilder(int argc, char** argv, const std::string& platform) {
        // The platform goes first: one the user passes on the command line still wins.
        for (int i = 0; i < argc; ++i) {
            arguments_.emplace_back(argv[i]);
            if (i == 0 && !platform.empty()) arguments_.insert(arguments_.end(), {"-platform", platform});
        }
        for (std::string& argument : arguments_) argv_.push_back(argument.data());
        argc_ = static_cast<int>(argv_.size());
        argv_.push_back(nullptr);
        // The scheme must be known before the web engine starts.
        qt::register_app_scheme();
        keep_hidden_pages_timers();
        // The web engine reports its GL set-up at every start; nobody needs it.
        QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        application_ = std::make_unique<QApplication>(argc_, argv_.data());
        // The app lives on in the tray when its windows are closed.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    ~QtAppBuilder() override {
        if (app_) {
            // Windows, pages and profile go before the QApplication. The app
            // object itself stays until the process ends: threads the back end
            // started (the click-through poller, blocking tasks) may call into
            // it for a moment longer, and must meet its closed main-thread queue rather
            // than freed memory.
            app_->shutdown();
            (void)app_.release();
        }
        application_.reset();
    }

    void add_single_instance(SecondInstanceHandler handler) override {
        hooks_.single_instance = true;
        hooks_.second_instance = std::move(handler);
        hooks_.services.push_back(ServiceKind::SingleInstance);
    }
    void add_service(ServiceKind kind) override {
        if (kind == ServiceKind::SingleInstance) return;  // only through add_single_instance
        hooks_.services.push_back(kind);
    }
    void set_setup(SetupHook hook) override { hooks_.setup = std::move(hook); }
    void set_window_event_handler(WindowEventHandler handler) override { hooks_.window_event = std::move(handler); }
    void set_invoke_handler(InvokeHandler handler) override { hooks_.invoke = std::move(handler); }

    Status build(const AppContext& context) override {
        if (app_) return fail("the application is already built");
        QCoreApplication::setApplicationName(QString::fromStdString(context.product.identifier));
        QCoreApplication::setApplicationVersion(QString::fromStdString(context.product.version));
        auto app = std::make_unique<qt::QtApp>(hooks_, states_, context);
        Status status = app->init();
        if (!status) return status;
        app_ = std::move(app);
        return {};
    }

    int run() override { return app_ ? app_->run() : 1; }

    StateRegistry& states() override { return *states_; }

private:
    // QApplication keeps references to these, and takes its own arguments out.
    std::vector<std::string> arguments_;
    std::vector<char*> argv_;
    int argc_ = 0;
    std::unique_ptr<QApplication> application_;
    // Shared with the app, which outlives this builder: threads that still
    // run at exit look states up through it.
    std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
    qt::AppHooks hooks_;
    std::unique_ptr<qt::QtApp> app_;
};

}  // namespace

std::unique_ptr<AppBuilder> make_qt_app_builder(int argc, char** argv) {
    // Qt reads its platform when the application object is made; a start
    // without a reachable X server would only half work.
    auto chosen = qt::choose_window_system();
    if (!chosen) {
        std::fprintf(stderr, "%s\n", chosen.error().c_str());
        std::fflush(stderr);
        std::exit(WINDOW_SYSTEM_EXIT_CODE);
    }
    return std::make_unique<QtAppBuilder>(argc, argv, chosen.value());
}

}  // namespace cvn::platform
