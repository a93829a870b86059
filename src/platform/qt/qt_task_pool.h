// QtTaskPool: the task pool on Qt. Short tasks run on a QThreadPool;
// blocking tasks each on a detached thread of their own, which shares the
// pool's bookkeeping (its count of running blocking tasks and its stop
// signal), so a task that returns after the pool is gone still finds them.
// Owned by QtApp; any thread unless a method says otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include <QThreadPool>

#include "platform/tasks.h"

namespace cvn::platform::qt {

class QtTaskPool : public TaskPool {
public:
    QtTaskPool();
    // Waits a little for the short tasks; blocking ones are not waited for.
    ~QtTaskPool() override;

    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> task) override;
    std::stop_token stopping() const override;

    // Raises stopping(): work that watches it ends now.
    void stop();
    // False when blocking work still runs after `limit`.
    bool wait_for_blocking(std::chrono::milliseconds limit);

    struct Shared;

private:
    QThreadPool pool_;
    std::shared_ptr<Shared> shared_;
};

// Runs `task`, reporting what it throws on the error output as a failed
// `what` task; nothing escapes.
void run_guarded(const std::function<void()>& task, const char* what);

}  // namespace cvn::platform::qt
