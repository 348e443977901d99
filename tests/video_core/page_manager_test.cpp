// Page watches, their coalesced protection calls and the guest fault handler.

#include <string>
#include <thread>
#include <vector>

#include "common/bit_array.h"
#include "core/signal_dispatch.h"
#include "common/singleton.h"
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

TEST_F(GuestFaultTest, FiveFaultsInARowOnAReadWatchedPageReleaseItOnce) {
    const u64 page = Host::AllocateGuest(2 * kPage);
    *reinterpret_cast<u32*>(Host::BackingPointer(page + 8)) = 0xBEEF;
    pages->UpdatePageWatchers<true, true>(page, kPage);
    EXPECT_FALSE(pages->IsReadWatched(page + kPage));
    EXPECT_TRUE(pages->IsReadWatched(page + 8));
    // The test's read handler leaves the watch, so the read keeps faulting
    // until the fifth fault releases the page.
    u32 value = 0;
    std::thread reader{[&] { value = Read(page + 8); }};
    reader.join();
    EXPECT_EQ(value, 0xBEEFu);
    EXPECT_EQ(faults.read_faults.load(), 5u);
    EXPECT_EQ(faults.stuck_releases.load(), 1u);
    EXPECT_FALSE(pages->IsReadWatched(page));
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
