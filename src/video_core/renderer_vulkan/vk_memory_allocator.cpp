/*
 * Hands out Vulkan device memory for buffers and images, through the vma function interface. A
 * request goes from the public function to Allocate, which ranks the memory types and tries them
 * in turn with AllocateOfType. That one either takes a range from a shared Block or gives the
 * request device memory of its own. Each memory type has a pool whose mutex guards its blocks,
 * their range maps and its counters, while the rest of the allocator stays unchanged after
 * creation. Allocations point into blocks, so they have to be freed before the allocator is
 * destroyed.
 */
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace {

// Heaps up to this size get blocks of an eighth of the heap, so that one block does not claim too
// much of a small heap.
constexpr VkDeviceSize kSmallHeapLimit = 1ULL << 30;
// Used for larger heaps unless the creator of the allocator asks for another block size.
constexpr VkDeviceSize kDefaultLargeHeapBlockSize = 256ULL << 20;

// A zeroed Vulkan structure with its type set.
template <typename T>
T MakeStructure(VkStructureType type) {
    // Value initialisation leaves pNext null and all options off, so callers set only what they
    // need. The type tag has to match T, as nothing here checks it.
    T structure{};
    structure.sType = type;
    return structure;
}

} // namespace

// The blocks and pools the handle types hold, which the header declares: in a
// namespace of their own rather than an anonymous one, so that the handle
// types' members have linkage.
namespace VmaBlocks {

// Divides and multiplies rather than masking, so the alignment need not be a power of two, but it
// must not be 0. For example, 100 aligned to 64 gives 163 / 64 = 2, hence 128.
constexpr VkDeviceSize AlignUp(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// One device-memory block that many allocations share. Free ranges are kept by
// offset so that a freed range merges with its free neighbours.
struct Block {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    // Start of the mapping of the whole block, or null when its memory type is not host-visible.
    void* mapped = nullptr;
    // Offset to size, as in used_ranges. Together the two maps cover the block without gap or
    // overlap, and no two free ranges touch, because Free merges them. Both are read and changed
    // under the pool's mutex.
    std::map<VkDeviceSize, VkDeviceSize> free_ranges;
    std::map<VkDeviceSize, VkDeviceSize> used_ranges;

    bool Empty() const {
        return used_ranges.empty();
    }

    // First fit: the lowest offset where an aligned range of the size fits.
    bool TryAllocate(VkDeviceSize alloc_size, VkDeviceSize alignment, VkDeviceSize& offset) {
        for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
            const VkDeviceSize range_begin = it->first;
            const VkDeviceSize range_end = it->first + it->second;
            const VkDeviceSize aligned = AlignUp(range_begin, alignment);
            // The first test comes before the subtraction, which would wrap if alignment pushed
            // the start past the end. For a free range 100 to 400, alignment 64 and size 200, the
            // start becomes 128 and the 272 bytes left suffice.
            if (aligned >= range_end || range_end - aligned < alloc_size) {
                continue;
            }
            // The range's bounds were copied above, because erasing makes the iterator invalid.
            free_ranges.erase(it);
            // Bytes skipped for alignment stay free as a range of their own instead of being lost.
            // In the example above 100 to 128 goes back here, and 328 to 400 below.
            if (aligned > range_begin) {
                free_ranges.emplace(range_begin, aligned - range_begin);
            }
            if (aligned + alloc_size < range_end) {
                free_ranges.emplace(aligned + alloc_size, range_end - aligned - alloc_size);
            }
            used_ranges.emplace(aligned, alloc_size);
            offset = aligned;
            return true;
        }
        // Nothing has been changed at this point, neither the maps nor the offset, so the caller
        // can go on to the next block.
        return false;
    }

    // The offset must be the start of a range that TryAllocate handed out and that has not been
    // freed since; the size is looked up from it.
    void Free(VkDeviceSize offset) {
        const auto used = used_ranges.find(offset);
        VkDeviceSize begin = offset;
        VkDeviceSize end = offset + used->second;
        used_ranges.erase(used);
        // Finds the first free range behind the freed one. Only this range and the one before it
        // can touch the freed range, so no further search is needed.
        auto next = free_ranges.lower_bound(begin);
        if (next != free_ranges.end() && next->first == end) {
            end += next->second;
            // Erasing returns the range that follows, so stepping back from it below still reaches
            // the free range in front.
            next = free_ranges.erase(next);
        }
        if (next != free_ranges.begin()) {
            const auto previous = std::prev(next);
            // With 0 to 100 and 300 to 400 free, freeing 100 to 300 first joins the back part and
            // then the front, leaving a single range 0 to 400.
            if (previous->first + previous->second == begin) {
                begin = previous->first;
                free_ranges.erase(previous);
            }
        }
        free_ranges.emplace(begin, end - begin);
    }
};

// The blocks of one memory type and the bookkeeping that statistics read.
struct MemoryTypePool {
    // Guards all members below and the range maps inside the blocks. Each memory type has its own,
    // so work on different types does not wait on each other.
    std::mutex mutex;
    // Held by pointer because allocations keep a Block address, which must survive the vector
    // growing or losing elements.
    std::vector<std::unique_ptr<Block>> blocks;
    // Dedicated memory is only counted here; its handle lives in the allocation alone.
    u32 dedicated_count = 0;
    VkDeviceSize dedicated_bytes = 0;
    // Counts shared and dedicated allocations alike. The bytes below are the sizes asked for,
    // without rounding.
    u32 allocation_count = 0;
    VkDeviceSize allocation_bytes = 0;
};

} // namespace VmaBlocks

