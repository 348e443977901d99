// The GPU clock's time bases and the diagnostics of the fence machinery.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "guest_memory.h"
#include "video_core/amdgpu/gpu_clock.h"

namespace {

using namespace AmdGpu;

// Only the exact lower-case words select a mode. Null, an empty string, another case such as "TSC"
// or a longer word such as "frames" falls back to nanoseconds.
TEST(GpuClock, ModesAreExactCaseSensitiveWords) {
    const std::pair<const char*, GpuClockMode> cases[] = {
        {nullptr, GpuClockMode::Nanoseconds},   {"", GpuClockMode::Nanoseconds},
        {"tsc", GpuClockMode::Tsc},             {"TSC", GpuClockMode::Nanoseconds},
        {"frame", GpuClockMode::Frame},         {"frames", GpuClockMode::Nanoseconds},
        {"100mhz", GpuClockMode::HundredMhz},   {"100MHz", GpuClockMode::Nanoseconds},
    };
    for (const auto& [value, mode] : cases) {
        EXPECT_EQ(ParseGpuClockMode(value), mode) << (value != nullptr ? value : "(unset)");
    }
}

// Large tick counts overflow a plain 64-bit product: 123'456'789'012'345 * 100'000'000 is about
// 1.2e22, while a u64 ends near 1.8e19. The 128-bit reference also fixes the rounding, which is
// downwards.
TEST(GpuClock, ScalingMatchesTheWideProduct) {
    const u64 frequencies[] = {1'000'000, 24'000'000, 100'000'000, 2'994'373'000, 3'600'000'000};
    const u64 targets[] = {100'000'000, 800'000'000};
    const u64 ticks[] = {0, 1, 999'999, 123'456'789'012'345, 0x7FFF'FFFF'FFFF};
    for (const u64 from : frequencies) {
        for (const u64 to : targets) {
            for (const u64 t : ticks) {
                const auto wide = static_cast<unsigned __int128>(t) * to / from;
                EXPECT_EQ(ScaleTicks(t, from, to), static_cast<u64>(wide))
                    << t << " at " << from << " to " << to;
            }
        }
    }
}

// The value is a base of 1'000'000'000'000 plus 16'666'667 per flip, so 10 flips read
// 1'000'166'666'670. A second read within the same frame adds 1000, and the next flip drops that
// addition: 11 flips read exactly 1'000'183'333'337.
TEST(GpuClock, FrameModeAdvancesWithFlipsAndWithinAFrame) {
    setenv("QUARN_GPU_CLOCK", "frame", 1);
    g_quarn_flips = 10;
    const u64 first = GetGpuClock64();
    EXPECT_EQ(first, 1'000'000'000'000ull + 10 * 16'666'667ull);
    EXPECT_EQ(GetGpuClock64(), first + 1000);
    g_quarn_flips = 11;
    EXPECT_EQ(GetGpuClock64(), 1'000'000'000'000ull + 11 * 16'666'667ull);
}

TEST(WatchRange, SpansParseUntilTheFirstMisfit) {
    // Numbers are hexadecimal without a prefix. The reversed middle span is dropped, yet parsing
    // goes on to the third.
    const auto spans = QuarnWatchRange::Parse("1000:2000,3000:2000,4000:5000");
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, 0x1000u);
    EXPECT_EQ(spans[0].end, 0x2000u);
    EXPECT_EQ(spans[1].start, 0x4000u);
    EXPECT_EQ(spans[1].end, 0x5000u);
    // A wrong separator ends the parse but keeps the spans before it; without a colon there is no
    // first span.
    EXPECT_EQ(QuarnWatchRange::Parse("1000:2000;3000:4000").size(), 1u);
    EXPECT_EQ(QuarnWatchRange::Parse("1000-2000").size(), 0u);
    EXPECT_TRUE(QuarnWatchRange::Parse(nullptr).empty());
}

// Spans are half-open. 0x800 + 0x800 ends at 0x1000, just short of the span, while a range from
// 0x1FFF still holds its last byte. The expected text has one line, so the first call must print
// nothing.
TEST(WatchRange, OnlyOverlappingRangesPrint) {
    setenv("QUARN_WATCH_RANGE", "1000:2000", 1);
    testing::internal::CaptureStdout();
    QuarnWatchRange::Note("write data", 0xAB, 3, 0x800, 0x800);  // ends at the span's start
    QuarnWatchRange::Note("write data", 0xAB, 3, 0x1FFF, 0x10); // holds the byte before its end
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Watch range: write data shader 00000000000000ab slot 3 at 0x1fff size 16\n");
}

} // namespace
