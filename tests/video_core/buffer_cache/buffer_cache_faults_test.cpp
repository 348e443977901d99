// CPU faults into memory the buffer cache mirrors, taken by game threads on
// the stand-in host's guest memory and served on the real command thread.

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cache_fault_fixture.h"
#include "common/captured_output.h"
#include "core/host_mask.h"
#include "video_core/buffer_cache/fault_counters.h"

namespace BufferCacheTest {
namespace {

constexpr u64 kRegion = VideoCore::MemoryTracker::kRegionSize;

u32 Downloads() {
    u32 total = 0;
    for (const auto& count : VideoCore::g_download_reasons) {
        total += count.load();
    }
    return total;
}

// Full downloads of accesses into ranges written by the open command buffer.
u32 OpenBufferDownloads() {
    u32 total = 0;
    for (u32 reason = 32; reason < 64; ++reason) {
        total += VideoCore::g_download_reasons[reason].load();
    }
    return total;
}

u32 Word(u64 addr) {
    u32 word = 0;
    std::memcpy(&word, Host::BackingPointer(addr), 4);
    return word;
}

void Write(u64 addr, u32 value) {
    *reinterpret_cast<volatile u32*>(addr) = value;
}

u32 Read(u64 addr) {
    return *reinterpret_cast<volatile const u32*>(addr);
}

using CacheFaults = CacheFaultFixture;

// A write into a page whose GPU work has finished reads the page straight
// from the CPU-visible arena; one written by the open command buffer cannot
// be fetched and takes a full download.
TEST_F(CacheFaults, WriteIntoGpuDataFetchesFinishedPagesAndDownloadsOpenOnes) {
    const u64 base = FreshGuest(2 * kRegion);
    ASSERT_TRUE(buffers->ArenasHostVisible());
    struct Case {
        const char* name;
        bool submitted;
        u32 page_reads;
        u32 downloads;
    };
    const Case cases[] = {{"finished", true, 1, 0}, {"open command buffer", false, 0, 1}};
    u64 address = base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 fill = c.submitted ? 0xA1A1A1A1 : 0xB2B2B2B2;
        GpuFill(address, 2 * kPage, fill);
        if (c.submitted) {
            scheduler->Finish();
        }
        const u32 page_reads = VideoCore::g_direct_page_reads.load();
        const u32 downloads = Downloads();
        const u32 open_downloads = OpenBufferDownloads();
        const u32 faults = rasterizer->write_faults.load();
        OnGameThread([&] { Write(address + 8, 0x12345678); });

        EXPECT_EQ(rasterizer->write_faults.load() - faults, 1u);
        EXPECT_EQ(VideoCore::g_direct_page_reads.load() - page_reads, c.page_reads);
        EXPECT_EQ(Downloads() - downloads, c.downloads);
        EXPECT_EQ(OpenBufferDownloads() - open_downloads, c.downloads);
        EXPECT_EQ(Word(address + 8), 0x12345678u);
        EXPECT_EQ(Word(address + 12), fill);
        EXPECT_EQ(Word(address + kPage - 4), fill);
        EXPECT_FALSE(buffers->IsRangeGpuWritten(address, kPage));
        // A page fetch takes only the faulting page; the download its window.
        EXPECT_EQ(buffers->IsRangeGpuWritten(address + kPage, kPage), c.submitted);
        address += kRegion;
    }
}

// The host refuses to write the fetched GPU bytes through its backing view:
// guest memory keeps its old bytes (only the CPU's own write lands), the
// bytes stay GPU-written, and an Error line says so.
TEST_F(CacheFaults, RefusedBackingWriteLeavesGuestMemoryAndKeepsTheRangePending) {
    const u64 base = FreshGuest(kRegion);
    GpuFill(base, kPage, 0xC3C3C3C3);
    scheduler->Finish();
    const std::vector<u8> old = GuestBytes(base, kPage);
    const u32 page_reads = VideoCore::g_direct_page_reads.load();
    Host::RefuseBackingWrites(base, base + kPage);
    testing::internal::CaptureStderr();
    OnGameThread([&] { Write(base + 8, 0x0BADF00D); });
    const std::string err = testing::internal::GetCapturedStderr();
    Host::RefuseBackingWrites(0, 0);

    EXPECT_NE(err.find(fmt::format("Could not write 0x1000 bytes of GPU data to guest memory at "
                                   "{:#x} while fetching them for the CPU; they stay GPU-written",
                                   base)),
              std::string::npos)
        << err;
    std::vector<u8> expected = old;
    const u32 written = 0x0BADF00D;
    std::memcpy(expected.data() + 8, &written, 4);
    EXPECT_EQ(GuestBytes(base, kPage), expected);
    EXPECT_EQ(VideoCore::g_direct_page_reads.load(), page_reads);
    EXPECT_TRUE(buffers->IsRangeGpuWritten(base, 8));
    EXPECT_TRUE(buffers->IsRangeGpuWritten(base + 12, kPage - 12));
    EXPECT_TRUE(buffers->Tracker().IsRegionGpuModified(base, kPage));
}

// A write fault opens the clean pages of its aligned 256 KiB window, so the
// next writes there do not fault; pages holding GPU data stay watched. Host
// bit 16 switches the window off: only the faulting page opens.
TEST_F(CacheFaults, WriteFaultOpensItsAlignedWindowExceptGpuPages) {
    constexpr u64 kWindow = 256 << 10;
    for (const bool window_off : {false, true}) {
        SCOPED_TRACE(window_off ? "host bit 16" : "default window");
        const u64 base = Host::AllocateGuest(kRegion, kRegion);
        buffers->ObtainBuffer(base, 1 << 20, false, false);
        const u64 gpu_page = base + 0x30000;
        GpuFill(gpu_page, kPage, 0xD4D4D4D4);
        scheduler->Finish();
        ASSERT_FALSE(buffers->Tracker().IsRegionCpuModified(base, 1 << 20));
        std::atomic_ref host_mask{runtime_disabled_optimizations};
        if (window_off) {
            host_mask.fetch_or(u64{1} << 16);
        }
        const u64 fault = (base + 0x23456) & ~3ULL;
        const u32 faults = rasterizer->write_faults.load();
        OnGameThread([&] { Write(fault, 1); });
        host_mask.fetch_and(~(u64{1} << 16));
        EXPECT_EQ(rasterizer->write_faults.load() - faults, 1u);
        for (u64 page = base; page < base + kWindow + 4 * kPage; page += kPage) {
            const bool in_window = page < base + kWindow && page != gpu_page;
            const bool opened = window_off ? page == (fault & ~(kPage - 1)) : in_window;
            ASSERT_EQ(buffers->Tracker().IsRegionCpuModified(page, kPage), opened)
                << fmt::format("page {:#x}", page - base);
        }
        EXPECT_TRUE(buffers->IsRangeGpuWritten(gpu_page, kPage));
        if (!window_off) {
            OnGameThread([&] {
                Write(base + 0x10000, 2);
                Write(base + 0x3F000, 3);
            });
            EXPECT_EQ(rasterizer->write_faults.load() - faults, 1u);
        }
    }
}

// A CPU change over three regions, of which only the middle one holds GPU
// data, fetches once and marks the other two CPU-modified.
TEST_F(CacheFaults, InvalidationOverThreeRegionsFetchesOnce) {
    const u64 base = Host::AllocateGuest(3 * kRegion, kRegion);
    const u64 begin = base + kRegion - 64 * kPage;
    const u64 end = base + 2 * kRegion + 64 * kPage;
    buffers->ObtainBuffer(begin, static_cast<u32>(end - begin), false, false);
    GpuFill(base + kRegion + 0x5000, kPage, 0xE5E5E5E5);
    scheduler->Finish();
    ASSERT_FALSE(buffers->Tracker().IsRegionCpuModified(begin, end - begin));

    const u64 fetches = VideoCore::g_invalidate_downloads.load();
    buffers->InvalidateMemory(begin, end - begin, false);
    EXPECT_EQ(VideoCore::g_invalidate_downloads.load() - fetches, 1u);
    for (const u64 page : {begin, base + kRegion - kPage, base + 2 * kRegion, end - kPage}) {
        EXPECT_TRUE(buffers->Tracker().IsRegionCpuModified(page, kPage))
            << fmt::format("page {:#x}", page - base);
    }
    // The fetch was for a write: the window is hot for the binding side.
    EXPECT_TRUE(buffers->IsCpuWriteHot(begin, 4));
    EXPECT_FALSE(buffers->IsCpuWriteHot(begin, 0));
}

// A thread faulting again and again on a page another party read-watches:
// the fifth fault releases it once, as "not a buffer readback".
TEST_F(CacheFaults, RepeatedFaultsOnAWatchedPageReleaseItOnce) {
    const u64 page = FreshGuest(kPage);
    const u32 expected = Word(page + 16);
    pages->UpdatePageWatchers<true, true>(page, kPage);
    rasterizer->after_stuck_release = [this](u64 stuck) {
        pages->UpdatePageWatchers<false, true>(stuck, kPage);
    };
    const u32 events = VideoCore::g_stuck_pages.events.load();
    const u32 other = VideoCore::g_stuck_pages.other.load();
    const u32 faults = rasterizer->read_faults.load();
    testing::internal::CaptureStdout();
    u32 value = 0;
    OnGameThread([&] { value = Read(page + 16); });
    const std::string out = ::Test::CapturedStdout();

    EXPECT_EQ(value, expected);
    EXPECT_EQ(rasterizer->read_faults.load() - faults, 5u);
    EXPECT_EQ(VideoCore::g_stuck_pages.events.load() - events, 1u);
    EXPECT_EQ(VideoCore::g_stuck_pages.other.load() - other, 1u);
    EXPECT_NE(out.find(fmt::format("Stuck fault {}: read of page {:#x}, 0 readbacks held it: not "
                                   "a buffer readback",
                                   events + 1, page)),
              std::string::npos)
        << out;
}

// A stuck page held by a readback whose command buffer is still open: the
// release lifts the readback's watch on that page alone.
TEST_F(CacheFaults, StuckPageOfAnUnsubmittedReadbackIsUnwatched) {
    const u64 base = FreshGuest(4 * kPage);
    const u64 page = base + 2 * kPage;
    GpuFill(base, 3 * kPage, 0x3C3C3C3C);
    const std::pair<u64, u64> range{base, 3 * kPage};
    buffers->DownloadRangesAsync({&range, 1}, true, false, false);
    ASSERT_EQ(buffers->pending_readbacks.size(), 1u);
    const u32 events = VideoCore::g_stuck_pages.events.load();
    const u32 unwatched = VideoCore::g_stuck_pages.unwatched.load();
    testing::internal::CaptureStdout();
    buffers->ReleaseStuckPage(page, true, false);
    const std::string out = ::Test::CapturedStdout();

    EXPECT_EQ(VideoCore::g_stuck_pages.unwatched.load() - unwatched, 1u);
    EXPECT_NE(out.find(fmt::format("Stuck fault {}: write of page {:#x}, 1 readbacks held it: "
                                   "unprotected (not submitted)",
                                   events + 1, page)),
              std::string::npos)
        << out;
    using Runs = std::vector<std::pair<u64, u64>>;
    EXPECT_EQ(buffers->pending_readbacks.front().watched, (Runs{{base, 2 * kPage}}));
    scheduler->Finish();
    buffers->CompleteReadbacks(true, ~0ULL);
}

// A read fault on the bytes of a submitted readback waits for it and lands
// it; a read beside them, on the same page, lifts the watch and goes on
// while the readback is still in flight, and its page is gathered for the
// next submission's copy back. Neither downloads.
TEST_F(CacheFaults, ReadFaultsOnAReadbackPageLandItOrUnwatch) {
    const u64 base = FreshGuest(2 * kPage);
    const u64 beside = base + kPage;
    GpuFill(base, 0x100, 0xF6F6F6F6);
    GpuFill(beside + 0x100, 0x100, 0xA7A7A7A7);
    const std::pair<u64, u64> ranges[] = {{base, 0x100}, {beside + 0x100, 0x100}};
    buffers->DownloadRangesAsync(ranges, true, false, false);
    SubmitGated();
    buffers->CompleteReadbacks(false, ~0ULL);
    ASSERT_EQ(buffers->ReadbacksInFlight(), 1u);
    ASSERT_TRUE(pages->IsReadWatched(base));
    ASSERT_TRUE(pages->IsReadWatched(beside));
    const u32 old_beside = Word(beside + 0x800);
    const u32 downloads = Downloads();
    const u32 same_page = VideoCore::g_read_same_page.load();

    u32 value = 0;
    OnGameThread([&] { value = Read(beside + 0x800); });
    EXPECT_EQ(value, old_beside);
    EXPECT_EQ(VideoCore::g_read_same_page.load() - same_page, 1u);
    EXPECT_FALSE(pages->IsReadWatched(beside));
    EXPECT_TRUE(pages->IsReadWatched(base));
    EXPECT_EQ(buffers->ReadbacksInFlight(), 1u);
    using Pages = std::vector<std::pair<u64, u64>>;
    EXPECT_EQ(buffers->TakeGatheredPages(), (Pages{{beside, kPage}}));
    EXPECT_EQ(buffers->TakeGatheredPages(), Pages{}) << "taken once";

    const u32 on_bytes = VideoCore::g_read_on_gpu_bytes.load();
    const u32 faults = rasterizer->read_faults.load();
    std::jthread game{[&] { value = Read(base + 16); }};
    rasterizer->read_faults.wait(faults);
    OpenGate();
    game.join();
    EXPECT_EQ(value, 0xF6F6F6F6u);
    EXPECT_EQ(VideoCore::g_read_on_gpu_bytes.load() - on_bytes, 1u);
    EXPECT_EQ(buffers->ReadbacksInFlight(), 0u);
    EXPECT_FALSE(pages->IsReadWatched(base));
    EXPECT_EQ(Word(beside + 0x100), 0xA7A7A7A7u);
    EXPECT_EQ(Downloads(), downloads);
    EXPECT_EQ(buffers->TakeGatheredPages(), Pages{}) << "a read that waited gathers nothing";
}

// Hot windows are stamped by the fetch on the command thread while the
// binding side asks about them from its own thread: a write fault into GPU
// data, then CPU writes into thousands of windows.
TEST_F(CacheFaults, HotWindowsAreStampedWhileAnotherThreadAsks) {
    constexpr u64 kWindows = 4096;
    const u64 base = FreshGuest(kRegion);
    GpuFill(base, 8 * kPage, 0x5A5A5A5A);
    scheduler->Finish();
    EXPECT_FALSE(buffers->IsCpuWriteHot(base, kPage));
    std::atomic<bool> done{false};
    std::jthread asker{[&] {
        while (!done.load()) {
            buffers->IsCpuWriteHot(base, kWindows << 20);
        }
    }};
    OnGameThread([&] { Write(base + 4, 1); });
    // Asked at once: a stamp stays hot for seconds only, and the windows
    // below can take longer than that on a loaded machine.
    const u64 window_end = (base | 0xFFFFF) + 1;
    EXPECT_TRUE(buffers->IsCpuWriteHot(window_end - 4, 8));
    EXPECT_FALSE(buffers->IsCpuWriteHot(window_end, 4));
    const u64 far = 0x80'0000'0000ULL;
    for (u64 window = 0; window < kWindows; ++window) {
        buffers->ReadMemory(far + (window << 20), 8, true, false);
    }
    done = true;
    asker.join();
    EXPECT_TRUE(buffers->IsCpuWriteHot(far + ((kWindows - 1) << 20), 4));
}

} // namespace
} // namespace BufferCacheTest
