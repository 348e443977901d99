// The cloth trace's bookkeeping on a tracer of its own, the bad-float rule of
// the cloth input check and the traced-shader list's parsing.

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/rasterizer/vk_cloth_trace.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"

namespace Vulkan {
namespace {

// The two solver hashes are the ones IsClothSolver accepts. The tests feed a tracer a solver's
// stage start, then its output writes, then reads by other shaders, and compare the report text,
// where hashes appear as eight lower-case hex digits. The other two hashes stand for shaders that
// are not solvers.
constexpr u64 kSolverA = 0x809864D3;
constexpr u64 kSolverB = 0x1C957B01;
constexpr u64 kReader = 0x12345678;
constexpr u64 kOther = 0xABCDEF01;

// One dispatch of a cloth solver: its stage start.
void DispatchSolver(ClothTracer& tracer, u64 solver) {
    // The stage start carries no range, hence address and size 0. It advances the solver's
    // dispatch count, from which ages are measured, so it has to come before the writes of that
    // dispatch.
    EXPECT_FALSE(tracer.Trace(solver, kClothStageStart, 0, 0, false, true));
}

// The read covers 0x1080 to 0x1090, inside the output at 0x1000 to 0x1100, so a partial read is
// enough to find the writer. No dispatch lies between write and read, which makes the age 0.
TEST(ClothTraceTest, AReadOfTheLatestDispatchOutputIsAgeZero) {
    ClothTracer tracer;
    DispatchSolver(tracer, kSolverA);
    EXPECT_FALSE(tracer.Trace(kSolverA, 2, 0x1000, 0x100, true, true));
    EXPECT_TRUE(tracer.Trace(kReader, 1, 0x1080, 0x10, false, false));
    // The writer's own read of its output is not counted.
    EXPECT_FALSE(tracer.Trace(kSolverA, 0, 0x1000, 0x100, false, true));
    EXPECT_EQ(tracer.TakeReport(),
              " 12345678/s1: 809864d3/s2 ages 0-4 1 0 0 0 0, 5-9 0, 10-99 0, 100+ 0;");
    // A reader and writer pair stays listed after a report; only its numbers go back to zero.
    EXPECT_EQ(tracer.TakeReport(),
              " 12345678/s1: 809864d3/s2 ages 0-4 0 0 0 0 0, 5-9 0, 10-99 0, 100+ 0;")
        << "the buckets are zeroed by the report";
}

// The age is the number of the writer's stage starts between its write and the read. The cases sit
// on the bucket edges: 4 is the last with a column of its own, 9 still falls in 5-9, 10 opens
// 10-99 and 100 opens 100+.
TEST(ClothTraceTest, AgesCountTheWritersDispatchesSince) {
    const struct {
        u32 dispatches_after;
        std::string buckets;
    } cases[] = {
        {1, "ages 0-4 0 1 0 0 0, 5-9 0, 10-99 0, 100+ 0;"},
        {4, "ages 0-4 0 0 0 0 1, 5-9 0, 10-99 0, 100+ 0;"},
        {9, "ages 0-4 0 0 0 0 0, 5-9 1, 10-99 0, 100+ 0;"},
        {10, "ages 0-4 0 0 0 0 0, 5-9 0, 10-99 1, 100+ 0;"},
        {100, "ages 0-4 0 0 0 0 0, 5-9 0, 10-99 0, 100+ 1;"},
    };
    for (const auto& c : cases) {
        ClothTracer tracer;
        DispatchSolver(tracer, kSolverB);
        // The one write in this case. The later dispatches write nothing, so the output keeps the
        // count of the dispatch that made it.
        tracer.Trace(kSolverB, 0, 0x2000, 0x40, true, true);
        for (u32 i = 0; i < c.dispatches_after; ++i) {
            DispatchSolver(tracer, kSolverB);
        }
        // Another shader's stage start counts nothing.
        tracer.Trace(kOther, kClothStageStart, 0, 0, false, true);
        // A solver counts as a reader when the output belongs to the other solver. The call
        // returns false although the read is counted in the report; the reads that return true in
        // these tests have age 0.
        EXPECT_FALSE(tracer.Trace(kSolverA, 3, 0x2000, 4, false, true)) << c.dispatches_after;
        EXPECT_EQ(tracer.TakeReport(), " 809864d3/s3: 1c957b01/s0 " + c.buckets)
            << c.dispatches_after;
    }
}

TEST(ClothTraceTest, AnOutputOverwrittenByAnotherShaderIsGoneAndItsReaderMisses) {
    ClothTracer tracer;
    DispatchSolver(tracer, kSolverA);
    tracer.Trace(kSolverA, 0, 0x3000, 0x100, true, true);
    EXPECT_TRUE(tracer.Trace(kReader, 4, 0x3000, 0x10, false, false));
    // A graphics write by a solver hash is no cloth output either.
    EXPECT_FALSE(tracer.Trace(kOther, 1, 0x30F0, 0x20, true, true));
    // The same read as the one that succeeded above. Its own bytes at 0x3000 were not overwritten,
    // but the output they belonged to is gone, so it counts as "no cloth data".
    EXPECT_FALSE(tracer.Trace(kReader, 4, 0x3000, 0x10, false, false));
    // A reader that never had cloth data counts no miss.
    EXPECT_FALSE(tracer.Trace(kOther, 7, 0x3000, 0x10, false, false));
    EXPECT_EQ(tracer.TakeReport(), " 12345678/s4: 809864d3/s0 ages 0-4 1 0 0 0 0, 5-9 0, 10-99 "
                                   "0, 100+ 0; no cloth data 1;");
}

// Ranges are half open: the three outputs touch at 0x1100 and 0x1200 without overlapping, so
// recording one leaves its neighbours in place.
TEST(ClothTraceTest, WritesReplaceOverlappingOutputsOnly) {
    ClothTracer tracer;
    DispatchSolver(tracer, kSolverA);
    tracer.Trace(kSolverA, 0, 0x1000, 0x100, true, true);
    tracer.Trace(kSolverA, 1, 0x1100, 0x100, true, true);
    tracer.Trace(kSolverA, 2, 0x1200, 0x100, true, true);
    // Overlaps the middle output only; a write by a solver's graphics stage
    // records nothing.
    tracer.Trace(kSolverB, 0, 0x1180, 0x10, true, false);
    // The last byte of the first output; one byte further would belong to the second.
    EXPECT_TRUE(tracer.Trace(kReader, 0, 0x10FF, 1, false, false));
    // Counts no miss in the report, although slot 0 of the same shader has just had cloth data:
    // the history is kept per slot.
    EXPECT_FALSE(tracer.Trace(kReader, 1, 0x1100, 0x100, false, false));
    EXPECT_TRUE(tracer.Trace(kReader, 2, 0x1200, 1, false, false));
    // Nothing is traced for an empty range or address 0.
    EXPECT_FALSE(tracer.Trace(kReader, 3, 0, 0x100, false, false));
    // The address lies in an output that is still recorded, so it is the empty size that rules the
    // read out.
    EXPECT_FALSE(tracer.Trace(kReader, 3, 0x1000, 0, false, false));
    EXPECT_EQ(tracer.TakeReport(),
              " 12345678/s0: 809864d3/s0 ages 0-4 1 0 0 0 0, 5-9 0, 10-99 0, 100+ 0;"
              " 12345678/s2: 809864d3/s2 ages 0-4 1 0 0 0 0, 5-9 0, 10-99 0, 100+ 0;");
}

// The first call only starts the interval. Four seconds later nothing is due, at five the line
// comes, and the next interval runs from there. The times are passed in, so the test does not have
// to wait.
TEST(ClothTraceTest, TheReportLineComesEveryFiveSeconds) {
    using namespace std::chrono_literals;
    ClothTracer tracer;
    const ClothTracer::Clock::time_point start{};
    EXPECT_EQ(tracer.ReportIfDue(start + 100s), "");
    DispatchSolver(tracer, kSolverA);
    tracer.Trace(kSolverA, 0, 0x1000, 0x100, true, true);
    tracer.Trace(kReader, 0, 0x1000, 4, false, false);
    EXPECT_EQ(tracer.ReportIfDue(start + 104s), "");
    EXPECT_EQ(tracer.ReportIfDue(start + 105s),
              "Cloth readers (5 s): 12345678/s0: 809864d3/s0 ages 0-4 1 0 0 0 0, 5-9 0, 10-99 0, "
              "100+ 0;\n");
    EXPECT_EQ(tracer.ReportIfDue(start + 106s), "");
}

// One million passes and two million is bad, with the sign ignored. The second result is the index
// of the first bad value: in the last case values 2, 3 and 4 are bad, giving a count of 3 and an
// index of 2.
TEST(ClothTraceTest, BadFloatsAreNonFiniteOrHugeButNotSmallIntegers) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<float> values;
        u32 bad;
        u32 first;
    } cases[] = {
        {"plausible", {0.0f, -1.5f, 1000000.0f, -999999.0f}, 0, 0},
        {"infinity", {1.0f, -inf, 2.0f}, 1, 1},
        {"NaN and huge", {1.0f, 2.0f, nan, 2.0e6f, -3.0e9f}, 3, 2},
    };
    for (const auto& c : cases) {
        std::vector<u32> dwords;
        for (const float value : c.values) {
            // The check takes raw dwords, as a buffer holds them, so the bits are kept rather than
            // the value converted.
            dwords.push_back(std::bit_cast<u32>(value));
        }
        u32 first = 0;
        EXPECT_EQ(CountBadFloats(dwords, first), c.bad) << c.name;
        EXPECT_EQ(first, c.first) << c.name;
    }
    // Small integers stored as dwords are denormal floats, not huge ones.
    const std::vector<u32> integers{1, 4096, 0xFFFFFF};
    u32 first = 0;
    EXPECT_EQ(CountBadFloats(integers, first), 0u);
}

