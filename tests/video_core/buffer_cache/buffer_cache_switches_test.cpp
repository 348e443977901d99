// Buffer cache paths behind switches that are read once per process: each test
// sets its switch before the cache first reads it.

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "buffer_cache_fixture.h"
#include "common/captured_output.h"

namespace BufferCacheTest {
namespace {

// Captured output without the staging pool's notes of slow buffer creation:
// whether one shows depends on the machine's load, not on the cache.
std::string WithoutSlowCreationNotes(const std::string& out) {
    constexpr std::string_view kNote = "Staging: new ";
    std::string kept;
    std::size_t begin = 0;
    while (begin < out.size()) {
        std::size_t end = out.find('\n', begin);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string_view line{out.data() + begin, end - begin};
        if (line.substr(0, kNote.size()) != kNote) {
            kept.append(line);
        }
        begin = end;
    }
    return kept;
}
std::string CapturedOutput() {
    return WithoutSlowCreationNotes(::Test::CapturedStdout());
}

// With the guard off, a byte the CPU changed after it was recorded keeps only
// itself (1-byte lines) and prints nothing; on a shared page nothing is
// compared, the GPU bytes land and the records go.
TEST_F(BufferCacheFixture, WriteBackWithTheGuardOffKeepsSingleBytes) {
    setenv("QUARN_READBACK_GUARD", "0", 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(VideoCore::ReadbackGuardEnabled());
    EXPECT_EQ(::Test::CapturedStdout(),
              "Readback guard: off (QUARN_READBACK_GUARD=0)\n");

    const u64 base = FreshGuest(kBlock);
    const u64 lazy = base + kPage;
    const u64 shared = base + 2 * kPage;
    cache->GpuRangesAdd(lazy, 2 * kPage);
    cache->SnapshotLazyPages(lazy, 2 * kPage);
    ASSERT_EQ(cache->lazy_pages.size(), 2u);
    cache->lazy_pages.at(shared)->shared = true;
    u8* guest = Host::BackingPointer(lazy);
    guest[130] = 0x11;
    guest[kPage + 130] = 0x11;
    const std::vector<u8> gpu(2 * kPage, 0x22);
    const u32 wins_before = VideoCore::g_lazy_cpu_wins.load();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cache->WriteBackGpuData(lazy, gpu.data(), 2 * kPage, nullptr));
    EXPECT_EQ(::Test::CapturedStdout(), "");
    for (u64 i = 0; i < 2 * kPage; ++i) {
        ASSERT_EQ(guest[i], i == 130 ? 0x11 : 0x22) << i;
    }
    EXPECT_EQ(VideoCore::g_lazy_cpu_wins.load(), wins_before + 1);
    EXPECT_EQ(cache->lazy_pages.count(lazy), 1u);
    EXPECT_EQ(cache->lazy_pages.count(shared), 0u);
}

// Lazy writes: a write of at most 64 bytes beside GPU data records the GPU
// bytes' guest values and goes through; the GPU bytes landing later keep what
// the CPU wrote.
TEST_F(BufferCacheFixture, TryLazyWriteRecordsTheNeighbouringGpuBytes) {
    setenv("QUARN_LAZY_WRITES", "1", 1);
    ASSERT_TRUE(VideoCore::LazyWritesEnabled());
    const u64 base = FreshGuest(kBlock);
    const u64 page = base + kPage;
    cache->GpuRangesAdd(page, 256);
    const u32 writes_before = VideoCore::g_lazy_writes.load();

    struct Case {
        u64 addr;
        u64 size;
        bool accepted;
    };
    const Case cases[] = {
        {page + 512, 65, false},  // too large
        {page + 200, 64, false},  // the bytes are GPU data themselves
        {page + 256, 64, true},   // beside them
        {base + 3 * kPage, 8, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache->TryLazyWrite(c.addr, c.size), c.accepted) << std::hex << c.addr;
    }
    EXPECT_EQ(VideoCore::g_lazy_writes.load(), writes_before + 2);
    EXPECT_TRUE(cache->Tracker().IsRegionCpuModified(page + 256, 64));
    // Only the page with GPU bytes is recorded, and only those bytes.
    ASSERT_EQ(cache->lazy_pages.size(), 1u);
    const auto& record = *cache->lazy_pages.at(page);
    EXPECT_TRUE(record.Recorded(0));
    EXPECT_TRUE(record.Recorded(255));
    EXPECT_FALSE(record.Recorded(256));
    EXPECT_EQ(record.bytes[10], Host::BackingPointer(page)[10]);

    // The game writes into the GPU bytes' line after the lazy write.
    Host::BackingPointer(page)[10] = 0x5A;
    const std::vector<u8> gpu(256, 0x22);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cache->WriteBackGpuData(page, gpu.data(), 256, nullptr));
    ::Test::CapturedStdout();
    EXPECT_EQ(Host::BackingPointer(page)[10], 0x5A);
    EXPECT_EQ(Host::BackingPointer(page)[64], 0x22);
}

// Stream reuse: the same range in the same tick shares one copy, also once
// the recorder has made the copy (as it does between two draws of a frame);
// a new tick copies again.
TEST_F(BufferCacheFixture, StreamCopiesAreReusedWithinATick) {
    setenv("QUARN_STREAM_REUSE", "1", 1);
    const u64 base = FreshGuest(kBlock);
    const u64 copies_before = cache->StreamCopyCount();
    const auto first = cache->ObtainBuffer(base + 64, 256, false, false);
    scheduler->SyncRecording();
    const auto again = cache->ObtainBuffer(base + 64, 256, false, false);
    const auto longer = cache->ObtainBuffer(base + 64, 260, false, false);
    EXPECT_EQ(first, again);
    EXPECT_NE(longer.second, first.second);
    EXPECT_EQ(cache->StreamCopyCount(), copies_before + 2);
    scheduler->Flush();
    const auto next_tick = cache->ObtainBuffer(base + 64, 256, false, false);
    EXPECT_NE(next_tick.second, first.second);
    EXPECT_EQ(cache->StreamCopyCount(), copies_before + 3);
    scheduler->Finish();
    EXPECT_EQ(BufferBytes(next_tick.first, next_tick.second, 256), GuestBytes(base + 64, 256));
}

s64 g_now = 1'000'000'000'000;
s64 FakeNow() {
    return g_now;
}

// Buffer statistics mode 2 and stream statistics by binding: every 4096
// obtains, once 5 s have passed, the regions, write faults and static-binding
// reasons are printed; stream copies by binding every 5 s.
TEST_F(BufferCacheFixture, BufferAndStreamStatisticsLines) {
    setenv("QUARN_BUFFER_STATS", "2", 1);
    setenv("QUARN_STREAM_STATS", "1", 1);
    setenv("QUARN_READBACK_STATS", "1", 1);
    EXPECT_EQ(VideoCore::BufferStatsMode(), 2);
    EXPECT_TRUE(VideoCore::ReadbackStatsEnabled());
    cache->steady_now = FakeNow;
    const u64 base = FreshGuest(kBlock);
    VideoCore::g_stream_stats_key = (0x1234ULL << 8) | 5;
    VideoCore::g_stream_stats_used = 8;
    VideoCore::g_region_faults[3] = 2;

    testing::internal::CaptureStdout();
    for (u32 call = 1; call < 4096; ++call) {
        cache->ObtainBuffer(base, 16, false, false);
    }
    EXPECT_EQ(CapturedOutput(), "");
    g_now += 6'000'000'000;
    testing::internal::CaptureStdout();
    cache->ObtainBuffer(base, 16, false, false);
    const std::string out = ::Test::CapturedStdout();
    const std::string expected[] = {
        "Buffer stats (6.0 s, per second): region, stream copies/bytes, arena bindings, "
        "re-uploaded bytes\n"
        "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): 0 0 0 0 0 0 0\n"
        "Buffer region stats (6.0 s totals)\n",
        fmt::format("  BR {:#012x} 4095 65520 0 0 0 0 0\n", base & ~0xFFFFFULL),
        "  BR 0x1000300000 0 0 0 0 0 0 2\n",
        "  static reasons (count/MB): small 4095/0.1 slot 0/0.0 demoted 0/0.0 warming 0/0.0 "
        "kept 0/0.0 backing 0/0.0 gpuwin 0/0.0 cpuwrite 0/0.0\n",
        "Stream copies by binding (5 s): 00001234/s5: 4096 x 16 B = 0.1 MB (used 0.0);\n",
    };
    for (const std::string& line : expected) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
    }
    EXPECT_EQ(VideoCore::g_region_faults[3].load(), 0u);
    // The print comes first in the call; the call's own reason is counted after.
    EXPECT_EQ(VideoCore::g_static_reasons[0].count.load(), 1u);
}

