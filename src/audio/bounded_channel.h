// A bounded multi-producer, single-consumer channel.
//
// send() waits while the channel is full and fails once the receiver is gone;
// dropping the receiver wakes every waiting sender, so a stop can never
// deadlock against a device thread blocked in send(). recv_timeout() waits at
// most the given time and tells a time-out from "every sender is gone".
#pragma once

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
    bool send(T value) {
        if (!core_) return false;
        std::unique_lock<std::mutex> lock(core_->mutex);
        core_->not_full.wait(lock, [&] { return !core_->receiver_alive || core_->queue.size() < core_->capacity; });
        if (!core_->receiver_alive) return false;
        core_->queue.push_back(std::move(value));
        lock.unlock();
        core_->not_empty.notify_one();
        return true;
    }

private:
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

    // Disconnected only once the queue is empty and no sender is left.
    RecvStatus recv_timeout(std::chrono::milliseconds timeout, T& out) {
        std::unique_lock<std::mutex> lock(core_->mutex);
        const bool ready = core_->not_empty.wait_for(
            lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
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