namespace {
using VmaBlocks::AlignUp;
using VmaBlocks::Block;
using VmaBlocks::MemoryTypePool;
} // namespace

// What an allocation handle points to. AllocateOfType fills it once and nothing changes it
// afterwards, so the functions that read it take no lock. For a shared allocation the memory
// handle belongs to the block and must not be freed through this record.
struct VmaAllocation_T {
    u32 memory_type = 0;
    Block* block = nullptr; // null for a dedicated allocation
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Counted from the start of the device memory, and 0 for a dedicated allocation.
    VkDeviceSize offset = 0;
    // The size the caller required. The range taken in a block may be larger through rounding.
    VkDeviceSize size = 0;
    // Already advanced to the first byte of this allocation; null if the memory is not
    // host-visible.
    void* mapped = nullptr;
};

// The state behind an allocator handle. vmaCreateAllocator fills the plain fields before handing
// it out, and only the pools change later, which is why only they need locks.
struct VmaAllocator_T {
    vk::detail::DispatchLoaderDynamic dld;
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory_properties{};
    VkDeviceSize buffer_image_granularity = 1;
    VkDeviceSize non_coherent_atom_size = 1;
    VkDeviceSize large_heap_block_size = kDefaultLargeHeapBlockSize;
    // When set, all device memory is allocated so that buffers in it can have a device address.
    bool device_address = false;
    MemoryTypePool pools[VK_MAX_MEMORY_TYPES];

    VkMemoryPropertyFlags TypeFlags(u32 type) const {
        return memory_properties.memoryTypes[type].propertyFlags;
    }

    // A 512 MiB heap gets blocks of 64 MiB. An 8 GiB heap gets the configured size, 256 MiB by
    // default, and the minimum matters only if that size exceeds the heap.
    VkDeviceSize BlockSize(u32 type) const {
        const VkDeviceSize heap_size =
            memory_properties.memoryHeaps[memory_properties.memoryTypes[type].heapIndex].size;
        if (heap_size <= kSmallHeapLimit) {
            return AlignUp(heap_size / 8, 32);
        }
        return std::min(large_heap_block_size, heap_size);
    }

