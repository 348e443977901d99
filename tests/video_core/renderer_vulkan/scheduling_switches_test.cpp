// Switches of the Vulkan scheduling and the transfer runtime that are read once
// per process: one process sets them all before their first reads and checks
// what each one changes.

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "test_image.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using Vulkan::RenderState;

RenderState ColorPass(vk::ImageView view, u32 clear) {
    RenderState state{};
    state.color_attachments[0] = {
        .image_view = view,
        .image_layout = vk::ImageLayout::eColorAttachmentOptimal,
        .clear_value = vk::ClearColorValue{.float32 = std::array{1.0f, 0.0f, 0.0f, 1.0f}},
        .clear = clear,
    };
    state.num_color_attachments = 1;
    state.width = VulkanTest::kImageSize;
    state.height = VulkanTest::kImageSize;
    state.num_layers = 1;
    return state;
}

TEST(SchedulingSwitches, EachSwitchChangesWhatItNames) {
    setenv("QUARN_TRACKER_MERGE_GAP", "200", 1);
    setenv("QUARN_ATTACHMENT_SYNC", "0", 1);
    setenv("QUARN_RECORDER_TRACE", "1", 1);
    setenv("QUARN_BARRIER_STATS", "1", 1);

    // The merge gap of every tracker made without one: ranges 150 bytes apart
    // become one node, so the gap between them counts as pending.
    {
        EXPECT_EQ(Vulkan::BarrierTracker::DefaultMergeGap(), 200u);
        Vulkan::BarrierTracker tracker;
        const auto* buffer = reinterpret_cast<const VideoCore::Buffer*>(0x1000);
        ASSERT_TRUE(tracker.InsertRange({buffer, 0, 99}, Vulkan::Access::Write));
        ASSERT_TRUE(tracker.InsertRange({buffer, 250, 299}, Vulkan::Access::Write));
        EXPECT_TRUE(tracker.FindRange({buffer, 120, 130}, Vulkan::Access::Write));
        EXPECT_FALSE(tracker.FindRange({buffer, 460, 470}, Vulkan::Access::Write));
    }

    Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
    const auto instance = VulkanTest::MakeInstance();
    Vulkan::Scheduler scheduler{*instance, true};
    auto runtime = std::make_unique<Vulkan::Runtime>(*instance, scheduler);
    Buffer source{*instance, 0, 8192, MemoryType::HostCached};
    Buffer target{*instance, 0, 8192, MemoryType::HostCached};

    // Barrier statistics count copies and flushes under the shader being
    // recorded; the clock of the 5-second report starts at the first count,
    // so five seconds after the counts below have been made are five seconds
    // after it, however long a busy machine took to make them.
    EXPECT_TRUE(Vulkan::BarrierStatsEnabled());
    Vulkan::g_barrier_stats_shader = 0xC0FFEE;
    const vk::BufferCopy copy{0, 0, 2048};
    testing::internal::CaptureStdout();
    runtime->CopyBuffer(&source, &target, {&copy, 1});
    runtime->FlushBarriers();
    const auto stats_start = std::chrono::steady_clock::now();
    EXPECT_EQ(::Test::CapturedStdout(), "");

    // Direct-mode entries are counted by caller; the 2000th prints the callers.
    testing::internal::CaptureStdout();
    for (int entry = 0; entry < 2000; ++entry) {
        scheduler.CommandBuffer();
        scheduler.KickRecording(true);
    }
    const std::string trace = ::Test::CapturedStdout();
    EXPECT_EQ(trace.rfind("Recorder sync caller: 2000 x ", 0), 0u) << trace;
    EXPECT_EQ(trace.find('\n'), trace.size() - 1) << "one caller, one line:\n" << trace;

    // Without attachment sync a pass that continues on the previous pass's
    // attachment records no barrier: only the end of the old pass and the
    // begin of the new one.
    VulkanTest::TestImage image{*instance, vk::Format::eR8G8B8A8Unorm,
                                vk::ImageUsageFlagBits::eColorAttachment,
                                vk::ImageAspectFlagBits::eColor};
    image.Transition(scheduler, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eColorAttachmentOptimal);
    testing::internal::CaptureStdout();
    scheduler.BeginRendering(ColorPass(image.View(), 1));
    EXPECT_EQ(::Test::CapturedStdout(), "");
    const u64 sequence = scheduler.RecordSequence();
    testing::internal::CaptureStdout();
    scheduler.BeginRendering(ColorPass(image.View(), 0));
    EXPECT_EQ(::Test::CapturedStdout(),
              "GPU: rendering continued on the same attachments waits for their earlier writes: "
              "off (QUARN_ATTACHMENT_SYNC)\n");
    EXPECT_EQ(scheduler.RecordSequence() - sequence, 2u);
    scheduler.EndRendering();
    scheduler.Finish();

    std::this_thread::sleep_until(stats_start + std::chrono::seconds{5});
    testing::internal::CaptureStdout();
    runtime->CopyBuffer(&source, &target, {&copy, 1});
    EXPECT_EQ(::Test::CapturedStdout(),
              "Barrier stats (5 s, by shader being recorded, 0 = none): 00c0ffee: 1 barriers, "
              "2 copies (4 KB);\n");
    scheduler.Finish();
}

} // namespace
