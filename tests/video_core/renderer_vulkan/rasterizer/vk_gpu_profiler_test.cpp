// The GPU timestamp profiler on lavapipe: intervals between labelled points
// of the draw scheduler's commands, its slot limit, its report, and the
// rasterizer that owns it.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/scoped_env.h"
#include "rasterizer_fixture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "common/captured_output.h"

namespace Vulkan {
namespace {

using ::Test::ScopedEnv;

std::atomic<u64> profiler_test_now{0};

u64 ProfilerTestNow() {
    return profiler_test_now.load();
}

class GpuProfilerTest : public testing::Test {
protected:
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Scheduler>(*instance, true);
        profiler_test_now = 1'000;
        testing::internal::CaptureStdout();
        profiler = std::make_unique<GpuProfiler>(*instance, *scheduler, ProfilerTestNow);
        const std::string out = ::Test::CapturedStdout();
        EXPECT_TRUE(out.starts_with("GPU profile: on (timestamp period ")) << out;
        // Installed as a rasterizer installs it: the scheduler marks its own
        // submissions too.
        InstallTimestampProfiler(profiler.get());
    }
    void TearDown() override {
        InstallTimestampProfiler(nullptr);
        profiler.reset();
        scheduler->Finish();
        scheduler.reset();
        instance.reset();
    }

    // Closes the frame and starts the four that bring its slot round again,
    // which reads it.
    void CloseAndCollect() {
        profiler->BeginFrame();
        for (u32 frame = 1; frame < GpuProfiler::kSlots; ++frame) {
            profiler->BeginFrame();
        }
        profiler->BeginFrame();
    }

    void Label(u64 key, const std::string& name) {
        profiler->AddLabel(key, name.c_str());
        profiler->WriteTimestamp(key);
    }

    std::unique_ptr<Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<GpuProfiler> profiler;
};

// Each label runs to the next timestamp, the last to the closing one: the
// three intervals cover the frame from the first timestamp exactly. A frame
// without a labelled timestamp counts for nothing. Reading the frame submits
// it, and that submission's own mark stays out of the frame being read.
TEST_F(GpuProfilerTest, LabelsSplitTheFrameUpToItsClosingTimestamp) {
    constexpr vk::DeviceSize kPart = 8 << 20;
    VulkanTest::HostBuffer buffer{*instance, 3 * kPart};
    const vk::Buffer handle = buffer.Handle();
    const auto fill = [&](u32 part) {
        scheduler->Record([handle, part](vk::CommandBuffer cmdbuf) {
            cmdbuf.fillBuffer(handle, part * kPart, kPart, 0x01010101u * (part + 1));
        });
    };
    Label(0xA, "A");
    fill(0);
    Label(0xB, "B");
    fill(1);
    Label(0xC, "C");
    fill(2);
    EXPECT_EQ(profiler->LastWrittenKey(), 0xCu);
    EXPECT_EQ(profiler->SlotQueries(), 3u);
    CloseAndCollect();

    EXPECT_EQ(profiler->CollectedFrames(), 1u);
    const auto& totals = profiler->Totals();
    ASSERT_EQ(totals.size(), 3u);
    u64 ticks = 0;
    for (const u64 key : {0xAu, 0xBu, 0xCu}) {
        const GpuProfiler::Total& total = totals.at(key);
        EXPECT_EQ(total.intervals, 1u) << key;
        EXPECT_GE(total.ms, 0.0) << key;
        ticks += total.ticks;
    }
    EXPECT_EQ(ticks, profiler->LastFrameTicks());
    EXPECT_GT(ticks, 0u);
    EXPECT_EQ(buffer.Mapped()[2 * kPart], 3u);
}

// A frame keeps 4,095 labelled timestamps; the closing one takes the last
// query, so every kept timestamp gets its interval.
TEST_F(GpuProfilerTest, AFrameKeepsOneTimestampFewerThanItsQueries) {
    profiler->AddLabel(0x51, "many");
    for (u32 write = 0; write < GpuProfiler::kQueriesPerSlot; ++write) {
        profiler->WriteTimestamp(0x51);
    }
    EXPECT_EQ(profiler->SlotQueries(), GpuProfiler::kLabelledPerSlot);
    CloseAndCollect();
    ASSERT_EQ(profiler->Totals().size(), 1u);
    EXPECT_EQ(profiler->Totals().at(0x51).intervals, GpuProfiler::kLabelledPerSlot);
}

// The report waits for 5 s of collected frames and shows the 30 labels that
// cost most, while its first line counts all 31; a label written twice shows
// 2.0 per frame. The totals start again afterwards.
TEST_F(GpuProfilerTest, TheReportComesAfterFiveSecondsWithTheThirtyCostliest) {
    for (u64 label = 1; label <= 31; ++label) {
        Label(label, fmt::format("label {}", label));
    }
    profiler->WriteTimestamp(1);
    testing::internal::CaptureStdout();
    CloseAndCollect();
    profiler_test_now = 1'000 + 4'999'999'999;
    profiler->BeginFrame();
    EXPECT_EQ(::Test::CapturedStdout(), "");
    EXPECT_EQ(profiler->CollectedFrames(), 1u);
    EXPECT_EQ(profiler->Totals().at(1).intervals, 2u);

    profiler_test_now = 1'000 + 5'000'000'000;
    testing::internal::CaptureStdout();
    profiler->BeginFrame();
    const std::string out = ::Test::CapturedStdout();
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(out.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 31u) << out;
    EXPECT_TRUE(lines[0].starts_with("GPU profile: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" ms/frame over 1 frames, 31 labels")) << lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("  ")) << lines[i];
        EXPECT_NE(lines[i].find(" ms/frame "), std::string::npos) << lines[i];
        const bool twice = lines[i].ends_with("  label 1");
        EXPECT_NE(lines[i].find(twice ? "   2.0/frame  " : "   1.0/frame  "), std::string::npos)
            << lines[i];
    }
    EXPECT_EQ(profiler->CollectedFrames(), 0u);
    EXPECT_TRUE(profiler->Totals().empty());
}

// Off, no profiler is made. On, each rasterizer installs its own on its draw
// scheduler and withdraws and destroys it when it goes, so that one made
// again on a new scheduler (a repeated registration) records into that one.
TEST_F(RasterizerTest, TheGpuProfilerBelongsToTheRasterizerThatMadeIt) {
    EXPECT_EQ(InstalledTimestampProfiler(), nullptr);
    rasterizer.reset();
    ScopedEnv profile{"QUARN_GPU_PROFILE", "1"};
    for (int registration = 0; registration < 2; ++registration) {
        rasterizer.reset();
        EXPECT_EQ(InstalledTimestampProfiler(), nullptr);
        scheduler->Finish();
        runtime.reset();
        scheduler = std::make_unique<Scheduler>(*instance, true);
        runtime = std::make_unique<Runtime>(*instance, *scheduler);
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool.get());
        TimestampProfiler* const profiler = InstalledTimestampProfiler();
        ASSERT_NE(profiler, nullptr);
        EXPECT_EQ(profiler->ProfiledScheduler(), scheduler.get());
        profiler->AddLabel(0x77, "registration");
        profiler->WriteTimestamp(0x77);
        scheduler->Finish();
    }
    rasterizer.reset();
    EXPECT_EQ(InstalledTimestampProfiler(), nullptr);
}

} // namespace
} // namespace Vulkan
