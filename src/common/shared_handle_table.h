#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace Common {

// Objects named by handles, shared with whoever looks them up. A caller keeps
// the shared reference for as long as it works on the object, so erasing a
// handle never pulls an object from under a thread that is still using it.
template <typename T, typename Handle>
class SharedHandleTable {
public:
    SharedHandleTable() {
        objects.max_load_factor(1.0f);
    }

    std::shared_ptr<T> Find(Handle handle) const {
        std::shared_lock lock{mutex};
        const auto it = objects.find(handle);
        return it == objects.end() ? nullptr : it->second;
    }

    // False when the handle is taken already.
    bool Insert(Handle handle, std::shared_ptr<T> object) {
        std::unique_lock lock{mutex};
        return objects.emplace(handle, std::move(object)).second;
    }

    bool Erase(Handle handle) {
        std::shared_ptr<T> erased;
        std::unique_lock lock{mutex};
        const auto it = objects.find(handle);
        if (it == objects.end()) {
            return false;
        }
        // Released after the lock: the object's destructor may take locks of its own.
        erased = std::move(it->second);
        objects.erase(it);
        return true;
    }

private:
    mutable std::shared_mutex mutex;
    std::unordered_map<Handle, std::shared_ptr<T>> objects;
};

} // namespace Common