    // Host-visible memory that is not coherent is flushed in whole atoms, so
    // no two allocations may share one.
    VkDeviceSize PlacementAlignment(u32 type, VkDeviceSize alignment) const {
        // Applying the buffer-image granularity to every placement lets buffers and images share a
        // block without tracking which kind lies next to which. The 1 keeps the later division in
        // AlignUp from dividing by zero.
        VkDeviceSize result = std::max<VkDeviceSize>({alignment, buffer_image_granularity, 1});
        const VkMemoryPropertyFlags flags = TypeFlags(type);
        if ((flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0 &&
            (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0) {
            result = std::max(result, non_coherent_atom_size);
        }
        return result;
    }

    // Obtains one piece of device memory and maps it if the type allows. It touches no pool state,
    // so it works with or without the pool's mutex held; on failure no device memory remains
    // allocated.
    VkResult AllocateDeviceMemory(u32 type, VkDeviceSize size,
                                  const VkMemoryDedicatedAllocateInfo* dedicated,
                                  VkDeviceMemory& memory, void*& mapped) {
        auto flags_info = MakeStructure<VkMemoryAllocateFlagsInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO);
        flags_info.pNext = dedicated;
        // A block does not know which buffers will be bound to it later, so the address flag is
        // set for every allocation once the allocator was created with it.
        flags_info.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        auto info = MakeStructure<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        // The chain is flags, then the dedicated information, or just the latter when addresses
        // are off. The dedicated pointer may be null, which simply ends the chain.
        info.pNext = device_address ? static_cast<const void*>(&flags_info)
                                    : static_cast<const void*>(dedicated);
        info.allocationSize = size;
        info.memoryTypeIndex = type;
        VkResult result = dld.vkAllocateMemory(device, &info, nullptr, &memory);
        if (result != VK_SUCCESS) {
            return result;
        }
        // Stays null for memory the host cannot see; vmaMapMemory takes this as the sign that
        // mapping is impossible.
        mapped = nullptr;
        if ((TypeFlags(type) & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0) {
            // Host-visible memory stays mapped for its whole life.
            result = dld.vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
            // Memory that cannot be mapped is given back at once, since callers treat any error as
            // having received nothing.
            if (result != VK_SUCCESS) {
                dld.vkFreeMemory(device, memory, nullptr);
                memory = VK_NULL_HANDLE;
            }
        }
        return result;
    }

    // Freeing device memory also ends its mapping in Vulkan, so no unmap call comes first.
    void FreeDeviceMemory(VkDeviceMemory memory) {
        dld.vkFreeMemory(device, memory, nullptr);
    }

    // Memory types that may serve the request, cheapest first.
    std::vector<u32> CandidateTypes(u32 type_bits, const VmaAllocationCreateInfo& create_info) const;

    VkResult Allocate(const VkMemoryRequirements& requirements, bool dedicated_wanted,
                      const VkMemoryDedicatedAllocateInfo& dedicated_info,
                      const VmaAllocationCreateInfo& create_info, VmaAllocation& allocation);
    VkResult AllocateOfType(u32 type, const VkMemoryRequirements& requirements,
                            bool dedicated, const VkMemoryDedicatedAllocateInfo& dedicated_info,
                            VmaAllocation& allocation);
    void Free(VmaAllocation allocation);
    void Statistics(VmaTotalStatistics& stats);
};

// Turns the usage and flags into required, preferred and unwanted properties, drops the types that
// lack a required one and orders the rest by how badly they match. An empty result means that no
// type can serve the request.
std::vector<u32> VmaAllocator_T::CandidateTypes(u32 type_bits,
                                                const VmaAllocationCreateInfo& create_info) const {
    VkMemoryPropertyFlags required = create_info.requiredFlags;
    VkMemoryPropertyFlags preferred = create_info.preferredFlags;
    VkMemoryPropertyFlags not_preferred = 0;
    // Any of the three flags means the host will touch the memory, so it must end up mapped.
    const bool host_access =
        (create_info.flags & (VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                              VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT |
                              VMA_ALLOCATION_CREATE_MAPPED_BIT)) != 0;
    switch (create_info.usage) {
    case VMA_MEMORY_USAGE_GPU_ONLY:
        preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
    case VMA_MEMORY_USAGE_CPU_ONLY:
        // Coherent memory is demanded here, so data written by the host needs no flush.
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        break;
    case VMA_MEMORY_USAGE_CPU_TO_GPU:
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
    case VMA_MEMORY_USAGE_GPU_TO_CPU:
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    case VMA_MEMORY_USAGE_AUTO:
    case VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE:
    case VMA_MEMORY_USAGE_AUTO_PREFER_HOST: {
        const bool prefer_host = create_info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        const bool prefer_device = create_info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        if (host_access) {
            required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
            // Random access includes reading, which is slow from uncached memory, so cached types
            // are preferred.
            if ((create_info.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT) != 0) {
                preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
            } else if (prefer_device) {
                preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            } else {
                // Staging memory is written once and read by the device once.
                not_preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            }
        } else if (prefer_host) {
            not_preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        } else {
            preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        }
        break;
    }
    default:
        break;
    }
    // Covers the fixed usages too: device-only usage combined with the mapped flag still needs a
    // host-visible type.
    if (host_access) {
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    }
    const VkMemoryPropertyFlags unusual = VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT |
                                          VK_MEMORY_PROPERTY_PROTECTED_BIT |
                                          VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD |
                                          VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD;
    // Types with special properties cost extra unless the caller named that property, so ordinary
    // memory comes first while the special types remain as a last resort.
    not_preferred |= unusual & ~required & ~preferred;

    // Zero in the caller's mask means no restriction, not that every type is forbidden.
    const u32 allowed = create_info.memoryTypeBits != 0 ? create_info.memoryTypeBits : ~0u;
    std::vector<std::pair<int, u32>> ranked;
    for (u32 type = 0; type < memory_properties.memoryTypeCount; ++type) {
        const VkMemoryPropertyFlags flags = TypeFlags(type);
        // A type must be allowed by the resource and by the caller's mask, and must have every
        // required property.
        if (((type_bits & allowed) & (1u << type)) == 0 || (flags & required) != required) {
            continue;
        }
        // One point for each preferred property missing and one for each unwanted one present. For
        // staging memory a plain host-visible type costs 0, and one that is also device-local
        // costs 1.
        const int cost = std::popcount(preferred & ~flags) + std::popcount(flags & not_preferred);
        ranked.emplace_back(cost, type);
    }
    // Stability keeps the driver's order among equal costs. Vulkan lists better types earlier, so
    // that order carries meaning.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<u32> types;
    for (const auto& [cost, type] : ranked) {
        types.push_back(type);
    }
    return types;
}

// Tries the candidate types in order until one succeeds, so a full heap leads to the next best
// type instead of an error.
VkResult VmaAllocator_T::Allocate(const VkMemoryRequirements& requirements, bool dedicated_wanted,
                                  const VkMemoryDedicatedAllocateInfo& dedicated_info,
                                  const VmaAllocationCreateInfo& create_info,
                                  VmaAllocation& allocation) {
    const std::vector<u32> types = CandidateTypes(requirements.memoryTypeBits, create_info);
    if (types.empty()) {
        // A different error from running out: no memory type fits, so freeing memory and trying
        // again would not help.
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (const u32 type : types) {
        // Large requests get memory of their own rather than most of a block.
        const bool dedicated = dedicated_wanted ||
                               (create_info.flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) != 0 ||
                               requirements.size > BlockSize(type) / 2;
        // The choice above is made anew for each type, because block sizes differ between heaps.
        // With 256 MiB blocks, a request of 200 MiB gets its own memory and one of exactly 128 MiB
        // still shares.
        result = AllocateOfType(type, requirements, dedicated, dedicated_info, allocation);
        if (result == VK_SUCCESS) {
            return result;
        }
    }
    // All candidates failed, and the caller sees the error of the last one tried.
    return result;
}

// Serves the request from one given memory type, with memory of its own or from a block. The
// output is written only on success, and the pool is changed only once the device memory exists.
VkResult VmaAllocator_T::AllocateOfType(u32 type, const VkMemoryRequirements& requirements,
                                        bool dedicated,
                                        const VkMemoryDedicatedAllocateInfo& dedicated_info,
                                        VmaAllocation& allocation) {
    MemoryTypePool& pool = pools[type];
    // Owned here until the end, so the early returns on failure release the record.
    auto result_allocation = std::make_unique<VmaAllocation_T>();
    result_allocation->memory_type = type;
    result_allocation->size = requirements.size;

    if (dedicated) {
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
        // A plain memory request from vmaAllocateMemory names neither buffer nor image, and then
        // no dedicated information is passed to the driver.
        const bool has_resource =
            dedicated_info.buffer != VK_NULL_HANDLE || dedicated_info.image != VK_NULL_HANDLE;
        // The driver call runs before the lock is taken, so a slow allocation does not hold up
        // other threads using this pool.
        const VkResult result = AllocateDeviceMemory(
            type, requirements.size, has_resource ? &dedicated_info : nullptr, memory, mapped);
        if (result != VK_SUCCESS) {
            return result;
        }
        result_allocation->memory = memory;
        result_allocation->mapped = mapped;
        std::scoped_lock lock{pool.mutex};
        ++pool.dedicated_count;
        pool.dedicated_bytes += requirements.size;
        ++pool.allocation_count;
        pool.allocation_bytes += requirements.size;
        allocation = result_allocation.release();
        return VK_SUCCESS;
    }

    const VkDeviceSize alignment = PlacementAlignment(type, requirements.alignment);
    // The size is rounded as well as the offset, so that no other allocation starts within the
    // last granule or atom. With alignment 256 a request of 1000 bytes takes 1024.
    const VkDeviceSize size = AlignUp(requirements.size, alignment);
    // Held up to the return, also while a new block is allocated. Otherwise two threads finding no
    // room could each add a block where one would do.
    std::scoped_lock lock{pool.mutex};
    Block* chosen = nullptr;
    VkDeviceSize offset = 0;
    // Older blocks are asked first, which gathers allocations there and gives later blocks a
    // chance to empty.
    for (const auto& block : pool.blocks) {
        if (block->TryAllocate(size, alignment, offset)) {
            chosen = block.get();
            break;
        }
    }
    if (chosen == nullptr) {
        auto block = std::make_unique<Block>();
        // Only now is a new block needed. It joins the pool after its memory was obtained, so a
        // failure leaves the pool as it was.
        block->size = BlockSize(type);
        const VkResult result =
            AllocateDeviceMemory(type, block->size, nullptr, block->memory, block->mapped);
        if (result != VK_SUCCESS) {
            return result;
        }
        // The whole block has to be entered as one free range first; without it TryAllocate would
        // find nothing to cut from.
        block->free_ranges.emplace(0, block->size);
        block->TryAllocate(size, alignment, offset);
        // The address stays the same when ownership moves into the vector on the next line.
        chosen = block.get();
        pool.blocks.push_back(std::move(block));
    }
    result_allocation->block = chosen;
    result_allocation->memory = chosen->memory;
    result_allocation->offset = offset;
    // The block is mapped once as a whole, so an allocation's pointer is the block's start plus
    // its offset.
    result_allocation->mapped =
        chosen->mapped != nullptr ? static_cast<u8*>(chosen->mapped) + offset : nullptr;
    ++pool.allocation_count;
    // Adds the required size, not the rounded one, because Free subtracts the size kept in the
    // allocation and the two must cancel out.
    pool.allocation_bytes += requirements.size;
    allocation = result_allocation.release();
    return VK_SUCCESS;
}

// Takes ownership of the handle and deletes it on return. The pointer must be valid, as the public
// functions filter out null before calling.
void VmaAllocator_T::Free(VmaAllocation allocation) {
    std::unique_ptr<VmaAllocation_T> owned{allocation};
    MemoryTypePool& pool = pools[allocation->memory_type];
    // Remembers device memory to give back after the lock is released, so the driver call does not
    // block the pool.
    VkDeviceMemory released = VK_NULL_HANDLE;
    {
        std::scoped_lock lock{pool.mutex};
        --pool.allocation_count;
        pool.allocation_bytes -= allocation->size;
        if (allocation->block == nullptr) {
            --pool.dedicated_count;
            pool.dedicated_bytes -= allocation->size;
            released = allocation->memory;
        } else {
            Block* block = allocation->block;
            block->Free(allocation->offset);
            // One empty block stays for the next allocation; more are returned.
            const auto empty_blocks =
                std::count_if(pool.blocks.begin(), pool.blocks.end(),
                              [](const auto& candidate) { return candidate->Empty(); });
            // The count includes the block just emptied, so more than one means another empty
            // block is already in reserve. Keeping one avoids returning and requesting memory each
            // time a single allocation comes and goes.
            if (block->Empty() && empty_blocks > 1) {
                // Copied first, because removing the block from the list destroys it.
                released = block->memory;
                std::erase_if(pool.blocks,
                              [block](const auto& candidate) { return candidate.get() == block; });
            }
        }
    }
    // Null means that a shared block stays in use or in reserve and nothing goes back to the
    // driver.
    if (released != VK_NULL_HANDLE) {
        FreeDeviceMemory(released);
    }
}

namespace {

// The counts and bytes gathered here for a memory type are replaced later by the pool's own
// counters; the smallest and largest sizes remain.
void AddAllocation(VmaDetailedStatistics& stats, VkDeviceSize size) {
    ++stats.statistics.allocationCount;
    stats.statistics.allocationBytes += size;
    stats.allocationSizeMin = std::min(stats.allocationSizeMin, size);
    stats.allocationSizeMax = std::max(stats.allocationSizeMax, size);
}

void AddUnusedRange(VmaDetailedStatistics& stats, VkDeviceSize size) {
    ++stats.unusedRangeCount;
    stats.unusedRangeSizeMin = std::min(stats.unusedRangeSizeMin, size);
    stats.unusedRangeSizeMax = std::max(stats.unusedRangeSizeMax, size);
}

// Minimums start at the greatest value and maximums at 0, so the first size recorded sets both.
// The same values are neutral when AddStatistics merges an empty record.
void ClearStatistics(VmaDetailedStatistics& stats) {
    stats = {};
    stats.allocationSizeMin = std::numeric_limits<VkDeviceSize>::max();
    stats.unusedRangeSizeMin = std::numeric_limits<VkDeviceSize>::max();
}

// Sums add up and extremes are compared, so the order in which records are merged does not matter.
void AddStatistics(VmaDetailedStatistics& into, const VmaDetailedStatistics& from) {
    into.statistics.blockCount += from.statistics.blockCount;
    into.statistics.allocationCount += from.statistics.allocationCount;
    into.statistics.blockBytes += from.statistics.blockBytes;
    into.statistics.allocationBytes += from.statistics.allocationBytes;
    into.unusedRangeCount += from.unusedRangeCount;
    into.allocationSizeMin = std::min(into.allocationSizeMin, from.allocationSizeMin);
    into.allocationSizeMax = std::max(into.allocationSizeMax, from.allocationSizeMax);
    into.unusedRangeSizeMin = std::min(into.unusedRangeSizeMin, from.unusedRangeSizeMin);
    into.unusedRangeSizeMax = std::max(into.unusedRangeSizeMax, from.unusedRangeSizeMax);
}

} // namespace

// Locks one pool at a time. The totals are therefore not a picture of a single moment when other
// threads allocate meanwhile.
void VmaAllocator_T::Statistics(VmaTotalStatistics& stats) {
    for (auto& type_stats : stats.memoryType) {
        ClearStatistics(type_stats);
    }
    for (auto& heap_stats : stats.memoryHeap) {
        ClearStatistics(heap_stats);
    }
    ClearStatistics(stats.total);
    for (u32 type = 0; type < memory_properties.memoryTypeCount; ++type) {
        MemoryTypePool& pool = pools[type];
        VmaDetailedStatistics& type_stats = stats.memoryType[type];
        std::scoped_lock lock{pool.mutex};
        // Only shared blocks are walked here; dedicated memory has no block and is added from the
        // pool's counters below.
        for (const auto& block : pool.blocks) {
            ++type_stats.statistics.blockCount;
            type_stats.statistics.blockBytes += block->size;
            for (const auto& [offset, size] : block->used_ranges) {
                AddAllocation(type_stats, size);
            }
            for (const auto& [offset, size] : block->free_ranges) {
                AddUnusedRange(type_stats, size);
            }
        }
        // Block ranges are rounded to the placement alignment; report the
        // sizes that callers asked for.
        type_stats.statistics.allocationCount = pool.allocation_count;
        // Replaces the sum of block ranges, so these bytes count dedicated allocations too and
        // leave out the rounding.
        type_stats.statistics.allocationBytes = pool.allocation_bytes;
        // Dedicated memory counts as one block per allocation, which makes block bytes the full
        // amount taken from the device.
        type_stats.statistics.blockCount += pool.dedicated_count;
        type_stats.statistics.blockBytes += pool.dedicated_bytes;
        // Done only after the type's record is final. Several types may point to the same heap, so
        // the heap's record collects them all.
        AddStatistics(stats.memoryHeap[memory_properties.memoryTypes[type].heapIndex], type_stats);
        AddStatistics(stats.total, type_stats);
    }
}

// The checks come first and the object is owned locally until the end, so a failure leaves nothing
// allocated and the output untouched.
VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* create_info, VmaAllocator* allocator) {
    if (create_info == nullptr || allocator == nullptr || create_info->pVulkanFunctions == nullptr ||
        create_info->pVulkanFunctions->vkGetInstanceProcAddr == nullptr ||
        create_info->pVulkanFunctions->vkGetDeviceProcAddr == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    auto result = std::make_unique<VmaAllocator_T>();
    // Loads the functions for this instance and device through the two entry points, so the
    // allocator does not depend on any global loader.
    result->dld.init(vk::Instance{create_info->instance},
                     create_info->pVulkanFunctions->vkGetInstanceProcAddr,
                     vk::Device{create_info->device},
                     create_info->pVulkanFunctions->vkGetDeviceProcAddr);
    // These two stand for the whole set: if they are missing, the loader was given unusable entry
    // points.
    if (result->dld.vkAllocateMemory == nullptr ||
        result->dld.vkGetPhysicalDeviceMemoryProperties == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    result->device = create_info->device;
    // Read once and kept, since types and heaps of a physical device do not change.
    result->dld.vkGetPhysicalDeviceMemoryProperties(create_info->physicalDevice,
                                                    &result->memory_properties);
    VkPhysicalDeviceProperties properties{};
    result->dld.vkGetPhysicalDeviceProperties(create_info->physicalDevice, &properties);
    result->buffer_image_granularity = properties.limits.bufferImageGranularity;
    result->non_coherent_atom_size = properties.limits.nonCoherentAtomSize;
    // Zero means that the caller has no wish, and the default stays in place.
    if (create_info->preferredLargeHeapBlockSize != 0) {
        result->large_heap_block_size = create_info->preferredLargeHeapBlockSize;
    }
    result->device_address =
        (create_info->flags & VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT) != 0;
    *allocator = result.release();
    return VK_SUCCESS;
}

// Returns the shared blocks to the device, so no resource may still use them. Dedicated memory is
// unknown to the pools and must have been freed through its allocations before.
void vmaDestroyAllocator(VmaAllocator allocator) {
    if (allocator == nullptr) {
        return;
    }
    // Deletes the allocator only on return, after the loop has finished using its functions and
    // pools.
    std::unique_ptr<VmaAllocator_T> owned{allocator};
    for (auto& pool : allocator->pools) {
        for (const auto& block : pool.blocks) {
            allocator->FreeDeviceMemory(block->memory);
        }
    }
}

void vmaGetMemoryTypeProperties(VmaAllocator allocator, uint32_t memory_type_index,
                                VkMemoryPropertyFlags* flags) {
    *flags = allocator->TypeFlags(memory_type_index);
}

void vmaGetMemoryProperties(VmaAllocator allocator,
                            const VkPhysicalDeviceMemoryProperties** properties) {
    *properties = &allocator->memory_properties;
}

// Copies the fixed fields of the handle, so the result stays correct for as long as the allocation
// lives and needs no lock.
void vmaGetAllocationInfo(VmaAllocator, VmaAllocation allocation, VmaAllocationInfo* info) {
    info->memoryType = allocation->memory_type;
    info->deviceMemory = allocation->memory;
    info->offset = allocation->offset;
    info->size = allocation->size;
    info->pMappedData = allocation->mapped;
}

void vmaGetAllocationInfo2(VmaAllocator allocator, VmaAllocation allocation,
                           VmaAllocationInfo2* info) {
    vmaGetAllocationInfo(allocator, allocation, &info->allocationInfo);
    // A block's size never changes while allocations live in it.
    const bool dedicated = allocation->block == nullptr;
    // Dedicated memory is exactly as large as its allocation, so that size stands in for the
    // block's.
    info->blockSize = dedicated ? allocation->size : allocation->block->size;
    info->dedicatedMemory = dedicated ? VK_TRUE : VK_FALSE;
}

// Gives memory without a resource; the caller binds it later, for images with vmaBindImageMemory.
// On every failure the output handle is null.
VkResult vmaAllocateMemory(VmaAllocator allocator, const VkMemoryRequirements* requirements,
                           const VmaAllocationCreateInfo* create_info, VmaAllocation* allocation,
                           VmaAllocationInfo* allocation_info_out) {
    auto no_resource =
        MakeStructure<VkMemoryDedicatedAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
    *allocation = nullptr;
    // Vulkan does not allow allocations of zero bytes, so such a request ends here, before any
    // type is tried.
    if (requirements->size == 0) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkResult result =
        allocator->Allocate(*requirements, false, no_resource, *create_info, *allocation);
    if (result != VK_SUCCESS) {
        *allocation = nullptr;
        return result;
    }
    if (allocation_info_out != nullptr) {
        vmaGetAllocationInfo(allocator, *allocation, allocation_info_out);
    }
    return VK_SUCCESS;
}

// Null is accepted and does nothing, so callers may release a handle that was never filled.
void vmaFreeMemory(VmaAllocator allocator, VmaAllocation allocation) {
    if (allocation != nullptr) {
        allocator->Free(allocation);
    }
}

// Adds the allocation's offset, which a caller binding by hand might forget, as shared memory
// seldom starts at 0.
VkResult vmaBindImageMemory(VmaAllocator allocator, VmaAllocation allocation, VkImage image) {
    return allocator->dld.vkBindImageMemory(allocator->device, image, allocation->memory,
                                            allocation->offset);
}

namespace {

// Creates the resource, gives it memory that suits its requirements and binds
// it; on any failure nothing is left behind.
template <typename Handle, typename Traits>
VkResult CreateBound(VmaAllocator allocator, const typename Traits::CreateInfo* create_info,
                     const VmaAllocationCreateInfo* allocation_info, Handle* handle,
                     VmaAllocation* allocation, VmaAllocationInfo* allocation_info_out) {
    // The resource has to exist first, because the driver tells its size, alignment and allowed
    // memory types only for a created handle. What differs between buffers and images comes from
    // Traits.
    auto& dld = allocator->dld;
    VkResult result = Traits::Create(dld, allocator->device, create_info, handle);
    if (result != VK_SUCCESS) {
        return result;
    }
    auto dedicated =
        MakeStructure<VkMemoryDedicatedRequirements>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS);
    auto requirements = MakeStructure<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2);
    // Lets the same query also report whether the driver would rather have dedicated memory for
    // this resource.
    requirements.pNext = &dedicated;
    Traits::Requirements(dld, allocator->device, *handle, requirements);
    auto dedicated_info =
        MakeStructure<VkMemoryDedicatedAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
    // Names the resource in case it gets dedicated memory; AllocateOfType ignores this for shared
    // blocks.
    Traits::SetDedicated(dedicated_info, *handle);
    result = allocator->Allocate(requirements.memoryRequirements,
                                 dedicated.prefersDedicatedAllocation != VK_FALSE, dedicated_info,
                                 *allocation_info, *allocation);
    if (result == VK_SUCCESS) {
        result = Traits::Bind(dld, allocator->device, *handle, (*allocation)->memory,
                              (*allocation)->offset);
        if (result != VK_SUCCESS) {
            // Memory is returned here only when binding failed. If Allocate itself failed there is
            // none, and both cases go on to the common clean-up below.
            allocator->Free(*allocation);
        }
    }
    if (result != VK_SUCCESS) {
        // Runs for a failed allocation and a failed binding alike, so the caller never has to
        // destroy a half-made resource.
        Traits::Destroy(dld, allocator->device, *handle);
        *handle = VK_NULL_HANDLE;
        *allocation = nullptr;
        return result;
    }
    if (allocation_info_out != nullptr) {
        vmaGetAllocationInfo(allocator, *allocation, allocation_info_out);
    }
    return VK_SUCCESS;
}

using Dispatch = vk::detail::DispatchLoaderDynamic;

// The buffer side of CreateBound: five static functions and a CreateInfo type that the template
// calls by name. ImageTraits must offer the same set.
struct BufferTraits {
    using CreateInfo = VkBufferCreateInfo;
    static VkResult Create(const Dispatch& d, VkDevice device, const CreateInfo* info, VkBuffer* out) {
        return d.vkCreateBuffer(device, info, nullptr, out);
    }
    static void Requirements(const Dispatch& d, VkDevice device, VkBuffer buffer,
                             VkMemoryRequirements2& requirements) {
        auto info = MakeStructure<VkBufferMemoryRequirementsInfo2>(
            VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2);
        info.buffer = buffer;
        d.vkGetBufferMemoryRequirements2(device, &info, &requirements);
    }
    static void SetDedicated(VkMemoryDedicatedAllocateInfo& info, VkBuffer buffer) {
        info.buffer = buffer;
    }
    static VkResult Bind(const Dispatch& d, VkDevice device, VkBuffer buffer, VkDeviceMemory memory,
                         VkDeviceSize offset) {
        return d.vkBindBufferMemory(device, buffer, memory, offset);
    }
    static void Destroy(const Dispatch& d, VkDevice device, VkBuffer buffer) {
        d.vkDestroyBuffer(device, buffer, nullptr);
    }
};

// The image counterpart of BufferTraits, with the same function names over the image calls.
struct ImageTraits {
    using CreateInfo = VkImageCreateInfo;
    static VkResult Create(const Dispatch& d, VkDevice device, const CreateInfo* info, VkImage* out) {
        return d.vkCreateImage(device, info, nullptr, out);
    }
    static void Requirements(const Dispatch& d, VkDevice device, VkImage image,
                             VkMemoryRequirements2& requirements) {
        auto info = MakeStructure<VkImageMemoryRequirementsInfo2>(
            VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2);
        info.image = image;
        d.vkGetImageMemoryRequirements2(device, &info, &requirements);
    }
    static void SetDedicated(VkMemoryDedicatedAllocateInfo& info, VkImage image) {
        info.image = image;
    }
    static VkResult Bind(const Dispatch& d, VkDevice device, VkImage image, VkDeviceMemory memory,
                         VkDeviceSize offset) {
        return d.vkBindImageMemory(device, image, memory, offset);
    }
    static void Destroy(const Dispatch& d, VkDevice device, VkImage image) {
        d.vkDestroyImage(device, image, nullptr);
    }
};

} // namespace

// Succeeds only with a buffer that is created, bound and ready for use; otherwise both output
// handles are null once the buffer itself could be created.
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* allocation_info, VkBuffer* buffer,
                         VmaAllocation* allocation, VmaAllocationInfo* allocation_info_out) {
    return CreateBound<VkBuffer, BufferTraits>(allocator, buffer_info, allocation_info, buffer,
                                               allocation, allocation_info_out);
}

// The buffer goes before its memory, so no live buffer refers to a range that another allocation
// may take. Either handle may be null, and the other is still released.
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation) {
    if (buffer != VK_NULL_HANDLE) {
        allocator->dld.vkDestroyBuffer(allocator->device, buffer, nullptr);
    }
    if (allocation != nullptr) {
        allocator->Free(allocation);
    }
}

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* allocation_info, VkImage* image,
                        VmaAllocation* allocation, VmaAllocationInfo* allocation_info_out) {
    return CreateBound<VkImage, ImageTraits>(allocator, image_info, allocation_info, image,
                                             allocation, allocation_info_out);
}