// With QUARN_ASYNC_READBACK=1 ordinary readbacks read-protect their pages,
// except a piece landing again at the same place and size within 0.5 s. A
// hold value with one number has no effect.
TEST_F(BufferCacheFixture, SafeReadbacksProtectPiecesThatDoNotRecur) {
    setenv("QUARN_ASYNC_READBACK", "1", 1);
    setenv("QUARN_TEST_READBACK_HOLD", "500", 1);
    ASSERT_TRUE(VideoCore::SafeReadbacks());
    cache->steady_now = FakeNow;
    const u64 base = FreshGuest(kBlock);
    const std::pair<u64, u64> range{base + 0x100, 2 * kPage};
    struct Round {
        s64 after_ns;
        bool watched;
    };
    const Round rounds[] = {{0, true}, {499'999'999, false}, {500'000'000, true}};
    const u32 protected_before = VideoCore::g_pieces_protected.load();
    const u32 recurring_before = VideoCore::g_pieces_recurring.load();
    testing::internal::CaptureStdout();
    for (const Round& round : rounds) {
        g_now += round.after_ns;
        const auto [arena, offset] = cache->ObtainBuffer(range.first, range.second, true, false);
        runtime->FillBuffer(arena, offset, range.second, 0x4242);
        cache->DownloadRangesAsync({&range, 1}, false, false, false);
        ASSERT_EQ(cache->pending_readbacks.size(), 1u);
        using Runs = std::vector<std::pair<u64, u64>>;
        const Runs expected = round.watched ? Runs{{base, 3 * kPage}} : Runs{};
        EXPECT_EQ(cache->pending_readbacks.front().watched, expected) << round.after_ns;
        scheduler->Finish();
        cache->CompleteReadbacks(false, 0);
        cache->PollReadbacksNow();
        EXPECT_EQ(cache->ReadbacksInFlight(), 0u);
    }
    EXPECT_EQ(CapturedOutput(), "");
    EXPECT_EQ(VideoCore::g_pieces_protected.load(), protected_before + 2);
    EXPECT_EQ(VideoCore::g_pieces_recurring.load(), recurring_before + 1);
}