// Hashes keep the order of the list. A space after the comma is skipped, while a semicolon ends
// the list and drops what follows.
TEST(ClothTraceTest, TheTracedListContinuesOnlyAfterAComma) {
    const struct {
        const char* value;
        std::vector<u64> hashes;
    } cases[] = {
        {"1c957b01,809864d3", {kSolverB, kSolverA}},
        {"1c957b01;809864d3", {kSolverB}},
        {"1c957b01, 809864d3", {kSolverB, kSolverA}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseTraceHashes(c.value), c.hashes) << c.value;
    }
}

TEST(ClothTraceTest, OnlyTheTwoSolversAreClothShaders) {
    EXPECT_TRUE(IsClothSolver(kSolverA));
    EXPECT_TRUE(IsClothSolver(kSolverB));
    EXPECT_FALSE(IsClothSolver(kReader));
    // The low 32 bits match a solver, so this fails if the hash is cut to 32 bits before the
    // comparison.
    EXPECT_FALSE(IsClothSolver(kSolverA | 1ull << 32));
}

// An unset or empty value gives 0 for both ends. Without the colon the first number is still taken
// and the end stays 0.
TEST(BindTraceTest, TheRangeIsTwoHexadecimalNumbersJoinedByAColon) {
    const struct {
        const char* value;
        u64 start;
        u64 end;
    } cases[] = {
        {nullptr, 0, 0}, {"", 0, 0}, {"1000:2000", 0x1000, 0x2000}, {"1000", 0x1000, 0},
        {"1000;2000", 0x1000, 0},
    };
    for (const auto& c : cases) {
        const BindRange range = ParseBindRange(c.value);
        EXPECT_EQ(range.start, c.start) << (c.value ? c.value : "unset");
        EXPECT_EQ(range.end, c.end) << (c.value ? c.value : "unset");
    }
}

