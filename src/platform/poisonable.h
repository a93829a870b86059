// Poisonable<T>: a mutex-guarded value that becomes poisoned when an exception
// escapes while a guard is held, like the shared state locks the command
// contract's error texts assume ("capture state is unavailable" ...).
// A poisoned lock stays poisoned for the life of the process.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace cvn {

template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class Poisonable;
        Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Poisonable() = default;
    explicit Poisonable(T value) : value_(std::move(value)) {}

    // Locks; empty when the lock is poisoned (the lock is released again).
    std::optional<Guard> lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (poisoned_.load()) return std::nullopt;
        return Guard(this, std::move(lock));
    }

    bool is_poisoned() const { return poisoned_.load(); }
    // For tests, and for holders that detect a broken invariant themselves.
    void poison() { poisoned_.store(true); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace cvn
