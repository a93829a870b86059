// A blocking task that returns after its pool is gone: what its thread then
// touches (the pool's count of running blocking work, its stop signal) must
// still be alive. Built with AddressSanitizer together with the pool's own
// source, so a touch of freed memory ends the run with a report. The main
// thread leaves through pthread_exit: the process ends only after that late
// thread has finished.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stop_token>

#include "platform/qt/qt_task_pool.h"

using cvn::platform::qt::QtTaskPool;
using namespace std::chrono_literals;

int main() {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::stop_token stopping;
    auto pool = std::make_unique<QtTaskPool>();
    stopping = pool->stopping();
    pool->spawn_blocking([released, &started] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    if (pool->wait_for_blocking(0ms)) {
        std::fprintf(stderr, "the blocking task does not count as running\n");
        return 1;
    }
    pool->stop();
    if (!stopping.stop_requested()) {
        std::fprintf(stderr, "stop() did not raise stopping()\n");
        return 1;
    }
    pool.reset();
    // The pool is gone; its task is not.
    release.set_value();
    std::printf("the pool went first; its blocking task ends now\n");
    std::fflush(stdout);
    pthread_exit(nullptr);
}
