// The driver's submission switches, read once per process: each test sets
// its switch before the first submission of its process.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "gnmdriver_fixture.h"

namespace GnmDriverTest {
namespace {

using AmdGpu::PM4ItOpcode;

class SubmitSwitchFixture : public GnmDriverFixture {
protected:
    void SetUp() override {
        GnmDriverFixture::SetUp();
        LiverpoolTest::Stream stream;
        stream.Packet(PM4ItOpcode::Nop, {0});
        buffer = stream.ToGuest();
    }
    s32 Submit() {
        const u32* dcb[] = {buffer.data()};
        u32 sizes[] = {static_cast<u32>(buffer.size_bytes())};
        return sceGnmSubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr);
    }
    // Ends a frame while the GPU command thread is held, so that the
    // submission lock is set; returns the release of the thread.
    std::promise<void> EndFrameWithWorkInFlight() {
        std::promise<void> release;
        liverpool->SendCommand([held = release.get_future().share()] { held.wait(); });
        EXPECT_EQ(Submit(), 0);
        EXPECT_EQ(sceGnmSubmitDone(), 0);
        EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
        return release;
    }

    std::span<const u32> buffer;
};

// Submissions go on while the lock is set; the lock is still set, reported
// and cleared as without the switch.
TEST_F(SubmitSwitchFixture, WithoutWaitsSubmissionsPassTheLock) {
    setenv("QUARN_SUBMIT_NO_WAIT", "1", 1);
    std::promise<void> release = EndFrameWithWorkInFlight();
    auto next_frame = std::async(std::launch::async, [&] { return Submit(); });
    EXPECT_EQ(next_frame.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0) << "the lock stays set until the GPU is idle";
    release.set_value();
    EXPECT_EQ(next_frame.get(), 0);
    EXPECT_TRUE(LiverpoolTest::WaitFor([] { return sceGnmAreSubmitsAllowed() == 1; }));
    WaitIdle();
}

// Two held submissions five seconds apart: the second reports the window.
TEST_F(SubmitSwitchFixture, WaitStatisticsReportTheHeldSubmissionsEveryFiveSeconds) {
    setenv("QUARN_SUBMIT_WAIT_STATS", "1", 1);
    testing::internal::CaptureStdout();
    const auto held_submission = [&] {
        std::promise<void> release = EndFrameWithWorkInFlight();
        std::atomic<bool> submitting{false};
        auto next_frame = std::async(std::launch::async, [&] {
            submitting = true;
            return Submit();
        });
        // A submission that only reached its wait after the release would
        // find the lock cleared and wait for nothing: the GPU stays held
        // until the submitting thread has run, and long after.
        EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return submitting.load(); }));
        EXPECT_EQ(next_frame.wait_for(std::chrono::milliseconds{200}),
                  std::future_status::timeout);
        release.set_value();
        EXPECT_EQ(next_frame.get(), 0);
    };
    const auto start = std::chrono::steady_clock::now();
    held_submission();
    std::this_thread::sleep_for(std::chrono::milliseconds{5050});
    held_submission();
    const double span_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    WaitIdle();
    const std::string out = ::Test::CapturedStdout();

    const auto at = out.find("Submit waits (5 s): ");
    ASSERT_NE(at, std::string::npos) << out;
    unsigned waits = 0;
    double total_ms = 0;
    double percent = 0;
    double longest_ms = 0;
    ASSERT_EQ(
        std::sscanf(out.c_str() + at,
                    "Submit waits (5 s): %u waits, %lf ms in all (%lf%% of the time), longest "
                    "%lf ms\n",
                    &waits, &total_ms, &percent, &longest_ms),
        4)
        << out;
    EXPECT_EQ(waits, 2u);
    EXPECT_GT(longest_ms, 0.0);
    EXPECT_GT(total_ms, longest_ms) << "two waits";
    // The window runs from the first wait's start to the second's end: five
    // seconds or more, within the time the test took.
    EXPECT_LE(percent, 100.0 * total_ms / 5000.0 + 0.1);
    EXPECT_GE(percent, 100.0 * total_ms / span_ms - 0.1);
    EXPECT_EQ(out.find("Submit waits (5 s): ", at + 1), std::string::npos) << out;
}

} // namespace
} // namespace GnmDriverTest
