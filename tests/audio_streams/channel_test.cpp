/*
 * Checks the bounded channel that carries values from senders to one receiver. A full channel
 * makes send wait, and dropping the receiver fails both waiting and later sends. Receive tells a
 * time-out from a disconnect and still hands out values queued before the last sender went. At the
 * audio capacity the channel gives first-in-first-out back-pressure, and a cancel flag plus an
 * interrupt abandons a single send. Blocking is observed by running the call under std::async and
 * polling its future with wait_for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "audio/audio_message.h"
#include "audio/bounded_channel.h"

namespace cvn::audio {
namespace {

using namespace std::chrono_literals;

// Generous bound for "still blocked" / "has returned" checks; never a speed claim.
constexpr auto LONG = 5s;

TEST(BoundedChannel, BlockedSenderFailsOnceTheReceiverIsDropped) {
    // Capacity 2, so the two sends below fill it and the third has to wait.
    auto [tx, rx] = make_bounded_channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    auto blocked = std::async(std::launch::async, [&tx] { return tx.send(3); });
    // Still pending after 100 ms is taken as "blocked"; ready within LONG afterwards shows the
    // close woke it.
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "a full channel must make send wait";
    rx.close();
    ASSERT_EQ(blocked.wait_for(LONG), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(tx.send(4)) << "later sends fail at once";
}

TEST(BoundedChannel, ReceiveTellsTimeoutFromDisconnect) {
    int out = 0;
    {  // a live sender and nothing queued: time-out
        auto [tx, rx] = make_bounded_channel<int>(4);
        EXPECT_EQ(rx.recv_timeout(10ms, out), RecvStatus::Timeout);
    }
    {  // queued values still arrive after the last sender is gone, then disconnect
        auto [tx, rx] = make_bounded_channel<int>(4);
        ASSERT_TRUE(tx.send(7));
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.recv_timeout(10ms, out), RecvStatus::Received);
        EXPECT_EQ(out, 7);
        EXPECT_EQ(rx.recv_timeout(10ms, out), RecvStatus::Disconnected);
    }
    {  // dropping the last sender wakes a waiting receiver long before its time-out
        auto [tx, rx] = make_bounded_channel<int>(4);
        // The copy keeps the channel connected after tx is gone, so the receiver has to wait
        // instead of seeing a disconnect.
        auto copy = tx;
        { auto gone = std::move(tx); }
        auto waiting = std::async(std::launch::async, [&rx] {
            int value = 0;
            // Waits up to LONG * 10 (50 s); finishing within LONG can only come from the drop of
            // the copy waking it.
            return rx.recv_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(LONG * 10), value);
        });
        // Gives the receiver time to be waiting before the last sender is dropped.
        std::this_thread::sleep_for(20ms);
        { auto gone = std::move(copy); }
        ASSERT_EQ(waiting.wait_for(LONG), std::future_status::ready);
        EXPECT_EQ(waiting.get(), RecvStatus::Disconnected);
    }
}

TEST(BoundedChannel, AnUnboundedWaitReallyWaits) {
    // A time-out too large for the clock used to overflow into an instant
    // "time-out"; the receiver must wait for the value instead.
    auto [tx, rx] = make_bounded_channel<int>(1);
    // The thread owns its own copy of the sender, so the channel stays connected until it has
    // sent.
    std::thread late([tx = tx] {
        std::this_thread::sleep_for(30ms);
        (void)tx.send(5);
    });
    int out = 0;
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds::max(), out), RecvStatus::Received);
    EXPECT_EQ(out, 5);
    late.join();
}

TEST(BoundedChannel, AudioCapacityIsTheBackPressure) {
    auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
    for (std::size_t i = 0; i < AUDIO_CHANNEL_CAPACITY; ++i) {
        AudioChunk chunk;
        chunk.captured_at_ms = i;
        ASSERT_TRUE(tx.send(chunk)) << i;  // never waits below the capacity
    }
    auto extra = std::async(std::launch::async, [&tx] {
        AudioChunk chunk;
        chunk.captured_at_ms = AUDIO_CHANNEL_CAPACITY;
        return tx.send(chunk);
    });
    EXPECT_EQ(extra.wait_for(100ms), std::future_status::timeout) << "message 129 must wait";
    AudioMessage out;
    // Taking one value frees a slot, which lets the waiting extra send finish with true.
    ASSERT_EQ(rx.recv_timeout(10ms, out), RecvStatus::Received);
    EXPECT_EQ(std::get<AudioChunk>(out).captured_at_ms, 0u);
    ASSERT_EQ(extra.wait_for(LONG), std::future_status::ready);
    EXPECT_TRUE(extra.get());
    // Runs to AUDIO_CHANNEL_CAPACITY inclusive, so it also reads the value that had to wait, last.
    for (std::uint64_t i = 1; i <= AUDIO_CHANNEL_CAPACITY; ++i) {
        ASSERT_EQ(rx.recv_timeout(10ms, out), RecvStatus::Received);
        EXPECT_EQ(std::get<AudioChunk>(out).captured_at_ms, i) << "first in, first out";
    }
    EXPECT_EQ(rx.recv_timeout(1ms, out), RecvStatus::Timeout);
}

TEST(BoundedChannel, CancelledSendGivesUpWhileTheReceiverLives) {
    auto [tx, rx] = make_bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::atomic<bool> cancel{false};
    auto blocked = std::async(std::launch::async, [&] { return tx.send(2, cancel); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    // The flag is set before the interrupt, so the sender finds it set when it is woken.
    cancel = true;
    tx.interrupter().interrupt();
    ASSERT_EQ(blocked.wait_for(LONG), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    int out = 0;
    EXPECT_EQ(rx.recv_timeout(1ms, out), RecvStatus::Received);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(rx.recv_timeout(1ms, out), RecvStatus::Timeout) << "the cancelled value is dropped";
    EXPECT_TRUE(tx.send(3)) << "other sends are not affected";
}

TEST(BoundedChannel, MovedFromReceiverReportsDisconnected) {
    auto [tx, rx] = make_bounded_channel<int>(1);
    auto moved = std::move(rx);
    int out = 0;
    // A moved-from receiver acts as a closed one: Disconnected at once, and no value from
    // try_recv.
    EXPECT_EQ(rx.recv_timeout(1ms, out), RecvStatus::Disconnected);  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(rx.try_recv().has_value());                         // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace cvn::audio
