#include "platform/qt/qt_task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include <QThread>

namespace cvn::platform::qt {

struct QtTaskPool::Shared {
    std::mutex mutex;
    std::condition_variable idle;
    int blocking = 0;
    std::stop_source stop;
};

void run_guarded(const std::function<void()>& task, const char* what) {
    try {
        task();
    } catch (const std::exception& e) {
        std::cerr << "corvane: a " << what << " task failed: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "corvane: a " << what << " task failed\n";
    }
}

QtTaskPool::QtTaskPool() : shared_(std::make_shared<Shared>()) {
    pool_.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
}

QtTaskPool::~QtTaskPool() { pool_.waitForDone(2000); }

void QtTaskPool::spawn(std::function<void()> task) {
    pool_.start([task = std::move(task)]() { run_guarded(task, "pool"); });
}

void QtTaskPool::spawn_blocking(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ++shared_->blocking;
    }
    // A thread of its own: blocking work never starves the pool.
    std::thread([shared = shared_, task = std::move(task)]() mutable {
        run_guarded(task, "blocking");
        // What the task held goes before it counts as done.
        task = nullptr;
        std::lock_guard<std::mutex> lock(shared->mutex);
        --shared->blocking;
        shared->idle.notify_all();
    }).detach();
}

std::stop_token QtTaskPool::stopping() const { return shared_->stop.get_token(); }

void QtTaskPool::stop() { shared_->stop.request_stop(); }

bool QtTaskPool::wait_for_blocking(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->idle.wait_for(lock, limit, [this] { return shared_->blocking == 0; });
}

}  // namespace cvn::platform::qt
