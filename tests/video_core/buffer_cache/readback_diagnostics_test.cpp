// The readback diagnostics: landing-latency and window reports on an injected
// clock, and completion notes written by the draw scheduler's priority thread.

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"
#include "common/captured_output.h"
#include "video_core/buffer_cache/readback_diagnostics.h"

namespace BufferCacheTest {
namespace {

// The injected time in nanoseconds. Atomic because in the last test the priority thread reads it
// for a completion note while the test thread may move it.
std::atomic<s64> g_fake_ns{0};
s64 FakeNow() {
    return g_fake_ns.load();
}

constexpr s64 kUs = 1000;
constexpr s64 kPeriod = 5'000'000'000;

// Returns what a landing prints, which is empty unless that landing closes a reporting period.
std::string Landed(VideoCore::ReadbackLatency& latency, u64 tick) {
    testing::internal::CaptureStdout();
    latency.NoteLanded(tick);
    return ::Test::CapturedStdout();
}

TEST(ReadbackLatencyTest, ReportsLandingsPerSubmissionInLatencyBuckets) {
    VideoCore::ReadbackLatency latency{FakeNow};
    g_fake_ns = 1'000'000;
    // Two readbacks queued in one submission need one completion note.
    EXPECT_TRUE(latency.NoteQueued(10));
    EXPECT_FALSE(latency.NoteQueued(10));
    EXPECT_TRUE(latency.NoteQueued(11));

    struct Landing {
        u64 tick;
        s64 after_us; // after the completion note; negative: no note
    };
    // The five timed submissions fall one into each latency bucket. Tick 10 lands twice but counts
    // once; tick 12 has no note, so it counts as landed before the waiter woke.
    const Landing landings[] = {{10, 100}, {10, 100}, {11, 300}, {12, -1},
                                {13, 1500}, {14, 3000}, {15, 700}};
    const s64 start = g_fake_ns.load();
    for (const Landing& landing : landings) {
        if (landing.after_us >= 0) {
            latency.NoteCompleted(landing.tick);
            g_fake_ns += landing.after_us * kUs;
        }
        EXPECT_EQ(Landed(latency, landing.tick), "");
    }
    // A slot already taken by a later tick: landed before the waiter woke.
    latency.NoteCompleted(20);
    // Ticks 256 apart share a slot, so the note for 276 replaces the one for 20.
    latency.NoteCompleted(20 + 256);
    EXPECT_EQ(Landed(latency, 20), "");

    // The period runs from the first landing, at start + 100 us. One nanosecond short of 5 s
    // prints nothing.
    g_fake_ns = start + 100 * kUs + kPeriod - 1;
    EXPECT_EQ(Landed(latency, 21), "");
    g_fake_ns += 1;
    // Nine submissions: ticks 10 to 15 and 20 to 22. Ticks 12, 20, 21 and 22 have no note to time
    // them by; the others average (0.1 + 0.3 + 1.5 + 3.0 + 0.7) / 5 = 1.12 ms.
    EXPECT_EQ(Landed(latency, 22),
              "Readback landing latency (5 s): 9 submissions landed, 4 before the waiter woke; "
              "after the GPU finished: 1.12 ms on average, 3.00 ms at most; <0.25 ms 1, <0.5 1, "
              "<1 1, <2 1, >=2 1\n");
    // A period without a timed landing averages 0.
    g_fake_ns += kPeriod + 1;
    EXPECT_EQ(Landed(latency, 23),
              "Readback landing latency (5 s): 1 submissions landed, 1 before the waiter woke; "
              "after the GPU finished: 0.00 ms on average, 0.00 ms at most; <0.25 ms 0, <0.5 0, "
              "<1 0, <2 0, >=2 0\n");
}

TEST(ReadbackWindowsTest, ReportsTheSixteenLargestWindowsWithTheirKinds) {
    const s64 t0 = 1'000'000'000'000;
    std::vector<std::pair<u64, u64>> pieces;
    for (u64 i = 0; i < 18; ++i) {
        // One piece in each of 18 windows of 1 MiB, from 1000 to 18,000 bytes.
        pieces.emplace_back(((0x100 + i) << 20) + 0x40, (i + 1) * 1000);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(VideoCore::AccountReadbackWindows(pieces, false, t0), "");
    {
        std::scoped_lock lock{VideoCore::g_rb_stats_mutex};
        // Kinds are keyed by address >> 20 and kept as bits: 1 prints as small, 2 | 8 as hot
        // shared. The eop kind comes from the flag of the call below.
        VideoCore::g_rb_window_kinds[0x103] |= 1;
        VideoCore::g_rb_window_kinds[0x111] |= 2 | 8;
    }
    const std::vector<std::pair<u64, u64>> eop{{0x103ULL << 20, 500'000}};
    EXPECT_EQ(VideoCore::AccountReadbackWindows(eop, true, t0 + kPeriod - 1), "");
    // An empty list still closes the period, since the report depends on the time passed.
    const std::string report = VideoCore::AccountReadbackWindows({}, false, t0 + kPeriod);
    const std::string printed = ::Test::CapturedStdout();
    EXPECT_EQ(printed, report);
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < report.size();) {
        const std::size_t end = report.find('\n', begin);
        lines.push_back(report.substr(begin, end - begin));
        begin = end + 1;
    }
    ASSERT_EQ(lines.size(), 17u) << report;
    // 171,000 bytes of pieces and 500,000 of end-of-pipe data make 671,000, printed as 0.7 MB.
    EXPECT_EQ(lines[0], "Readback windows (5 s): 0.7 MB in 18 windows");
    // Window 0x103 leads with 4000 + 500,000 bytes. The rest follow by falling size, so 0x102
    // comes last and the two smallest, 0x101 and 0x100, are left out.
    EXPECT_EQ(lines[1], "  0x10300000: 0.5 MB, 2 pieces, small eop ");
    EXPECT_EQ(lines[2], "  0x11100000: 0.0 MB, 1 pieces, hot shared ");
    EXPECT_EQ(lines[3], "  0x11000000: 0.0 MB, 1 pieces, ");
    EXPECT_EQ(lines[16], "  0x10200000: 0.0 MB, 1 pieces, ");
    // The maps start over.
    testing::internal::CaptureStdout();
    EXPECT_EQ(VideoCore::AccountReadbackWindows(eop, false, t0 + 2 * kPeriod + 1),
              "Readback windows (5 s): 0.5 MB in 1 windows\n  0x10300000: 0.5 MB, 1 pieces, \n");
    ::Test::CapturedStdout();
}

// The completion notes come from the scheduler's priority thread while this
// thread lands: the slots are shared between the two.
TEST_F(BufferCacheFixture, LatencyNotesFromThePriorityThreadRaceNoLanding) {
    VideoCore::ReadbackLatency latency{FakeNow};
    g_fake_ns = 0;
    constexpr u32 kSubmissions = 64;
    std::string report;
    u32 queued = 0;
    std::atomic<u32> completed{0};
    for (u32 i = 0; i < kSubmissions; ++i) {
        const u64 tick = scheduler->CurrentTick();
        if (latency.NoteQueued(tick)) {
            ++queued;
            scheduler->DeferPriorityOperationAt(tick, [&latency, &completed, tick] {
                latency.NoteCompleted(tick);
                // Counted after the note is written, so the closing loop cannot see the full count
                // while a note is still using the slots.
                completed.fetch_add(1);
                completed.notify_all();
            });
        }
        scheduler->Flush();
        // This thread and the priority thread both wait for the same tick, so a landing may come
        // before or after its note. The final check therefore leaves out how many came before.
        scheduler->GetMasterSemaphore()->Wait(tick);
        if (i + 1 == kSubmissions) {
            // The clock stands at 0 until the last landing, so the period closes there and the one
            // report covers all 64 submissions.
            g_fake_ns = kPeriod;
        }
        report += Landed(latency, tick);
    }
    scheduler->Finish();
    // The notes reach `latency` on the priority thread; it outlives them all.
    for (u32 seen = completed.load(); seen != queued; seen = completed.load()) {
        completed.wait(seen);
    }
    EXPECT_TRUE(report.starts_with(
        fmt::format("Readback landing latency (5 s): {} submissions landed, ", kSubmissions)))
        << report;
}

} // namespace
} // namespace BufferCacheTest
