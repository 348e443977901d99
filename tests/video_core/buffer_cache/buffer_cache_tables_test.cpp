// The buffer cache's bookkeeping: interval lists, the GPU-written set, the
// backing list, migration, release, queued unbinds and their submission,
// lazy pages at write-back, reclaim and the residency pool.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "buffer_cache_fixture.h"
#include "common/captured_output.h"
#include "video_core/buffer_cache/range_set.h"

namespace BufferCacheTest {
namespace {

using VideoCore::BufferCache;
using VideoCore::Interval;
using VideoCore::IntervalList;
using VideoCore::RangeSet;

constexpr u64 kGiB = 1ULL << 30;

TEST(IntervalListTest, AddJoinsOverlappingAndTouchingIntervals) {
    struct Case {
        std::vector<Interval> before;
        Interval added;
        std::vector<Interval> after;
    };
    const Case cases[] = {
        {{{0, 10}, {20, 30}}, {10, 20}, {{0, 30}}},
        {{{0, 10}, {20, 30}}, {5, 25}, {{0, 30}}},
        {{{0, 10}, {20, 30}}, {12, 18}, {{0, 10}, {12, 18}, {20, 30}}},
        {{{0, 10}}, {5, 5}, {{0, 10}}},
        {{{10, 20}}, {0, 5}, {{0, 5}, {10, 20}}},
        {{{10, 20}}, {20, 25}, {{10, 25}}},
        {{{0, 5}, {10, 15}, {20, 25}}, {3, 22}, {{0, 25}}},
    };
    for (const Case& c : cases) {
        IntervalList<Interval> list;
        list.items = c.before;
        list.Add(c.added);
        EXPECT_EQ(list.items, c.after) << c.added.begin << ".." << c.added.end;
    }
}

TEST(RangeSetTest, OverlapContainsAndSubtract) {
    RangeSet set;
    set.Add(0x1000, 0x1100);
    set.Add(0x1100, 0x1200);
    EXPECT_EQ(set.Count(), 1u);
    EXPECT_TRUE(set.Overlaps(0x11FF, 1));
    EXPECT_FALSE(set.Overlaps(0x1200, 1));
    EXPECT_FALSE(set.Overlaps(0x1000, 0));
    EXPECT_FALSE(set.Overlaps(~0ULL - 4, 16));
    EXPECT_TRUE(set.Contains(0x1000, 0x1200));
    set.Subtract(0x1080, 0x1090);
    EXPECT_EQ(set.Count(), 2u);
    EXPECT_FALSE(set.Overlaps(0x1080, 0x10));
    EXPECT_TRUE(set.Overlaps(0x107F, 2));
    std::vector<std::pair<u64, u64>> seen;
    set.ForEachInRange(0x1085, 0x1095, [&](u64 b, u64 e) { seen.emplace_back(b, e); });
    EXPECT_EQ(seen, (std::vector<std::pair<u64, u64>>{{0x1090, 0x1200}}));
}

TEST(BackingListTest, AddCutsOverlapsAndMergesContiguousMemory) {
    constexpr u32 kShift = 16;
    const vk::DeviceMemory m1{reinterpret_cast<VkDeviceMemory>(0x1000)};
    const vk::DeviceMemory m2{reinterpret_cast<VkDeviceMemory>(0x2000)};
    BufferCache::BackingList list;
    list.Add({10, 20, m1, 0, nullptr}, kShift);
    // Contiguous in the same memory: merged.
    list.Add({20, 30, m1, 10ULL << kShift, nullptr}, kShift);
    ASSERT_EQ(list.items.size(), 1u);
    EXPECT_EQ(list.items[0].end, 30u);
    // Adjacent but other memory: separate.
    list.Add({30, 40, m2, 0, nullptr}, kShift);
    EXPECT_EQ(list.items.size(), 2u);
    // Overlapping the middle: the remainders keep their memory and offsets.
    list.Add({15, 35, m2, 100ULL << kShift, nullptr}, kShift);
    ASSERT_EQ(list.items.size(), 3u);
    EXPECT_EQ(list.items[0].begin, 10u);
    EXPECT_EQ(list.items[0].end, 15u);
    EXPECT_EQ(list.items[0].memory, m1);
    EXPECT_EQ(list.items[1].begin, 15u);
    EXPECT_EQ(list.items[1].offset, 100ULL << kShift);
    EXPECT_EQ(list.items[2].begin, 35u);
    EXPECT_EQ(list.items[2].end, 40u);
    EXPECT_EQ(list.items[2].offset, 5ULL << kShift);
}

// Integrated GPUs: which memory type QUARN_IGPU_ARENAS puts the arenas in.
TEST(IntegratedArenaTypeTest, SettingChoosesTheHeapAndTheCaching) {
    using Bits = vk::MemoryPropertyFlagBits;
    vk::PhysicalDeviceMemoryProperties properties{};
    properties.memoryHeapCount = 2;
    properties.memoryHeaps[0] = vk::MemoryHeap{256ULL << 20, vk::MemoryHeapFlagBits::eDeviceLocal};
    properties.memoryHeaps[1] = vk::MemoryHeap{8ULL << 30, {}};
    const vk::MemoryType types[] = {
        {Bits::eDeviceLocal, 0},
        {Bits::eDeviceLocal | Bits::eHostVisible | Bits::eHostCoherent, 0},
        {Bits::eHostVisible | Bits::eHostCoherent, 1},
        {Bits::eHostVisible | Bits::eHostCoherent | Bits::eHostCached, 1},
        {Bits::eHostVisible | Bits::eHostCoherent | Bits::eDeviceCoherentAMD, 1},
    };
    properties.memoryTypeCount = 5;
    std::copy(std::begin(types), std::end(types), properties.memoryTypes.begin());

    struct Case {
        const char* setting;
        u32 type_bits;
        u32 current;
        std::optional<u32> pick;
    };
    const Case cases[] = {
        {"local", 0x1F, 1, std::nullopt},
        {"system", 0x1F, 1, 3u},
        {"uncached", 0x1F, 1, 2u},
        {"", 0x1F, 1, 3u},            // a larger heap, CPU-cached preferred
        {"", 0x13, 1, std::nullopt},  // only the current heap is CPU-mappable
        {"system", 0x13, 1, std::nullopt},
        {"uncached", 0x1B, 1, 3u},    // no uncached type left on the system heap
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoCore::PickIntegratedArenaType(properties, c.type_bits, c.setting, c.current),
                  c.pick)
            << c.setting << " " << c.type_bits;
    }
}

TEST_F(BufferCacheFixture, GpuRangesAddSubtractAndTheMemo) {
    cache->GpuRangesAdd(0x1000, 0x100);
    cache->GpuRangesAdd(0x1100, 0x100);
    EXPECT_TRUE(cache->IsRangeGpuWritten(0x11FF, 1));
    EXPECT_FALSE(cache->IsRangeGpuWritten(0x1200, 1));
    EXPECT_TRUE(cache->IsRangeGpuWrittenShared(0x1000, 1));
    cache->GpuRangesSubtract(0x1080, 0x10);
    EXPECT_FALSE(cache->IsRangeGpuWrittenShared(0x1080, 0x10));
    EXPECT_TRUE(cache->IsRangeGpuWrittenShared(0x1070, 0x10));
    // The memo slot of (0x1000, 0x100) was cleared: adding it again fills the gap.
    cache->GpuRangesAdd(0x1000, 0x100);
    EXPECT_TRUE(cache->IsRangeGpuWritten(0x1080, 0x10));
    EXPECT_FALSE(cache->IsRangeGpuWrittenShared(0x5000'0000, 0x10));
}

// Blocks on both sides of a 1 GiB boundary: one arena exists on the left,
// none on the right; the request migrates to one buffer of both pages.
TEST_F(BufferCacheFixture, MigrationAcrossAGibBoundary) {
    const u64 boundary = 0x20'0000'0000ULL;
    const u64 last_left = boundary / kBlock - 1;
    VideoCore::Buffer* left = cache->GetArena(last_left - 4, last_left);
    cache->EnsureResident(left, last_left - 4, last_left);
    EXPECT_EQ(left->cpu_addr, boundary - kGiB);
    EXPECT_EQ(left->size_bytes, kGiB);
    testing::internal::CaptureStderr();
    VideoCore::Buffer* both = cache->GetArena(last_left, last_left + 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Migrating arena"), std::string::npos);
    EXPECT_NE(both, left);
    EXPECT_EQ(both->cpu_addr, boundary - kGiB);
    EXPECT_EQ(both->size_bytes, 2 * kGiB);
    EXPECT_EQ(cache->ArenaOfPage(boundary / kGiB - 1), both);
    EXPECT_EQ(cache->ArenaOfPage(boundary / kGiB), both);
    // The wider buffer shares the bytes of the old one.
    left->MappedData()[kGiB - 8] = 0x5A;
    EXPECT_EQ(both->MappedData()[kGiB - 8], 0x5A);
    cache->EnsureResident(both, last_left, last_left + 1);
    EXPECT_EQ(cache->ResidentBlocks(), 6u);
    // Two pages with no buffer yet get one buffer of both.
    const u64 far = 0x40'0000'0000ULL / kBlock;
    VideoCore::Buffer* fresh = cache->GetArena(far - 1, far);
    EXPECT_EQ(fresh->size_bytes, 2 * kGiB);
    EXPECT_EQ(cache->ArenaOfPage(far * kBlock / kGiB - 1), fresh);
    EXPECT_EQ(cache->ArenaOfPage(far * kBlock / kGiB), fresh);
}

TEST_F(BufferCacheFixture, ReleasingTheMiddleOfABackingKeepsBothSides) {
    const u64 base = FreshGuest(8 * kBlock);
    const auto [arena, offset] = cache->ObtainBuffer(base, 8 * kBlock, false, false);
    const u64 first = base / kBlock;
    ASSERT_EQ(cache->Backings().size(), 1u);
    const BufferCache::Backing whole = cache->Backings()[0];
    arena->MappedData()[offset + 3 * kBlock] = 0x77;
    EXPECT_EQ(cache->ReleaseArenaBlocks(first + 2, first + 5), 3u);
    ASSERT_EQ(cache->Backings().size(), 2u);
    const BufferCache::Backing left = cache->Backings()[0];
    const BufferCache::Backing right = cache->Backings()[1];
    EXPECT_EQ(left.begin, first);
    EXPECT_EQ(left.end, first + 2);
    EXPECT_EQ(left.offset, whole.offset);
    EXPECT_EQ(right.begin, first + 5);
    EXPECT_EQ(right.end, first + 8);
    EXPECT_EQ(right.offset, whole.offset + 5 * kBlock);
    EXPECT_EQ(cache->ResidentBlocks(), 5u);
    // The pages went back, their entries are zero, and the next use uploads
    // them again.
    EXPECT_EQ(arena->MappedData()[offset + 3 * kBlock], 0);
    const std::vector<u8> entries = ReadBack(&cache->PageTable(), 8 * first, 8 * 8);
    for (u64 k = 0; k < 8; ++k) {
        u64 entry = 0;
        std::memcpy(&entry, entries.data() + 8 * k, 8);
        EXPECT_EQ(entry == 0, k >= 2 && k < 5) << k;
    }
    EXPECT_TRUE(cache->Tracker().IsRegionCpuModified(base + 2 * kBlock, 3 * kBlock));
    EXPECT_FALSE(cache->Tracker().IsRegionCpuModified(base, 2 * kBlock));
    EXPECT_EQ(cache->ReleaseArenaBlocks(first + 2, first + 5), 0u);
    cache->ObtainBuffer(base, 8 * kBlock, false, false);
    scheduler->Finish();
    EXPECT_EQ(cache->Backings().size(), 1u);
    EXPECT_EQ(BufferBytes(arena, offset, 8 * kBlock), GuestBytes(base, 8 * kBlock));
}

TEST_F(BufferCacheFixture, ResidencyCutsQueuedUnbindsOfTheSameBytes) {
    VideoCore::Buffer* arena = cache->GetArena(0x10000, 0x10000);
    const u64 a = arena->cpu_addr;
    const u64 lo = (0x10010ULL * kBlock) - a;
    const vk::DeviceMemory kept{reinterpret_cast<VkDeviceMemory>(0x3000)};
    cache->pending_binds.push_back({arena, {{.resourceOffset = lo, .size = 8 * kBlock},
                                            {.resourceOffset = lo + 20 * kBlock, .size = kBlock},
                                            {.resourceOffset = lo, .size = kBlock, .memory = kept}}});
    cache->TrimPendingUnbinds(arena, 0x10012, 0x10014);
    const auto& binds = cache->pending_binds[0].binds;
    ASSERT_EQ(binds.size(), 4u);
    EXPECT_EQ(binds[0].resourceOffset, lo);
    EXPECT_EQ(binds[0].size, 2 * kBlock);
    EXPECT_EQ(binds[1].resourceOffset, lo + 4 * kBlock);
    EXPECT_EQ(binds[1].size, 4 * kBlock);
    EXPECT_EQ(binds[2].resourceOffset, lo + 20 * kBlock);
    EXPECT_EQ(binds[3].memory, kept);
    cache->pending_binds.clear();
}

// The sparse binds go to the queue in one submission that the draw
// submission waits for; released memory becomes reusable after it.
TEST_F(BufferCacheFixture, SubmitPendingArenaBindsBuildsTheBindLists) {
    scheduler->Flush();
    scheduler->Flush();
    const u64 tick = scheduler->CurrentTick();
    ASSERT_GT(tick, 2u);
    VideoCore::Buffer* arena = cache->GetArena(0x20000, 0x20000);
    const vk::DeviceMemory memory{reinterpret_cast<VkDeviceMemory>(0x4000)};
    cache->pending_binds.push_back(
        {arena, {{.resourceOffset = 0, .size = kBlock, .memory = memory, .memoryOffset = 64},
                 {.resourceOffset = 4 * kBlock, .size = 2 * kBlock}}});
    cache->pending_binds.push_back({&cache->PageTable(), {{.resourceOffset = 0, .size = kBlock,
                                                            .memory = memory}}});
    cache->page_table_binds_pending = true;
    cache->unbinds_pending = true;
    cache->released_runs.push_back({memory, 0, nullptr, 2});

    struct Seen {
        std::vector<std::vector<vk::SparseMemoryBind>> buffers;
        std::vector<vk::Buffer> handles;
        u32 waits = 0;
        u64 wait_value = 0;
        vk::Semaphore wait;
        vk::Semaphore signal;
        u64 signal_value = 0;
    } seen;
    cache->queue_bind_sparse = [&](const vk::BindSparseInfo& info) {
        for (u32 i = 0; i < info.bufferBindCount; ++i) {
            const auto& bind = info.pBufferBinds[i];
            seen.handles.push_back(bind.buffer);
            seen.buffers.emplace_back(bind.pBinds, bind.pBinds + bind.bindCount);
        }
        const auto* timeline = static_cast<const vk::TimelineSemaphoreSubmitInfo*>(info.pNext);
        seen.waits = info.waitSemaphoreCount;
        if (info.waitSemaphoreCount == 1) {
            seen.wait = info.pWaitSemaphores[0];
            seen.wait_value = timeline->pWaitSemaphoreValues[0];
        }
        seen.signal = info.pSignalSemaphores[0];
        seen.signal_value = timeline->pSignalSemaphoreValues[0];
        return vk::Result::eSuccess;
    };
    Vulkan::SubmitInfo submit{};
    cache->SubmitPendingArenaBinds(submit);
    ASSERT_EQ(seen.handles.size(), 2u);
    EXPECT_EQ(seen.handles[0], arena->Handle());
    EXPECT_EQ(seen.handles[1], cache->PageTable().Handle());
    ASSERT_EQ(seen.buffers[0].size(), 2u);
    EXPECT_EQ(seen.buffers[0][0].memoryOffset, 64u);
    EXPECT_FALSE(seen.buffers[0][1].memory);
    EXPECT_EQ(seen.waits, 1u);
    EXPECT_EQ(seen.wait, scheduler->GetMasterSemaphore()->Handle());
    EXPECT_EQ(seen.wait_value, tick - 2);
    ASSERT_EQ(submit.num_wait_semas, 1u);
    EXPECT_EQ(submit.wait_semas[0], seen.signal);
    EXPECT_EQ(submit.wait_ticks[0], seen.signal_value);
    EXPECT_TRUE(cache->pending_binds.empty());
    EXPECT_FALSE(cache->page_table_binds_pending);
    EXPECT_FALSE(cache->unbinds_pending);
    EXPECT_TRUE(cache->released_runs.empty());
    ASSERT_EQ(cache->free_runs.size(), 1u);
    EXPECT_EQ(cache->free_runs[0].blocks, 2u);

    // Nothing queued: nothing submitted.
    Vulkan::SubmitInfo empty{};
    seen.handles.clear();
    cache->SubmitPendingArenaBinds(empty);
    EXPECT_TRUE(seen.handles.empty());
    EXPECT_EQ(empty.num_wait_semas, 0u);
    cache->free_runs.clear();
}

TEST_F(BufferCacheFixture, FailedSparseBindSubmissionEndsTheProcess) {
    EXPECT_DEATH(
        {
            VideoCore::Buffer* arena = cache->GetArena(0x30000, 0x30000);
            cache->pending_binds.push_back({arena, {{.resourceOffset = 0, .size = kBlock}}});
            cache->queue_bind_sparse = [](const vk::BindSparseInfo&) {
                return vk::Result::eErrorOutOfDeviceMemory;
            };
            Vulkan::SubmitInfo submit{};
            cache->SubmitPendingArenaBinds(submit);
        },
        "Failed to submit sparse arena binds: vk::Result=ErrorOutOfDeviceMemory");
}

// Lazy pages at write-back: a recorded byte the CPU changed to another value
// than the GPU's keeps its 64-byte line; one changed to the GPU's value is
// The sparse page table binds its pages from its reserve when guest memory
// first becomes resident under them, each page once; a used-up reserve says
// so once; the binds go to the sparse queue with the arena binds.
TEST_F(BufferCacheFixture, SparsePageTableBindsItsPagesOnFirstUse) {
    constexpr u64 kEntriesPerPage = kBlock / 8;
    const vk::DeviceMemory reserve{reinterpret_cast<VkDeviceMemory>(0x5000)};
    cache->page_table_sparse = true;
    cache->page_table_page_shift = 16;
    cache->page_table_bound.assign(cache->PageTable().SizeBytes() / kBlock, false);
    cache->page_table_chunks = {reserve};
    cache->page_table_chunk_used = 0;
    cache->page_table_chunk_size = 4 * kBlock;
    struct Restore {
        BufferCache& c;
        ~Restore() {
            c.page_table_sparse = false;
            c.page_table_chunks.clear();
            c.pending_binds.clear();
            c.page_table_binds_pending = false;
        }
    } restore{*cache};
    const auto page_table_binds = [&] {
        for (const auto& entry : cache->pending_binds) {
            if (entry.buffer == &cache->PageTable()) {
                return std::vector<vk::SparseMemoryBind>(entry.binds.begin(), entry.binds.end());
            }
        }
        return std::vector<vk::SparseMemoryBind>{};
    };

    // Made resident through the real path: the range's table page is bound.
    const u64 base = FreshGuest(kBlock);
    cache->ObtainBuffer(base, 16385, false, false);
    auto binds = page_table_binds();
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].resourceOffset, (base / kBlock) * 8 / kBlock * kBlock);
    EXPECT_EQ(binds[0].size, kBlock);
    EXPECT_EQ(binds[0].memory, reserve);
    EXPECT_EQ(binds[0].memoryOffset, 0u);
    EXPECT_TRUE(cache->page_table_binds_pending);

    // Blocks straddling two table pages bind both; bound pages are not bound again.
    cache->BindPageTablePages(5 * kEntriesPerPage - 1, 5 * kEntriesPerPage + 1);
    cache->BindPageTablePages(5 * kEntriesPerPage, 5 * kEntriesPerPage + 10);
    binds = page_table_binds();
    ASSERT_EQ(binds.size(), 3u);
    EXPECT_EQ(binds[1].resourceOffset, 4 * kBlock);
    EXPECT_EQ(binds[1].memoryOffset, kBlock);
    EXPECT_EQ(binds[2].resourceOffset, 5 * kBlock);
    EXPECT_EQ(binds[2].memoryOffset, 2 * kBlock);

    // One page of reserve left for two pages.
    testing::internal::CaptureStdout();
    cache->BindPageTablePages(7 * kEntriesPerPage, 9 * kEntriesPerPage);
    cache->BindPageTablePages(20 * kEntriesPerPage, 20 * kEntriesPerPage + 1);
    const std::string out = ::Test::CapturedStdout();
    EXPECT_EQ(out, "GPU: page table reserve used up (256 KiB): further guest memory is not "
                   "visible to the GPU; turn off Save video memory (QUARN_LOW_VRAM=0)\n");
    binds = page_table_binds();
    ASSERT_EQ(binds.size(), 4u);
    EXPECT_EQ(binds[3].resourceOffset, 7 * kBlock);
    EXPECT_TRUE(cache->page_table_bound[7]);
    EXPECT_FALSE(cache->page_table_bound[8]);

    // Submitted with the arena binds.
    std::vector<vk::Buffer> submitted;
    cache->queue_bind_sparse = [&](const vk::BindSparseInfo& info) {
        for (u32 i = 0; i < info.bufferBindCount; ++i) {
            if (info.pBufferBinds[i].buffer == cache->PageTable().Handle()) {
                EXPECT_EQ(info.pBufferBinds[i].bindCount, 4u);
            }
            submitted.push_back(info.pBufferBinds[i].buffer);
        }
        return vk::Result::eSuccess;
    };
    Vulkan::SubmitInfo submit{};
    cache->SubmitPendingArenaBinds(submit);
    EXPECT_NE(std::find(submitted.begin(), submitted.end(), cache->PageTable().Handle()),
              submitted.end());
    EXPECT_FALSE(cache->page_table_binds_pending);
}

// overwritten; a page whose records are all cleared goes.
TEST_F(BufferCacheFixture, WriteBackKeepsLinesTheCpuWroteAfterTheGpu) {
    const u64 base = FreshGuest(kBlock);
    const u64 page = base + kPage;
    cache->GpuRangesAdd(page, kPage);
    cache->SnapshotLazyPages(page + 100, 1);
    ASSERT_EQ(cache->lazy_pages.count(page), 1u);
    u8* guest = Host::BackingPointer(page);
    guest[130] = 0x11;       // line 128..192: the CPU wrote something else
    const u8 gpu_value = 0x22;
    guest[300] = gpu_value; // line 256..320: the CPU wrote the GPU's value
    std::vector<u8> gpu(kPage, gpu_value);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cache->WriteBackGpuData(page, gpu.data(), kPage, nullptr));
    const std::string out = ::Test::CapturedStdout();
    EXPECT_NE(out.find("Readback guard: kept 64 bytes at " + fmt::format("{:#x}", page + 128) +
                       " that the game wrote after the GPU (lazy page, download)"),
              std::string::npos)
        << out;
    for (u64 i = 0; i < kPage; ++i) {
        const bool kept_line = i >= 128 && i < 192;
        if (!kept_line) {
            ASSERT_EQ(guest[i], gpu_value) << i;
        }
    }
    EXPECT_EQ(guest[130], 0x11);
    // Downloads keep the records of a lazy page.
    EXPECT_EQ(cache->lazy_pages.count(page), 1u);

    // A readback whose cpu_written set is empty clears every record: the page goes.
    RangeSet cpu_written;
    EXPECT_TRUE(cache->WriteBackGpuData(page, gpu.data(), kPage, &cpu_written));
    EXPECT_EQ(cache->lazy_pages.count(page), 0u);
}

TEST_F(BufferCacheFixture, ReclaimReleasesOldWindowsAndKeepsGpuDataAndLazyPages) {
    setenv("QUARN_ARENA_LIMIT_MB", "10", 1);
    s64 now = 1'000'000'000'000;
    static s64* clock = nullptr;
    clock = &now;
    cache->steady_now = [] { return *clock; };

    // 80 MiB resident outside guest memory, in 1 MiB windows.
    const u64 start = 0x80'0000'0000ULL;
    constexpr u64 kWindows = 80;
    const u64 first = start / kBlock;
    const u64 last = first + kWindows * 16 - 1;
    VideoCore::Buffer* arena = cache->GetArena(first, last);
    cache->EnsureResident(arena, first, last);
    ASSERT_EQ(cache->ResidentBlocks(), kWindows * 16);
    // Kept, though first in line: a window with GPU-written bytes, a window
    // with a lazy page.
    cache->GpuRangesAdd(start + 79 * (1 << 20) + 64, 16);
    cache->lazy_pages[start + 78 * (1 << 20)] = std::make_unique<BufferCache::LazyPage>();

    testing::internal::CaptureStdout();
    for (int pass = 0; pass < 40; ++pass) {
        now += 2'000'000'000;
        cache->ReclaimArenaMemory();
        scheduler->Finish();
    }
    const std::string out = ::Test::CapturedStdout();
    EXPECT_NE(out.find("above 10 MiB"), std::string::npos) << out;
    EXPECT_NE(out.find("GPU: buffer arenas gave back 32 MiB (32 windows unused for 60 s or more; "
                       "2 kept: GPU data or in use); 48 MiB in use, limit 64 MiB"),
              std::string::npos)
        << out;
    EXPECT_EQ(cache->Epoch(), 41);
    // Released down to three quarters of the 64 MiB limit.
    EXPECT_EQ(cache->ResidentBlocks() * kBlock, 48ULL << 20);
    const auto resident = [&](u64 window) {
        const u64 block = (start + window * (1 << 20)) / kBlock;
        for (const auto& backing : cache->Backings()) {
            if (backing.begin <= block && block < backing.end) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(resident(79));
    EXPECT_TRUE(resident(78));
    // The highest windows go first among equally old ones.
    EXPECT_FALSE(resident(77));
    EXPECT_FALSE(resident(46));
    EXPECT_TRUE(resident(45));
    cache->lazy_pages.clear();

    // Before the clock moves on by 2 s nothing happens.
    const u64 blocks = cache->ResidentBlocks();
    cache->ReclaimArenaMemory();
    EXPECT_EQ(cache->Epoch(), 41);
    EXPECT_EQ(cache->ResidentBlocks(), blocks);
}

TEST_F(BufferCacheFixture, ResidencyPoolRefusesAboveHalfAChunk) {
    BufferCache::ResidencyPool pool{instance->GetDevice(), 0, true, false};
    vk::DeviceMemory memory;
    u8* mapped = nullptr;
    u64 offset = 0;
    EXPECT_FALSE(pool.Take(pool.ChunkSize() / 2 + 1, memory, mapped, offset));
    EXPECT_EQ(pool.Misses(), 0u);
    pool.WaitFilled();
    EXPECT_EQ(pool.ReadyChunks(), 2u);
    ASSERT_TRUE(pool.Take(pool.ChunkSize() / 2, memory, mapped, offset));
    EXPECT_TRUE(memory);
    EXPECT_NE(mapped, nullptr);
    EXPECT_EQ(offset, 0u);
    ASSERT_TRUE(pool.Take(kBlock, memory, mapped, offset));
    EXPECT_EQ(offset, pool.ChunkSize() / 2);
}

} // namespace
} // namespace BufferCacheTest

namespace BufferCacheTest {
namespace {

// Neighbouring resident blocks of two arena buffers merge into one backing;
// synchronising it for DMA uploads each part into its own arena.
TEST_F(BufferCacheFixture, DmaSynchronisationSplitsBackingsAtArenaPages) {
    const u64 boundary = 0x60'0000'0000ULL / kBlock;
    VideoCore::Buffer* left = cache->GetArena(boundary - 1, boundary - 1);
    VideoCore::Buffer* right = cache->GetArena(boundary, boundary);
    ASSERT_NE(left, right);
    cache->EnsureResident(left, boundary - 1, boundary - 1);
    cache->EnsureResident(right, boundary, boundary);
    ASSERT_EQ(cache->Backings().size(), 1u);
    left->MappedData()[left->size_bytes - 1] = 0xAB;
    right->MappedData()[0] = 0xCD;
    cache->SynchronizeDmaBuffers();
    scheduler->Finish();
    // Unmapped guest memory reads as zeros, and both ends were uploaded.
    EXPECT_EQ(left->MappedData()[left->size_bytes - 1], 0);
    EXPECT_EQ(right->MappedData()[0], 0);
    EXPECT_FALSE(cache->Tracker().IsRegionCpuModified((boundary - 1) * kBlock, 2 * kBlock));
}

} // namespace
} // namespace BufferCacheTest

namespace BufferCacheTest {
namespace {

// The command processor's own writes: a pending readback whose window they
// touch will not overwrite them, and GPU-written bytes they replace are no
// longer GPU-written; pages keeping other GPU bytes stay GPU-modified.
TEST_F(BufferCacheFixture, NoteCpuWriteProtectsItsBytesFromReadbacks) {
    const u64 base = FreshGuest(kBlock);
    VideoCore::BufferCache::PendingReadback readback;
    readback.tick = 1;
    readback.pieces = {{base + 0x100, 0x100}, {base + 0x800, 0x100}};
    cache->pending_readbacks.push_back(std::move(readback));
    cache->NoteCpuWrite(base + 0x400, 8);
    cache->NoteCpuWrite(base + 0x8F0, 0x40);
    std::vector<std::pair<u64, u64>> marked;
    cache->pending_readbacks[0].cpu_written.ForEach(
        [&](u64 b, u64 e) { marked.emplace_back(b - base, e - base); });
    EXPECT_EQ(marked, (std::vector<std::pair<u64, u64>>{{0x400, 0x408}, {0x8F0, 0x900}}));
    EXPECT_EQ(VideoCore::g_labels_in_readbacks.load(), 1u);
    cache->pending_readbacks.clear();

    cache->ObtainBuffer(base + kPage, 2 * kPage, true, false);
    cache->NoteCpuWrite(base + kPage, kPage);
    EXPECT_FALSE(cache->IsRangeGpuWritten(base + kPage, kPage));
    EXPECT_FALSE(cache->Tracker().IsRegionGpuModified(base + kPage, kPage));
    cache->NoteCpuWrite(base + 2 * kPage, 16);
    EXPECT_TRUE(cache->Tracker().IsRegionGpuModified(base + 2 * kPage, kPage));
    EXPECT_TRUE(cache->IsRangeGpuWritten(base + 2 * kPage + 16, 16));
}

} // namespace
} // namespace BufferCacheTest
