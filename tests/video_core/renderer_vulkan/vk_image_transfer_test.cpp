// The transfer runtime's image operations on lavapipe: transitions and their
// trace, uploads and downloads.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot_vector.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/image.h"

namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using Vulkan::Runtime;

// The trace switch is read at the first transition of the process; no other
// image of this executable lives at this address.
constexpr u64 kTracedAddress = 0x7ACE0000;
const int kTraceSwitch = setenv("QUARN_TRACE_IMAGE", "0x7ACE0000zz", 1);

constexpr auto kCopy = vk::PipelineStageFlagBits2::eCopy;
constexpr auto kDst = vk::ImageLayout::eTransferDstOptimal;
constexpr auto kSrc = vk::ImageLayout::eTransferSrcOptimal;

class RecordingSceneTargets : public Vulkan::SceneTargets {
public:
    void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) override {
        seen.push_back({&image, access});
    }
    struct Call {
        VideoCore::Image* image;
        vk::AccessFlags2 access;
    };
    std::vector<Call> seen;
};

// The callers' code addresses differ from build to build.
std::string WithoutCallers(std::string text) {
    for (std::size_t at = text.find("caller 0x"); at != std::string::npos;
         at = text.find("caller 0x", at)) {
        const std::size_t end = text.find('\n', at);
        text.replace(at, end - at, "caller X");
        at += 8;
    }
    return text;
}

class ImageTransferTest : public testing::Test {
protected:
    void SetUp() override {
        (void)kTraceSwitch;
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Runtime>(*instance, *scheduler);
    }
    void TearDown() override {
        scheduler->Finish();
        images.clear();
        runtime.reset();
    }

    VideoCore::Image& MakeImage(vk::Format format, u32 width, u32 height, u32 mips = 1,
                                u32 layers = 1, u64 address = 0) {
        VideoCore::ImageInfo info;
        info.pixel_format = format;
        info.width = width;
        info.height = height;
        info.mips = mips;
        info.layers = layers;
        info.guest_address = address;
        info.guest_size = u64{width} * height * layers * 16;
        images.push_back(std::make_unique<VideoCore::Image>(*instance, *runtime, views, info));
        return *images.back();
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    Common::SlotVector<VideoCore::ImageView> views;
    std::vector<std::unique_ptr<VideoCore::Image>> images;
};

// Transitions only queue: two images moved before one flush share one
// barrier command; a transition that changes nothing queues nothing, yet the
// hook and the scene targets still see it.
TEST_F(ImageTransferTest, TransitionsQueueAndShareOneBarrier) {
    int hook_calls = 0;
    runtime->pre_flush_hook = [](void* arg) { ++*static_cast<int*>(arg); };
    runtime->pre_flush_hook_arg = &hook_calls;
    RecordingSceneTargets targets;
    runtime->scene_targets = &targets;

    VideoCore::Image& a = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 16);
    VideoCore::Image& b = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 16);
    EXPECT_TRUE(runtime->Transit(&a, kDst, kCopy, vk::AccessFlagBits2::eTransferWrite));
    EXPECT_TRUE(runtime->Transit(&b, kDst, kCopy, vk::AccessFlagBits2::eTransferWrite));
    EXPECT_EQ(runtime->image_barriers.size(), 2u);
    EXPECT_EQ(runtime->BarrierCommandCount(), 0u);
    runtime->FlushBarriers();
    EXPECT_EQ(runtime->BarrierCommandCount(), 1u);

    // Reads after reads in the same layout need no barrier.
    EXPECT_TRUE(runtime->Transit(&a, kSrc, kCopy, vk::AccessFlagBits2::eTransferRead));
    runtime->FlushBarriers();
    EXPECT_FALSE(runtime->Transit(&a, kSrc, kCopy, vk::AccessFlagBits2::eTransferRead));
    EXPECT_TRUE(runtime->image_barriers.empty());
    ASSERT_EQ(targets.seen.size(), 4u);
    EXPECT_EQ(targets.seen[3].image, &a);
    EXPECT_EQ(targets.seen[3].access, vk::AccessFlagBits2::eTransferRead);
    EXPECT_EQ(hook_calls, 6); // four transitions and two flushes
    runtime->scene_targets = nullptr;
    runtime->pre_flush_hook = nullptr;
}

// The trace prints one line per transition of the chosen image, the earlier
// state being the backing's, up to 300 lines in the life of the process.
TEST_F(ImageTransferTest, TraceOfOneImageMatchesAndStopsAt300) {
    VideoCore::Image& traced =
        MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 2, 1, kTracedAddress);
    VideoCore::Image& other = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 1, 0x1000);
    testing::internal::CaptureStdout();
    runtime->Transit(&traced, kDst, kCopy, vk::AccessFlagBits2::eTransferWrite);
    runtime->Transit(&other, kDst, kCopy, vk::AccessFlagBits2::eTransferWrite);
    runtime->Transit(&traced, kSrc, kCopy, vk::AccessFlagBits2::eTransferRead);
    runtime->Transit(&traced, kSrc, kCopy, vk::AccessFlagBits2::eTransferRead);
    runtime->Transit(&traced, kSrc, kCopy, vk::AccessFlagBits2::eTransferRead,
                     VideoCore::SubresourceRange{.base_level = 1, .levels = 1});
    runtime->FlushBarriers();
    std::string out = testing::internal::GetCapturedStdout();
    out = WithoutCallers(out);
    EXPECT_EQ(out, "Trace image: transit Undefined/None/{ AllCommands } -> "
                   "TransferDstOptimal/{ TransferWrite }/{ Copy }, barrier 1, caller X\n"
                   "Trace image: transit TransferDstOptimal/{ TransferWrite }/{ Copy } -> "
                   "TransferSrcOptimal/{ TransferRead }/{ Copy }, barrier 1, caller X\n"
                   "Trace image: transit TransferSrcOptimal/{ TransferRead }/{ Copy } -> "
                   "TransferSrcOptimal/{ TransferRead }/{ Copy }, barrier 0, caller X\n"
                   "Trace image: transit TransferSrcOptimal/{ TransferRead }/{ Copy } -> "
                   "TransferSrcOptimal/{ TransferRead }/{ Copy }, barrier 0, caller X\n");

    testing::internal::CaptureStdout();
    for (int i = 0; i < 400; ++i) {
        runtime->Transit(&traced, i % 2 ? kDst : kSrc, kCopy,
                         i % 2 ? vk::AccessFlagBits2::eTransferWrite
                               : vk::AccessFlagBits2::eTransferRead);
        runtime->FlushBarriers();
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 296);
}

} // namespace
