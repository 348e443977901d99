/*
 * Tests GPU memory from the instance's VMA allocator and host memory that CommandMemory gives to a
 * driver. The Allocator fixture creates an instance for each of its tests, and its helpers create
 * buffers, destroy them and read the statistics that show sharing, reuse and leaks. The
 * CommandMemory tests call the Vulkan allocation callbacks through HostCalls, as a driver would,
 * and follow the count of blocks in use. The last test joins both sides: a real command pool
 * records commands and the count must rise and fall with them.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_command_memory.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "vk_test_device.h"

namespace {

constexpr VkDeviceSize kAllocatorMiB = 1ULL << 20;

// One device per test process.
class Allocator : public testing::Test {
protected:
    // The allocator handle is borrowed from the instance. Each test has to free what it took
    // before the fixture, and the instance with it, goes away.
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        allocator = instance->GetAllocator();
    }

    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        // A copy of the allocation's state at creation: memory, offset, size and mapped pointer.
        // It is not updated later.
        VmaAllocationInfo info{};
    };

    // Failure is reported with EXPECT, because ASSERT can't be used in a function that returns a
    // value. The test then goes on with the handles it got.
    Buffer CreateBuffer(VkDeviceSize size, VmaAllocationCreateFlags flags = 0,
                        VmaMemoryUsage usage = VMA_MEMORY_USAGE_AUTO) {
        VkBufferCreateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer_info.size = size;
        // The device address bit is part of every test buffer, since an address can be asked only
        // of a buffer created with it.
        buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                            VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        VmaAllocationCreateInfo allocation_info{};
        allocation_info.flags = flags;
        allocation_info.usage = usage;
        Buffer buffer;
        EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &allocation_info, &buffer.buffer,
                                  &buffer.allocation, &buffer.info),
                  VK_SUCCESS);
        return buffer;
    }

    void Destroy(const Buffer& buffer) {
        vmaDestroyBuffer(allocator, buffer.buffer, buffer.allocation);
    }

    // Counts the allocator's whole contents anew on each call, so the numbers reflect the moment
    // of the call.
    VmaTotalStatistics Stats() {
        VmaTotalStatistics stats;
        vmaCalculateStatistics(allocator, &stats);
        return stats;
    }

    std::unique_ptr<Vulkan::Instance> instance;
    VmaAllocator allocator = nullptr;
};

TEST_F(Allocator, SmallBuffersShareABlockWithoutOverlap) {
    std::vector<Buffer> buffers;
    for (const VkDeviceSize size : {100, 4096, 3, 65536, 257}) {
        buffers.push_back(CreateBuffer(size));
    }
    // One query serves for all of them: buffers created with the same usage and flags have the
    // same alignment requirement, whatever their size.
    const vk::MemoryRequirements requirements =
        instance->GetDevice().getBufferMemoryRequirements(buffers[0].buffer);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_EQ(buffers[i].info.deviceMemory, buffers[0].info.deviceMemory);
        EXPECT_EQ(buffers[i].info.offset % requirements.alignment, 0u);
        for (std::size_t j = i + 1; j < buffers.size(); ++j) {
            const auto& a = buffers[i].info;
            const auto& b = buffers[j].info;
            // Ranges are half open, so a buffer may start exactly where another ends.
            EXPECT_TRUE(a.offset + a.size <= b.offset || b.offset + b.size <= a.offset)
                << i << " overlaps " << j;
        }
    }
    // A freed range is reused by the next allocation that fits.
    const VkDeviceSize freed_offset = buffers[1].info.offset;
    // The hole left by this buffer has the exact size of the next request, with neighbours still
    // in place around it.
    Destroy(buffers[1]);
    buffers[1] = CreateBuffer(4096);
    EXPECT_EQ(buffers[1].info.offset, freed_offset);
    for (const auto& buffer : buffers) {
        Destroy(buffer);
    }
}

TEST_F(Allocator, DedicatedAndLargeRequestsGetTheirOwnMemory) {
    const Buffer small = CreateBuffer(1024);
    const Buffer dedicated = CreateBuffer(1024, VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT);
    // 200 MiB is more than half a block, so it gets its own memory without being asked to, and
    // starts at offset 0 like the dedicated buffer.
    const Buffer large = CreateBuffer(200 * kAllocatorMiB);
    EXPECT_NE(dedicated.info.deviceMemory, small.info.deviceMemory);
    EXPECT_EQ(dedicated.info.offset, 0u);
    EXPECT_NE(large.info.deviceMemory, small.info.deviceMemory);
    EXPECT_EQ(large.info.offset, 0u);
    const VmaTotalStatistics stats = Stats();
    EXPECT_EQ(stats.total.statistics.allocationCount, 3u);
    // The sum is exact, 209717248 bytes, so neither small buffer may be rounded up in the
    // statistics.
    EXPECT_EQ(stats.total.statistics.allocationBytes, 1024u + 1024u + 200 * kAllocatorMiB);
    // One shared block and two allocations of their own.
    EXPECT_EQ(stats.total.statistics.blockCount, 3u);
    Destroy(small);
    Destroy(dedicated);
    Destroy(large);
}

TEST_F(Allocator, MappedMemoryIsWritableAndReadBack) {
    const Buffer buffer =
        CreateBuffer(4096, VMA_ALLOCATION_CREATE_MAPPED_BIT |
                               VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT);
    ASSERT_NE(buffer.info.pMappedData, nullptr);
    std::memset(buffer.info.pMappedData, 0x5a, 4096);
    void* mapped = nullptr;
    // The buffer is mapped for its whole life, so mapping it again must return the same pointer.
    // The call still needs its own unmap to keep the map count balanced.
    ASSERT_EQ(vmaMapMemory(allocator, buffer.allocation, &mapped), VK_SUCCESS);
    EXPECT_EQ(mapped, buffer.info.pMappedData);
    // Reads the last byte, which shows that the mapping reaches the end of the buffer.
    EXPECT_EQ(static_cast<const u8*>(mapped)[4095], 0x5a);
    // Memory that is not host-coherent needs the flush before the device sees the writes; for
    // coherent memory it does nothing and still succeeds.
    EXPECT_EQ(vmaFlushAllocation(allocator, buffer.allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
    vmaUnmapMemory(allocator, buffer.allocation);

    // Device-address memory: the buffer has an address.
    EXPECT_NE(instance->GetDevice().getBufferAddress({.buffer = buffer.buffer}), 0u);
    Destroy(buffer);
}

// Memory placed by requirements the caller queried, then bound to an image:
// the path that puts images into the blocks of device-only memory.
TEST_F(Allocator, AllocatedMemoryBindsAnImageInsideABlock) {
    const vk::Device device = instance->GetDevice();
    // Sample count and tiling keep their vulkan.hpp defaults, one sample and optimal tiling.
    const auto [create_result, image] = device.createImage(vk::ImageCreateInfo{
        .imageType = vk::ImageType::e2D,
        .format = vk::Format::eR8G8B8A8Unorm,
        .extent = {256, 256, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
    });
    ASSERT_EQ(create_result, vk::Result::eSuccess);
    const VkMemoryRequirements requirements = device.getImageMemoryRequirements(image);
    // Puts a buffer into the block first, so that the image can be shown to land beside it in the
    // same device memory.
    const Buffer neighbour = CreateBuffer(4096);

    // The usage field stays unset: VMA's automatic usages need the buffer or image create info,
    // which vmaAllocateMemory does not receive. The memory type follows from the required flags
    // and the type mask.
    VmaAllocationCreateInfo create_info{};
    create_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    create_info.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    create_info.memoryTypeBits = requirements.memoryTypeBits;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo info{};
    ASSERT_EQ(vmaAllocateMemory(allocator, &requirements, &create_info, &allocation, &info),
              VK_SUCCESS);
    EXPECT_EQ(vmaBindImageMemory(allocator, allocation, image), VK_SUCCESS);
    EXPECT_EQ(info.size, requirements.size);
    EXPECT_EQ(info.offset % requirements.alignment, 0u);
    // Bit n of the mask stands for memory type n, so the chosen type must have its bit set or the
    // image could not be bound to it.
    EXPECT_NE((requirements.memoryTypeBits >> info.memoryType) & 1, 0u);
    EXPECT_EQ(info.deviceMemory, neighbour.info.deviceMemory);
    EXPECT_TRUE(info.offset + info.size <= neighbour.info.offset ||
                neighbour.info.offset + neighbour.info.size <= info.offset);

    VmaAllocationInfo2 info2{};
    vmaGetAllocationInfo2(allocator, allocation, &info2);
    EXPECT_EQ(info2.dedicatedMemory, VK_FALSE);
    EXPECT_EQ(info2.allocationInfo.deviceMemory, info.deviceMemory);
    // Block size and the type's total agree only when that type has a single block, which again
    // shows that image and buffer share one.
    EXPECT_EQ(info2.blockSize, Stats().memoryType[info.memoryType].statistics.blockBytes);
    EXPECT_GT(info2.blockSize, info.size);

    // The image goes before the memory it is bound to, so it is not left without backing.
    device.destroyImage(image);
    vmaFreeMemory(allocator, allocation);
    // Freeing a null allocation must do nothing; the count below would show a change.
    vmaFreeMemory(allocator, nullptr);
    Destroy(neighbour);
    EXPECT_EQ(Stats().total.statistics.allocationCount, 0u);
}

TEST_F(Allocator, AllocatedMemoryDedicatedOrRefused) {
    const VkPhysicalDeviceMemoryProperties* properties = nullptr;
    vmaGetMemoryProperties(allocator, &properties);
    ASSERT_NE(properties, nullptr);
    // Sets one bit per memory type the device has: three types give binary 111. The outcome then
    // depends on size and flags, not on the mask.
    const u32 all_types = (1u << properties->memoryTypeCount) - 1;
    struct Case {
        const char* what;
        VkDeviceSize size;
        VmaAllocationCreateFlags flags;
        VkMemoryPropertyFlags required;
        VkResult result;
        VkBool32 dedicated;
    };
    const Case cases[] = {
        {"asked dedicated", 4096, VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT, 0, VK_SUCCESS,
         VK_TRUE},
        {"larger than half a block", 200 * kAllocatorMiB, 0, 0, VK_SUCCESS, VK_TRUE},
        {"zero bytes", 0, 0, 0, VK_ERROR_INITIALIZATION_FAILED, VK_FALSE},
        {"no type has the flags", 4096, 0, VK_MEMORY_PROPERTY_PROTECTED_BIT,
         VK_ERROR_FEATURE_NOT_PRESENT, VK_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VkMemoryRequirements requirements{c.size, 256, all_types};
        VmaAllocationCreateInfo create_info{};
        create_info.flags = c.flags;
        create_info.requiredFlags = c.required;
        // A non-null marker, so that null after a refusal shows that the call itself cleared the
        // output.
        VmaAllocation allocation = reinterpret_cast<VmaAllocation>(1);
        ASSERT_EQ(vmaAllocateMemory(allocator, &requirements, &create_info, &allocation, nullptr),
                  c.result);
        if (c.result != VK_SUCCESS) {
            EXPECT_EQ(allocation, nullptr);
            continue;
        }
        VmaAllocationInfo2 info{};
        vmaGetAllocationInfo2(allocator, allocation, &info);
        EXPECT_EQ(info.dedicatedMemory, c.dedicated);
        // Memory of its own is exactly as large as the request, with no room for a neighbour.
        EXPECT_EQ(info.blockSize, c.size);
        EXPECT_EQ(info.allocationInfo.offset, 0u);
        vmaFreeMemory(allocator, allocation);
    }
    const VmaTotalStatistics stats = Stats();
    EXPECT_EQ(stats.total.statistics.allocationCount, 0u);
    // Dedicated memory goes back to the driver at once and is not kept for reuse, and the refused
    // requests must leave no block behind.
    EXPECT_EQ(stats.total.statistics.blockCount, 0u);
}

TEST_F(Allocator, ImagesAreBound) {
    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    image_info.extent = {64, 64, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo allocation_info{};
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage image;
    VmaAllocation allocation;
    VmaAllocationInfo info;
    // Creates the image, allocates its memory and binds the two in one call, where the test above
    // takes these steps one by one.
    ASSERT_EQ(vmaCreateImage(allocator, &image_info, &allocation_info, &image, &allocation, &info),
              VK_SUCCESS);
    const vk::MemoryRequirements requirements =
        instance->GetDevice().getImageMemoryRequirements(image);
    // The allocation may be larger than the image needs, but not smaller.
    EXPECT_GE(info.size, requirements.size);
    EXPECT_EQ(info.offset % requirements.alignment, 0u);
    vmaDestroyImage(allocator, image, allocation);
    EXPECT_EQ(Stats().total.statistics.allocationCount, 0u);
}

// Six threads use one allocator without a lock of their own, so this relies on the allocator's
// internal locking. Each thread keeps its own list, so no buffer is touched by two threads.
TEST_F(Allocator, ThreadsAllocateAndFreeUntilNothingIsLeft) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            std::vector<Buffer> held;
            for (int round = 0; round < kRounds; ++round) {
                // Spreads the sizes from 256 to 65791 bytes. In round 9 of thread 0, 71271 % 65536
                // is 5735, which gives 5991.
                const VkDeviceSize size = 256 + static_cast<VkDeviceSize>((round * 7919 + t) % 65536);
                held.push_back(CreateBuffer(size, round % 3 == 0 ? VmaAllocationCreateFlags{VMA_ALLOCATION_CREATE_MAPPED_BIT} : 0));
                // Two rounds in three do not ask for a mapping, and their pointer may be null.
                if (held.back().info.pMappedData != nullptr) {
                    std::memset(held.back().info.pMappedData, t, size);
                }
                // Every second round frees a buffer from the middle of the list, leaving holes
                // between live ones. A thread creates 300 buffers this way, frees 150 on the go
                // and the other 150 at the end.
                if (round % 2 == 1) {
                    Destroy(held[held.size() / 2]);
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2));
                }
            }
            for (const auto& buffer : held) {
                Destroy(buffer);
            }
        });
    }
    for (auto& thread : threads) {
        // The statistics are read after all threads have ended, so no allocation is still under
        // way.
        thread.join();
    }
    const VmaTotalStatistics stats = Stats();
    EXPECT_EQ(stats.total.statistics.allocationCount, 0u);
    EXPECT_EQ(stats.total.statistics.allocationBytes, 0u);
    // At most one empty block per memory type stays for the next allocation.
    const auto& memory = instance->GetMemoryProperties();
    for (u32 type = 0; type < memory.memoryTypeCount; ++type) {
        EXPECT_LE(stats.memoryType[type].statistics.blockCount, 1u) << type;
    }

    char* text = nullptr;
    vmaBuildStatsString(allocator, &text, VK_TRUE);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::strstr(text, "\"AllocationCount\": 0"), nullptr);
    // The text belongs to the allocator that built it and has to be returned through it.
    vmaFreeStatsString(allocator, text);
}

// The callbacks as a driver calls them.
struct HostCalls {
    // Refers to the callbacks without owning them, so the CommandMemory behind them must outlive
    // this object.
    const vk::AllocationCallbacks& callbacks;

    void* Take(std::size_t size, std::size_t alignment) const {
        return callbacks.pfnAllocation(callbacks.pUserData, size, alignment,
                                       VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    }
    void* Resize(void* original, std::size_t size, std::size_t alignment) const {
        return callbacks.pfnReallocation(callbacks.pUserData, original, size, alignment,
                                         VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    }
    void Give(void* memory) const {
        callbacks.pfnFree(callbacks.pUserData, memory);
    }
};

TEST(CommandMemory, BlocksAreAlignedApartAndHandedOutAgain) {
    Vulkan::CommandMemory memory;
    const HostCalls host{memory.Callbacks()};
    struct Case {
        std::size_t size, alignment;
    };
    // Sizes lie on both sides of limits, such as 16 and 17 or 1024 and 1025, together with a zero
    // size and alignments above 16. A request for zero bytes must still return a block.
    const Case cases[] = {{0, 8},  {1, 1},      {16, 16},   {17, 8},    {1024, 16},
                          {1025, 8}, {100, 64}, {4096, 256}, {70000, 16}};
    std::vector<std::pair<void*, Case>> blocks;
    // The second round asks for the same sizes while the first blocks are still held, so it must
    // get 9 new ones.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case c = cases[i];
            void* block = host.Take(c.size, c.alignment);
            ASSERT_NE(block, nullptr) << c.size;
            // Blocks are aligned to at least 16 even when less is asked, as for the request of 1
            // byte aligned to 1.
            const std::size_t aligned = std::max<std::size_t>(c.alignment, 16);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % aligned, 0u)
                << c.size << " aligned " << c.alignment;
            // Block i is filled with the byte i + 1. The 18 blocks use the values 1 to 18, so each
            // one can be told from the others.
            std::memset(block, static_cast<int>(blocks.size() + 1), c.size);
            blocks.emplace_back(block, c);
        }
    }
    EXPECT_EQ(memory.BlocksInUse(), blocks.size());
    // No block overlaps another: each still holds its own byte.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto* bytes = static_cast<const unsigned char*>(blocks[i].first);
        for (std::size_t b = 0; b < blocks[i].second.size; ++b) {
            ASSERT_EQ(bytes[b], static_cast<unsigned char>(i + 1)) << i;
        }
    }
    for (const auto& [block, c] : blocks) {
        host.Give(block);
    }
    // Vulkan lets a driver free a null pointer, and that must not lower the count.
    host.Give(nullptr);
    EXPECT_EQ(memory.BlocksInUse(), 0u);
    // With every block given back, the same small requests get the same blocks.
    for (const auto& [block, c] : blocks) {
        // Five of the nine cases pass this test; the larger or more strictly aligned ones carry no
        // promise of the same address. The requests come in the original order, so a list that
        // returned the last freed block first would mix up the two rounds.
        if (c.size <= 1024 && c.alignment <= 16) {
            EXPECT_EQ(host.Take(c.size, c.alignment), block) << c.size;
        }
    }
}

TEST(CommandMemory, SlabsEmptiedAroundAHeldBlockAreCutAgain) {
    Vulkan::CommandMemory memory;
    const HostCalls host{memory.Callbacks()};
    // Each round takes about four slabs' worth and keeps one block for good,
    // as a command buffer that is never reset would.
    constexpr int kRounds = 40;
    std::vector<void*> blocks;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 1200; ++i) {
            void* block = host.Take(200, 8);
            ASSERT_NE(block, nullptr);
            std::memset(block, round, 200);
            blocks.push_back(block);
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // Keeps block 600 of 1200, from the middle of the round, so one slab stays partly used
            // while those around it empty.
            if (i != blocks.size() / 2) {
                host.Give(blocks[i]);
            }
        }
        blocks.clear();
    }
    EXPECT_EQ(memory.BlocksInUse(), static_cast<std::size_t>(kRounds));
    // A slab held by one block, and the few a round cuts: not a round's worth each time.
    EXPECT_LE(memory.SlabBytesHeld(), (kRounds + 8) * std::size_t{64 * 1024});
}

TEST(CommandMemory, ResizedBlocksKeepTheirContents) {
    Vulkan::CommandMemory memory;
    const HostCalls host{memory.Callbacks()};
    std::vector<unsigned char> expected(40);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The 40 bytes all differ, since steps of 7 do not repeat within 256 values, so shifted
        // contents would be noticed as well as lost ones.
        expected[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    // Resizing a null block is a plain allocation, as the Vulkan callback rules demand.
    void* block = host.Resize(nullptr, expected.size(), 8);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, expected.data(), expected.size());
    // Larger, into a heap block, back to a kept size smaller than the contents.
    for (const std::size_t size : {std::size_t{300}, std::size_t{5000}, std::size_t{24}}) {
        block = host.Resize(block, size, 8);
        ASSERT_NE(block, nullptr) << size;
        // Just the smaller of the two sizes can survive: 40 bytes at 300 and at 5000, then 24
        // bytes at the last step.
        const std::size_t kept = std::min(size, expected.size());
        EXPECT_EQ(std::memcmp(block, expected.data(), kept), 0) << size;
    }
    // The block has been resized three times, so a count of 1 shows that any block left behind on
    // a move was given back.
    EXPECT_EQ(memory.BlocksInUse(), 1u);
    // Resizing to zero frees the block and returns null, so there is nothing left to give back
    // afterwards.
    EXPECT_EQ(host.Resize(block, 0, 8), nullptr);
    EXPECT_EQ(memory.BlocksInUse(), 0u);
}

TEST(CommandMemory, TheDriverKeepsRecordedCommandsInThePoolsMemory) {
    auto instance = VulkanTest::MakeInstance();
    // The pool receives a pointer to this semaphore, so the semaphore is declared first and
    // destroyed after the pool.
    Vulkan::Semaphore timeline{*instance};
    Vulkan::CommandPool pool{*instance, &timeline};
    const vk::CommandBuffer commands = pool.Commit();
    const vk::CommandBufferBeginInfo begin{.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit};
    ASSERT_EQ(commands.begin(begin), vk::Result::eSuccess);
    // Beginning the buffer may already take blocks, so the count is measured from here and not
    // from zero.
    const std::size_t begun = pool.Memory().BlocksInUse();
    const vk::Viewport viewport{.width = 64, .height = 64, .maxDepth = 1};
    for (int i = 0; i < 100; ++i) {
        commands.setViewport(0, viewport);
    }
    // Asks for at least one block per recorded command, which shows that the driver really uses
    // the pool's callbacks for them.
    EXPECT_GE(pool.Memory().BlocksInUse(), begun + 100);
    ASSERT_EQ(commands.end(), vk::Result::eSuccess);
    // Beginning the buffer again gives the recorded commands back.
    ASSERT_EQ(commands.begin(begin), vk::Result::eSuccess);
    // The count returns to the exact value from the first begin, so none of the blocks for the 100
    // commands is left over.
    EXPECT_EQ(pool.Memory().BlocksInUse(), begun);
    ASSERT_EQ(commands.end(), vk::Result::eSuccess);
}

} // namespace
