// Allocation records, the image reaper and the spare-block keeper, on lavapipe.
// Their switches are read once per process, so every test sets the ones it
// needs before the first use and runs in a process of its own.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/scoped_env.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "common/slot_vector.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_memory.h"

namespace {

using namespace std::chrono_literals;

constexpr VkDeviceSize MiB = 1ULL << 20;

using Test::ScopedEnv;

// Whether a thread of this process carries the name (as the system cut it).
bool ThreadNamed(std::string name) {
    // Linux keeps at most 15 characters of a thread name, so the wanted name is cut the same way
    // before comparing: "quarn:ImageReaper" is searched as "quarn:ImageReap" and
    // "GPU:SpareImageBlock" as "GPU:SpareImageB".
    name.resize(std::min<std::size_t>(name.size(), 15));
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        // A thread can end between the listing and this open. The stream then fails, getline
        // returns false, and the entry is passed over.
        std::ifstream comm{task.path() / "comm"};
        std::string line;
        if (std::getline(comm, line) && line == name) {
            return true;
        }
    }
    return false;
}

// Turns the handle into the plain number under which allocation records are kept and printed.
u64 HandleOf(VkImage image) {
    return reinterpret_cast<u64>(image);
}

u64 HandleOf(VkDeviceMemory memory) {
    return reinterpret_cast<u64>(memory);
}

// The lines DescribeGpuMemory prints.
std::string Describe(u64 memory, u64 offset) {
    // The capture encloses just the one call, so the result can be compared as a whole. An empty
    // string means that nothing was printed for this memory.
    testing::internal::CaptureStderr();
    VideoCore::DescribeGpuMemory(memory, offset);
    return testing::internal::GetCapturedStderr();
}

// Kept as a constant because two kinds of image are made from it: TestImage, directly through the
// allocator, and UniqueImage in the keeper test. Their equal description lets the keeper test
// compute the bytes of one from the size of the other.
constexpr vk::ImageCreateInfo kTestImageInfo{
    .imageType = vk::ImageType::e2D,
    .format = vk::Format::eR8G8B8A8Unorm,
    .extent = {64, 64, 1},
    .mipLevels = 1,
    .arrayLayers = 1,
    .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
};

// A sampled 64 x 64 image with memory of the allocator's choice.
struct TestImage {
    // Plain handles without a destructor: a copy made when a vector grows is harmless, but each
    // test must destroy the image itself, through DestroyImage or vmaDestroyImage.
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    // A copy of the allocator's answer at creation. It keeps the memory handle, offset, size and
    // type readable after the image is destroyed, which the tests rely on.
    VmaAllocationInfo info{};

    explicit TestImage(VmaAllocator allocator) {
        const VkImageCreateInfo image_info = kTestImageInfo;
        VmaAllocationCreateInfo allocation_info{};
        allocation_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        // A failure is reported with EXPECT, since the fatal ASSERT macros cannot be used in a
        // constructor.
        EXPECT_EQ(vmaCreateImage(allocator, &image_info, &allocation_info, &image, &allocation,
                                 &info),
                  VK_SUCCESS);
    }
};

class ImageMemory : public testing::Test {
protected:
    // Called by the test body and not from SetUp, so that the test can place its environment
    // switches first.
    void StartDevice() {
        instance = VulkanTest::MakeInstance();
        allocator = instance->GetAllocator();
        // As the shared library wires it: the instance releases image memory
        // before its allocator goes.
        previous_hook = std::exchange(Vulkan::Services().flush_image_reaper,
                                      VideoCore::ReleaseImageMemory);
    }

    void TearDown() override {
        // The instance goes while ReleaseImageMemory is still the installed hook; restoring the
        // old hook first would take that release away from its teardown. The allocator pointer is
        // stale by then and serves just as a sign that StartDevice ran. Without that check, a test
        // that started no device would overwrite the hook with null.
        instance.reset();
        if (allocator != nullptr) {
            Vulkan::Services().flush_image_reaper = previous_hook;
        }
    }

    // Takes fresh statistics on every call, so two results can be compared as before and after.
    // The bytes count what is allocated inside the blocks, not the size of the blocks.
    VmaDetailedStatistics TypeStats(u32 type) const {
        VmaTotalStatistics stats;
        vmaCalculateStatistics(allocator, &stats);
        return stats.memoryType[type];
    }