// The binds are noted out of order on purpose: the report sorts by shader, then slot, with reads
// before writes, and the two equal binds of shader 0x20 merge into x2.
TEST(BindTraceTest, CountsByShaderSlotAndAccessAreReportedAndEmptied) {
    using namespace std::chrono_literals;
    BindRangeTrace trace;
    const ClothTracer::Clock::time_point start{};
    EXPECT_EQ(trace.ReportIfDue(start + 10s), "");
    trace.Note(0x20, 1, false);
    trace.Note(0x10, 3, true);
    trace.Note(0x20, 1, false);
    trace.Note(0x10, 3, false);
    EXPECT_EQ(trace.ReportIfDue(start + 14s), "");
    EXPECT_EQ(trace.ReportIfDue(start + 15s),
              "Bind trace (5 s): 00000010/slot3x1 00000010/slot3(write)x1 00000020/slot1x2\n");
    // An interval without binds still prints its heading, which also shows that the counts were
    // emptied.
    EXPECT_EQ(trace.ReportIfDue(start + 20s), "Bind trace (5 s):\n");
}

// The address changes with each write, so the limit of three is on the shader and not on the place
// written.
TEST(SmallGpuWriteTest, EachShaderIsPrintedForItsFirstThreeWrites) {
    SmallGpuWrites writes;
    for (u64 write = 1; write <= 5; ++write) {
        const std::string line = writes.Note(0xC92150BA, 2, 0x1000 * write, 64);
        if (write <= 3) {
            EXPECT_EQ(line, fmt::format("Small GPU write: shader 0xc92150ba slot 2 at {:#x} size "
                                        "64\n",
                                        0x1000 * write));
        } else {
            EXPECT_EQ(line, "") << write;
        }
    }
    // Another shader has an allowance of its own, even after the first has used up its three.
    EXPECT_NE(writes.Note(0x6A6422A9, 0, 0x8000, 16), "");
}

