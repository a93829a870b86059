// Handles the page holds by number: a service keeps the object (an update
// found by a check, with its downloaded package) and registers how to drop
// it; "plugin:resources|close" {rid} drops it for the page. A handle belongs
// to the page document that received it. Main thread only; no Qt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace cvn::platform::qt {

class ResourceTable {
public:
    using Close = std::function<void()>;

    std::int64_t add(std::string label, std::uint64_t document, Close close) {
        const std::int64_t rid = next_rid_++;
        entries_[rid] = Entry{std::move(label), document, std::move(close)};
        return rid;
    }

    // Drops the handle and runs its close. False when the caller's document
    // holds no handle `rid`.
    bool close(std::int64_t rid, const std::string& label, std::uint64_t document) {
        const auto it = entries_.find(rid);
        if (it == entries_.end() || it->second.label != label || it->second.document != document) return false;
        Close close = std::move(it->second.close);
        entries_.erase(it);
        if (close) close();
        return true;
    }

    // The owner dropped the object itself; nothing runs.
    void forget(std::int64_t rid) { entries_.erase(rid); }

private:
    struct Entry {
        std::string label;
        std::uint64_t document = 0;
        Close close;
    };
    std::map<std::int64_t, Entry> entries_;
    std::int64_t next_rid_ = 1;
};

}  // namespace cvn::platform::qt