    std::unique_ptr<Vulkan::Instance> instance;
    // Borrowed from the instance. It must be read again whenever a test replaces the instance.
    VmaAllocator allocator = nullptr;
    void (*previous_hook)() = nullptr;
};

TEST(SpareBlockKeeper, ExistsUnlessSwitchedOffOrLowOnMemory) {
    struct Case {
        const char* value;
        bool low_video_memory;
        bool wanted;
    };
    // Without a value the memory size decides. A value starting with 0 switches the keeper off,
    // "01" included, while "1" and "yes" switch it on even with little memory. The empty string
    // gives the same answer as an unset variable.
    const Case cases[] = {
        {nullptr, false, true}, {nullptr, true, false}, {"0", false, false}, {"0", true, false},
        {"1", true, true},      {"yes", true, true},    {"", false, true},   {"01", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoCore::SpareBlockKeeper::Wanted(c.value, c.low_video_memory), c.wanted)
            << (c.value != nullptr ? c.value : "unset") << " low " << c.low_video_memory;
    }
}

TEST_F(ImageMemory, RecordsOffKeepNothingAndTheReaperIsOff) {
    const ScopedEnv checkpoints{"QUARN_GPU_CHECKPOINTS", nullptr};
    const ScopedEnv reaper{"QUARN_IMAGE_REAPER", nullptr};
    StartDevice();
    VideoCore::Buffer buffer{*instance, 0, 4096, VideoCore::MemoryType::DeviceLocal};
    VmaAllocationInfo buffer_info{};
    vmaGetAllocationInfo(allocator, buffer.buffer.allocation, &buffer_info);
    EXPECT_EQ(Describe(HandleOf(buffer_info.deviceMemory), buffer_info.offset), "");

    const TestImage image{allocator};
    // TestImage goes straight to the allocator and records nothing, so the record is requested by
    // hand. With records off this call must leave no trace, which the last check of the test
    // confirms.
    VideoCore::RecordGpuAllocation(HandleOf(image.image), image.info, "image");
    VideoCore::DestroyImage(allocator, image.image, image.allocation);
    // Destroyed at once, without a reaper thread.
    VideoCore::FlushImageReaper();
    // The allocation left is the buffer, which is still alive and shares the image's memory type
    // here. A count of 2 would mean that the image was still waiting to be destroyed.
    EXPECT_EQ(TypeStats(image.info.memoryType).statistics.allocationCount, 1u);
    EXPECT_FALSE(ThreadNamed("quarn:ImageReaper"));
    EXPECT_EQ(Describe(HandleOf(image.info.deviceMemory), image.info.offset), "");
}

