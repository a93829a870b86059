// QtTaskPool: the task pool on Qt. Short tasks run on a QThreadPool;
// blocking tasks each on a detached thread of their own. Every task, queued
// or running, shares the pool's bookkeeping (its count of busy tasks and its
// stop signal), so a task that is still busy when the pool is gone still
// finds them. Once stopped, the pool refuses new work and drops tasks that
// have not started, so nothing begins against a closing application.
// Owned by QtApp; any thread unless a method says otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/tasks.h"

class QThreadPool;

namespace cvn::platform::qt {

class QtTaskPool : public TaskPool {
public:
    QtTaskPool();
    // How many short tasks run at once; more wait their turn.
    static int thread_count();
    // Stops the pool and waits a little for the tasks still busy; what
    // outlives that wait is left to finish on its own.
    ~QtTaskPool() override;

    // Both throw once the pool is stopped: the task is not run.
    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> task) override;
    std::stop_token stopping() const override;

    // Raises stopping(): work that watches it ends now, tasks not yet
    // started never run, and new ones are refused.
    void stop();
    // Tasks queued or running, by kind.
    struct Busy {
        int pooled = 0;
        int blocking = 0;
        bool none() const { return pooled == 0 && blocking == 0; }
    };
    // Waits until no task is busy or `limit` has passed; what is busy then.
    Busy wait_until_idle(std::chrono::milliseconds limit);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<QThreadPool> pool_;
};

// Runs `task`, reporting what it throws on the error output as a failed
// `what` task; nothing escapes.
void run_guarded(const std::function<void()>& task, const char* what);

}  // namespace cvn::platform::qt
