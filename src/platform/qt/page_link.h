// PageLink: the thread-safe way from any thread to one page's bridge object on
// the main thread. It knows which document of the web view is current (each
// new document gets a new generation) so that answers and channel messages
// meant for a document that is gone are dropped instead of reaching its
// successor. LinkedChannel: a Channel that posts through a PageLink, keeping
// send order with an index per channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QObject>

#include "platform/channel.h"

namespace cvn::platform::qt {

class PageLink : public std::enable_shared_from_this<PageLink> {
public:
    // `target` lives on the main thread; the link never outlives its use of it
    // because the target detaches (main thread) before it is destroyed.
    explicit PageLink(QObject* target) : target_(target) {}

    void detach();                  // main thread
    std::uint64_t begin_document();  // main thread; returns the new generation
    std::uint64_t generation() const { return generation_.load(); }
    bool attached() const;

    // Any thread. Queues `fn` for the target's thread; it runs only while the
    // link is attached and `generation` is still current. False (and `fn`
    // dropped) when that is already not the case.
    bool post(std::uint64_t generation, std::function<void()> fn);

private:
    mutable std::mutex mutex_;
    QObject* target_;
    std::atomic<std::uint64_t> generation_{1};
};

class LinkedChannel : public Channel {
public:
    // `deliver` runs on the main thread with (channel id, index, json text).
    using Deliver = std::function<void(std::uint64_t, std::uint64_t, const std::string&)>;
    LinkedChannel(std::shared_ptr<PageLink> link, std::uint64_t generation, std::uint64_t id, Deliver deliver)
        : link_(std::move(link)), generation_(generation), id_(id), deliver_(std::move(deliver)) {}

    std::uint64_t id() const override { return id_; }
    bool send_json_text(std::string json_text) override;

private:
    std::mutex mutex_;  // index and posting together: queue order = index order
    std::shared_ptr<PageLink> link_;
    const std::uint64_t generation_;
    const std::uint64_t id_;
    Deliver deliver_;
    std::uint64_t next_index_ = 0;
    bool closed_ = false;
};

}  // namespace cvn::platform::qt