TEST_F(ImageMemory, RecordsShowBuffersAndFreedImagesWithTheFault) {
    const ScopedEnv checkpoints{"QUARN_GPU_CHECKPOINTS", "1"};
    StartDevice();
    // Builds the whole expected line from the allocation, so the comparisons cover the range,
    // state, handle, name and fault mark together.
    const auto expected_line = [](const VmaAllocationInfo& info, const char* state, u64 handle,
                                  const std::string& name, bool fault) {
        char line[512];
        // With %#llx a zero is printed as plain 0 without the prefix, so a range at the start of
        // its memory reads +0..0x100.
        std::snprintf(line, sizeof(line), "  memory %#llx+%#llx..%#llx %s %#llx: %s%s\n",
                      static_cast<unsigned long long>(HandleOf(info.deviceMemory)),
                      static_cast<unsigned long long>(info.offset),
                      static_cast<unsigned long long>(info.offset + info.size), state,
                      static_cast<unsigned long long>(handle), name.c_str(),
                      fault ? " <== fault" : "");
        return std::string{line};
    };

    // Buffers record themselves when created and freed.
    auto buffer = std::make_unique<VideoCore::Buffer>(*instance, 0, 0x1000,
                                                      VideoCore::MemoryType::DeviceLocal);
    VmaAllocationInfo buffer_info{};
    vmaGetAllocationInfo(allocator, buffer->buffer.allocation, &buffer_info);
    // Read before the buffer is released, because the FREED line is still expected to carry this
    // handle.
    const u64 buffer_handle = reinterpret_cast<u64>(static_cast<VkBuffer>(buffer->Handle()));
    const std::string buffer_name = "buffer size 0x1000 usage 0x201f3";
    // Offset 0xfff is the last byte of the 0x1000 byte buffer, so the fault lies inside the range.
    // The query after the release uses 0x1000, the first byte behind it: the end is exclusive, and
    // the record is listed without the mark.
    EXPECT_EQ(Describe(HandleOf(buffer_info.deviceMemory), buffer_info.offset + 0xfff),
              expected_line(buffer_info, "live", buffer_handle, buffer_name, true));
    buffer.reset();
    EXPECT_EQ(Describe(HandleOf(buffer_info.deviceMemory), buffer_info.offset + 0x1000),
              expected_line(buffer_info, "FREED", buffer_handle, buffer_name, false));

    // Two images in one block, recorded by their own creation: the freed one
    // (a cached image, noted with its guest range) holds the fault, the live
    // one is newer.
    Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
    // These locals are destroyed at the end of the test body, before TearDown resets the instance
    // they were built on.
    Vulkan::Scheduler scheduler{*instance};
    Vulkan::Runtime runtime{*instance, scheduler};
    Common::SlotVector<VideoCore::ImageView> views;
    VideoCore::ImageInfo info;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.width = 64;
    info.height = 64;
    info.guest_address = 0x2'0000'0000;
    info.guest_size = 0x4000;
    auto freed = std::make_unique<VideoCore::Image>(*instance, runtime, views, info);
    VideoCore::UniqueImage live{instance->GetDevice(), allocator};
    // Using the create info of the first image gives both the same memory needs, so the allocator
    // can put them into one block.
    live.Create(freed->backing->image.image_ci);
    const auto info_of = [this](const VideoCore::UniqueImage& image) {
        VmaAllocationInfo allocation_info{};
        vmaGetAllocationInfo(allocator, image.allocation, &allocation_info);
        return allocation_info;
    };
    const VmaAllocationInfo freed_info = info_of(freed->backing->image);
    const VmaAllocationInfo live_info = info_of(live);
    // A description covers one device memory. If the two images lay in different blocks, a single
    // call could not show both lines, and the rest of the test would mean nothing.
    ASSERT_EQ(freed_info.deviceMemory, live_info.deviceMemory);
    const u64 freed_handle = HandleOf(static_cast<VkImage>(freed->backing->image.Handle()));
    const u64 live_handle = HandleOf(static_cast<VkImage>(live.Handle()));
    const std::string name = "image 64x64x1 mips 1 layers 1 R8G8B8A8Unorm";
    freed.reset();
    // Byte 16 lies in the freed image's range, so that line has the mark. The live image comes
    // first because its record is newer; neither the state nor the fault changes the order.
    EXPECT_EQ(Describe(HandleOf(freed_info.deviceMemory), freed_info.offset + 16),
              expected_line(live_info, "live", live_handle, name, false) +
                  expected_line(freed_info, "FREED", freed_handle,
                                name + " guest 0x200000000+0x4000", true));
    live.Destroy();
    EXPECT_EQ(Describe(HandleOf(live_info.deviceMemory), live_info.offset).find("live"),
              std::string::npos);
}

