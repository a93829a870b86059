// DocumentLink: the thread-safe way from any thread to one web view's bridge
// object on the main thread, bound to the document that is current in the
// view (each new document gets a new generation), so that answers and channel
// messages meant for a document that is gone are dropped instead of reaching
// its successor. DocumentChannel: a Channel to one document, posting through
// its DocumentLink and keeping send order with an index per channel.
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

class DocumentLink : public std::enable_shared_from_this<DocumentLink> {
public:
    // `target` lives on the main thread; the link never outlives its use of it
    // because the target detaches (main thread) before it is destroyed.
    explicit DocumentLink(QObject* target) : target_(target) {}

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

class DocumentChannel : public Channel {
public:
    // `deliver` runs on the main thread with (channel id, index, json text).
    using Deliver = std::function<void(std::uint64_t, std::uint64_t, const std::string&)>;
    DocumentChannel(std::shared_ptr<DocumentLink> link, std::uint64_t generation, std::uint64_t id, Deliver deliver)
        : link_(std::move(link)), generation_(generation), id_(id), deliver_(std::move(deliver)) {}

    std::uint64_t id() const override { return id_; }
    bool send_json_text(std::string json_text) override;

private:
    std::mutex mutex_;  // index and posting together: queue order = index order
    std::shared_ptr<DocumentLink> link_;
    const std::uint64_t generation_;
    const std::uint64_t id_;
    Deliver deliver_;
    std::uint64_t next_index_ = 0;
    bool closed_ = false;
};

}  // namespace cvn::platform::qt
