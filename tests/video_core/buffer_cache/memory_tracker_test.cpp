// The memory tracker over real guest memory: uploads protect, CPU writes
// fault and reopen pages.

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "guest_fault_fixture.h"

namespace BufferCacheTest {
namespace {

using Runs = std::vector<std::pair<u64, u64>>;

// Fresh memory starts out wholly CPU-modified. An upload clears that state and write-protects just
// the pages asked for, so both edges are checked: pages 1 and 5 stay open, pages 2 and 4 are
// read-only.
TEST_F(GuestFaultTest, UploadingPartOfAFreshRegionProtectsOnlyThosePages) {
    const u64 base = FreshRegions(1);
    EXPECT_TRUE(tracker->IsRegionCpuModified(base, kRegion));
    EXPECT_EQ(Upload(base + 2 * kPage, 3 * kPage), (Runs{{base + 2 * kPage, 3 * kPage}}));
    // One call covers all three pages. Its trailing 1, 0 goes with the r- seen in the mappings, as
    // 1, 1 goes with rw after a fault.
    EXPECT_EQ(Host::TakeProtectCalls(),
              (std::vector<Host::ProtectCall>{{base + 2 * kPage, 3 * kPage, 1, 0}}));
    EXPECT_EQ(MapsProtection(base + kPage), "rw");
    EXPECT_EQ(MapsProtection(base + 2 * kPage), "r-");
    EXPECT_EQ(MapsProtection(base + 4 * kPage), "r-");
    EXPECT_EQ(MapsProtection(base + 5 * kPage), "rw");
    EXPECT_FALSE(tracker->IsRegionCpuModified(base + 2 * kPage, 3 * kPage));
    // One CPU-modified page makes the whole query true: pages 0 and 1 still are, though page 2 is
    // clean.
    EXPECT_TRUE(tracker->IsRegionCpuModified(base, 3 * kPage));

    // Uploading again hands over only what is still CPU-modified.
    EXPECT_EQ(Upload(base, 6 * kPage),
              (Runs{{base, 2 * kPage}, {base + 5 * kPage, kPage}}));
    EXPECT_EQ(Upload(base, 6 * kPage), Runs{});
    // Page 2 lay in three upload ranges but was already clean for the last two, so it has gained
    // one watcher and not three.
    EXPECT_EQ(pages->GetPageState(base + 2 * kPage).num_write_watchers, 1u);
}

TEST_F(GuestFaultTest, UploadsAcrossARegionBoundaryComeInAddressOrder) {
    const u64 base = FreshRegions(2);
    // The two pages are adjacent, yet runs are not merged across the region boundary.
    EXPECT_EQ(Upload(base + kRegion - kPage, 2 * kPage),
              (Runs{{base + kRegion - kPage, kPage}, {base + kRegion, kPage}}));
    EXPECT_EQ(tracker->RegionsCreated(), 2u);
}

TEST_F(GuestFaultTest, ACpuWriteFaultsOnceAndLands) {
    const u64 base = FreshRegions(1);
    Upload(base, 4 * kPage);
    // Drops the call made by the upload, so that the list checked below holds only what the fault
    // did.
    Host::TakeProtectCalls();
    // Offsets 8 and 12 share page 1: the first store faults and reopens the page, so the second
    // goes straight through.
    Write(base + kPage + 8, 0xCAFE);
    Write(base + kPage + 12, 0xF00D);
    EXPECT_EQ(faults.write_faults.load(), 1u);
    EXPECT_EQ(Read(base + kPage + 8), 0xCAFEu);
    EXPECT_EQ(*reinterpret_cast<u32*>(Host::BackingPointer(base + kPage + 12)), 0xF00Du);
    EXPECT_EQ(Host::TakeProtectCalls(),
              (std::vector<Host::ProtectCall>{{base + kPage, kPage, 1, 1}}));
    EXPECT_EQ(MapsProtection(base + kPage), "rw");
    EXPECT_EQ(MapsProtection(base), "r-");
    EXPECT_TRUE(tracker->IsRegionCpuModified(base + kPage, kPage));
    EXPECT_FALSE(tracker->IsRegionCpuModified(base + 2 * kPage, kPage));
    EXPECT_EQ(Upload(base, 4 * kPage), (Runs{{base + kPage, kPage}}));
}

TEST_F(GuestFaultTest, ThreadsFaultingAtOnceAllLand) {
    const u64 base = FreshRegions(2);
    constexpr u32 kThreads = 8;
    constexpr u64 kPages = 64;
    // The range straddles two regions.
    const u64 start = base + kRegion - kPages / 2 * kPage;
    // Leaves 32 protected pages on each side of the boundary.
    Upload(start, kPages * kPage);
    std::atomic<u32> ready{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            // Every thread writes every page, in its own order.
            std::vector<u64> order(kPages);
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), std::mt19937{t});
            for (const u64 page : order) {
                // Each thread has its own 4-byte slot in a page: thread 3 writes the value 4 at
                // offset 12. The stores never overlap, so a wrong value means a lost write.
                Write(start + page * kPage + t * 4, t + 1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (u64 page = 0; page < kPages; ++page) {
        for (u32 t = 0; t < kThreads; ++t) {
            ASSERT_EQ(Read(start + page * kPage + t * 4), t + 1);
        }
        // Threads that fault on the same page must remove its single watcher once between them.
        ASSERT_EQ(pages->GetPageState(start + page * kPage).num_write_watchers, 0u);
    }
    // At least one fault for each of the 64 pages; there can be more, since several threads may
    // fault on a page before it is reopened.
    EXPECT_GE(faults.write_faults.load(), kPages);
    EXPECT_TRUE(tracker->IsRegionCpuModified(start, kPages * kPage));
    EXPECT_EQ(Upload(start, kPages * kPage),
              (Runs{{start, kPages / 2 * kPage}, {base + kRegion, kPages / 2 * kPage}}));
}

// The fault takes the region lock, which a write-bound upload holds until its
// pages are marked GPU-modified.
TEST_F(GuestFaultTest, AFaultDuringAWriteBoundUploadCompletesAfterIt) {
    const u64 base = FreshRegions(1);
    std::atomic<bool> upload_done{false};
    std::atomic<bool> write_done{false};
    // Starts as true so that the check below fails if the range callback never runs.
    bool write_finished_inside = true;
    std::thread writer;
    tracker->ForEachUploadRange(
        base, 2 * kPage, true,
        [&](u64, u64) {
            // Assigning to a std::thread that is still joinable would end the process, so a second
            // run must not start another writer.
            if (writer.joinable()) {
                return;
            }
            // The pages are write-watched now; the writer faults and waits.
            writer = std::thread{[&] {
                Write(base + 16, 7);
                write_done = true;
            }};
            // Sleeps until the fault is counted. The count has to rise before the handler waits
            // for the region lock, because this callback runs with that lock held.
            faults.write_faults.wait(0);
            write_finished_inside = write_done.load();
        },
        [&] { upload_done = true; });
    // Joining inside the callback would deadlock, as the writer needs the region lock to finish.
    writer.join();
    EXPECT_TRUE(upload_done.load());
    EXPECT_FALSE(write_finished_inside);
    EXPECT_EQ(Read(base + 16), 7u);
    // Page 0 ends with both marks: the upload made it GPU-modified, and the write that followed
    // made it CPU-modified without clearing the first.
    EXPECT_TRUE(tracker->IsRegionGpuModified(base, kPage));
    EXPECT_TRUE(tracker->IsRegionCpuModified(base, kPage));
    EXPECT_FALSE(tracker->IsRegionCpuModified(base + kPage, kPage));
}

TEST_F(GuestFaultTest, WriteBoundUploadsMarkGpuDataEvenWithNothingToUpload) {
    const u64 base = FreshRegions(1);
    Upload(base, 4 * kPage);
    EXPECT_FALSE(tracker->IsRegionGpuModified(base, 4 * kPage));
    // The page is clean, so no run comes back; the write-bound flag alone marks it GPU-modified.
    EXPECT_EQ(Upload(base + kPage, kPage, true), Runs{});
    EXPECT_TRUE(tracker->IsRegionGpuModified(base + kPage, kPage));
    EXPECT_FALSE(tracker->IsRegionGpuModified(base, kPage));
    // Readbacks mode 1: GPU data adds no read watch.
    EXPECT_EQ(pages->GetPageState(base + kPage).num_read_watchers, 0u);

    // A fault window opens clean pages, not those holding GPU data.
    tracker->ExtendWriteFault(base, 4 * kPage);
    EXPECT_EQ(MapsProtection(base), "rw");
    EXPECT_EQ(MapsProtection(base + kPage), "r-");
    EXPECT_EQ(MapsProtection(base + 2 * kPage), "rw");
    tracker->UnmarkRegionAsGpuModified(base + kPage, kPage);
    EXPECT_FALSE(tracker->IsRegionGpuModified(base, 4 * kPage));
}

// Regions made by threads reaching fresh memory at once: each exactly once.
TEST_F(GuestFaultTest, RegionsMadeByRacingThreadsExistOnce) {
    // Queries make regions without touching memory; far from guest memory.
    constexpr u64 kRegions = 64;
    const u64 start = 0x80'0000'0000ULL;
    std::atomic<u32> ready{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < 8) {
            }
            for (u64 i = 0; i < kRegions; ++i) {
                // All threads begin at region 0, then step by 7 * (t + 1) modulo 64. An odd stride
                // reaches all 64 regions (thread 0: 0, 7, 14, ...); thread 7 steps by 56 and keeps
                // to 8 of them.
                const u64 region = (i * (t + 1) * 7) % kRegions;
                EXPECT_TRUE(tracker->IsRegionCpuModified(start + region * kRegion, kPage));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(tracker->RegionsCreated(), kRegions);
}

// An upload callback under a region lock reads the page through the backing
// view; touching it at its guest address would fault into the handler, which
// would spin on the lock this thread holds.
TEST_F(GuestFaultTest, UploadsReadReadWatchedPagesWithoutFaulting) {
    const u64 base = FreshRegions(1);
    *reinterpret_cast<u32*>(Host::BackingPointer(base + 40)) = 0x5EED;
    pages->UpdatePageWatchers<true, true>(base, kPage);
    ASSERT_EQ(MapsProtection(base), "--");
    // Runs on another thread so that a self-deadlock shows up as a timeout instead of hanging the
    // test.
    auto upload = std::async(std::launch::async, [&] {
        u32 value = 0;
        tracker->ForEachUploadRange(
            base, kPage, true,
            [&](u64 addr, u64) {
                VideoCore::CopyGuestUnderLock(addr + 40, reinterpret_cast<u8*>(&value),
                                              sizeof(value));
            },
            [] {});
        return value;
    });
    if (upload.wait_for(std::chrono::seconds{30}) != std::future_status::ready) {
        ADD_FAILURE() << "the upload faulted on its own region lock";
        // Skips destructors: the future from std::async would wait in its own for the stuck
        // upload.
        std::_Exit(1);
    }
    EXPECT_EQ(upload.get(), 0x5EEDu);
    EXPECT_EQ(faults.read_faults.load(), 0u);
    // Takes off the read watcher added by hand above.
    pages->UpdatePageWatchers<false, true>(base, kPage);
}

} // namespace
} // namespace BufferCacheTest
