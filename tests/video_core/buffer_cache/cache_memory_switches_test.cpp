// The fetch, static-binding, arena-reclaim and readback switches of the buffer
// cache, each read once per process: every test is a process of its own that
// sets several switches before their first reads and checks what each changes.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "buffer_cache_fixture.h"
#include "common/captured_output.h"
#include "gpu_gate.h"
#include "host/scoped_env.h"
#include "video_core/buffer_cache/buffer_diagnostics.h"
#include "video_core/buffer_cache/readback_diagnostics.h"

namespace BufferCacheTest {
namespace {

using Clock = std::chrono::steady_clock;

u32 FullDownloads() {
    u32 total = 0;
    for (const auto& count : VideoCore::g_download_reasons) {
        total += count.load();
    }
    return total;
}

// The steady clock of the reclaim and of readback ages, moved by the tests.
s64 g_cache_clock = 1'000'000'000'000;
s64 CacheClock() {
    return g_cache_clock;
}

class CacheMemorySwitches : public BufferCacheFixture {
protected:
    // GPU work writing the range, recorded in the open command buffer.
    void GpuFill(u64 addr, u64 size, u32 value) {
        const auto [arena, offset] = cache->ObtainBuffer(addr, static_cast<u32>(size), true, false);
        runtime->FillBuffer(arena, offset, size, value);
    }
    // Whether a read-only range of the size is bound in place (static) at
    // the third tick it is asked for, as a draw in three frames would.
    bool StaticAtTheThirdTick(u64 addr, u32 size) {
        bool bound_static = false;
        for (int tick = 0; tick < 3; ++tick) {
            cache->ObtainBuffer(addr, size, false, false);
            bound_static = VideoCore::g_obtained_static;
            scheduler->Flush();
        }
        return bound_static;
    }
    // 80 MiB resident outside guest memory in 1 MiB windows, every window used
    // at epoch 1; the reclaim's clock is the test's.
    void MakeEightyWindowsResident() {
        cache->steady_now = CacheClock;
        constexpr u64 kStart = 0x80'0000'0000ULL;
        const u64 first = kStart / kBlock;
        const u64 last = first + 80 * 16 - 1;
        cache->EnsureResident(cache->GetArena(first, last), first, last);
        ASSERT_EQ(cache->ResidentBlocks() * kBlock, 80ULL << 20);
    }
    // One reclaim pass per 2 s of the clock; returns what they printed.
    std::string ReclaimPasses(int passes) {
        testing::internal::CaptureStdout();
        for (int pass = 0; pass < passes; ++pass) {
            g_cache_clock += 2'000'000'000;
            cache->ReclaimArenaMemory();
            scheduler->Finish();
        }
        return ::Test::CapturedStdout();
    }
    // A readback of a GPU-written page, queued in the open command buffer.
    u64 QueueReadback(u64 page, u32 value) {
        GpuFill(page, kPage, value);
        const std::pair<u64, u64> range{page, kPage};
        cache->DownloadRangesAsync({&range, 1}, false, false, false);
        return scheduler->CurrentTick();
    }
};

// Switched off: write faults fetch no window in one copy (the line says so),
// a write beside GPU bytes in flight makes no lazy page, and a one-page write
// does not wait to read the page directly: the GPU data comes in by a full
// download. A range needs 4096 bytes to be bound statically. The reclaim takes
// windows unused for 6 s. The ranges without the memo of recent additions are
// still recorded. Landing latencies are reported every 5 s.
TEST_F(CacheMemorySwitches, FetchStaticReclaimAndLatencySwitches) {
    setenv("QUARN_FETCH_BATCH_MAPPED", "0", 1);
    setenv("QUARN_SHARED_WRITES", "0", 1);
    setenv("QUARN_WAIT_PAGE_READ", "0", 1);
    setenv("QUARN_STATIC_MIN_BYTES", "4096", 1);
    setenv("QUARN_ARENA_LIMIT_MB", "10", 1);
    setenv("QUARN_ARENA_RECLAIM_AGE_S", "3", 1);
    setenv("QUARN_GPU_RANGE_CACHE", "0", 1);
    setenv("QUARN_READBACK_LATENCY", "1", 1);
    ASSERT_TRUE(cache->ArenasHostVisible());

    {
        SCOPED_TRACE("reclaim age");
        MakeEightyWindowsResident();
        const std::string two = ReclaimPasses(2);
        EXPECT_EQ(two.find("gave back"), std::string::npos) << two;
        EXPECT_EQ(cache->ResidentBlocks() * kBlock, 80ULL << 20);
        const std::string third = ReclaimPasses(1);
        EXPECT_NE(third.find("GPU: buffer arenas gave back 32 MiB (32 windows unused for 6 s or "
                             "more; 0 kept: GPU data or in use); 48 MiB in use, limit 64 MiB\n"),
                  std::string::npos)
            << third;
        EXPECT_EQ(cache->ResidentBlocks() * kBlock, 48ULL << 20);
    }

    // The first landing starts the 5-second period of the latency report.
    ASSERT_TRUE(VideoCore::ReadbackLatencyEnabled());
    const u64 readback_page = FreshGuest(kBlock);
    testing::internal::CaptureStdout();
    cache->CompleteReadbacks(true, QueueReadback(readback_page, 0x5A5A5A5A));
    const auto latency_start = Clock::now();
    const std::string first_landing = ::Test::CapturedStdout();
    EXPECT_EQ(first_landing.find("Readback landing latency"), std::string::npos) << first_landing;

    {
        SCOPED_TRACE("a write beside GPU bytes in flight");
        const u64 page = FreshGuest(kBlock) + kPage;
        GpuFill(page, 256, 0xA5A5A5A5);
        Gate gate{*instance};
        gate.Hold(*scheduler);
        const u32 downloads = FullDownloads();
        const u32 waited_reads = VideoCore::g_waited_page_reads.load();
        testing::internal::CaptureStdout();
        // The download waits for the GPU: the gate opens once it is counted.
        std::jthread writer{[&] { cache->ReadMemory(page + 1024, 8, true, true); }};
        const auto deadline = Clock::now() + std::chrono::seconds{20};
        while (FullDownloads() == downloads && Clock::now() < deadline) {
            std::this_thread::yield();
        }
        gate.Open();
        writer.join();
        const std::string out = ::Test::CapturedStdout();
        EXPECT_NE(out.find("GPU: write faults into GPU data in CPU-mappable arenas fetch their "
                           "window's finished pages in one copy: off\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(FullDownloads(), downloads + 1);
        EXPECT_EQ(VideoCore::g_waited_page_reads.load(), waited_reads);
        EXPECT_EQ(cache->lazy_pages.count(page), 0u);
        EXPECT_EQ(GuestBytes(page, 256), std::vector<u8>(256, 0xA5));
        EXPECT_FALSE(cache->IsRangeGpuWritten(page, 256));
        EXPECT_TRUE(cache->Tracker().IsRegionCpuModified(page + 1024, 8));
    }
    {
        SCOPED_TRACE("static binding");
        const u64 base = FreshGuest(2 * kBlock);
        EXPECT_FALSE(StaticAtTheThirdTick(base, 2048));
        EXPECT_TRUE(StaticAtTheThirdTick(base + kBlock, 4096));
    }
    {
        SCOPED_TRACE("ranges without the memo");
        const u64 base = FreshGuest(kBlock);
        cache->GpuRangesAdd(base + 64, 64);
        cache->GpuRangesAdd(base + 64, 64);
        EXPECT_TRUE(cache->IsRangeGpuWritten(base + 64, 64));
        cache->GpuRangesSubtract(base, kPage);
        EXPECT_FALSE(cache->IsRangeGpuWritten(base + 64, 64));
        cache->GpuRangesAdd(base + 64, 64);
        EXPECT_TRUE(cache->IsRangeGpuWritten(base + 64, 64));
        cache->GpuRangesSubtract(base, kPage);
    }
    std::this_thread::sleep_until(latency_start + std::chrono::seconds{5});
    testing::internal::CaptureStdout();
    cache->CompleteReadbacks(true, QueueReadback(readback_page, 0x6B6B6B6B));
    const std::string report = ::Test::CapturedStdout();
    EXPECT_NE(report.find("Readback landing latency (5 s): 2 submissions landed, "),
              std::string::npos)
        << report;
    EXPECT_EQ(GuestBytes(readback_page, kPage), std::vector<u8>(kPage, 0x6B));
}

// Switched off: the reclaim and its epoch clock stand still, no range is ever
// bound statically, and snapshot buffers are not pooled (the guard still
// keeps what the game wrote). A test lag holds non-waiting landings back.
TEST_F(CacheMemorySwitches, StaticReclaimPoolOffAndReadbackLag) {
    setenv("QUARN_STATIC_BUFFERS", "0", 1);
    setenv("QUARN_ARENA_LIMIT_MB", "10", 1);
    setenv("QUARN_ARENA_RECLAIM", "0", 1);
    setenv("QUARN_READBACK_POOL", "0", 1);
    setenv("QUARN_TEST_READBACK_LAG", "50", 1);

    {
        SCOPED_TRACE("reclaim");
        MakeEightyWindowsResident();
        EXPECT_EQ(ReclaimPasses(40), "");
        EXPECT_EQ(cache->Epoch(), 1);
        EXPECT_EQ(cache->ResidentBlocks() * kBlock, 80ULL << 20);
    }
    {
        SCOPED_TRACE("static binding");
        const u64 base = FreshGuest(kBlock);
        EXPECT_FALSE(StaticAtTheThirdTick(base, 4096));
        EXPECT_FALSE(StaticAtTheThirdTick(base + 8192, 16384));
    }
    {
        SCOPED_TRACE("readback lag and pool");
        cache->steady_now = CacheClock;
        const u64 page = FreshGuest(kBlock);
        testing::internal::CaptureStdout();
        QueueReadback(page, 0x3C3C3C3C);
        scheduler->Finish();
        // The game rewrites a line while the readback is in flight.
        const std::vector<u8> game(64, 0x77);
        std::thread{[&] { std::memcpy(reinterpret_cast<void*>(page + 0x40), game.data(), 64); }}
            .join();
        g_cache_clock += 49'999'999;
        cache->CompleteReadbacks(false, ~0ULL);
        EXPECT_EQ(cache->ReadbacksInFlight(), 1u);
        g_cache_clock += 1;
        cache->CompleteReadbacks(false, ~0ULL);
        const std::string out = ::Test::CapturedStdout();
        EXPECT_NE(out.find("Test: readbacks land 50 ms after they are queued\n"), std::string::npos)
            << out;
        EXPECT_EQ(cache->ReadbacksInFlight(), 0u);
        EXPECT_EQ(GuestBytes(page + 0x40, 64), game);
        EXPECT_EQ(GuestBytes(page, 0x40), std::vector<u8>(0x40, 0x3C));
        EXPECT_EQ(cache->PooledSnapshots(), 0u);
    }
}

// The batch window of write faults. Its fetches need a second queue of the
// graphics family, which lavapipe does not have: the window is read here as
// those paths read it.
TEST(FetchBatchWindow, KibibytesRoundUpToAPowerOfTwoUpToOneMebibyte) {
    const struct {
        const char* value;
        u64 bytes;
    } rows[] = {
        {nullptr, 256 << 10}, {"4", 0},          {"7", 0},          {"8", 8 << 10},
        {"300", 512 << 10},   {"1024", 1 << 20}, {"5000", 1 << 20}, {"many", 0},
    };
    for (const auto& row : rows) {
        const ::Test::ScopedEnv window{"QUARN_FETCH_BATCH_KB", row.value};
        EXPECT_EQ(VideoCore::FetchBatchWindowBytes(), row.bytes) << (row.value ? row.value : "unset");
    }
}

} // namespace
} // namespace BufferCacheTest
