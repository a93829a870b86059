// A task that started before "quit" and looks a shared state up after start-up
// has returned (the builder, and with it the QApplication, already gone).
// Built with AddressSanitizer: a registry that died with the builder ends
// the run with a use-after-free report instead of quietly reading stale memory.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/app.h"
#include "platform/qt/qt_app_builder.h"

using namespace cvn;
using namespace cvn::platform;

namespace {

struct Marker {
    std::atomic<int> value{42};
};

}  // namespace

int main(int argc, char** argv) {
    auto builder = make_qt_app_builder(argc, argv);
    builder->manage(std::make_shared<Marker>());

    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    std::promise<int> seen;
    std::future<int> seen_value = seen.get_future();
    std::promise<void> started;
    builder->set_setup([&](App& app) -> Status {
        app.tasks().spawn_blocking([&app, gone, &seen, &started] {
            started.set_value();
            gone.wait();
            const auto marker = app.state<Marker>();
            seen.set_value(marker ? marker->value.load() : -1);
        });
        // Started before "quit": a task that would only start after it never runs.
        started.get_future().wait();
        app.exit(0);
        return {};
    });

    AppContext context;
    context.product = {"Corvane", "0.1.17", "com.corvane.desktop.asan-" + std::to_string(getpid()), "", ""};
    context.main_window.create = false;
    if (Status built = builder->build(context); !built) {
        std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
        return 2;
    }
    const int code = builder->run();
    builder.reset();
    go.set_value();
    if (seen_value.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "the task never read the state\n");
        return 3;
    }
    const int value = seen_value.get();
    std::printf("exit code %d, state read after start-up: %d\n", code, value);
    return code == 0 && value == 42 ? 0 : 1;
}
