/*
 * Carries work from any thread onto the thread that built the queue, as queued invocations on the
 * receiver object. post() only queues the work. run_on_main() puts a Waiter in waiters_ under
 * mutex_ and sleeps on its condition variable until the queued lambda marks it Done or close()
 * marks it Cancelled. A waiter moves from Pending to Running (then Done) or from Pending to
 * Cancelled, always under mutex_, so the work and close() never both claim one waiter.
 */
#include "platform/qt/main_thread_queue.h"

#include <QMetaObject>
#include <QObject>

#include <iostream>

namespace cvn::platform::qt {

// The constructing thread is taken as the main thread; run_on_main() runs work inline when called
// from it.
MainThreadQueue::MainThreadQueue(QObject* receiver) : receiver_(receiver), main_thread_(std::this_thread::get_id()) {}

bool MainThreadQueue::is_open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

void MainThreadQueue::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock, so a post racing close() is either queued before open_ turns false
    // or dropped; an empty fn is dropped too.
    if (!open_ || !receiver_ || !fn) return;
    QMetaObject::invokeMethod(
        receiver_,
        [fn = std::move(fn)]() {
            try {
                fn();
            } catch (const std::exception& e) {
                std::cerr << "corvane: work posted to the main thread failed: " << e.what() << "\n";
            } catch (...) {
                std::cerr << "corvane: work posted to the main thread failed\n";
            }
        },
        Qt::QueuedConnection);
}

bool MainThreadQueue::run_on_main(const std::function<void()>& fn) {
    // Queueing here would block the very thread whose event loop must run the work, so it runs
    // inline and anything it throws propagates directly.
    if (std::this_thread::get_id() == main_thread_) {
        if (!is_open()) return false;
        fn();
        return true;
    }
    auto waiter = std::make_shared<Waiter>();
    // Held from push_back until wait() releases it, so close() always finds this waiter in the
    // list.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!open_ || !receiver_) return false;
    waiters_.push_back(waiter);
    const bool queued = QMetaObject::invokeMethod(
        receiver_,
        [this, waiter, &fn]() {
            {
                std::lock_guard<std::mutex> inner(mutex_);
                if (waiter->status != Waiter::Status::Pending) return;  // the caller gave up
                // Only Pending waiters are cancelled, so work that has started always finishes and
                // its caller keeps waiting.
                waiter->status = Waiter::Status::Running;
            }
            // fn runs without mutex_, so it may call is_open() or post() without locking the
            // non-recursive mutex twice.
            std::exception_ptr error;
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> inner(mutex_);
            waiter->error = error;
            waiter->status = Waiter::Status::Done;
            waiters_.remove(waiter);
            waiter->cv.notify_all();
        },
        Qt::QueuedConnection);
    // The lambda will never run, so the waiter leaves the list and nothing waits for it.
    if (!queued) {
        waiters_.remove(waiter);
        return false;
    }
    waiter->cv.wait(lock, [&] {
        return waiter->status == Waiter::Status::Done || waiter->status == Waiter::Status::Cancelled;
    });
    if (waiter->error) {
        lock.unlock();
        std::rethrow_exception(waiter->error);
    }
    // Cancelled means the work never ran.
    return waiter->status == Waiter::Status::Done;
}

void MainThreadQueue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    for (auto& waiter : waiters_) {
        if (waiter->status == Waiter::Status::Pending) {
            waiter->status = Waiter::Status::Cancelled;
            waiter->cv.notify_all();
        }
    }
    // Running waiters stay listed until their work ends; the queued lambdas of cancelled ones hold
    // their own shared_ptr, see Cancelled and return.
    waiters_.remove_if([](const std::shared_ptr<Waiter>& w) { return w->status == Waiter::Status::Cancelled; });
}

}  // namespace cvn::platform::qt