// QUARN_TEST_READBACK_HOLD "250:2": from 30 s after the first non-waiting
// landing, none lands in the first 250 ms of every 2 s; waiting ones do.
TEST_F(BufferCacheFixture, ReadbackHoldKeepsNonWaitingLandingsBack) {
    setenv("QUARN_TEST_READBACK_HOLD", "250:2", 1);
    cache->steady_now = FakeNow;
    const u64 base = FreshGuest(kBlock);
    const std::pair<u64, u64> range{base, kPage};
    const auto issue_finished = [&] {
        const auto [arena, offset] = cache->ObtainBuffer(range.first, range.second, true, false);
        runtime->FillBuffer(arena, offset, range.second, 0x77);
        cache->DownloadRangesAsync({&range, 1}, false, false, false);
        scheduler->Finish();
    };
    testing::internal::CaptureStdout();
    issue_finished();
    const s64 start = g_now;
    cache->PollReadbacksNow();
    EXPECT_EQ(CapturedOutput(), "Test: readbacks held 250 ms every 2 s\n");
    EXPECT_EQ(cache->ReadbacksInFlight(), 0u);

    struct Case {
        s64 at_ms;
        bool lands;
    };
    const Case cases[] = {{29'999, true}, {30'100, false}, {30'250, true}, {32'249, false},
                          {33'999, true}};
    for (const Case& test : cases) {
        g_now = start + test.at_ms * 1'000'000;
        issue_finished();
        cache->PollReadbacksNow();
        EXPECT_EQ(cache->ReadbacksInFlight() == 0, test.lands) << test.at_ms;
        cache->LandReadbacks(scheduler->CurrentTick());
        EXPECT_EQ(cache->ReadbacksInFlight(), 0u) << test.at_ms;
    }
}

// Where stream memory goes follows QUARN_STREAM_MEMORY, read at the first
// stream allocation of the process; unset (cached host memory) is what every
// other test of the buffer cache runs with.
struct StreamPlacementCase {
    VmaMemoryUsage usage;
    VmaAllocationCreateFlags flags;
    VkMemoryPropertyFlags preferred;
};

void ExpectStreamPlacement(const char* value, const StreamPlacementCase& expected) {
    setenv("QUARN_STREAM_MEMORY", value, 1);
    EXPECT_EQ(VideoCore::MemoryUsageVma(VideoCore::MemoryType::Stream), expected.usage);
    EXPECT_EQ(VideoCore::MemoryUsageVmaFlags(VideoCore::MemoryType::Stream), expected.flags);
    EXPECT_EQ(VideoCore::MemoryUsagePreferredVmaFlags(VideoCore::MemoryType::Stream),
              expected.preferred);
    unsetenv("QUARN_STREAM_MEMORY");
}

constexpr VmaAllocationCreateFlags kMappedSequential =
    VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;

TEST(StreamMemorySwitch, DevicePrefersDeviceMemoryWrittenInSequence) {
    ExpectStreamPlacement("device", {VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, kMappedSequential,
                                     VK_MEMORY_PROPERTY_HOST_COHERENT_BIT});
}

TEST(StreamMemorySwitch, HostPrefersUncachedHostMemoryWrittenInSequence) {
    ExpectStreamPlacement("host", {VMA_MEMORY_USAGE_AUTO_PREFER_HOST, kMappedSequential,
                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT});
}

// Any other text, in any case, is the default.
TEST(StreamMemorySwitch, OtherTextPrefersCachedHostMemory) {
    ExpectStreamPlacement("Device", {VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
                                     VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                         VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                                     VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                         VK_MEMORY_PROPERTY_HOST_CACHED_BIT});
}

} // namespace
} // namespace BufferCacheTest
