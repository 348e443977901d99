#pragma once

#include <array>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;

// The GPU fault buffer: a device-local bitmap over the guest address space
// in which shaders reaching guest memory through device addresses set one
// bit per page the cache has not made resident. Once per submission batch a
// compute pass collects the set bits into a host-visible slot and clears
// them; once the GPU has passed it, the pages are merged into ranges and
// obtained through the cache, so later draws find them resident.
class FaultManager {
public:
    static constexpr u32 kSlotCount = 8;
    static constexpr u64 kSlotSize = 8192;
    // Addresses one pass collects (entries 1 .. kMaxFaults - 1 of a slot).
    static constexpr u32 kMaxFaults = 1024;

    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 BufferCache& buffer_cache, u32 caching_pagebits, u64 num_pages);
    ~FaultManager();

    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    // Records one collection pass and defers its result handling.
    void ProcessFaultBuffer();
    // Waits for the passes in flight and runs their result handling.
    void WaitIdle();

    Buffer& FaultBuffer() {
        return fault_buffer;
    }
    // The merged ranges of the last result handled.
    const RangeSet& FaultRanges() const {
        return fault_ranges;
    }
    u64 PageSize() const {
        return caching_pagesize;
    }
    u32 CurrentSlot() const {
        return current_slot;
    }
    u64 SlotTick(u32 slot) const {
        return download_ticks[slot];
    }

private:
    void HandleResult(u32 slot);

    Vulkan::Scheduler& scheduler;
    BufferCache& buffer_cache;
    RangeSet fault_ranges;
    u32 caching_pagebits;
    u64 caching_pagesize;
    u64 num_pages;
    u64 fault_buffer_size;
    Buffer fault_buffer;
    Buffer download_buffer;
    std::array<u64, kSlotCount> download_ticks{};
    u32 current_slot = 0;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
};

} // namespace VideoCore
