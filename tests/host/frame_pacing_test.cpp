// The pacing figures computed from synthetic frame logs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/frame_pacing.h"

namespace {

using FramePacing::FrameTimes;

constexpr std::int64_t kStart = 5'000'000'000;
// A whole number of microseconds, so the logged ticks are exact and the expected figures need no
// rounding.
constexpr std::int64_t kPeriod = 16'000;
constexpr int kTicks = 100;

// A log line as the runtime writes it: kind, milliseconds since the start
// and since the last of its kind, then the steady clock in microseconds.
std::string Line(char kind, std::int64_t micros) {
    // The parser takes its time from the last field only, so a constant 16.0 will do for the time
    // since the last event.
    return fmt::format("{} {:.3f} {:.3f} {}\n", kind, (micros - kStart) / 1000.0, 16.0, micros);
}

struct PacingCase {
    const char* name;
    // Offset of vertical blank `tick` from its tick; nothing drops it.
    std::function<std::optional<std::int64_t>(int tick)> vblank;
    // Flip i lands on tick `tick_of(i)` plus `offset(i)`.
    int flips;
    std::function<std::int64_t(int i)> offset;
    // Expected percentiles, in microseconds.
    double flip_p50;
    double flip_p99;
    double vblank_p50;
    double vblank_p99;
};

std::optional<std::int64_t> OnTick(int) {
    return 0;
}

// Writes the case's events tick by tick. A tick without a vertical blank still gets its flip, so a
// gap in the blanks leaves the flips as they were.
std::string LogOf(const PacingCase& test) {
    std::string log;
    for (int tick = 0; tick < kTicks; ++tick) {
        const std::int64_t at = kStart + tick * kPeriod;
        if (const auto offset = test.vblank(tick)) {
            log += Line('V', at + *offset);
        }
        // Flips, with submits and end-of-pipe lines around them, from tick 0 on.
        if (tick < test.flips) {
            // These kinds have to parse as valid lines and yet add nothing to the flips or blanks.
            log += Line('S', at - 3000);
            log += Line('E', at - 1000);
            log += Line('P', at + test.offset(tick));
        }
    }
    return log;
}

TEST(FramePacing, DeviationsFromTheVerticalBlankGrid) {
    // The expected values follow from nearest rank. Offsets 0 to 99 have rank 50 at 49 and rank 99
    // at 98. With 90 flips the p99 is rank ceil(89.1) = 90, the largest, so the single flip 12000
    // us after its tick sets it; that flip is nearer to the next tick, at 4000 us.
    const PacingCase cases[] = {
        {"flips on the ticks", OnTick, 80, [](int) { return 0; }, 0, 0, 0, 0},
        {"flips a fixed time after the ticks", OnTick, 80, [](int) { return 1500; }, 1500, 1500, 0,
         0},
        {"flips spread over a tenth of a millisecond", OnTick, 100, [](int i) { return i; }, 49, 98,
         0, 0},
        {"a flip past half a period counts from the next tick", OnTick, 90,
         [](int i) { return i == 7 ? kPeriod * 3 / 4 : 10; }, 10, kPeriod / 4, 0, 0},
        {"early flips count as much as late ones", OnTick, 100,
         [](int i) { return i % 2 == 0 ? -200 : 200; }, 200, 200, 0, 0},
        {"a missing vertical blank moves no tick",
         [](int tick) { return tick == 50 ? std::nullopt : std::optional<std::int64_t>{0}; }, 100,
         [](int) { return 40; }, 40, 40, 0, 0},
        // p99 of a hundred is the second largest.
        {"two late vertical blanks move no tick",
         [](int tick) { return std::optional<std::int64_t>{tick == 30 || tick == 70 ? 5000 : 0}; },
         60, [](int) { return 0; }, 0, 0, 0, 5000},
    };
    for (const PacingCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::string problem;
        const auto times = FramePacing::ParseFrameLog(LogOf(test), problem);
        ASSERT_TRUE(times) << problem;
        // Shows that the submit and end-of-pipe lines were not taken for flips.
        EXPECT_EQ(times->flips.size(), static_cast<std::size_t>(test.flips));
        const auto pacing = FramePacing::MeasurePacing(*times);
        ASSERT_TRUE(pacing);
        // The period has to come out right even in the cases with a missing or late blank, because
        // each figure below is measured against the fitted grid.
        EXPECT_NEAR(pacing->period, kPeriod, 1.0);
        EXPECT_NEAR(pacing->flips.p50, test.flip_p50, 1.0);
        EXPECT_NEAR(pacing->flips.p99, test.flip_p99, 1.0);
        EXPECT_NEAR(pacing->vblanks.p50, test.vblank_p50, 1.0);
        EXPECT_NEAR(pacing->vblanks.p99, test.vblank_p99, 1.0);
        EXPECT_EQ(pacing->flips.count, static_cast<std::size_t>(test.flips));
    }
}

TEST(FramePacing, AlternatingVerticalBlankJitterIsTheBaseline) {
    // Even vertical blanks 30 us early, odd ones 30 us late; flips on the true ticks.
    std::string log;
    for (int tick = 0; tick < kTicks; ++tick) {
        const std::int64_t at = kStart + tick * kPeriod;
        log += Line('V', at + (tick % 2 == 0 ? -30 : 30));
        log += Line('P', at);
    }
    std::string problem;
    const auto pacing = FramePacing::MeasurePacing(*FramePacing::ParseFrameLog(log, problem));
    ASSERT_TRUE(pacing);
    // Counted from the first blank, half of the phases are 0 and half are 60. Their median of 30
    // puts the grid back on the true ticks, so each blank is 30 us off. The period stays exact
    // because blanks 50 apart are shifted the same way.
    EXPECT_NEAR(pacing->vblanks.p50, 30, 1.0);
    EXPECT_NEAR(pacing->vblanks.p99, 30, 1.0);
    EXPECT_NEAR(pacing->flips.p99, 0, 1.0);
}

TEST(FramePacing, TooLittleToMeasure) {
    // Flips come first, then vertical blanks: no flips, a single blank, and no blank at all. None
    // of them gives both an interval and something to measure.
    const FrameTimes cases[] = {
        {{}, {kStart, kStart + kPeriod}},
        {{kStart}, {kStart}},
        {{kStart}, {}},
    };
    for (const FrameTimes& times : cases) {
        EXPECT_FALSE(FramePacing::MeasurePacing(times));
    }
}

TEST(FramePacing, MalformedLinesAreNamed) {
    // In turn: text where a number belongs, a missing last field, a field too many, and an empty
    // line. Lines count from 1, and the empty one is counted and named like the others.
    const std::pair<const char*, const char*> cases[] = {
        {"V 1.000 1.000 1000\nnot a line\n", "line 2 is no frame event: not a line"},
        {"P 1.000 1.000\n", "line 1 is no frame event: P 1.000 1.000"},
        {"V 1.000 1.000 1000 extra\n", "line 1 is no frame event: V 1.000 1.000 1000 extra"},
        {"V 1.000 1.000 1000\n\nP 2.000 2.000 2000\n", "line 2 is no frame event: "},
    };
    for (const auto& [log, message] : cases) {
        std::string problem;
        EXPECT_FALSE(FramePacing::ParseFrameLog(log, problem)) << log;
        EXPECT_EQ(problem, message);
    }
}

TEST(FramePacing, FlipsPerSecondAfterTheWarmUp) {
    // Two slow flips, then 51 flips 10 ms apart from 1.0 s to 1.5 s. Skipping the first two leaves
    // 50 intervals in half a second, which is 100 a second.
    std::vector<double> flips{0, 500'000};
    for (int i = 0; i <= 50; ++i) {
        flips.push_back(1'000'000 + i * 10'000.0);
    }
    EXPECT_NEAR(*FramePacing::FlipsPerSecond(flips, 2), 100.0, 1e-9);
    // With the slow start counted, 52 intervals over 1.5 s.
    EXPECT_NEAR(*FramePacing::FlipsPerSecond(flips, 0), 52 / 1.5, 1e-9);
    // Skipping all but one flip leaves no interval to measure.
    EXPECT_FALSE(FramePacing::FlipsPerSecond(flips, flips.size() - 1));
    // Two flips at the same time span nothing, so there is no rate instead of a division by zero.
    EXPECT_FALSE(FramePacing::FlipsPerSecond({1000, 1000}, 0));
}

} // namespace