// With equal numbers no flush lies between, and the flag decides between a pending barrier and a
// miss. Once the first number is past the second, the flag no longer matters.
TEST(ClothNewestReadTest, AReadIsPendingAfterAFlushOrMissed) {
    using Kind = ClothNewestReads::Kind;
    EXPECT_EQ(ClothNewestReads::Classify(7, 7, true), Kind::BarrierPending);
    EXPECT_EQ(ClothNewestReads::Classify(7, 7, false), Kind::Missed);
    EXPECT_EQ(ClothNewestReads::Classify(8, 7, false), Kind::AfterFlush);
    EXPECT_EQ(ClothNewestReads::Classify(8, 7, true), Kind::AfterFlush);

    using namespace std::chrono_literals;
    ClothNewestReads reads;
    const ClothTracer::Clock::time_point start{};
    EXPECT_EQ(reads.ReportIfDue(start), "");
    for (u32 i = 0; i < 41; ++i) {
        // Note returns true for the first 40 misses and false for the 41st, which is still
        // counted: the report below says 41.
        EXPECT_EQ(reads.Note(Kind::Missed), i < 40) << i;
    }
    EXPECT_FALSE(reads.Note(Kind::BarrierPending));
    EXPECT_FALSE(reads.Note(Kind::AfterFlush));
    EXPECT_EQ(reads.ReportIfDue(start + 5s), "Cloth newest reads (5 s): 1 with a barrier pending, "
                                             "1 after a flush, 41 missed\n");
    EXPECT_EQ(reads.ReportIfDue(start + 10s), "Cloth newest reads (5 s): 0 with a barrier "
                                              "pending, 0 after a flush, 0 missed\n");
}

// Counts by shader, slot, access and what was pending; the ten largest are
// reported, largest first, and the counts start again.
TEST(HazardStatsTest, TheTenLargestCountsAreReportedLargestFirst) {
    using namespace std::chrono_literals;
    using Key = HazardStats::Key;
    HazardStats stats;
    const ClothTracer::Clock::time_point start{};
    EXPECT_EQ(stats.ReportIfDue(start), "");
    // Noted first and only once, so being early must not earn it a place in the report.
    stats.Note({0x8F067540, 2, true, true});
    for (u32 slot = 0; slot < 11; ++slot) {
        // Slot n is noted n + 2 times, from 2 for slot 0 to 12 for slot 10. With the single write
        // that makes twelve keys, two more than the report holds.
        for (u32 i = 0; i <= slot + 1; ++i) {
            stats.Note({0x10, slot, false, false});
        }
    }
    EXPECT_EQ(stats.ReportIfDue(start + 4s), "");
    std::string expected = "Hazards (5 s):";
    // Slots 10 down to 1, with counts 12 down to 3, are the ten that remain.
    for (u32 slot = 10; slot >= 1; --slot) {
        expected += fmt::format(" 00000010/slot{} read after read={};", slot, slot + 2);
    }
    EXPECT_EQ(stats.ReportIfDue(start + 5s), expected + "\n") << "slot 0 and the single one drop";
    EXPECT_EQ(stats.ReportIfDue(start + 10s), "Hazards (5 s):\n");

    // Format is given equal counts here, and they come out in the order passed in, slot 2 before
    // slot 1.
    EXPECT_EQ(HazardStats::Format({{Key{0x8F067540, 2, true, true}, 3},
                                   {Key{0x8F067540, 1, false, false}, 3}}),
              "Hazards (5 s): 8f067540/slot2 write after write=3; 8f067540/slot1 read after "
              "read=3;\n");
}

TEST(HazardStatsTest, TheWatchedShadersLineNamesTheBinding) {
    // The mapped and tracked sizes differ, as do the two flags, so fields swapped in the line
    // would show.
    const HazardBinding binding{.base = 0x20001000,
                                .mapped = 256,
                                .tracked = 512,
                                .stride = 16,
                                .records = 16,
                                .extent = 0xC,
                                .swizzle = false,
                                .add_tid = true};
    // Sizes, stride and records print in decimal, the address and the extent in hexadecimal, and
    // the flags as 0 or 1.
    EXPECT_EQ(FormatHazardLine({0x8F067540, 3, true, true}, binding),
              "Hazard: shader 8f067540 slot 3 write 0x20001000+256 tracked 512, stride 16, records "
              "16, extent 0xc, swizzle 0 tid 1 (after a GPU write)\n");
    const std::string read = FormatHazardLine({0x8F067540, 0, false, false}, binding);
    // Finding the text at position 0 means that the line starts with it. Only the start and the
    // end are checked, since those are the parts that the key's access flags change.
    EXPECT_EQ(read.rfind("Hazard: shader 8f067540 slot 0 read 0x20001000+256", 0), 0u) << read;
    EXPECT_NE(read.find("(after a read only)\n"), std::string::npos) << read;
}

} // namespace
} // namespace Vulkan
