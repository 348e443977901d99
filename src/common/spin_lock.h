#pragma once

#include <atomic>

#include "common/types.h"

namespace Common {

// A one-byte lock for very short sections. The caches keep one per 4 MiB
// region of guest memory and lock contiguous runs of them (see range_lock.h).
class SpinLock {
public:
    void lock() noexcept {
        while (state.exchange(1, std::memory_order_acquire) == 1) {
            __builtin_ia32_pause();
        }
    }

    bool try_lock() noexcept {
        return state.exchange(1, std::memory_order_acquire) == 0;
    }

    void unlock() noexcept {
        state.store(0, std::memory_order_release);
    }

private:
    std::atomic<u8> state{0};
};
static_assert(sizeof(SpinLock) == 1);

} // namespace Common
