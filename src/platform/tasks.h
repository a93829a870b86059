// TaskPool: the asynchronous task pool of task commands. spawn() runs short
// work on the pool; spawn_blocking() runs work that may block for a long time
// (device start, dialogs, file reads, screen capture, waits) on threads of
// its own so the pool never starves.
//
// stopping() is raised once when the application begins to shut down, before
// it waits for blocking work. Work that can wait long (a network request, a
// bus call) watches it and ends at once, so that shutdown does not outwait it
// and nothing is left running against a closing application. From then on
// the pool starts nothing: spawn() and spawn_blocking() throw, and tasks
// that have not started are dropped unrun.
#pragma once

#include <functional>
#include <stop_token>

namespace cvn::platform {

class TaskPool {
public:
    virtual ~TaskPool() = default;
    virtual void spawn(std::function<void()> task) = 0;
    virtual void spawn_blocking(std::function<void()> task) = 0;
    // Any thread.
    virtual std::stop_token stopping() const = 0;
};

}  // namespace cvn::platform
