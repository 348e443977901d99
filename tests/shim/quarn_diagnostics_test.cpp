// What video out's flip statistics read through the process-wide diagnostics.

#include <string>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "shim/quarn_diagnostics.h"
#include "shim/quarn_profiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_stats.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"

namespace QuarnDiagnostics {
namespace {

// The compile counters are read as they stand, or taken: all set to 0 but
// the per-kind ones, whose differences the stall lines print.
TEST(DiagnosticsFrameSources, ReadAndTakeTheCompileCountersAndDirectRecordings) {
    FrameSources sources;
    Vulkan::g_quarn_compiles = 3;
    Vulkan::g_quarn_compile_ns = 4'000;
    Vulkan::g_quarn_capture_ns = 5;
    Vulkan::g_quarn_async_ns = 6;
    Vulkan::g_quarn_compile_wait_ns = 7;
    Vulkan::g_quarn_snapshot_ns = 8;
    Vulkan::g_quarn_guest_wait_ns = 9;
    Vulkan::g_quarn_pending_draws = 10;
    Vulkan::g_quarn_compile_kind_count[5] = 2;
    Vulkan::g_quarn_compile_kind_ns[5] = 1'500;
    Vulkan::Scheduler::direct_recordings = 4;

    for (const bool take : {false, true}) {
        const Libraries::VideoOut::CompileCounters counters =
            take ? sources.TakeCompileCounters() : sources.ReadCompileCounters();
        EXPECT_EQ(counters.compiles, 3u);
        EXPECT_EQ(counters.compile_ns, 4'000u);
        EXPECT_EQ(counters.capture_ns, 5u);
        EXPECT_EQ(counters.async_ns, 6u);
        EXPECT_EQ(counters.compile_wait_ns, 7u);
        EXPECT_EQ(counters.snapshot_ns, 8u);
        EXPECT_EQ(counters.guest_wait_ns, 9u);
        EXPECT_EQ(counters.pending_draws, 10u);
        EXPECT_EQ(counters.kind_count[5], 2u);
        EXPECT_EQ(counters.kind_ns[5], 1'500u);
    }
    const Libraries::VideoOut::CompileCounters after = sources.ReadCompileCounters();
    EXPECT_EQ(after.compiles + after.compile_ns + after.capture_ns + after.async_ns +
                  after.compile_wait_ns + after.snapshot_ns + after.guest_wait_ns +
                  after.pending_draws,
              0u);
    EXPECT_EQ(after.kind_count[5], 2u);
    EXPECT_EQ(sources.TakeDirectRecordings(), 4u);
    EXPECT_EQ(sources.TakeDirectRecordings(), 0u);
}

// The renderer's own figures come from its sources while one is registered.
TEST(DiagnosticsFrameSources, TheRenderersFiguresComeFromItsOwnSources) {
    class RendererSources final : public Libraries::VideoOut::FrameStatsSources {
    public:
        bool DeviceMemory(u64& used_bytes, u64& budget_bytes) override {
            used_bytes = 1;
            budget_bytes = 2;
            return true;
        }
        void ReportCompilerStats() override {
            ++compiler_reports;
        }
        void ReportAllocatorMemory() override {
            ++allocator_reports;
        }
        int compiler_reports = 0;
        int allocator_reports = 0;
    };
    FrameSources sources;
    u64 used = 7;
    u64 budget = 7;
    EXPECT_FALSE(sources.DeviceMemory(used, budget));
    EXPECT_EQ(used + budget, 0u);
    sources.ReportCompilerStats();
    sources.ReportAllocatorMemory();

    RendererSources renderer;
    sources.SetRenderer(&renderer);
    EXPECT_TRUE(sources.DeviceMemory(used, budget));
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(budget, 2u);
    sources.ReportCompilerStats();
    sources.ReportAllocatorMemory();
    EXPECT_EQ(renderer.compiler_reports, 1);
    EXPECT_EQ(renderer.allocator_reports, 1);
}

// Run with QUARN_PERF_DIAG=1 and QUARN_PROFILE_STALLS=1: the wait report
// prints the scheduler's table, and stalls are counted.
TEST(DiagnosticsFrameSources, ReportWaitsAndNoteStalls) {
    FrameSources sources;
    // Only this site: what other tests of the process waited for goes first.
    Vulkan::WaitDiagnostics::Get().TakeSites();
    Vulkan::WaitDiagnostics::Get().Add("/src/frame.cpp", 12, 1'000'000, 2'000'000);
    testing::internal::CaptureStdout();
    sources.ReportWaits();
    EXPECT_EQ(::Test::CapturedStdout(),
              "Wait profile: frame.cpp:12; 1 calls, CPU submit 1.000 ms, semaphore wait 2.000 ms, "
              "max wait 2.000 ms\n");

    const u32 stalls = QuarnProfiler::StallCount();
    sources.NoteStall(45.0);
    EXPECT_EQ(QuarnProfiler::StallCount(), stalls + 1);
    // The scopes carry no behaviour.
    QuarnProfiler::Start(1, "scope");
    quarn_profile_current();
    EXPECT_EQ(QuarnProfiler::StallCount(), stalls + 1);
}

} // namespace
} // namespace QuarnDiagnostics
