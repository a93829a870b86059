// RegionSelection: the shared state of a region screenshot (registered third
// at start-up): the sending side of the one pending selection, empty while
// none is pending. The region capture puts a sender in; exactly one of
// `finish_region_capture` and `cancel_region_selection` takes it out.
//
// Also here: `Region`, the one-shot channel that carries the user's answer,
// and `cancel_region_selection`, which the window-event handler calls when
// the "capture-region" window closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/app.h"
#include "platform/poisonable.h"

namespace cvn::region_capture {

// A rectangle chosen in the selection window (CSS pixels as the page sends
// it; physical pixels once scaled by the window's scale factor).
struct Region {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Region&, const Region&) = default;
};

// What a selection ends with: a rectangle, or empty when the user gave up.
using RegionMessage = std::optional<Region>;

namespace detail {
struct OneShotCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<RegionMessage> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

// Sending side of a one-shot channel: one send, which never waits.
class RegionSender {
public:
    explicit RegionSender(std::shared_ptr<detail::OneShotCore> core) : core_(std::move(core)) {}
    RegionSender(RegionSender&& other) noexcept : core_(std::move(other.core_)) {}
    RegionSender& operator=(RegionSender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    RegionSender(const RegionSender&) = delete;
    RegionSender& operator=(const RegionSender&) = delete;
    ~RegionSender() { release(); }

    // False when the receiving side is gone (the message is dropped). The
    // sender is spent afterwards either way.
    bool send(RegionMessage message) {
        if (!core_) return false;
        bool delivered = false;
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            if (core_->receiver_alive) {
                core_->value = std::move(message);
                delivered = true;
            }
        }
        release();
        return delivered;
    }

private:
    void release() {
        if (!core_) return;
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->sender_alive = false;
        }
        core_->ready.notify_all();
        core_.reset();
    }
    std::shared_ptr<detail::OneShotCore> core_;
};

enum class RegionWait { Received, TimedOut, Closed };

// Receiving side: belongs to the waiting capture.
class RegionReceiver {
public:
    explicit RegionReceiver(std::shared_ptr<detail::OneShotCore> core) : core_(std::move(core)) {}
    RegionReceiver(RegionReceiver&& other) noexcept : core_(std::move(other.core_)) {}
    RegionReceiver(const RegionReceiver&) = delete;
    RegionReceiver& operator=(const RegionReceiver&) = delete;
    ~RegionReceiver() { close(); }

    // Waits for the message; Closed when the sender went away without one.
    RegionWait recv_timeout(std::chrono::milliseconds timeout, RegionMessage& out) {
        if (!core_) return RegionWait::Closed;
        std::unique_lock<std::mutex> lock(core_->mutex);
        core_->ready.wait_for(lock, timeout, [&] { return core_->value.has_value() || !core_->sender_alive; });
        if (core_->value) {
            out = *core_->value;
            core_->value.reset();
            return RegionWait::Received;
        }
        return core_->sender_alive ? RegionWait::TimedOut : RegionWait::Closed;
    }

    void close() {
        if (!core_) return;
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->receiver_alive = false;
            core_->value.reset();
        }
        core_.reset();
    }

private:
    std::shared_ptr<detail::OneShotCore> core_;
};

inline std::pair<RegionSender, RegionReceiver> make_region_channel() {
    auto core = std::make_shared<detail::OneShotCore>();
    return {RegionSender(core), RegionReceiver(core)};
}

struct RegionSelection {
    Poisonable<std::optional<RegionSender>> pending;
};

// Ends a pending selection with the empty message. Never fails: no state, a
// poisoned lock or nothing pending leaves everything as it is.
inline void cancel_region_selection(platform::App& app) {
    auto state = app.state<RegionSelection>();
    if (!state) return;
    auto guard = state->pending.lock();
    if (!guard) return;
    std::optional<RegionSender> sender = std::exchange(**guard, std::nullopt);
    if (sender) (void)sender->send(std::nullopt);
}

}  // namespace cvn::region_capture