// Records of made-up memory: no device needed.
TEST(GpuAllocationRecords, NewestLiveRecordIsNotedAndFreedAndNamesAreCut) {
    const ScopedEnv checkpoints{"QUARN_GPU_CHECKPOINTS", "1"};
    // Handle 7 gets two records in memory 0x5000: "older" covers 0..0x100 and "newer"
    // 0x100..0x200. This stands for a handle value that is used again while an earlier record
    // still counts as live.
    VmaAllocationInfo info{};
    info.deviceMemory = reinterpret_cast<VkDeviceMemory>(0x5000);
    info.size = 0x100;
    VideoCore::RecordGpuAllocation(7, info, "older");
    info.offset = 0x100;
    VideoCore::RecordGpuAllocation(7, info, "newer");
    VideoCore::NoteGpuAllocation(7, 0x1000, 0x20);
    VideoCore::RecordGpuFree(7);
    // Both the note and the free must have reached "newer" alone. Offset 0x180 is inside
    // 0x100..0x200, so the mark is on that line too, and "older" stays live without a guest range.
    EXPECT_EQ(Describe(0x5000, 0x180), "  memory 0x5000+0x100..0x200 FREED 0x7: newer guest "
                                       "0x1000+0x20 <== fault\n"
                                       "  memory 0x5000+0..0x100 live 0x7: older\n");
    // "newer" is already freed, so the same handle now resolves to "older", the newest record that
    // is still live.
    VideoCore::RecordGpuFree(7);
    EXPECT_NE(Describe(0x5000, 0).find("FREED 0x7: older <== fault"), std::string::npos);

    // A name is cut to 159 characters, a guest range to the room left.
    info.deviceMemory = reinterpret_cast<VkDeviceMemory>(0x6000);
    info.offset = 0;
    const std::string long_name(200, 'n');
    VideoCore::RecordGpuAllocation(8, info, long_name.c_str());
    VideoCore::NoteGpuAllocation(8, 0x1000, 0x20);
    // Offset 0x1000 is beyond the range, which keeps the fault mark out of the line. The name
    // fills all 159 characters and leaves no room for the guest range.
    EXPECT_EQ(Describe(0x6000, 0x1000),
              "  memory 0x6000+0..0x100 live 0x8: " + std::string(159, 'n') + "\n");
    const std::string name_150(150, 'm');
    VideoCore::RecordGpuAllocation(9, info, name_150.c_str());
    VideoCore::NoteGpuAllocation(9, 0x1000, 0x20);
    const std::string lines = Describe(0x6000, 0x1000);
    // 150 characters of name and the 9 of " guest 0x" make 159, so the address digits are lost.
    // Only the first line is compared, because the older record of handle 8 is in the same memory
    // and follows.
    EXPECT_EQ(lines.substr(0, lines.find('\n')),
              "  memory 0x6000+0..0x100 live 0x9: " + name_150 + " guest 0x");

    // At most 16 lines, newest first.
    info.deviceMemory = reinterpret_cast<VkDeviceMemory>(0x7000);
    // Twenty records, handles 100 to 119, exceed the limit by four. The first line must therefore
    // show 119, which is 0x77.
    for (u64 handle = 100; handle < 120; ++handle) {
        VideoCore::RecordGpuAllocation(handle, info, "many");
    }
    const std::string many = Describe(0x7000, 0x1000);
    EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 16);
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(many.rfind("  memory 0x7000+0..0x100 live 0x77: many\n", 0), 0u);
}

TEST_F(ImageMemory, ReaperDestroysReleasedImagesBeforeFlushReturns) {
    const ScopedEnv reaper{"QUARN_IMAGE_REAPER", "1"};
    StartDevice();
    std::vector<TestImage> images;
    for (int i = 0; i < 32; ++i) {
        images.emplace_back(allocator);
    }
    const u32 type = images.front().info.memoryType;
    for (const TestImage& image : images) {
        VideoCore::DestroyImage(allocator, image.image, image.allocation);
    }
    VideoCore::FlushImageReaper();
    // Zero right after the flush shows that it waits until the images are destroyed, not merely
    // until the reaper has taken them over.
    EXPECT_EQ(TypeStats(type).statistics.allocationCount, 0u);
    EXPECT_TRUE(ThreadNamed("quarn:ImageReaper"));

    // Images released while the reaper works wait for the next batch.
    const TestImage late{allocator};
    VideoCore::DestroyImage(allocator, late.image, late.allocation);
    VideoCore::FlushImageReaper();
    EXPECT_EQ(TypeStats(type).statistics.allocationCount, 0u);
}

// Fills the memory type's blocks until no free range of 64 MiB is left.
std::vector<VmaAllocation> FillBelowSpareSize(VmaAllocator allocator, u32 type) {
    std::vector<VmaAllocation> fill;
    // The bound ends the loop if the statistics do not drop as expected. The caller checks the
    // result again.
    for (int i = 0; i < 16; ++i) {
        VmaTotalStatistics stats;
        vmaCalculateStatistics(allocator, &stats);
        if (stats.memoryType[type].unusedRangeSizeMax < 64 * MiB) {
            break;
        }
        // Pieces of 48 MiB are smaller than the 64 MiB limit, so they fit into a range that still
        // has to be filled. A free range of 200 MiB shrinks to 152, 104 and 56 MiB, and there the
        // loop stops.
        const VkMemoryRequirements requirements{48 * MiB, 256, 1u << type};
        VmaAllocationCreateInfo create_info{};
        create_info.memoryTypeBits = 1u << type;
        VmaAllocation allocation = nullptr;
        EXPECT_EQ(vmaAllocateMemory(allocator, &requirements, &create_info, &allocation, nullptr),
                  VK_SUCCESS);
        fill.push_back(allocation);
    }
    return fill;
}

