// Fault paths behind switches that are read once per process: each test sets
// its switch before the cache first reads it.

#include <cstdlib>

#include <fmt/format.h>

#include "buffer_cache_fixture.h"
#include "video_core/buffer_cache/fault_counters.h"

namespace BufferCacheTest {
namespace {

// 300 KiB rounds up to a 512 KiB window around the faulting page.
TEST_F(BufferCacheFixture, FaultWindowSwitchRoundsUpToAPowerOfTwo) {
    setenv("QUARN_FAULT_WINDOW", "300", 1);
    const u64 base = Host::AllocateGuest(2 << 20, 1 << 20);
    cache->ObtainBuffer(base, 2 << 20, false, false);
    scheduler->Finish();
    cache->ExtendWriteFault(base + (1 << 20) + 0x23456);
    for (u64 page = base; page < base + (2 << 20); page += kPage) {
        const bool opened = page >= base + (1 << 20) && page < base + (1 << 20) + (512 << 10);
        ASSERT_EQ(cache->Tracker().IsRegionCpuModified(page, kPage), opened)
            << fmt::format("page {:#x}", page - base);
    }
}

// A hot window with a negative time-to-live is never reported and is swept at once.
TEST_F(BufferCacheFixture, NegativeHotWindowTtlIsNeverHot) {
    setenv("QUARN_HOT_WINDOW_TTL", "-1", 1);
    ASSERT_EQ(VideoCore::BufferCache::HotWindowTtl(), -1);
    const u64 base = FreshGuest(kPage);
    cache->ReadMemory(base, 8, true, true);
    EXPECT_FALSE(cache->IsCpuWriteHot(base, 8));
    EXPECT_EQ(cache->CoolHotWindows(), 1u);
}

// With a time-to-live of 0 a window stays hot and the sweep keeps it.
TEST_F(BufferCacheFixture, ZeroHotWindowTtlStaysHot) {
    setenv("QUARN_HOT_WINDOW_TTL", "0", 1);
    const u64 base = FreshGuest(kPage);
    cache->ReadMemory(base, 8, true, true);
    EXPECT_TRUE(cache->IsCpuWriteHot(base, 8));
    EXPECT_EQ(cache->CoolHotWindows(), 0u);
    EXPECT_TRUE(cache->IsCpuWriteHot(base, 8));
}

// Write faults are counted per 1 MiB window of the 12 GiB from 64 GiB.
TEST_F(BufferCacheFixture, WriteFaultRegionsCountTheirWindow) {
    setenv("QUARN_BUFFER_STATS", "2", 1);
    struct Case {
        u64 addr;
        int index; // -1: not counted
    };
    const Case cases[] = {{0x0F'FFFF'FFFFULL, -1},
                          {0x10'0000'0000ULL, 0},
                          {0x10'0010'0000ULL, 1},
                          {0x12'FFFF'FFFFULL, 12287},
                          {0x13'0000'0000ULL, -1}};
    for (const Case& c : cases) {
        std::vector<u32> before;
        for (const auto& count : VideoCore::g_region_faults) {
            before.push_back(count.load());
        }
        VideoCore::NoteWriteFaultRegion(c.addr);
        for (u64 i = 0; i < before.size(); ++i) {
            ASSERT_EQ(VideoCore::g_region_faults[i].load() - before[i],
                      static_cast<int>(i) == c.index ? 1u : 0u)
                << fmt::format("{:#x} at {}", c.addr, i);
        }
    }
}

// In readbacks mode 0 a CPU change never fetches GPU data: the pages become
// CPU-modified at once.
TEST_F(BufferCacheFixture, ReadbacksModeZeroInvalidatesWithoutFetching) {
    setenv("QUARN_READBACKS", "0", 1);
    const u64 base = FreshGuest(kPage);
    cache->ObtainBuffer(base, kPage, true, false);
    scheduler->Finish();
    ASSERT_FALSE(cache->Tracker().IsRegionCpuModified(base, kPage));
    const u64 fetches = VideoCore::g_invalidate_downloads.load();
    cache->InvalidateMemory(base + 8, 8, false);
    EXPECT_EQ(VideoCore::g_invalidate_downloads.load(), fetches);
    EXPECT_TRUE(cache->Tracker().IsRegionCpuModified(base, kPage));
    EXPECT_TRUE(cache->IsRangeGpuWritten(base, kPage));
}

} // namespace
} // namespace BufferCacheTest
