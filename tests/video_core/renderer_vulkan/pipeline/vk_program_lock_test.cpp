// The programs' lock: a writer holds every reader slot, so no
// draw-preparation worker reads the programs while they change.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline/vk_program_lock.h"

namespace Vulkan {
namespace {

// Which reader slots another thread could take.
std::vector<bool> TakeableSlots(ProgramLock& lock) {
    std::vector<bool> takeable;
    std::thread{[&] {
        for (u32 slot = 0; slot < ProgramLock::kReaderSlots; ++slot) {
            const bool taken = lock.Reader(slot).try_lock();
            takeable.push_back(taken);
            if (taken) {
                lock.Reader(slot).unlock();
            }
        }
    }}.join();
    return takeable;
}

TEST(ProgramLockTest, WriterHoldsEveryReaderSlotUntilItUnlocks) {
    ProgramLock lock;
    lock.lock();
    EXPECT_EQ(TakeableSlots(lock), std::vector<bool>(ProgramLock::kReaderSlots, false));
    lock.unlock();
    EXPECT_EQ(TakeableSlots(lock), std::vector<bool>(ProgramLock::kReaderSlots, true));
}

} // namespace
} // namespace Vulkan
