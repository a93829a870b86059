// A small application on the Qt framework layer for the bridge tests: the
// product's window "main", a tray with "open" and "quit", single instance,
// and a few commands that exercise every kind of answer. Not the product.
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>

#include <atomic>
#include <map>
#include <iostream>
#include <thread>

#include "config/config.h"
#include "platform/app_context.h"
#include "config/permissions.h"
#include "platform/qt/qt_app_builder.h"

using namespace cvn;
using namespace cvn::platform;

namespace {

// Hashes the whole resource with SHA-256 and wraps the base64 digest as 'sha256-…', the quoted
// form a CSP hash source takes; a resource that cannot be opened gives an empty string.
std::string script_hash(const char* resource) {
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    return "'sha256-" + digest.toBase64().toStdString() + "'";
}

platform::AppContext make_context() {
    platform::AppContext c;
    c.product = {"Corvane", "0.1.17", "com.corvane.desktop.testhost", "test host", "corvane-test-host"};
    auto& w = c.main_window;
    w.label = "main";
    w.url = "index.html";
    w.title = "Corvane";
    w.width = 352;
    w.height = 82;
    w.min_width = 320;
    w.min_height = 72;
    w.center = true;
    w.transparent = true;
    w.decorations = false;
    w.shadow = false;
    w.content_protected = true;
    w.skip_taskbar = true;
    c.csp = "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'";
    // The page and its script are served from the test_page Qt resources, which main registers
    // before it builds the context.
    c.assets.files = {{"/index.html", ":/cvn-test-page/index.html", "text/html", {}},
                      {"/app.js", ":/cvn-test-page/app.js", "text/javascript", {}}};
    // The hash is taken from the same resource file that serves /app.js, so the served script and
    // its listed hash come from one source.
    c.assets.script_hashes = {script_hash(":/cvn-test-page/app.js")};
    c.permissions = config::resolve_permissions("http://127.0.0.1:3000");
    // The services reach what the test build configures (the fake service on
    // the loopback, the test update key); a stalled download fails fast.
    const auto& settings = config::configured_settings();
    c.websocket.service_domain = settings.service_domain;
    c.websocket.allow_local = settings.allow_local_origins;
    c.websocket.handshake_timeout_ms = 2000;
    c.updater.endpoints = {settings.update_endpoint};
    c.updater.pubkey = settings.update_pubkey;
    c.updater.allow_local = settings.allow_local_origins;
    c.updater.stall_timeout_ms = 3000;
    c.window_icon.width = c.window_icon.height = 32;
    // 32 × 32 pixels at 4 bytes each is 4096 bytes, each set to 200.
    c.window_icon.rgba.assign(32 * 32 * 4, 200);
    return c;
}

// Filled by the window event handler and emptied by each "window_events" command, so each answer
// holds only the events since the last one.
std::vector<std::string> g_window_events;  // main thread only
// A second "hold" with a key already held replaces the first call, and that call is then never
// answered.
std::map<std::string, CommandCall> g_held;   // "hold" calls by key, main thread only

// Returns nullptr for every other kind, so the event handler records only these two.
const char* kind_name(WindowEventKind k) {
    switch (k) {
    case WindowEventKind::CloseRequested: return "close-requested";
    case WindowEventKind::Destroyed: return "destroyed";
    default: return nullptr;
    }
}

// Emits the reset to all pages first; if there is no "main" window only the emit happens, and
// every returned status is ignored.
void show_main(App& app) {
    (void)app.emit_all("mouse-passthrough-reset", nullptr);
    if (Window* w = app.window("main")) {
        (void)w->set_ignore_cursor_events(false);
        (void)w->unminimize();
        (void)w->show();
        (void)w->set_focus();
    }
}

// Returns true for each name it knows, whether the call is answered now, later or never, and false
// for any other name; the "return call.respond(...), true" form answers and then returns true.
bool handle(App& app, CommandCall call) {
    if (call.name == "echo") {
        // A call with a bytes payload is answered with the payload's size rather than with its
        // arguments.
        if (call.bytes_payload) return call.respond(Answer::value(OrderedJson{{"bytes", call.bytes_payload->size()}})), true;
        call.respond(Answer::value(OrderedJson(call.args)));
        return true;
    }
    if (call.name == "bytes") return call.respond(Answer::bytes({0, 1, 2, 254, 255})), true;
    if (call.name == "fail") return call.respond(Answer::error("it failed: 失败")), true;
    if (call.name == "drop") return true;  // handled, never answered
    if (call.name == "label") return call.respond(Answer::value(call.window_label)), true;
    if (call.name == "stream") {
        // Four threads send on one channel; the page must see every message
        // once, in send order.
        app.tasks().spawn([call]() {
            const auto ref = call.args.find("onEvent");
            // The channel is resolved from the "onEvent" argument; without that argument or a
            // channel for it the call gets an error.
            ChannelPtr channel = ref == call.args.end() ? nullptr : call.resolve_channel(*ref);
            if (!channel) return (void)call.respond(Answer::error("no channel"));
            // With the default count of 100, the four threads make 400 sends in all.
            const int count = call.args.value("count", 100);
            std::atomic<long> sent{0};
            std::vector<std::thread> threads;
            std::mutex order;  // keeps "seq" in the order the channel got the sends
            long seq = 0;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&, t]() {
                    for (int n = 0; n < count; ++n) {
                        // Holding the lock across send and the increment makes "seq" follow the
                        // order the channel received the sends; seq counts every attempt, sent
                        // only the sends that succeeded.
                        std::lock_guard<std::mutex> lock(order);
                        if (channel->send(OrderedJson{{"thread", t}, {"n", n}, {"seq", seq}})) ++sent;
                        ++seq;
                    }
                });
            for (auto& t : threads) t.join();
            // The answer is the number of successful sends, at most 4 × count.
            call.respond(Answer::value(sent.load()));
        });
        return true;
    }
    if (call.name == "emit_reset") {
        show_main(app);
        return call.respond(Answer::null()), true;
    }
    if (call.name == "open_overlay") {
        platform::WindowConfig w;
        w.label = "capture-region";
        w.url = "index.html#capture-region";
        w.title = "capture-region";
        w.width = 300;
        w.height = 200;
        w.transparent = true;
        w.decorations = false;
        w.shadow = false;
        w.always_on_top = true;
        w.skip_taskbar = true;
        auto created = app.create_window(w);
        call.respond(created ? Answer::null() : Answer::error(created.error()));
        return true;
    }
    if (call.name == "close_window" || call.name == "destroy_window") {
        // A missing "label" looks up the empty label and gets the "no such window" error.
        Window* w = app.window(call.args.value("label", ""));
        if (!w) return call.respond(Answer::error("no such window")), true;
        Status s = call.name == "close_window" ? w->close() : w->destroy();
        call.respond(s ? Answer::null() : Answer::error(s.error()));
        return true;
    }
    if (call.name == "window_events") {
        call.respond(Answer::value(OrderedJson(g_window_events)));
        // Cleared after the answer is built, so the events just sent are not sent again.
        g_window_events.clear();
        return true;
    }
    if (call.name == "hold") {  // answered by "release" with its key
        g_held.insert_or_assign(call.args.value("key", ""), call);
        return true;
    }
    if (call.name == "release") {
        const auto it = g_held.find(call.args.value("key", ""));
        if (it == g_held.end()) return call.respond(Answer::value(false)), true;
        // The held call is answered with its own key, then the "release" call with true; an
        // unknown key answers false and leaves g_held unchanged.
        it->second.respond(Answer::value(it->first));
        g_held.erase(it);
        return call.respond(Answer::value(true)), true;
    }
    if (call.name == "on_main") {
        // Runs on a blocking thread so run_on_main is called from off the main thread; the answer
        // reports both its result and whether the closure found "main".
        app.tasks().spawn_blocking([&app, call]() {
            bool ran = false;
            const bool ok = app.run_on_main([&]() { ran = app.window("main") != nullptr; });
            call.respond(Answer::value(OrderedJson{{"ok", ok}, {"ran", ran}}));
        });
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    auto builder = make_qt_app_builder(argc, argv);
    Q_INIT_RESOURCE(test_page);
    // A second start of the host brings the main window back; the other arguments are ignored.
    builder->add_single_instance([](App& app, const std::vector<std::string>&, const std::string&) { show_main(app); });
    for (auto kind : {ServiceKind::HttpFetch, ServiceKind::Dialogs, ServiceKind::GlobalShortcuts, ServiceKind::Opener,
                      ServiceKind::Process, ServiceKind::Updater, ServiceKind::WebSocket})
        builder->add_service(kind);
    builder->set_setup([](App& app) -> Status {
        TraySpec tray;
        tray.id = "main-tray";
        tray.tooltip = "打开窗口";
        tray.menu = {{"open", "打开窗口", true}, {"quit", "退出", true}};
        tray.icon.width = tray.icon.height = 18;
        tray.icon.rgba.assign(18 * 18 * 4, 128);
        // With the menu kept off the left click, a left click reaches on_icon, which shows the
        // main window.
        tray.menu_on_left_click = false;
        tray.on_menu = [&app](const std::string& id) {
            if (id == "open") show_main(app);
            if (id == "quit") app.exit(0);
        };
        tray.on_icon = [&app](const TrayIconEvent& e) {
            if (e.kind == TrayIconEventKind::Click && e.button == MouseButton::Left) show_main(app);
        };
        auto created = app.trays().create(std::move(tray));
        // A tray that cannot be created fails setup with its error.
        if (!created) return fail(created.error());
        return {};
    });
    builder->set_window_event_handler([](App&, Window& window, WindowEvent& event) {
        if (const char* name = kind_name(event.kind())) g_window_events.push_back(window.label() + ":" + name);
        // Closing "main" is prevented and the window hidden instead, so it can be shown again from
        // the tray or by a second start.
        if (window.label() == "main" && event.kind() == WindowEventKind::CloseRequested) {
            event.prevent_close();
            (void)window.hide();
        }
    });
    builder->set_invoke_handler(handle);
    Status built = builder->build(make_context());
    if (!built) {
        std::cerr << "error while building the test host: " << built.error() << "\n";
        // Build failure exits with 101.
        return 101;
    }
    return builder->run();
}