// Follows the same order as vmaDestroyBuffer: first the image, then the memory beneath it.
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation) {
    if (image != VK_NULL_HANDLE) {
        allocator->dld.vkDestroyImage(allocator->device, image, nullptr);
    }
    if (allocation != nullptr) {
        allocator->Free(allocation);
    }
}

// Makes no Vulkan call but returns the lasting pointer. It may be called repeatedly, and calls
// need not be counted or paired with vmaUnmapMemory.
VkResult vmaMapMemory(VmaAllocator, VmaAllocation allocation, void** data) {
    // Null here means that the memory type is not host-visible, which no retry can change.
    if (allocation->mapped == nullptr) {
        *data = nullptr;
        return VK_ERROR_MEMORY_MAP_FAILED;
    }
    *data = allocation->mapped;
    return VK_SUCCESS;
}

void vmaUnmapMemory(VmaAllocator, VmaAllocation) {
    // Host-visible memory stays mapped until it is freed.
}

namespace {

// Shared by flush and invalidate, which need the same range arithmetic. The offset counts from the
// start of the allocation, not of the device memory.
VkResult FlushOrInvalidate(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                           VkDeviceSize size, bool flush) {
    const VkMemoryPropertyFlags flags = allocator->TypeFlags(allocation->memory_type);
    // Coherent memory needs neither call, invisible memory has no mapping, and an offset past the
    // end covers nothing; all three count as success.
    if ((flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) == 0 ||
        (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0 || offset >= allocation->size) {
        return VK_SUCCESS;
    }
    const VkDeviceSize atom = std::max<VkDeviceSize>(allocator->non_coherent_atom_size, 1);
    // The end is relative to the allocation and cut to its size, so a range that is too long does
    // not reach beyond it.
    const VkDeviceSize end =
        size == VK_WHOLE_SIZE ? allocation->size : std::min(allocation->size, offset + size);
    auto range = MakeStructure<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
    range.memory = allocation->memory;
    // Vulkan wants the start on an atom boundary. With atoms of 64, an allocation at 256 and a
    // flush of 100 bytes from 10, the start 266 goes down to 256 and the end 366 goes up to 384,
    // giving 128 bytes.
    range.offset = (allocation->offset + offset) / atom * atom;
    const VkDeviceSize memory_size =
        allocation->block != nullptr ? allocation->block->size : allocation->size;
    // Rounding up must not pass the end of the device memory; a range ending exactly there is
    // allowed even if it is no multiple of the atom. The widened range touches no neighbour,
    // because PlacementAlignment keeps allocations from sharing an atom.
    range.size = std::min(AlignUp(allocation->offset + end, atom), memory_size) - range.offset;
    return flush ? allocator->dld.vkFlushMappedMemoryRanges(allocator->device, 1, &range)
                 : allocator->dld.vkInvalidateMappedMemoryRanges(allocator->device, 1, &range);
}

} // namespace

// Makes host writes visible to the device; call it after writing and before the device reads.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size) {
    return FlushOrInvalidate(allocator, allocation, offset, size, true);
}

