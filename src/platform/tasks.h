// TaskPool: the asynchronous task pool of task commands. spawn() runs short
// work on the pool; spawn_blocking() runs work that may block for a long time
// (device start, dialogs, file reads, screen capture, waits) on threads of
// its own so the pool never starves.
#pragma once

#include <functional>

namespace cvn::platform {

class TaskPool {
public:
    virtual ~TaskPool() = default;
    virtual void spawn(std::function<void()> task) = 0;
    virtual void spawn_blocking(std::function<void()> task) = 0;
};

}  // namespace cvn::platform
