// MainThreadQueue: how other threads get work onto the main thread. post()
// queues; run_on_main() queues and waits, and returns false instead of
// waiting once the queue is closed (the event loop is quitting or gone). Closing releases
// every waiter whose work has not started; work that was released is never
// run afterwards, so nothing runs against a caller that stopped waiting.
// Nothing thrown by the work reaches the event loop: run_on_main() rethrows
// it on the waiting thread (as the inline main-thread path does), and post()
// reports and drops it.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class QObject;

namespace cvn::platform::qt {

class MainThreadQueue {
public:
    // `receiver` lives on the main thread and outlives the open queue.
    explicit MainThreadQueue(QObject* receiver);

    void post(std::function<void()> fn);
    bool run_on_main(const std::function<void()>& fn);
    // Main thread. From now on run_on_main() fails and post() drops.
    void close();
    bool is_open() const;

private:
    struct Waiter {
        enum class Status { Pending, Running, Done, Cancelled } status = Status::Pending;
        std::condition_variable cv;
        std::exception_ptr error;  // what the work threw, for the waiting thread
    };
    mutable std::mutex mutex_;
    QObject* receiver_;
    bool open_ = true;
    std::thread::id main_thread_;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace cvn::platform::qt
