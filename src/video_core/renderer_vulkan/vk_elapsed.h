#pragma once

#include <atomic>
#include <chrono>

#include "common/types.h"

namespace Vulkan {

// Steady-clock nanoseconds.
inline u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Adds the time a scope took to a statistics counter, also when the scope is
// left by an exception.
class ScopedNs {
public:
    explicit ScopedNs(std::atomic<u64>& counter_) : counter{counter_}, start{NowNs()} {}
    ~ScopedNs() {
        counter.fetch_add(NowNs() - start, std::memory_order_relaxed);
    }
    ScopedNs(const ScopedNs&) = delete;
    ScopedNs& operator=(const ScopedNs&) = delete;

private:
    std::atomic<u64>& counter;
    u64 start;
};

} // namespace Vulkan
