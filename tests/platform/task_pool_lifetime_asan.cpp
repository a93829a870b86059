// The task pool at the application's end, with tasks still busy: every pool
// thread and one blocking thread held at a gate, more short tasks queued
// behind them. Stopping drops the queued tasks unrun and refuses new ones;
// the pool then goes without waiting for the held tasks for long, and they
// end after it, touching only what is still alive (their count of busy
// tasks, the stop signal). Built with AddressSanitizer together with the
// pool's own source, so a touch of the freed pool ends the run with a report.
// The main thread leaves through pthread_exit: the process ends only after
// the late threads have finished.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "../support/gate.h"
#include "platform/qt/qt_task_pool.h"

using cvn::platform::qt::QtTaskPool;
using cvn::testing::Gate;
using namespace std::chrono_literals;

namespace {

// Ends the run at once: held threads would keep an orderly exit waiting.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

template <class Spawn>
bool refused(Spawn spawn) {
    try {
        spawn();
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

}  // namespace

int main() {
    Gate gate;
    gate.close();
    std::atomic<bool> stopped{false};
    std::atomic<int> ran_after_stop{0};
    // The held tasks that have ended, for the main thread to wait on.
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;
    auto held = [&] {
        if (stopped) {
            ++ran_after_stop;
            return;
        }
        gate.pass();
        std::lock_guard<std::mutex> lock(mutex);
        ++ended;
        changed.notify_all();
    };

    auto pool = std::make_unique<QtTaskPool>();
    const std::stop_token stopping = pool->stopping();
    const int threads = QtTaskPool::thread_count();
    constexpr int QUEUED = 8;
    for (int i = 0; i < threads + QUEUED; ++i) pool->spawn(held);
    pool->spawn_blocking(held);
    if (!gate.wait_arrived(threads + 1, 20s)) fail("the held tasks never started");
    const QtTaskPool::Busy before = pool->wait_until_idle(0ms);
    if (before.pooled != threads + QUEUED || before.blocking != 1)
        fail("queued and running tasks do not count as busy");

    pool->stop();
    stopped = true;
    if (!stopping.stop_requested()) fail("stop() did not raise stopping()");
    if (!refused([&] { pool->spawn([] {}); })) fail("a stopped pool took a short task");
    if (!refused([&] { pool->spawn_blocking([] {}); })) fail("a stopped pool took a blocking task");
    const QtTaskPool::Busy after = pool->wait_until_idle(0ms);
    if (after.pooled != threads || after.blocking != 1) fail("the queued tasks were not dropped at the stop");

    // The pool goes while its tasks are held: its destructor may wait for
    // them a little, not until they end. Past a minute the test lets them go.
    std::promise<void> destroyed;
    std::thread watchdog([done = destroyed.get_future()] {
        if (done.wait_for(60s) == std::future_status::timeout) fail("the pool's destructor waited for its held tasks");
    });
    pool.reset();
    destroyed.set_value();
    watchdog.join();

    // The pool is gone; its tasks are not. They end now.
    gate.open();
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, 20s, [&] { return ended == threads + 1; }))
            fail("the held tasks did not end");
    }
    if (ran_after_stop != 0) fail("a task that had not started before the stop ran after it");
    std::printf("the pool went first; its held tasks end now\n");
    std::fflush(stdout);
    pthread_exit(nullptr);
}
