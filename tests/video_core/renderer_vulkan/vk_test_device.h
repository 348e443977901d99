#pragma once

#include <cstring>
#include <memory>
#include <span>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace VulkanTest {

// The lavapipe device of one test process; its start-up lines are not shown.
inline std::unique_ptr<Vulkan::Instance> MakeInstance() {
    testing::internal::CaptureStdout();
    auto instance = std::make_unique<Vulkan::Instance>(-1, false);
    testing::internal::GetCapturedStdout();
    return instance;
}

// A buffer for transfers; host-visible (the GPU writes, the test reads) unless
// other placement is asked for.
class HostBuffer {
public:
    HostBuffer(const Vulkan::Instance& instance_, VkDeviceSize size_,
               VmaMemoryUsage usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
               VmaAllocationCreateFlags flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT)
        : allocator{instance_.GetAllocator()}, size{size_} {
        VkBufferCreateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer_info.size = size;
        buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo allocation_info{};
        allocation_info.flags = flags;
        allocation_info.usage = usage;
        VmaAllocationInfo info{};
        EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &allocation_info, &buffer, &allocation,
                                  &info),
                  VK_SUCCESS);
        if ((flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) != 0) {
            mapped = static_cast<std::byte*>(info.pMappedData);
            std::memset(mapped, 0, size);
        }
    }
    ~HostBuffer() {
        vmaDestroyBuffer(allocator, buffer, allocation);
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    vk::Buffer Handle() const {
        return vk::Buffer{buffer};
    }
    VkDeviceSize Size() const {
        return size;
    }
    u8* Mapped() const {
        return reinterpret_cast<u8*>(mapped);
    }
    void Flush(VkDeviceSize offset, VkDeviceSize flush_size) const {
        vmaFlushAllocation(allocator, allocation, offset, flush_size);
    }
    template <typename T>
    std::span<T> As() const {
        return {reinterpret_cast<T*>(mapped), size / sizeof(T)};
    }

private:
    VmaAllocator allocator;
    VkDeviceSize size;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    std::byte* mapped = nullptr;
};

// A timeline semaphore the test signals from the host, to hold the GPU back.
class HostGate {
public:
    explicit HostGate(vk::Device device_) : device{device_} {
        vk::SemaphoreTypeCreateInfo type_info{.semaphoreType = vk::SemaphoreType::eTimeline};
        semaphore = device.createSemaphore(vk::SemaphoreCreateInfo{.pNext = &type_info}).value;
    }
    ~HostGate() {
        device.destroySemaphore(semaphore);
    }
    HostGate(const HostGate&) = delete;
    HostGate& operator=(const HostGate&) = delete;

    vk::Semaphore Handle() const {
        return semaphore;
    }
    void Open(u64 value = 1) {
        ASSERT_EQ(device.signalSemaphore(vk::SemaphoreSignalInfo{.semaphore = semaphore,
                                                                 .value = value}),
                  vk::Result::eSuccess);
    }

private:
    vk::Device device;
    vk::Semaphore semaphore;
};

} // namespace VulkanTest
