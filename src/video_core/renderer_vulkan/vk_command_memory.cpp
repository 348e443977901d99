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
    std::size_t size;    // what the block holds
    std::uint32_t kind;  // the size class, or the count of classes for a heap block
    std::uint32_t offset; // from the heap allocation's start, for a heap block
};
static_assert(sizeof(BlockHeader) == 16);

BlockHeader* HeaderOf(void* memory) {
    return reinterpret_cast<BlockHeader*>(static_cast<std::byte*>(memory) - sizeof(BlockHeader));
}

} // namespace

CommandMemory::CommandMemory() {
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

std::size_t CommandMemory::BlocksInUse() const {
    const std::scoped_lock guard{lock};
    return in_use;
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
    const std::size_t klass = size == 0 ? 0 : (size - 1) / kGranule;
    const std::scoped_lock guard{lock};
    std::byte* block;
    if (FreeBlock* free = free_blocks[klass]; free != nullptr) {
        free_blocks[klass] = free->next;
        block = reinterpret_cast<std::byte*>(free) - sizeof(BlockHeader);
    } else {
        block = Carve(sizeof(BlockHeader) + (klass + 1) * kGranule);
        if (block == nullptr) {
            return nullptr;
        }
    }
    ++in_use;
    auto* header = reinterpret_cast<BlockHeader*>(block);
    *header = {size, static_cast<std::uint32_t>(klass), sizeof(BlockHeader)};
    return block + sizeof(BlockHeader);
}

std::byte* CommandMemory::Carve(std::size_t block_bytes) {
    if (static_cast<std::size_t>(slab_end - slab_cursor) < block_bytes) {
        std::unique_ptr<std::byte[]> slab{new (std::nothrow) std::byte[kSlabBytes]};
        if (slab == nullptr) {
            return nullptr;
        }
        slab_cursor = slab.get();
        slab_end = slab_cursor + kSlabBytes;
        slabs.push_back(std::move(slab));
    }
    std::byte* block = slab_cursor;
    slab_cursor += block_bytes;
    return block;
}

void* CommandMemory::TakeLarge(std::size_t size, std::size_t alignment) {
    alignment = std::max(alignment, kGranule);
    if (size > SIZE_MAX - alignment - sizeof(BlockHeader)) {
        return nullptr;
    }
    auto* base = static_cast<std::byte*>(std::malloc(size + alignment + sizeof(BlockHeader)));
    if (base == nullptr) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(base) + sizeof(BlockHeader);
    const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    std::byte* memory = base + (aligned - reinterpret_cast<std::uintptr_t>(base));
    *HeaderOf(memory) = {size, static_cast<std::uint32_t>(kClasses),
                         static_cast<std::uint32_t>(memory - base)};
    return memory;
}

void CommandMemory::Give(void* memory) {
    if (memory == nullptr) {
        return;
    }
    BlockHeader* header = HeaderOf(memory);
    if (header->kind == kClasses) {
        std::free(static_cast<std::byte*>(memory) - header->offset);
        const std::scoped_lock guard{lock};
        --in_use;
        return;
    }
    const std::scoped_lock guard{lock};
    auto* free = static_cast<FreeBlock*>(memory);
    free->next = free_blocks[header->kind];
    free_blocks[header->kind] = free;
    --in_use;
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
    std::memcpy(moved, original, std::min(size, HeaderOf(original)->size));
    Give(original);
    return moved;
}

} // namespace Vulkan