// The opposite direction: makes finished device writes visible to the host, so it belongs before
// the host reads.
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size) {
    return FlushOrInvalidate(allocator, allocation, offset, size, false);
}

void vmaCalculateStatistics(VmaAllocator allocator, VmaTotalStatistics* stats) {
    allocator->Statistics(*stats);
}

namespace {

// Appends one JSON object. The doubled braces are how fmt writes a single literal brace.
void AppendStatistics(std::string& out, const VmaDetailedStatistics& stats) {
    const bool any_allocation = stats.statistics.allocationCount != 0;
    // With no unused range the minimum still holds its huge starting value, so 0 is printed in its
    // place.
    const bool any_unused = stats.unusedRangeCount != 0;
    out += fmt::format(
        "{{\"BlockCount\": {}, \"BlockBytes\": {}, \"AllocationCount\": {}, "
        "\"AllocationBytes\": {}, \"UnusedRangeCount\": {}, \"AllocationSizeMin\": {}, "
        "\"AllocationSizeMax\": {}, \"UnusedRangeSizeMin\": {}, \"UnusedRangeSizeMax\": {}}}",
        stats.statistics.blockCount, stats.statistics.blockBytes,
        stats.statistics.allocationCount, stats.statistics.allocationBytes,
        stats.unusedRangeCount, any_allocation ? stats.allocationSizeMin : 0,
        stats.allocationSizeMax, any_unused ? stats.unusedRangeSizeMin : 0,
        stats.unusedRangeSizeMax);
}

// Continues an object that is already open, hence the leading comma. It takes the pool's mutex
// itself, so the caller must not hold it.
void AppendBlockMap(std::string& out, MemoryTypePool& pool) {
    std::scoped_lock lock{pool.mutex};
    out += ", \"Blocks\": [";
    for (std::size_t index = 0; index < pool.blocks.size(); ++index) {
        const Block& block = *pool.blocks[index];
        out += fmt::format("{}{{\"Size\": {}, \"Suballocations\": [", index == 0 ? "" : ", ",
                           block.size);
        // Merges used and free ranges into one list by offset. Since the two never overlap, no
        // offset occurs twice and no entry is lost.
        std::map<VkDeviceSize, std::pair<VkDeviceSize, bool>> ranges;
        for (const auto& [offset, size] : block.used_ranges) {
            ranges.emplace(offset, std::make_pair(size, true));
        }
        for (const auto& [offset, size] : block.free_ranges) {
            ranges.emplace(offset, std::make_pair(size, false));
        }
        // Tells whether a comma is due; the map iteration offers no index to test.
        bool first = true;
        for (const auto& [offset, range] : ranges) {
            out += fmt::format("{}{{\"Offset\": {}, \"Size\": {}, \"Type\": \"{}\"}}",
                               first ? "" : ", ", offset, range.first,
                               range.second ? "USED" : "FREE");
            first = false;
        }
        out += "]}";
    }
    out += fmt::format("], \"DedicatedAllocations\": {}", pool.dedicated_count);
}

} // namespace

