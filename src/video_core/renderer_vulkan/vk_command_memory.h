#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/spin_lock.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Host memory for what the driver keeps of recorded commands. A command pool
// made with these callbacks takes a few small blocks for every command
// recorded into its buffers and gives them all back when a buffer is reset;
// the blocks are kept by size and handed out again, so a frame's recording
// costs no trip through the general heap once the pool has gone round.
// Blocks above the largest size, or aligned above 16 bytes, come from the
// heap. Memory is kept until the object goes, which must be after the pools
// made with it. Safe to call from any thread.
class CommandMemory {
public:
    CommandMemory();
    ~CommandMemory();

    CommandMemory(const CommandMemory&) = delete;
    CommandMemory& operator=(const CommandMemory&) = delete;

    const vk::AllocationCallbacks& Callbacks() const {
        return callbacks;
    }

    // Blocks handed out and not given back.
    std::size_t BlocksInUse() const;

private:
    struct FreeBlock {
        FreeBlock* next;
    };

    static constexpr std::size_t kGranule = 16;
    static constexpr std::size_t kLargestKept = 1024;
    static constexpr std::size_t kClasses = kLargestKept / kGranule;
    static constexpr std::size_t kSlabBytes = 64 * 1024;

    void* Take(std::size_t size, std::size_t alignment);
    void Give(void* memory);
    void* Resize(void* original, std::size_t size, std::size_t alignment);
    void* TakeLarge(std::size_t size, std::size_t alignment);
    std::byte* Carve(std::size_t block_bytes);

    // Held for a few loads and stores only.
    mutable Common::SpinLock lock;
    std::array<FreeBlock*, kClasses> free_blocks{};
    std::vector<std::unique_ptr<std::byte[]>> slabs;
    std::byte* slab_cursor = nullptr;
    std::byte* slab_end = nullptr;
    std::size_t in_use = 0;
    vk::AllocationCallbacks callbacks;
};

} // namespace Vulkan
