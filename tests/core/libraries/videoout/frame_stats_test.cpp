// The flip statistics' stall blocks, the process memory they report, and the
// one switch rule that the report and the counters it reads share.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/quarn_stats.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/presenter_interface.h"
#include "host/child_process.h"

namespace Libraries::VideoOut {
namespace {

class CountingSources final : public FrameStatsSources {
public:
    void NoteStall(double milliseconds) override {
        ++stalls;
        last_stall_ms = milliseconds;
    }
    u32 stalls = 0;
    double last_stall_ms = 0.0;
};

TEST(FrameStats, OnlyALongFrameAfterTheFirstFlipPrintsAStallBlock) {
    CountingSources sources;
    NullPresenter presenter;
    FrameStats stats{sources, presenter};
    std::this_thread::sleep_for(std::chrono::milliseconds{45});

    testing::internal::CaptureStdout();
    stats.OnFlip();
    stats.OnFlip();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(sources.stalls, 0u);

    std::this_thread::sleep_for(std::chrono::milliseconds{45});
    testing::internal::CaptureStdout();
    stats.OnFlip();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Stall: ", 0), 0u) << out;
    EXPECT_NE(out.find("       fault handlers: "), std::string::npos);
    EXPECT_NE(out.find("       GPU thread page faults "), std::string::npos);
    EXPECT_EQ(sources.stalls, 1u);
    EXPECT_GT(sources.last_stall_ms, 40.0);
}

TEST(FrameStats, ProcessMemoryIsTheProcessOwn) {
    u64 private_bytes = 0;
    u64 resident_bytes = 0;
    FrameStats::ProcessMemory(private_bytes, resident_bytes);
    EXPECT_GT(private_bytes, 0u);
    EXPECT_GE(resident_bytes, private_bytes);
}

// Run by the test below in a process of its own, with the switch set.
TEST(FrameStats, DISABLED_SwitchChild) {
    std::printf("counters measured %d, report printed %d\n", QuarnStats::enabled ? 1 : 0,
                FrameStatsOn() ? 1 : 0);
}

// The report prints exactly when the counters it shows are measured: "true"
// or "yes" turn neither on, so no report shows timings that read 0 unmeasured.
TEST(FrameStats, TheReportAndTheCountersReadTheSwitchByOneRule) {
    struct Case {
        const char* value;
        int on;
    };
    for (const Case& c : {Case{"1", 1}, Case{"true", 0}, Case{"yes", 0}, Case{"2", 0}}) {
        const ::Test::ChildResult child = ::Test::RunChild(
            {"/proc/self/exe", "--gtest_also_run_disabled_tests",
             "--gtest_filter=FrameStats.DISABLED_SwitchChild"},
            {std::string{"QUARN_FRAME_STATS="} + c.value}, 60);
        ASSERT_TRUE(child.exited && child.status == 0) << child.out << child.err;
        const std::string expected =
            "counters measured " + std::to_string(c.on) + ", report printed " + std::to_string(c.on);
        EXPECT_NE(child.out.find(expected), std::string::npos) << c.value << "\n" << child.out;
    }
}

} // namespace
} // namespace Libraries::VideoOut