void vmaBuildStatsString(VmaAllocator allocator, char** stats_string, VkBool32 detailed_map) {
    VmaTotalStatistics stats;
    // The figures are gathered before the block maps below, which lock each pool again. The two
    // can disagree slightly if other threads allocate in between.
    allocator->Statistics(stats);
    std::string out = "{\"Total\": ";
    AppendStatistics(out, stats.total);
    out += ", \"MemoryTypes\": [";
    const auto& properties = allocator->memory_properties;
    for (u32 type = 0; type < properties.memoryTypeCount; ++type) {
        out += fmt::format("{}{{\"Index\": {}, \"HeapIndex\": {}, \"Flags\": {}, \"Stats\": ",
                           type == 0 ? "" : ", ", type, properties.memoryTypes[type].heapIndex,
                           properties.memoryTypes[type].propertyFlags);
        AppendStatistics(out, stats.memoryType[type]);
        // The block map lists every range and can grow long, so it is written only on request.
        if (detailed_map != VK_FALSE) {
            AppendBlockMap(out, allocator->pools[type]);
        }
        out += "}";
    }
    out += "], \"MemoryHeaps\": [";
    for (u32 heap = 0; heap < properties.memoryHeapCount; ++heap) {
        out += fmt::format("{}{{\"Index\": {}, \"Size\": {}, \"Flags\": {}, \"Stats\": ",
                           heap == 0 ? "" : ", ", heap, properties.memoryHeaps[heap].size,
                           properties.memoryHeaps[heap].flags);
        AppendStatistics(out, stats.memoryHeap[heap]);
        out += "}";
    }
    out += "]}";
    *stats_string = new char[out.size() + 1];
    // Copies one byte more than the length, for the terminating null. The buffer comes from new[],
    // so it must be released with vmaFreeStatsString and not with free.
    std::memcpy(*stats_string, out.c_str(), out.size() + 1);
}

void vmaFreeStatsString(VmaAllocator, char* stats_string) {
    // Matches the new[] in vmaBuildStatsString; a null pointer is harmless here.
    delete[] stats_string;
}
