// A bounded multi-producer, single-consumer channel.
//
// send() waits while the channel is full and fails once the receiver is gone;
// dropping the receiver wakes every waiting sender, so a stop can never
// deadlock against a device thread blocked in send(). recv_timeout() waits at
// most the given time and tells a time-out from "every sender is gone".
// A send can also be given a cancel flag: the owner of a device stream sets it
// and calls SendInterrupter::interrupt() so that a callback stuck on a full
// channel returns before the stream is torn down, while the receiver still
// lives (a session start that fails half-way).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace cvn::audio {

namespace detail {
template <class T>
struct ChannelCore {
    explicit ChannelCore(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

// Wakes the senders of a channel that wait on a full queue, so they re-check
// their cancel flag. Holds no sending side: it keeps no receiver waiting.
template <class T>
class SendInterrupter {
public:
    SendInterrupter() = default;
    explicit SendInterrupter(std::weak_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    void interrupt() const {
        auto core = core_.lock();
        if (!core) return;
        // Taking the mutex orders this after a sender's flag check, so the
        // wake-up cannot fall between its check and its wait.
        { std::lock_guard<std::mutex> lock(core->mutex); }
        core->not_full.notify_all();
    }

private:
    std::weak_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { detach(); }

    // Waits while full. False when the receiver is gone (the value is dropped).
    bool send(T value) const { return send_impl(std::move(value), nullptr); }

    // The same, but also gives up (false, value dropped) once `cancel` is set
    // and the wait is interrupted (see SendInterrupter).
    bool send(T value, const std::atomic<bool>& cancel) const { return send_impl(std::move(value), &cancel); }

    SendInterrupter<T> interrupter() const { return SendInterrupter<T>(core_); }

private:
    bool send_impl(T value, const std::atomic<bool>* cancel) const {
        if (!core_) return false;
        std::unique_lock<std::mutex> lock(core_->mutex);
        const auto cancelled = [&] { return cancel && cancel->load(std::memory_order_acquire); };
        core_->not_full.wait(lock, [&] {
            return !core_->receiver_alive || core_->queue.size() < core_->capacity || cancelled();
        });
        if (!core_->receiver_alive) return false;
        if (cancelled()) {
            // It may have taken a wake-up meant for a sender that can use the room.
            lock.unlock();
            core_->not_full.notify_one();
            return false;
        }
        core_->queue.push_back(std::move(value));
        lock.unlock();
        core_->not_empty.notify_one();
        return true;
    }

    void attach() {
        if (!core_) return;
        std::lock_guard<std::mutex> lock(core_->mutex);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            --core_->senders;
        }
        core_->not_empty.notify_all();
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

enum class RecvStatus { Received, Timeout, Disconnected };

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Disconnected only once the queue is empty and no sender is left. A
    // time-out too long for the clock waits without limit.
    RecvStatus recv_timeout(std::chrono::milliseconds timeout, T& out) {
        if (!core_) return RecvStatus::Disconnected;
        std::unique_lock<std::mutex> lock(core_->mutex);
        const auto ready_now = [&] { return !core_->queue.empty() || core_->senders == 0; };
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        bool ready;
        if (timeout.count() < 0) {
            ready = ready_now();
        } else if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now) <= timeout) {
            core_->not_empty.wait(lock, ready_now);
            ready = true;
        } else {
            ready = core_->not_empty.wait_until(lock, now + timeout, ready_now);
        }
        if (!core_->queue.empty()) {
            out = std::move(core_->queue.front());
            core_->queue.pop_front();
            lock.unlock();
            core_->not_full.notify_one();
            return RecvStatus::Received;
        }
        return ready ? RecvStatus::Disconnected : RecvStatus::Timeout;
    }

    std::optional<T> try_recv() {
        if (!core_) return std::nullopt;
        std::unique_lock<std::mutex> lock(core_->mutex);
        if (core_->queue.empty()) return std::nullopt;
        T value = std::move(core_->queue.front());
        core_->queue.pop_front();
        lock.unlock();
        core_->not_full.notify_one();
        return value;
    }

    // Drops the receiving side: queued values are discarded and every
    // blocked sender wakes up and fails.
    void close() {
        if (!core_) return;
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->receiver_alive = false;
            core_->queue.clear();
        }
        core_->not_full.notify_all();
        core_.reset();
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace cvn::audio
