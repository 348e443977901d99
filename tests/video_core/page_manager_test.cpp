// Page watches, their coalesced protection calls and the guest fault handler.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "allocation_count.h"
#include "common/bit_array.h"
#include "core/signal_dispatch.h"
#include "common/singleton.h"
#include "common/thread_locals.h"
#include "video_core/buffer_cache/guest_fault_fixture.h"

namespace BufferCacheTest {
namespace {

using Calls = std::vector<Host::ProtectCall>;
using PageManager = VideoCore::PageManager;

// Page p of the test's memory, as a byte range of n pages.
struct Watch {
    bool track;
    bool is_read;
    u64 first_page;
    u64 pages;
};

void Apply(PageManager& manager, u64 base, const Watch& watch) {
    const u64 addr = base + watch.first_page * kPage;
    const u64 size = watch.pages * kPage;
    if (watch.track) {
        watch.is_read ? manager.UpdatePageWatchers<true, true>(addr, size)
                      : manager.UpdatePageWatchers<true, false>(addr, size);
    } else {
        watch.is_read ? manager.UpdatePageWatchers<false, true>(addr, size)
                      : manager.UpdatePageWatchers<false, false>(addr, size);
    }
}

struct CoalescingCase {
    const char* name;
    std::vector<Watch> before;
    Watch change;
    // Calls as (first page, pages, read, write).
    std::vector<std::array<u64, 4>> calls;
};

TEST_F(GuestFaultTest, ProtectionCallsAreMergedIntoRuns) {
    const std::vector<CoalescingCase> cases{
        {"fresh pages become read-only in one call", {}, {true, false, 0, 4}, {{0, 4, 1, 0}}},
        {"a second write watch changes nothing", {{true, false, 0, 4}}, {true, false, 0, 4}, {}},
        {"a watched page inside the run joins it", {{true, false, 1, 1}}, {true, false, 0, 3},
         {{0, 3, 1, 0}}},
        {"a read watch on a write-watched page takes all access",
         {{true, false, 0, 1}}, {true, true, 0, 1}, {{0, 1, 0, 0}}},
        {"removing the read watch leaves it read-only",
         {{true, false, 0, 1}, {true, true, 0, 1}}, {false, true, 0, 1}, {{0, 1, 1, 0}}},
        {"a permission change splits the run", {{true, true, 1, 1}}, {true, false, 0, 3},
         {{0, 1, 1, 0}, {1, 1, 0, 0}, {2, 1, 1, 0}}},
        {"the last write watch going opens the pages", {{true, false, 0, 2}},
         {false, false, 0, 2}, {{0, 2, 1, 1}}},
    };
    for (const CoalescingCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const u64 base = Host::AllocateGuest(8 * kPage);
        for (const Watch& watch : test_case.before) {
            Apply(*pages, base, watch);
        }
        Host::TakeProtectCalls();
        Apply(*pages, base, test_case.change);
        Calls expected;
        for (const auto& [first, count, read, write] : test_case.calls) {
            expected.push_back({base + first * kPage, count * kPage, static_cast<int>(read),
                                static_cast<int>(write)});
        }
        EXPECT_EQ(Host::TakeProtectCalls(), expected);
    }
}

TEST_F(GuestFaultTest, RegionMasksProtectEachRunMergedWhereThePermissionAllows) {
    const u64 base = FreshRegions(1);
    Common::BitArray<1024> mask;
    mask.words[0] = 0b11'0011; // pages 0-1 and 4-5
    pages->UpdatePageWatchersForRegion<true, false>(base, mask);
    EXPECT_EQ(Host::TakeProtectCalls(),
              (Calls{{base, 2 * kPage, 1, 0}, {base + 4 * kPage, 2 * kPage, 1, 0}}));
    EXPECT_EQ(MapsProtection(base + 2 * kPage), "rw");

    // With pages 8-11 already read-only the runs merge across them.
    pages->UpdatePageWatchers<true, false>(base + 8 * kPage, 4 * kPage);
    mask.words[0] = 0b1'0000'1100'0000; // pages 6-7 and 12
    Host::TakeProtectCalls();
    pages->UpdatePageWatchersForRegion<true, false>(base + 0, mask);
    EXPECT_EQ(Host::TakeProtectCalls(), (Calls{{base + 6 * kPage, 7 * kPage, 1, 0}}));
    EXPECT_EQ(pages->GetPageState(base + 10 * kPage).num_write_watchers, 1u);
    EXPECT_EQ(pages->GetPageState(base + 12 * kPage).num_write_watchers, 1u);
    EXPECT_EQ(pages->GetPageState(base + 13 * kPage).num_write_watchers, 0u);
}

TEST_F(GuestFaultTest, APageWithThreeHundredWatchersStaysProtectedUntilTheLastGoes) {
    const u64 page = Host::AllocateGuest(kPage);
    for (int i = 0; i < 300; ++i) {
        pages->UpdatePageWatchers<true, false>(page, kPage);
    }
    EXPECT_EQ(Host::TakeProtectCalls(), (Calls{{page, kPage, 1, 0}}));
    for (int i = 0; i < 299; ++i) {
        pages->UpdatePageWatchers<false, false>(page, kPage);
    }
    EXPECT_EQ(Host::TakeProtectCalls(), Calls{});
    EXPECT_EQ(MapsProtection(page), "r-");
    EXPECT_EQ(pages->GetPageState(page).num_write_watchers, 1u);
    pages->UpdatePageWatchers<false, false>(page, kPage);
    EXPECT_EQ(Host::TakeProtectCalls(), (Calls{{page, kPage, 1, 1}}));
    EXPECT_EQ(MapsProtection(page), "rw");
}

// Counts stop at their limit rather than wrap; removing a write watch that
// does not exist is a programming error too. Both end in the STOP path.
TEST_F(GuestFaultTest, WatchCountsNeverWrapOrGoBelowZero) {
    constexpr int kStopExitCode = 23;
    const u64 page = Host::AllocateGuest(2 * kPage);
    for (u32 i = 0; i < VideoCore::PageState::kMaxWatchers; ++i) {
        pages->UpdatePageWatchers<true, false>(page, kPage);
    }
    EXPECT_EQ(pages->GetPageState(page).num_write_watchers, VideoCore::PageState::kMaxWatchers);
    const auto add_write_watch = [&] { pages->UpdatePageWatchers<true, false>(page, kPage); };
    EXPECT_EXIT(add_write_watch(), testing::ExitedWithCode(kStopExitCode), "");
    const auto remove_write_watch = [&] {
        pages->UpdatePageWatchers<false, false>(page + kPage, kPage);
    };
    EXPECT_EXIT(remove_write_watch(), testing::ExitedWithCode(kStopExitCode), "");
    // A read watch removed from an unwatched page is only reported.
    pages->UpdatePageWatchers<false, true>(page + kPage, kPage);
    EXPECT_EQ(pages->GetPageState(page + kPage).num_read_watchers, 0u);
}

// A new thread reads the read-watched word at `page` + 8. The test's read
// work leaves the watch, so the read keeps faulting until the fifth fault in
// a row releases the page, once.
void ExpectTheFifthReadFaultReleasesThePage(PageManager& pages, const TrackerFaults& faults,
                                            u64 page) {
    *reinterpret_cast<u32*>(Host::BackingPointer(page + 8)) = 0xBEEF;
    pages.UpdatePageWatchers<true, true>(page, kPage);
    EXPECT_TRUE(pages.IsReadWatched(page + 8));
    u32 value = 0;
    std::thread reader{[&] { value = *reinterpret_cast<volatile const u32*>(page + 8); }};
    reader.join();
    EXPECT_EQ(value, 0xBEEFu);
    EXPECT_EQ(faults.read_faults.load(), 5u);
    EXPECT_EQ(faults.stuck_releases.load(), 1u);
    EXPECT_FALSE(pages.IsReadWatched(page));
}

// A page the game maps read-only for the CPU stays read-only while the
// runtime watches it and once the watch goes: the host never lets the
// runtime's protection lift the game's. A CPU write into it is taken once by
// the runtime's handler, which lifts its watch, then declined as it keeps
// faulting, and the host ends the process as for any write the game's
// protection forbids (SIGSEGV) instead of the write faulting for ever. The
// writable neighbour's write lands.
TEST_F(GuestFaultTest, ACpuWriteIntoAWatchedPageTheGameMapsReadOnlyEndsAsAGuestFault) {
    const u64 base = FreshRegions(1);
    const u64 read_only = base + kPage;
    ASSERT_TRUE(Host::ProtectGuest(read_only, kPage, {.cpu_write = false, .gpu_write = true}));
    Upload(base, 2 * kPage);
    EXPECT_EQ(MapsProtection(base), "r-");
    Write(base + 8, 0xF00D);
    EXPECT_EQ(*reinterpret_cast<u32*>(Host::BackingPointer(base + 8)), 0xF00Du);
    EXPECT_EQ(MapsProtection(base), "rw");
    tracker->MarkRegionAsCpuModified(read_only, kPage);
    EXPECT_EQ(pages->GetPageState(read_only).num_write_watchers, 0u);
    EXPECT_EQ(MapsProtection(read_only), "r-");

    Upload(read_only, kPage);
    EXPECT_EQ(pages->GetPageState(read_only).num_write_watchers, 1u);
    EXPECT_EXIT(Write(read_only + 8, 0xBAD), testing::KilledBySignal(SIGSEGV), "");
    ASSERT_TRUE(Host::ProtectGuest(read_only, kPage, {}));
}

TEST_F(GuestFaultTest, FiveFaultsInARowOnAReadWatchedPageReleaseItOnce) {
    const u64 page = Host::AllocateGuest(2 * kPage);
    ExpectTheFifthReadFaultReleasesThePage(*pages, faults, page);
    EXPECT_FALSE(pages->IsReadWatched(page + kPage));
}

// Each thread's faults in a row are counted apart from every other thread's,
// also once more threads than the fault handler keeps count of have faulted
// and ended: a new thread takes over an ended thread's count.
TEST_F(GuestFaultTest, FaultsInARowAreCountedPerThreadAlsoAfterManyThreadsEnded) {
    const u64 page = Host::AllocateGuest(2 * kPage);
    Upload(page + kPage, kPage);
    for (int i = 0; i < 300; ++i) {
        std::thread writer{[&] { Write(page + kPage + 4, static_cast<u32>(i)); }};
        writer.join();
        Upload(page + kPage, kPage);
    }
    ExpectTheFifthReadFaultReleasesThePage(*pages, faults, page);
}

// A guest thread's fault is worked on by the fault worker: the handler on the
// faulting thread only hands it over and waits, allocating nothing, while the
// work (which allocates, as the rasterizer's does) runs on the worker.
TEST_F(GuestFaultTest, GuestThreadFaultsAreWorkedOnTheFaultWorkerWithoutAllocating) {
    const bool counting = Host::CanCountAllocations();
    struct Case {
        const char* name;
        bool read_watch;
    };
    for (const Case& test_case : {Case{"write into a write-watched page", false},
                                  Case{"read of a read-watched page", true}}) {
        SCOPED_TRACE(test_case.name);
        const u64 base = FreshRegions(1);
        *reinterpret_cast<u32*>(Host::BackingPointer(base + 8)) = 0xBEEF;
        if (test_case.read_watch) {
            // The test's read work leaves the watch: the fifth fault releases it.
            pages->UpdatePageWatchers<true, true>(base, kPage);
        } else {
            Upload(base, kPage);
        }
        const u32 reads_before = faults.read_faults.load();
        const u32 writes_before = faults.write_faults.load();
        u32 guest_thread = 0;
        u32 value = 0;
        u32 allocations = 0;
        std::thread guest{[&] {
            guest_thread = TrackerFaults::ThreadId();
            allocations = Host::AllocationsDuring([&] {
                if (test_case.read_watch) {
                    value = Read(base + 8);
                } else {
                    Write(base + 8, 0xF00D);
                }
            });
        }};
        guest.join();
        EXPECT_NE(faults.work_thread.load(), 0u);
        EXPECT_NE(faults.work_thread.load(), guest_thread);
        if (test_case.read_watch) {
            EXPECT_EQ(value, 0xBEEFu);
            EXPECT_EQ(faults.read_faults.load() - reads_before, 5u);
            EXPECT_FALSE(pages->IsReadWatched(base));
        } else {
            EXPECT_EQ(*reinterpret_cast<u32*>(Host::BackingPointer(base + 8)), 0xF00Du);
            EXPECT_EQ(faults.write_faults.load() - writes_before, 1u);
            EXPECT_TRUE(tracker->IsRegionCpuModified(base, kPage));
        }
        if (counting) {
            EXPECT_EQ(allocations, 0u);
        }
    }
    if (!counting) {
        GTEST_SKIP() << "allocation counting needs the sanitizer runtime's hooks";
    }
}

// A guest thread faults while a GPU-side thread holds the caches' lock: the
// guest's fault waits on the worker for the lock, and the holder's own fault,
// taken with the lock held, is worked where it happened (handed to the busy
// worker it would wait for ever). Both writes land once the lock goes.
TEST_F(GuestFaultTest, AGuestFaultWaitsForTheCacheLockWhileItsHolderFaultsInPlace) {
    const u64 base = FreshRegions(1);
    Upload(base, 2 * kPage);
    const u32 waits_before = faults.lock_waits.load();
    std::atomic<bool> held{false};
    std::promise<void> holder_done;
    std::thread holder{[&] {
        // As the runtime's GPU-side threads do when they start.
        Common::PrepareThreadLocals();
        faults.gpu_side_thread.store(TrackerFaults::ThreadId());
        std::unique_lock lock{faults.cache_lock};
        held.store(true);
        held.notify_all();
        // Until the guest's fault waits for the lock on the worker.
        for (u32 waits = faults.lock_waits.load(); waits == waits_before;
             waits = faults.lock_waits.load()) {
            faults.lock_waits.wait(waits);
        }
        Write(base + kPage + 4, 0x600D);
        EXPECT_EQ(faults.work_thread.load(), TrackerFaults::ThreadId());
        lock.unlock();
        holder_done.set_value();
    }};
    std::thread guest{[&] {
        held.wait(false);
        Write(base + 4, 0xCAFE);
    }};
    if (holder_done.get_future().wait_for(std::chrono::seconds{60}) !=
        std::future_status::ready) {
        std::fputs("The holder's fault never came back: deadlocked on the fault worker\n",
                   stderr);
        std::abort();
    }
    holder.join();
    guest.join();
    faults.gpu_side_thread.store(0);
    EXPECT_EQ(*reinterpret_cast<u32*>(Host::BackingPointer(base + 4)), 0xCAFEu);
    EXPECT_EQ(*reinterpret_cast<u32*>(Host::BackingPointer(base + kPage + 4)), 0x600Du);
    EXPECT_TRUE(tracker->IsRegionCpuModified(base, 2 * kPage));
}

// A guest thread faults while another thread loads a library, which holds
// the C library's loader lock while the library's initialisers run. The
// fault workers made their thread-local variables when they started: making
// one at the first fault's work would wait for the loader lock, and for ever
// if the loading thread were the one waiting for its fault.
TEST_F(GuestFaultTest, AGuestFaultIsWorkedWhileALibraryIsBeingLoaded) {
    const u64 base = FreshRegions(1);
    Upload(base, kPage);
    int entered[2];
    int release[2];
    ASSERT_EQ(pipe(entered), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::string descriptors = std::to_string(entered[1]) + " " + std::to_string(release[0]);
    ASSERT_EQ(setenv("QUARN_TEST_LOADER_HOLD", descriptors.c_str(), 1), 0);
    ASSERT_EQ(dlopen(QUARN_LOADER_HOLD_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "loaded before: its initialiser would not run again";
    void* library = nullptr;
    std::thread loader{[&] { library = dlopen(QUARN_LOADER_HOLD_MODULE, RTLD_NOW); }};
    char byte = 0;
    ASSERT_EQ(read(entered[0], &byte, 1), 1);

    std::promise<void> written;
    std::thread guest{[&] {
        Write(base + 4, 0xCAFE);
        written.set_value();
    }};
    const bool landed_while_loading =
        written.get_future().wait_for(std::chrono::seconds{60}) == std::future_status::ready;
    ASSERT_EQ(write(release[1], &byte, 1), 1);
    guest.join();
    loader.join();
    unsetenv("QUARN_TEST_LOADER_HOLD");
    for (const int descriptor : {entered[0], entered[1], release[0], release[1]}) {
        close(descriptor);
    }
    EXPECT_NE(library, nullptr) << dlerror();
    EXPECT_EQ(faults.write_faults.load(), 1u);
    EXPECT_NE(faults.work_thread.load(), 0u);
    EXPECT_TRUE(landed_while_loading) << "the fault's work waited for the library's loading";
    EXPECT_EQ(*reinterpret_cast<u32*>(Host::BackingPointer(base + 4)), 0xCAFEu);
}

TEST_F(GuestFaultTest, TheFaultHandlerIsRegisteredOnceUnderKeyZero) {
    const auto* dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
    const std::size_t handlers = dispatch->HandlerCount();
    {
        TrackerFaults other;
        const PageManager second{&other};
        EXPECT_EQ(dispatch->HandlerCount(), handlers);
    }
    // The handler stays registered, but serves no manager that is gone.
    EXPECT_EQ(quarngpu_handle_fault(nullptr, 0x10), 0);
}

} // namespace
} // namespace BufferCacheTest
