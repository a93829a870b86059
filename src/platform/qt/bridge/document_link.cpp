/*
 * DocumentLink queues work onto its target's thread only for the document generation it was posted
 * for. begin_document bumps the generation so that earlier posts become no-ops, and detach stops
 * all of them. DocumentChannel sends JSON text to one document through the link and numbers each
 * message it queues.
 */
#include "platform/qt/bridge/document_link.h"

#include <QMetaObject>

namespace cvn::platform::qt {

void DocumentLink::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = nullptr;
}

std::uint64_t DocumentLink::begin_document() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter starts at 1, so the first document begun gets generation 2.
    return ++generation_;
}

bool DocumentLink::attached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_ != nullptr;
}

bool DocumentLink::post(std::uint64_t generation, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!target_ || generation != generation_.load()) return false;
    // Holding the lock while queueing: the target cannot be detached (and so
    // not destroyed) in between. Qt drops queued calls of a destroyed target.
    std::weak_ptr<DocumentLink> weak = weak_from_this();
    return QMetaObject::invokeMethod(
        target_,
        [weak, generation, fn = std::move(fn)]() {
            auto self = weak.lock();
            // Checked again when the work runs, because the link may have been detached or a new
            // document begun after queueing.
            if (!self || !self->attached() || self->generation() != generation) return;
            fn();
        },
        Qt::QueuedConnection);
}

bool DocumentChannel::send_json_text(std::string json_text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    const std::uint64_t index = next_index_;
    const bool queued = link_->post(generation_, [deliver = deliver_, id = id_, index, text = std::move(json_text)]() {
        deliver(id, index, text);
    });
    if (!queued) {
        // A refused post means the document or the link is gone, so the channel stays closed and
        // later sends fail without posting.
        closed_ = true;
        return false;
    }
    // Only queued messages take an index, so delivered indexes have no gaps.
    ++next_index_;
    return true;
}

}  // namespace cvn::platform::qt
