// Hot pages: a page that keeps faulting stays CPU-modified across uploads.

#include <cstdlib>

#include "common/quarn_stats.h"
#include "guest_fault_fixture.h"

namespace BufferCacheTest {
namespace {

// The switch is read at the first fault count of the process, so it is set
// before anything faults and cleared when the test ends.
TEST_F(GuestFaultTest, APageTurnsHotAtItsThirdFault) {
    setenv("QUARN_HOT_PAGES", "1", 1);
    struct Restore {
        ~Restore() {
            unsetenv("QUARN_HOT_PAGES");
        }
    } restore;
    const u64 base = FreshRegions(1);
    const s64 hot_before = QuarnStats::hot_pages.load();
    for (u32 fault = 1; fault <= 3; ++fault) {
        ASSERT_EQ(Upload(base, kPage).size(), 1u) << fault;
        ASSERT_EQ(MapsProtection(base), "r-");
        Write(base, fault);
        ASSERT_EQ(faults.write_faults.load(), fault);
    }
    EXPECT_EQ(QuarnStats::hot_pages.load(), hot_before + 1);
    // Hot: uploaded again and again, never protected, never faulting.
    Host::TakeProtectCalls();
    EXPECT_EQ(Upload(base, kPage).size(), 1u);
    EXPECT_EQ(Upload(base, kPage).size(), 1u);
    EXPECT_EQ(Host::TakeProtectCalls(), std::vector<Host::ProtectCall>{});
    Write(base, 4);
    EXPECT_EQ(faults.write_faults.load(), 3u);
    EXPECT_TRUE(tracker->IsRegionCpuModified(base, kPage));
}

} // namespace
} // namespace BufferCacheTest