TEST_F(ImageMemory, KeeperSettlesABurstIntoOneCycleAndOutlivesItsAllocator) {
    const ScopedEnv keeper{"QUARN_SPARE_IMAGE_BLOCK", "1"};
    using VideoCore::SpareBlockKeeper;
    StartDevice();
    std::vector<TestImage> images;
    // This image shows which memory type such images get and makes the allocator open a block of
    // that type, which is then filled.
    images.emplace_back(allocator);
    const u32 type = images.front().info.memoryType;
    std::vector<VmaAllocation> fill = FillBelowSpareSize(allocator, type);
    const VmaDetailedStatistics before = TypeStats(type);
    ASSERT_LT(before.unusedRangeSizeMax, 64 * MiB);

    // Creations 50 ms apart: each notes its memory type and so starts the
    // settle time again; the burst of 300 ms gives one cycle after its end.
    std::vector<VideoCore::UniqueImage> burst;
    for (int i = 0; i < 6; ++i) {
        burst.emplace_back(instance->GetDevice(), allocator).Create(kTestImageInfo);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(SpareBlockKeeper::WaitForCycles(1, 5s));
    // Waiting 400 ms without a second cycle shows that the six notes were merged and not queued
    // one by one.
    EXPECT_FALSE(SpareBlockKeeper::WaitForCycles(2, 400ms));
    EXPECT_EQ(SpareBlockKeeper::Cycles(), 1u);
    EXPECT_TRUE(ThreadNamed("GPU:SpareImageBlock"));
    const VmaDetailedStatistics after = TypeStats(type);
    const u64 image_bytes = 6 * images.front().info.size;
    // Allocated bytes grow by the six images and by the spare, which is itself an allocation of 64
    // MiB.
    EXPECT_EQ(after.statistics.allocationBytes,
              before.statistics.allocationBytes + image_bytes + 64 * MiB);
    // No free range of this size existed before, so the spare had to go into new memory, and that
    // memory must have another 64 MiB free beside it.
    EXPECT_GE(after.unusedRangeSizeMax, 64 * MiB);

    // The spare goes with the memory the allocator gives back before it is destroyed.
    VideoCore::ReleaseImageMemory();
    EXPECT_EQ(TypeStats(type).statistics.allocationBytes,
              after.statistics.allocationBytes - 64 * MiB);
    // Everything taken from the old allocator has to be given back before the instance is
    // replaced, including the burst images, which hold the old device and allocator.
    for (const VmaAllocation allocation : fill) {
        vmaFreeMemory(allocator, allocation);
    }
    for (const TestImage& image : images) {
        vmaDestroyImage(allocator, image.image, image.allocation);
    }
    images.clear();
    burst.clear();

    // A new device: the keeper serves its allocator from the next note on.
    instance = VulkanTest::MakeInstance();
    // The assignment above destroyed the old instance along with its allocator, so the pointer has
    // to be fetched again before it is used.
    allocator = instance->GetAllocator();
    fill = FillBelowSpareSize(allocator, type);
    const u64 filled = TypeStats(type).statistics.allocationBytes;
    SpareBlockKeeper::Note(allocator, type);
    // The cycle count belongs to the process and already stands at 1, so the cycle for the new
    // allocator is the second.
    ASSERT_TRUE(SpareBlockKeeper::WaitForCycles(2, 5s));
    EXPECT_EQ(TypeStats(type).statistics.allocationBytes, filled + 64 * MiB);
    // The spare itself is left alone here. It goes when TearDown resets the instance with the hook
    // still in place.
    for (const VmaAllocation allocation : fill) {
        vmaFreeMemory(allocator, allocation);
    }
}

TEST_F(ImageMemory, KeeperSwitchedOffStartsNoThread) {
    const ScopedEnv keeper{"QUARN_SPARE_IMAGE_BLOCK", "0"};
    StartDevice();
    const TestImage image{allocator};
    // The note is given by hand because TestImage does not pass through the code that notes a
    // creation. The wait below must then run out its 300 ms.
    VideoCore::SpareBlockKeeper::Note(allocator, image.info.memoryType);
    EXPECT_FALSE(VideoCore::SpareBlockKeeper::WaitForCycles(1, 300ms));
    EXPECT_FALSE(ThreadNamed("GPU:SpareImageBlock"));
    vmaDestroyImage(allocator, image.image, image.allocation);
}

} // namespace
