// The flip statistics' stall blocks and the process memory they report.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/presenter_interface.h"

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

} // namespace
} // namespace Libraries::VideoOut
