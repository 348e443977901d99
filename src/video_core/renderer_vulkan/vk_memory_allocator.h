#pragma once

// The renderer's device-memory allocator. It offers the part of the Vulkan
// Memory Allocator's interface that the renderer calls, with the same names and
// meanings, so that callers are written as for that library: buffers and images
// created by usage, persistent mapping, device-address memory, dedicated
// allocations, sub-allocation from large blocks, statistics and a JSON report.
// Every function may be called from any thread; one allocation must not be
// freed while another thread uses it.

#include <vulkan/vulkan_core.h>

VK_DEFINE_HANDLE(VmaAllocator)
VK_DEFINE_HANDLE(VmaAllocation)

enum VmaAllocatorCreateFlagBits : VkFlags {
    // Every block may back buffers that are used through device addresses.
    VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT = 0x00000020,
};
using VmaAllocatorCreateFlags = VkFlags;

enum VmaMemoryUsage {
    VMA_MEMORY_USAGE_UNKNOWN = 0,
    VMA_MEMORY_USAGE_GPU_ONLY = 1,
    VMA_MEMORY_USAGE_CPU_ONLY = 2,
    VMA_MEMORY_USAGE_CPU_TO_GPU = 3,
    VMA_MEMORY_USAGE_GPU_TO_CPU = 4,
    VMA_MEMORY_USAGE_AUTO = 7,
    VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
    VMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,
};

enum VmaAllocationCreateFlagBits : VkFlags {
    VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x00000001,
    VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x00000004,
    // Stay within the heap's budget. Accepted for callers written for the
    // library; this allocator keeps no budget, so it changes nothing.
    VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT = 0x00000100,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x00000400,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x00000800,
};
using VmaAllocationCreateFlags = VkFlags;

struct VmaVulkanFunctions {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr{};
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr{};
};

struct VmaAllocatorCreateInfo {
    VmaAllocatorCreateFlags flags{};
    VkPhysicalDevice physicalDevice{};
    VkDevice device{};
    // Block size for heaps above 1 GiB; 0 takes the default of 256 MiB.
    VkDeviceSize preferredLargeHeapBlockSize{};
    const VmaVulkanFunctions* pVulkanFunctions{};
    VkInstance instance{};
    uint32_t vulkanApiVersion{};
};

struct VmaAllocationCreateInfo {
    VmaAllocationCreateFlags flags{};
    VmaMemoryUsage usage{};
    VkMemoryPropertyFlags requiredFlags{};
    VkMemoryPropertyFlags preferredFlags{};
    // Allowed memory types; 0 allows every type.
    uint32_t memoryTypeBits{};
    float priority{};
};

struct VmaAllocationInfo {
    uint32_t memoryType{};
    VkDeviceMemory deviceMemory{};
    VkDeviceSize offset{};
    VkDeviceSize size{};
    // Host address of the first byte, or null when the memory is not host-visible.
    void* pMappedData{};
};

// An allocation's details together with the memory it lives in.
struct VmaAllocationInfo2 {
    VmaAllocationInfo allocationInfo{};
    // Size of the device memory holding the allocation: the whole block for
    // a sub-allocation, the allocation's own size for dedicated memory.
    VkDeviceSize blockSize{};
    // The allocation has a device memory of its own.
    VkBool32 dedicatedMemory{};
};

struct VmaStatistics {
    uint32_t blockCount{};
    uint32_t allocationCount{};
    VkDeviceSize blockBytes{};
    VkDeviceSize allocationBytes{};
};

struct VmaDetailedStatistics {
    VmaStatistics statistics{};
    uint32_t unusedRangeCount{};
    VkDeviceSize allocationSizeMin{};
    VkDeviceSize allocationSizeMax{};
    VkDeviceSize unusedRangeSizeMin{};
    VkDeviceSize unusedRangeSizeMax{};
};

struct VmaTotalStatistics {
    VmaDetailedStatistics memoryType[VK_MAX_MEMORY_TYPES]{};
    VmaDetailedStatistics memoryHeap[VK_MAX_MEMORY_HEAPS]{};
    VmaDetailedStatistics total{};
};

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* create_info, VmaAllocator* allocator);
void vmaDestroyAllocator(VmaAllocator allocator);

void vmaGetMemoryTypeProperties(VmaAllocator allocator, uint32_t memory_type_index,
                                VkMemoryPropertyFlags* flags);
// The device's memory types and heaps, as the allocator saw them at creation.
void vmaGetMemoryProperties(VmaAllocator allocator,
                            const VkPhysicalDeviceMemoryProperties** properties);

// Memory for requirements the caller queried itself, bound later with
// vmaBindImageMemory. Large requests and DEDICATED_MEMORY get memory of their
// own; the rest is placed in a block.
VkResult vmaAllocateMemory(VmaAllocator allocator, const VkMemoryRequirements* requirements,
                           const VmaAllocationCreateInfo* create_info, VmaAllocation* allocation,
                           VmaAllocationInfo* allocation_info_out);
// Frees memory of vmaAllocateMemory; a null allocation is ignored.
void vmaFreeMemory(VmaAllocator allocator, VmaAllocation allocation);
VkResult vmaBindImageMemory(VmaAllocator allocator, VmaAllocation allocation, VkImage image);

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* allocation_info, VkBuffer* buffer,
                         VmaAllocation* allocation, VmaAllocationInfo* allocation_info_out);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* allocation_info, VkImage* image,
                        VmaAllocation* allocation, VmaAllocationInfo* allocation_info_out);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation,
                          VmaAllocationInfo* info);
void vmaGetAllocationInfo2(VmaAllocator allocator, VmaAllocation allocation,
                           VmaAllocationInfo2* info);
VkResult vmaMapMemory(VmaAllocator allocator, VmaAllocation allocation, void** data);
void vmaUnmapMemory(VmaAllocator allocator, VmaAllocation allocation);
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size);
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size);

void vmaCalculateStatistics(VmaAllocator allocator, VmaTotalStatistics* stats);
void vmaBuildStatsString(VmaAllocator allocator, char** stats_string, VkBool32 detailed_map);
void vmaFreeStatsString(VmaAllocator allocator, char* stats_string);
