// The fault and readback diagnostics behind switches that are read once per
// process: each test sets its switches before their first read.

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache_fault_fixture.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_diagnostics.h"

namespace BufferCacheTest {
namespace {

// Feeds the buffer cache's process-wide counters, first by hand and later through real page
// faults, and compares the report text that ReadMemoryStats builds from them. The Note functions
// fill global counters and maps; Count returns a report once five seconds of the caller's clock
// have passed, and zeroes what it printed. The counters outlive a test just as the switches do, so
// the exact numbers expected here need a fresh process for each test. The fault tests add a
// settable clock and a gate, which fix the order in which the threads meet.
constexpr u64 kMiB = 1ULL << 20;
constexpr s64 kSecond = 1'000'000'000;

TEST(BufferDiagnostics, WithNoSwitchNothingIsNoted) {
    EXPECT_FALSE(VideoCore::FaultStatsEnabled());
    EXPECT_FALSE(VideoCore::ReadbackStatsEnabled());
    VideoCore::NoteGpuWriter(0x1000'0000, 64, 0x1234);
    VideoCore::NoteReadbackKind(0x1000'0000, 64, VideoCore::kReadbackHot);
    // The note above fell into window 0x1000'0000 >> 20 = 0x100. The empty string stands for
    // statistics that are off; with them on, a window without writers gives "; written by no
    // shader".
    EXPECT_EQ(VideoCore::WindowWriters(0x100), "");
    std::scoped_lock lock{VideoCore::g_rb_stats_mutex};
    EXPECT_TRUE(VideoCore::g_rb_window_kinds.empty());
}

// The readback switch alone turns the writer statistics on; one write of
// 100 MiB names its shader in its first 64 windows only.
TEST(BufferDiagnostics, ReadbackStatsNameTheWritersOfSixtyFourWindows) {
    setenv("QUARN_READBACK_STATS", "1", 1);
    EXPECT_TRUE(VideoCore::FaultStatsEnabled());
    // Enabled is true through the readback switch as well; Switch answers for QUARN_FAULT_STATS
    // alone.
    EXPECT_FALSE(VideoCore::FaultStatsSwitch());
    const u64 window = 0x2000'0000 >> 20;
    // Starting 16 bytes into window 0x200, 100 MiB reach into 101 windows, the last being 0x264.
    // Noting stops after 64 of them, at 0x23f.
    VideoCore::NoteGpuWriter(0x2000'0000 + 16, 100 * kMiB, 0x1c957b01);
    VideoCore::NoteGpuWriter(0x2000'0000, 8, 0x809864d3);
    VideoCore::NoteGpuWriter(0x2000'0000, 8, 0x809864d3);
    VideoCore::NoteGpuWriter(0x2000'0000, 0, 0xdead);
    EXPECT_EQ(VideoCore::WindowWriters(window), "; written by 1c957b01x1 809864d3x2");
    EXPECT_EQ(VideoCore::WindowWriters(window + 63), "; written by 1c957b01x1");
    // Window 0x240 lies inside the big write too, but it is the 65th.
    EXPECT_EQ(VideoCore::WindowWriters(window + 64), "; written by no shader");

    // Kinds are ORed into every window a range touches.
    VideoCore::NoteReadbackKind(0x3000'0000 - 4, 8, VideoCore::kReadbackSmall);
    // The range before this one put four bytes into window 0x2ff and four into 0x300, while this
    // one touches 0x300 alone. The empty range that follows makes no entry, so two windows remain.
    VideoCore::NoteReadbackKind(0x3000'0000, 4, VideoCore::kReadbackShared);
    VideoCore::NoteReadbackKind(0x3010'0000, 0, VideoCore::kReadbackCp);
    std::scoped_lock lock{VideoCore::g_rb_stats_mutex};
    const auto& kinds = VideoCore::g_rb_window_kinds;
    EXPECT_EQ(kinds.size(), 2u);
    EXPECT_EQ(VideoCore::ReadbackKindWords(kinds.at((0x3000'0000 >> 20) - 1)), "small ");
    EXPECT_EQ(VideoCore::ReadbackKindWords(kinds.at(0x3000'0000 >> 20)), "small shared ");
    EXPECT_EQ(VideoCore::ReadbackKindWords(0x1F), "small hot cp shared eop ");
}

// The download statistics print every 5 s what the counters gathered, and
// zero them.
TEST(BufferDiagnostics, DownloadStatisticsReport) {
    setenv("QUARN_FAULT_STATS", "1", 1);
    setenv("QUARN_READ_SOURCES", "1", 1);
    ASSERT_TRUE(VideoCore::FaultStatsSwitch());
    ASSERT_TRUE(VideoCore::FaultStatsEnabled());

    // The first argument tells whether the write hit GPU-written bytes, the second how many such
    // bytes count for the fault. A miss with 200 bytes is "elsewhere in a GPU-written page", a
    // miss with 0 "elsewhere in the window". The average runs over all four faults: (600 + 200 +
    // 200 + 0) / 4 = 250.0.
    VideoCore::NoteWriteFault(true, 600);
    VideoCore::NoteWriteFault(true, 200);
    VideoCore::NoteWriteFault(false, 200);
    VideoCore::NoteWriteFault(false, 0);
    VideoCore::g_lazy_writes = 3;
    VideoCore::g_lazy_cpu_wins = 4;
    VideoCore::g_direct_page_reads = 6;
    VideoCore::g_waited_page_reads = 7;
    // The two line counters don't overlap: the report adds them, 2 + 1 = 3 lines.
    VideoCore::g_guard_lines = 2;
    VideoCore::g_guard_lazy_lines = 1;
    VideoCore::g_guard_bytes = 192;
    // Downloads are grouped by their exact set of flags, so these two equal calls make [read]=2
    // and each of the two different sets below gets an entry of its own.
    VideoCore::NoteFullDownload({.write = false});
    VideoCore::NoteFullDownload({.write = false});
    VideoCore::NoteFullDownload({.write = true, .on_gpu = true});
    VideoCore::NoteFullDownload({.write = true, .lazy = true, .pending = true, .inflight = true,
                                 .open = true});
    VideoCore::g_old_byte_fetches = 1;
    for (u32 i = 0; i < 4; ++i) {
        VideoCore::g_fetch_refused[i] = i + 1;
    }
    VideoCore::g_read_on_gpu_bytes = 1;
    VideoCore::g_read_same_page = 2;
    // The wait is a part of this time, not an addition: 1.5 ms in all, 0.5 ms of it waiting.
    VideoCore::g_read_queue_us = 1500;
    VideoCore::g_read_wait_us = 500;
    VideoCore::g_pieces_recurring = 3;
    VideoCore::g_pieces_protected = 4;
    // Pieces are counted by address and size together. The size 0x20000 below is capped and prints
    // as 65535; cut to 16 bits it would be 0.
    VideoCore::NoteReadPiece(0x1000, 64);
    VideoCore::NoteReadPiece(0x1000, 64);
    VideoCore::NoteReadPiece(0x2000, 0x20000);
    VideoCore::g_deferred_fences = 2;
    VideoCore::g_deferred_us = 3000;
    VideoCore::g_deferred_max_us = 2500;
    VideoCore::g_readback_bytes = 2'500'000;
    VideoCore::g_swept_pages = 1;
    VideoCore::g_swept_windows = 2;
    VideoCore::g_async_readbacks = 1;
    VideoCore::g_readback_waits = 2;
    VideoCore::g_readback_read_waits = 3;
    VideoCore::g_readback_yields = 4;
    VideoCore::NoteGpuWriter(0x1000'0000, 16, 0xabcdef);
    VideoCore::NoteGpuByteRead(0x1000'0010);
    VideoCore::NoteGpuByteRead(0x1000'0020);
    VideoCore::NoteGpuByteRead(0x1000'0010);

    const VideoCore::TrackingSizes tracking{.shared_page_writes = 5,
                                            .lazy_pages = 1,
                                            .pending_readbacks = 2,
                                            .page_writes = 3,
                                            .gpu_written_ranges = 4};
    const auto sizes = [&tracking] { return tracking; };
    VideoCore::ReadMemoryStats stats;
    // The arguments are the address, whether the access is a write, and the time in nanoseconds.
    // The period runs from this call at 0, and one nanosecond short of 5 s still gives no report.
    EXPECT_EQ(stats.Count(0x1000'0000, false, 0, sizes), std::nullopt);
    EXPECT_EQ(stats.Count(0x1000'0040, false, kSecond, sizes), std::nullopt);
    EXPECT_EQ(stats.Count(0x1010'0000, true, 5 * kSecond - 1, sizes), std::nullopt);
    // The call that completes the period is part of its own report: the reads at 0, 1 and 5 s make
    // 3, all in window 0x10000000.
    const std::optional<std::string> report = stats.Count(0x1000'0080, false, 5 * kSecond, sizes);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report,
              "Download stats (5 s): 3 for CPU reads, 1 for CPU writes into GPU data\n"
              "  CPU write faults: 2 on GPU-written bytes, 1 elsewhere in a GPU-written page, 1 "
              "elsewhere in the window; 250.0 GPU-written bytes per faulting page\n"
              "  lazy writes (no download): 3; GPU-written bytes the CPU overwrote later: 4; "
              "writes into pages shared with GPU data: 5; pages fetched without waiting for "
              "queued GPU work: 6 (7 after waiting for their own write only)\n"
              "  readback guard: 3 lines the game wrote after the GPU kept from late GPU data "
              "(192 bytes), 1 of them on shared/lazy pages\n"
              "  full downloads by case: [read]=2 [write,onGPU]=1 "
              "[write,lazy,pending,inflight,open]=1\n"
              "  pages with old GPU bytes fetched on the second queue: 1\n"
              "  page fetches refused: lazy page 1, pending readback 2, no GPU write tick 3, "
              "written in the open command buffer 4\n"
              "  tracking: 1 lazy/shared pages, 2 pending readbacks, 3 pages with GPU write "
              "records, 4 GPU-written ranges\n"
              "  CPU read faults on readback pages: 1 on the GPU bytes, 2 elsewhere on their "
              "page; 1.5 ms in all, 0.5 ms of it waiting for the GPU; readback pieces: 3 "
              "recurring (readable), 4 new (protected)\n"
              "    read piece 0x1000+64: 2\n"
              "    read piece 0x2000+65535: 1\n"
              "  ray-cast fences written after their readback: 2, 1.50 ms on average, 2.50 ms "
              "at most\n"
              "  readback bytes: 2.5 MB; swept: 1 pages with finished GPU writes, 2 cooled hot "
              "windows\n"
              "  async readbacks: 1; CPU writes that waited for one: 2, CPU reads: 3; CPU "
              "writes into pending ray-cast results: 4\n"
              "  read 0x10000000 (1 MiB): 3; written by 00abcdefx1\n"
              "  write 0x10100000 (1 MiB): 1; written by no shader\n"
              "  reads of GPU bytes in 0x10000000 (1 MiB): 3 at 0x10000010x2 0x10000020x1; "
              "written by 00abcdefx1\n");

    // Everything printed was zeroed; deferrals print only when there were some.
    VideoCore::g_fetch_deferrals = 2;
    const auto next = stats.Count(0x1000'0000, false, 10 * kSecond, sizes);
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(next->find("Download stats (5 s): 1 for CPU reads, 0 for CPU writes"),
              std::string::npos);
    EXPECT_NE(next->find("  full downloads by case:\n"), std::string::npos);
    EXPECT_NE(next->find("  write fetches waited for on the faulting thread: 2 "
                         "(QUARN_FETCH_NO_BLOCK)\n"),
              std::string::npos);
    // A period without write faults prints an average of 0.0, so the empty count must not be
    // divided by.
    EXPECT_NE(next->find("0.0 GPU-written bytes per faulting page"), std::string::npos);
    EXPECT_NE(next->find("  ray-cast fences written after their readback: 0, 0.00 ms on average, "
                         "0.00 ms at most\n"),
              std::string::npos);
    EXPECT_EQ(next->find("read piece"), std::string::npos);
    EXPECT_EQ(next->find("reads of GPU bytes"), std::string::npos);
}

// Game threads count while one of them reports: no count is lost or printed
// twice.
TEST(BufferDiagnostics, CountingFromManyThreadsLosesNothing) {
    setenv("QUARN_FAULT_STATS", "1", 1);
    setenv("QUARN_READ_SOURCES", "1", 1);
    constexpr u32 kThreads = 4;
    constexpr u32 kCalls = 2000;
    VideoCore::ReadMemoryStats stats;
    // The threads share a clock that moves 10 ms per call, so 8000 calls cover 80 s and a report
    // falls due about every 500 calls. A thread can be overtaken between taking its time and
    // calling Count, which therefore sees times out of order.
    std::atomic<s64> clock{0};
    std::mutex reports_mutex;
    u64 reported_faults = 0;
    const auto sizes = [] { return VideoCore::TrackingSizes{}; };
    // Reads the number of faults on GPU-written bytes; stoull stops at the text behind it. The
    // threads note no other kind of write fault, so this number is the whole count.
    const auto faults_in = [](const std::string& report) {
        const std::string key = "  CPU write faults: ";
        const std::size_t at = report.find(key);
        return at == std::string::npos ? 0 : std::stoull(report.substr(at + key.size()));
    };
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (u32 i = 0; i < kCalls; ++i) {
                const u64 addr = 0x1000'0000 + (u64{t} << 20) + i * 64;
                VideoCore::NoteWriteFault(true, 64);
                VideoCore::NoteGpuWriter(addr, 64, t);
                VideoCore::NoteGpuByteRead(addr);
                VideoCore::NoteReadPiece(addr, 64);
                const s64 now = clock.fetch_add(kSecond / 100);
                if (const auto report = stats.Count(addr, (i & 1) != 0, now, sizes)) {
                    std::scoped_lock lock{reports_mutex};
                    reported_faults += faults_in(*report);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Faults noted after the last report are still in the counter, so reports and remainder must
    // add up to 4 * 2000 = 8000. A smaller sum means a count was lost between printing and
    // zeroing, a larger one that it was printed twice. After the joins the sum needs no lock.
    EXPECT_EQ(reported_faults + VideoCore::g_write_fault_overlap.load(), u64{kThreads} * kCalls);
}

std::atomic<s64> g_diagnostics_now{1'000'000'000'000};
s64 DiagnosticsNow() {
    return g_diagnostics_now.load();
}

// Real faults of game threads, served on the command thread: a read of a
// submitted readback's bytes, a write into GPU data of the open command
// buffer, and 5 s later a third access, at whose start the statistics print.
class FaultStatistics : public CacheFaultFixture {
protected:
    std::string FaultsAndReport() {
        buffers->steady_now = DiagnosticsNow;
        const u64 base = FreshGuest(3 * kRegion);
        // Sixteen bytes in, so that the report shows the faulting address apart from the start of
        // its piece.
        read_at = base + 16;
        GpuFill(base, 0x100, 0xF6F6F6F6);
        const std::pair<u64, u64> range{base, 0x100};
        buffers->DownloadRangesAsync({&range, 1}, true, false, false);
        // The submission is held at the gate, so the readback can't finish before the read below
        // has faulted.
        SubmitGated();
        buffers->CompleteReadbacks(false, ~0ULL);
        // Taken before the thread starts: wait returns at once if the count has already moved, so
        // an early fault isn't missed.
        const u32 faults = rasterizer->read_faults.load();
        std::jthread game{[this] { Read(read_at); }};
        rasterizer->read_faults.wait(faults);
        OpenGate();
        game.join();

        write_at = base + kRegion + 8;
        // Not submitted, so the write finds the fill in the open command buffer. It covers two
        // pages, yet the report gives 4096 bytes per fault, those of the faulting page alone.
        GpuFill(write_at - 8, 2 * kPage, 0xB2B2B2B2);
        testing::internal::CaptureStdout();
        OnGameThread([this] { Write(write_at, 1); });
        g_diagnostics_now += 5'000'000'000;
        const u64 third = base + 2 * kRegion;
        GpuFill(third, kPage, 0xC3C3C3C3);
        // The report includes this access among its 2 writes, but is built before the write fault
        // is noted, so that note stays in the counter for the next period.
        OnGameThread([third] { Write(third, 2); });
        return testing::internal::GetCapturedStdout();
    }

    static void Write(u64 addr, u32 value) {
        *reinterpret_cast<volatile u32*>(addr) = value;
    }
    // Volatile forces the load although the caller drops the value; without it there might be no
    // fault.
    static u32 Read(u64 addr) {
        return *reinterpret_cast<volatile const u32*>(addr);
    }

    static constexpr u64 kPage = 0x1000;
    static constexpr u64 kRegion = VideoCore::MemoryTracker::kRegionSize;
    u64 read_at = 0;
    u64 write_at = 0;
};

// The fixture is set up before the body runs, so its setup must not read these switches.
TEST_F(FaultStatistics, RealFaultsAreCountedInTheReport) {
    setenv("QUARN_FAULT_STATS", "1", 1);
    setenv("QUARN_READ_SOURCES", "1", 1);
    const std::string out = FaultsAndReport();
    const std::string read_window = fmt::format("{:#x}", read_at >> 20 << 20);
    for (const std::string& line : {
             std::string{"Download stats (5 s): 1 for CPU reads, 2 for CPU writes into GPU data\n"},
             std::string{"  CPU write faults: 1 on GPU-written bytes, 0 elsewhere in a GPU-written "
                         "page, 0 elsewhere in the window; 4096.0 GPU-written bytes per faulting "
                         "page\n"},
             std::string{"  full downloads by case: [write,onGPU,open]=1\n"},
             fmt::format("    read piece {:#x}+256: 1\n", read_at - 16),
             fmt::format("  reads of GPU bytes in {} (1 MiB): 1 at {:#x}x1; written by no "
                         "shader\n",
                         read_window, read_at),
             fmt::format("  read {} (1 MiB): 1; written by no shader\n", read_window),
             fmt::format("  write {:#x} (1 MiB): 1; written by no shader\n",
                         write_at >> 20 << 20)}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    }
    EXPECT_NE(out.find("  CPU read faults on readback pages: 1 on the GPU bytes, 0 elsewhere"),
              std::string::npos)
        << out;
    // The third write is counted after the report, in the next period.
    EXPECT_EQ(VideoCore::g_write_fault_overlap.load(), 1u);
}

TEST_F(FaultStatistics, WithTheSwitchOffNothingIsCounted) {
    const std::string out = FaultsAndReport();
    EXPECT_EQ(out.find("Download stats"), std::string::npos) << out;
    EXPECT_EQ(VideoCore::g_write_fault_overlap.load(), 0u);
    EXPECT_EQ(VideoCore::g_write_fault_gpu_bytes.load(), 0u);
    // The faults took their full downloads all the same.
    u32 downloads = 0;
    // These counts are kept with the switch off too. Summed over all flag sets they give the two
    // writes; the read was served by its readback and took no full download.
    for (const auto& count : VideoCore::g_download_reasons) {
        downloads += count.load();
    }
    EXPECT_EQ(downloads, 2u);
}

} // namespace
} // namespace BufferCacheTest
