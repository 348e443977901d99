#pragma once

#include <array>
#include <mutex>
#include <shared_mutex>

#include "common/types.h"

namespace Vulkan {

// The lock of the program map and of the programs' permutation lists:
// shared for lookups, exclusive for changes. Each draw-preparation worker
// reads under a mutex of its own, on a cache line of its own, instead of
// the reader count every shared locker writes to; a writer takes them all.
class ProgramLock {
public:
    static constexpr u32 kReaderSlots = 16;

    void lock() {
        shared.lock();
        for (Slot& slot : slots) {
            slot.mutex.lock();
        }
    }
    void unlock() {
        for (Slot& slot : slots) {
            slot.mutex.unlock();
        }
        shared.unlock();
    }
    void lock_shared() {
        shared.lock_shared();
    }
    void unlock_shared() {
        shared.unlock_shared();
    }
    // The mutex a reader holds instead of a shared lock; readers of one slot
    // exclude each other.
    std::mutex& Reader(u32 slot) {
        return slots[slot % kReaderSlots].mutex;
    }

private:
    struct alignas(64) Slot {
        std::mutex mutex;
    };
    std::shared_mutex shared;
    std::array<Slot, kReaderSlots> slots;
};

} // namespace Vulkan
