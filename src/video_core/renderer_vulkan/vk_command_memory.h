#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/spin_lock.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Host memory for what the driver keeps of recorded commands. A command pool
// made with these callbacks takes a few small blocks for every command
// recorded into its buffers and gives them all back when a buffer is reset.
// Small blocks are cut one after another from slabs of 64 KiB, so a
// command's blocks lie next to the one before and taking one touches only
// the cursor and the slab's count, not a block another thread last wrote; a
// slab whose blocks have all been given back is cut again from its start. A
// frame's recording therefore costs no trip through the general heap once
// the pool has gone round. Blocks above the largest size, or aligned above
// 16 bytes, come from the heap. Memory is kept until the object goes, which
// must be after the pools made with it. Safe to call from any thread.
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

    // Bytes of slabs held for small blocks, in use or not.
    std::size_t SlabBytesHeld() const;

private:
    // What lies at the start of every slab.
    struct Slab {
        std::size_t live; // blocks cut from it and not given back
        Slab* next;       // the next slab with no block live
    };

    static constexpr std::size_t kGranule = 16;
    static constexpr std::size_t kLargestKept = 1024;
    static constexpr std::size_t kSlabBytes = 64 * 1024;

    void* Take(std::size_t size, std::size_t alignment);
    void Give(void* memory);
    void* Resize(void* original, std::size_t size, std::size_t alignment);
    void* TakeLarge(std::size_t size, std::size_t alignment);
    bool NextSlab();

    struct FreeSlab {
        void operator()(Slab* slab) const;
    };

    // Held for a few loads and stores only.
    mutable Common::SpinLock lock;
    std::vector<std::unique_ptr<Slab, FreeSlab>> slabs;
    Slab* current = nullptr;     // the slab blocks are cut from
    Slab* empty_slabs = nullptr; // slabs other than `current` with no block live
    std::byte* cursor = nullptr;
    std::byte* slab_end = nullptr;
    std::size_t in_use = 0;
    vk::AllocationCallbacks callbacks;
};

} // namespace Vulkan
