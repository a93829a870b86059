// run_on_main: runs on the main thread and waits; fails instead of hanging
// once the queue closes, and never runs work whose caller stopped waiting.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/qt/main_thread_queue.h"

using namespace cvn::platform::qt;

TEST(MainThreadQueue, WorkerWaitsForTheMainThread) {
    QObject receiver;
    MainThreadQueue queue(&receiver);
    // The test body runs on the main thread, whose QCoreApplication is created in platform_main.
    const auto main_id = std::this_thread::get_id();
    std::atomic<bool> ran_on_main{false};
    // The call comes from a worker thread, so it has to wait until this thread runs the posted
    // work.
    auto result = std::async(std::launch::async, [&] {
        return queue.run_on_main([&] { ran_on_main = std::this_thread::get_id() == main_id; });
    });
    QElapsedTimer timer;
    timer.start();
    // Nothing else runs the event loop, so without this pumping the worker would wait forever; the
    // 5 second limit turns a hang into a failure.
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(ran_on_main);
    // Called on the main thread, the work runs inline; waiting here would block the very loop that
    // has to run it.
    EXPECT_TRUE(queue.run_on_main([] {}));  // on the main thread itself: inline
}

TEST(MainThreadQueue, ClosingReleasesWaitersAndLaterCallsFail) {
    QObject receiver;
    MainThreadQueue queue(&receiver);
    std::atomic<int> runs{0};
    std::atomic<bool> started{false};
    auto waiting = std::async(std::launch::async, [&] {
        started = true;
        return queue.run_on_main([&] { ++runs; });
    });
    while (!started) std::this_thread::yield();
    // started only shows the worker entered its lambda; the sleep gives it time to get into
    // run_on_main and wait there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker is now waiting
    queue.close();                                                  // the loop never ran its work
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a worker hung";
    EXPECT_FALSE(waiting.get());
    // Now the loop gets its chance, and work whose caller close() released must still not run.
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0) << "work ran after its caller had given up";

    // After close, run_on_main fails at once from a worker and from the main thread alike, and
    // none of the work runs.
    auto late = std::async(std::launch::async, [&] { return queue.run_on_main([&] { ++runs; }); });
    ASSERT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(late.get());
    EXPECT_FALSE(queue.run_on_main([&] { ++runs; }));
    EXPECT_EQ(runs, 0);
}

TEST(MainThreadQueue, WorkThatThrowsNeverReachesTheEventLoop) {
    QObject receiver;
    MainThreadQueue queue(&receiver);
    // A waiter gets the exception back on its own thread instead of hanging.
    auto waiting = std::async(std::launch::async, [&] {
        try {
            // The exception thrown on the main thread is carried back and rethrown in the waiting
            // worker, where it is caught.
            queue.run_on_main([] { throw std::runtime_error("window gone"); });
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    });
    // Posted work has no waiter to receive its exception, so it must be contained on the main
    // thread.
    queue.post([] { throw std::runtime_error("posted"); });
    QElapsedTimer timer;
    timer.start();
    while (waiting.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && timer.elapsed() < 5000)
        EXPECT_NO_THROW(QCoreApplication::processEvents(QEventLoop::AllEvents, 5));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "a worker hung";
    EXPECT_EQ(waiting.get(), "window gone");
    EXPECT_NO_THROW(QCoreApplication::processEvents());
    // After the throwing work, the queue still runs new work.
    EXPECT_TRUE(queue.run_on_main([] {}));
}
