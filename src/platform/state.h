// StateRegistry: the application's shared state objects, registered once each
// and looked up by type from commands, hooks and threads. Registration
// happens on the main thread before the event loop runs; lookups afterwards
// are read-only and may come from any thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <typeindex>
#include <utility>
#include <vector>

namespace cvn::platform {

class StateRegistry {
public:
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        const std::type_index key(typeid(T));
        for (const auto& entry : entries_)
            if (entry.first == key) return false;  // first registration wins
        entries_.emplace_back(key, std::shared_ptr<void>(std::move(state)));
        return true;
    }

    // Null when T was never registered.
    template <class T>
    std::shared_ptr<T> try_get() const {
        const std::type_index key(typeid(T));
        for (const auto& entry : entries_)
            if (entry.first == key) return std::static_pointer_cast<T>(entry.second);
        return nullptr;
    }

    std::vector<std::type_index> order() const {
        std::vector<std::type_index> keys;
        for (const auto& entry : entries_) keys.push_back(entry.first);
        return keys;
    }

private:
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> entries_;
};

}  // namespace cvn::platform
