/*
 * Serves a Vulkan allocation callback table: each callback casts the user pointer back to the
 * object and ends in Take, Resize or Give. Take cuts small requests from the current slab under
 * the lock and passes the others to TakeLarge; both write a header just before the block. Give
 * finds its way back from that header alone, so it needs neither the size nor a search. The
 * cursor, the slab counts, the empty list and the block count change only under the lock, while
 * heap calls for large blocks run outside it.
 */
#include "video_core/renderer_vulkan/vk_command_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace Vulkan {

namespace {

// What lies just before every block handed out.
struct BlockHeader {
    std::size_t size;     // what the block holds
    std::uint32_t kind;   // kSlabBlock or kHeapBlock
    std::uint32_t offset; // from its slab's start, or from the heap allocation's start
};
// 16 bytes keep the memory after a header on the same 16-byte step as the header itself.
static_assert(sizeof(BlockHeader) == 16);

constexpr std::uint32_t kSlabBlock = 0;
constexpr std::uint32_t kHeapBlock = 1;

BlockHeader* HeaderOf(void* memory) {
    return reinterpret_cast<BlockHeader*>(static_cast<std::byte*>(memory) - sizeof(BlockHeader));
}

} // namespace

CommandMemory::CommandMemory() {
    // The table holds this object's address, so the object must stay in place as long as a pool
    // uses it.
    callbacks = vk::AllocationCallbacks{
        .pUserData = this,
        .pfnAllocation = [](void* user, std::size_t size, std::size_t alignment,
                            VkSystemAllocationScope) -> void* {
            return static_cast<CommandMemory*>(user)->Take(size, alignment);
        },
        .pfnReallocation = [](void* user, void* original, std::size_t size, std::size_t alignment,
                              VkSystemAllocationScope) -> void* {
            return static_cast<CommandMemory*>(user)->Resize(original, size, alignment);
        },
        .pfnFree =
            [](void* user, void* memory) { static_cast<CommandMemory*>(user)->Give(memory); },
    };
}

CommandMemory::~CommandMemory() = default;

void CommandMemory::FreeSlab::operator()(Slab* slab) const {
    std::free(slab);
}

std::size_t CommandMemory::BlocksInUse() const {
    const std::scoped_lock guard{lock};
    return in_use;
}

std::size_t CommandMemory::SlabBytesHeld() const {
    const std::scoped_lock guard{lock};
    return slabs.size() * kSlabBytes;
}

void* CommandMemory::Take(std::size_t size, std::size_t alignment) {
    if (size > kLargestKept || alignment > kGranule) {
        void* memory = TakeLarge(size, alignment);
        if (memory != nullptr) {
            const std::scoped_lock guard{lock};
            ++in_use;
        }
        return memory;
    }
    // Rounded up so that the cursor stays on a 16-byte step: 100 bytes take 112 + 16 = 128, and a
    // request for 0 still takes 32.
    const std::size_t block_bytes =
        sizeof(BlockHeader) + (size == 0 ? kGranule : (size + kGranule - 1) & ~(kGranule - 1));
    const std::scoped_lock guard{lock};
    // Before the first slab both pointers are null, so the room is 0 and NextSlab runs.
    if (static_cast<std::size_t>(slab_end - cursor) < block_bytes && !NextSlab()) {
        return nullptr;
    }
    std::byte* const block = cursor;
    cursor += block_bytes;
    ++current->live;
    ++in_use;
    std::byte* const memory = block + sizeof(BlockHeader);
    *HeaderOf(memory) = {size, kSlabBlock,
                         static_cast<std::uint32_t>(memory - reinterpret_cast<std::byte*>(current))};
    return memory;
}

// Called with the lock held. On failure the current slab and the cursor are left as they were.
bool CommandMemory::NextSlab() {
    // The slab left behind has blocks live (one with none is cut again from
    // its start, and every block fits an empty slab); the last of them given
    // back puts it on the empty list.
    Slab* slab = empty_slabs;
    if (slab != nullptr) {
        empty_slabs = slab->next;
    } else {
        slab = static_cast<Slab*>(std::aligned_alloc(64, kSlabBytes));
        if (slab == nullptr) {
            return false;
        }
        // The vector may fail to grow before it owns the slab, and no exception may leave through
        // the driver's C callback.
        try {
            slabs.emplace_back(slab);
        } catch (const std::bad_alloc&) {
            std::free(slab);
            return false;
        }
    }
    *slab = {0, nullptr};
    current = slab;
    cursor = reinterpret_cast<std::byte*>(slab) + sizeof(Slab);
    slab_end = reinterpret_cast<std::byte*>(slab) + kSlabBytes;
    return true;
}

void* CommandMemory::TakeLarge(std::size_t size, std::size_t alignment) {
    alignment = std::max(alignment, kGranule);
    // Keeps the sum below from wrapping round to a small allocation.
    if (size > SIZE_MAX - alignment - sizeof(BlockHeader)) {
        return nullptr;
    }
    auto* base = static_cast<std::byte*>(std::malloc(size + alignment + sizeof(BlockHeader)));
    if (base == nullptr) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(base) + sizeof(BlockHeader);
    // With alignment 64 and a base ending in 0x000, start ends in 0x010 and aligned in 0x040, so
    // the offset is 64.
    const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    std::byte* memory = base + (aligned - reinterpret_cast<std::uintptr_t>(base));
    *HeaderOf(memory) = {size, kHeapBlock, static_cast<std::uint32_t>(memory - base)};
    return memory;
}

void CommandMemory::Give(void* memory) {
    if (memory == nullptr) {
        return;
    }
    BlockHeader* header = HeaderOf(memory);
    if (header->kind == kHeapBlock) {
        std::free(static_cast<std::byte*>(memory) - header->offset);
        const std::scoped_lock guard{lock};
        --in_use;
        return;
    }
    auto* slab = reinterpret_cast<Slab*>(static_cast<std::byte*>(memory) - header->offset);
    const std::scoped_lock guard{lock};
    --in_use;
    if (--slab->live != 0) {
        return;
    }
    // The current slab is rewound in place and stays off the empty list; otherwise it would be cut
    // from and listed as free at once.
    if (slab == current) {
        cursor = reinterpret_cast<std::byte*>(slab) + sizeof(Slab);
    } else {
        slab->next = empty_slabs;
        empty_slabs = slab;
    }
}

void* CommandMemory::Resize(void* original, std::size_t size, std::size_t alignment) {
    if (original == nullptr) {
        return Take(size, alignment);
    }
    if (size == 0) {
        Give(original);
        return nullptr;
    }
    void* moved = Take(size, alignment);
    if (moved == nullptr) {
        return nullptr; // the original stays as it was
    }
    // Copied before Give, since the old block may be handed out again as soon as it is back.
    std::memcpy(moved, original, std::min(size, HeaderOf(original)->size));
    Give(original);
    return moved;
}

} // namespace Vulkan
