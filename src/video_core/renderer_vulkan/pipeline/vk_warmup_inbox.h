#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace Vulkan {

// A queue handed between threads: producers push, one consumer takes a
// bounded batch at a time. Elements are moved, never copied.
template <typename T>
class WarmupInbox {
public:
    void Push(T&& item) {
        std::lock_guard lock{mutex};
        items.push_back(std::move(item));
    }

    // Moves up to n elements from the front, in order.
    std::vector<T> Take(std::size_t n) {
        std::vector<T> taken;
        std::lock_guard lock{mutex};
        const std::size_t count = std::min(n, items.size());
        taken.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            taken.push_back(std::move(items.front()));
            items.pop_front();
        }
        return taken;
    }

    bool Empty() {
        std::lock_guard lock{mutex};
        return items.empty();
    }

private:
    std::mutex mutex;
    std::deque<T> items;
};

} // namespace Vulkan
