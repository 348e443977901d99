#pragma once

#include <array>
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

// One binding of set 0: a storage buffer range, or images or samplers (one
// info per array element).
struct Descriptor {
    vk::DescriptorType type = vk::DescriptorType::eStorageBuffer;
    vk::DescriptorBufferInfo buffer{};
    std::vector<vk::DescriptorImageInfo> images{};
};

// A compute dispatch: set 0's bindings 0, 1, ... in order, the 128 bytes of
// push constants and the workgroup counts.
struct ComputeDispatch {
    std::span<const u32> words{};
    std::vector<Descriptor> descriptors{};
    std::array<u8, 128> push{};
    std::array<u32, 3> groups{1, 1, 1};
};

// Runs a compute module once and returns when the GPU is done; its writes
// are then visible to the host.
void RunCompute(const Vulkan::Instance& instance, const ComputeDispatch& dispatch);

// Runs a compute module once: its storage buffers at bindings 0, 1, ... of
// set 0, zero push constants, `groups` workgroups in x.
void RunCompute(const Vulkan::Instance& instance, std::span<const u32> words,
                std::span<const StorageBuffer* const> buffers, u32 groups);

} // namespace SpirvTest
