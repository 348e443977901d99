#pragma once

#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {
class Instance;
}

namespace SpirvTest {

// A host-visible storage buffer with a device address.
class StorageBuffer {
public:
    StorageBuffer(const Vulkan::Instance& instance, VkDeviceSize size);
    ~StorageBuffer();
    StorageBuffer(const StorageBuffer&) = delete;
    StorageBuffer& operator=(const StorageBuffer&) = delete;

    VkBuffer Handle() const {
        return buffer;
    }
    VkDeviceSize Size() const {
        return size;
    }
    u64 Address() const {
        return address;
    }
    template <typename T>
    std::span<T> As() const {
        return {static_cast<T*>(mapped), size / sizeof(T)};
    }

private:
    VmaAllocator allocator;
    VkDeviceSize size;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    void* mapped = nullptr;
    u64 address = 0;
};

// Runs a compute module once: its storage buffers at bindings 0, 1, ... of
// set 0, a 128-byte push-constant range, `groups` workgroups in x; returns
// when the GPU is done.
void RunCompute(const Vulkan::Instance& instance, std::span<const u32> words,
                std::span<const StorageBuffer* const> buffers, u32 groups);

} // namespace SpirvTest
