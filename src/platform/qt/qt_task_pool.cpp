#include "platform/qt/qt_task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <QThread>
#include <QThreadPool>

namespace cvn::platform::qt {
namespace {

constexpr auto DESTRUCTION_WAIT = std::chrono::milliseconds(2000);

}  // namespace

struct QtTaskPool::Shared {
    std::mutex mutex;
    std::condition_variable idle;
    Busy busy;
    std::stop_source stop;
};

namespace {

// One task the pool counts as busy for as long as the task exists: while it
// waits, while it runs, and until what it holds is gone; also when it is
// dropped without running. A stopped pool admits none.
class Job {
public:
    Job(std::shared_ptr<QtTaskPool::Shared> shared, std::function<void()> task, int QtTaskPool::Busy::*kind)
        : shared_(std::move(shared)), task_(std::move(task)), kind_(kind) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->stop.stop_requested()) throw std::runtime_error("the application is shutting down");
        ++(shared_->busy.*kind_);
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
        task_ = nullptr;
        std::lock_guard<std::mutex> lock(shared_->mutex);
        --(shared_->busy.*kind_);
        shared_->idle.notify_all();
    }

    // A task that would start after the stop is dropped: the application
    // it would work against is closing.
    void run(const char* what) {
        if (!shared_->stop.stop_requested()) run_guarded(task_, what);
        task_ = nullptr;
    }

private:
    std::shared_ptr<QtTaskPool::Shared> shared_;
    std::function<void()> task_;
    int QtTaskPool::Busy::*kind_;
};

}  // namespace

void run_guarded(const std::function<void()>& task, const char* what) {
    try {
        task();
    } catch (const std::exception& e) {
        std::cerr << "corvane: a " << what << " task failed: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "corvane: a " << what << " task failed\n";
    }
}

int QtTaskPool::thread_count() { return std::max(4, QThread::idealThreadCount()); }

QtTaskPool::QtTaskPool() : shared_(std::make_shared<Shared>()), pool_(std::make_unique<QThreadPool>()) {
    pool_->setMaxThreadCount(thread_count());
}

QtTaskPool::~QtTaskPool() {
    stop();
    // QThreadPool's own destructor would wait for a busy task without limit:
    // a pool with one still busy after the wait is left to its threads, each
    // of which ends as soon as its task has.
    if (!wait_until_idle(DESTRUCTION_WAIT).none()) {
        pool_->setExpiryTimeout(0);
        (void)pool_.release();
    }
}

void QtTaskPool::spawn(std::function<void()> task) {
    auto job = std::make_shared<Job>(shared_, std::move(task), &Busy::pooled);
    pool_->start([job] { job->run("pool"); });
}

void QtTaskPool::spawn_blocking(std::function<void()> task) {
    auto job = std::make_shared<Job>(shared_, std::move(task), &Busy::blocking);
    // A thread of its own: blocking work never starves the pool. The job,
    // and the bookkeeping with it, goes when the thread's function does.
    std::thread([job = std::move(job)]() mutable {
        job->run("blocking");
        job.reset();
    }).detach();
}

std::stop_token QtTaskPool::stopping() const { return shared_->stop.get_token(); }

void QtTaskPool::stop() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stop.request_stop();
    }
    // Queued tasks go unrun; one that a thread takes meanwhile sees the stop.
    pool_->clear();
}

QtTaskPool::Busy QtTaskPool::wait_until_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->idle.wait_for(lock, limit, [this] { return shared_->busy.none(); });
    return shared_->busy;
}

}  // namespace cvn::platform::qt
