// The aim-focus correction's decisions and counters on a state of its own.

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/rasterizer/vk_aim_focus.h"

namespace Vulkan {
namespace {

using Block = std::array<float, 8>;

// Elements 0 and 1 are the centre that the correction rewrites, 6 and 7 the reciprocals from which
// it tells the render size. Elements 2 to 5 are the same in every block of these tests.
Block FocusBlock(float x, float y, float reciprocal_width, float reciprocal_height) {
    return {x, y, 0.25f, 0.5f, 0.0f, 0.0f, reciprocal_width, reciprocal_height};
}

// The size goes in as reciprocals, so 2560 x 1440 becomes 1/2560 and 1/1440.
Block RenderBlock(float x, float y, float width, float height) {
    return FocusBlock(x, y, 1.0f / width, 1.0f / height);
}

// Reads the counters by index from 0 up to kCounterCount, so a comparison with the result also
// catches a counter that should have stayed at zero.
std::array<u32, AimFocusState::kCounterCount> Counters(const AimFocusState& state) {
    std::array<u32, AimFocusState::kCounterCount> values{};
    for (u32 i = 0; i < values.size(); ++i) {
        values[i] = state.Load(static_cast<AimFocusState::Counter>(i));
    }
    return values;
}

// Both reciprocals must lie strictly between 0 and 1 for a block to count as the box constants,
// and 1920x1080 is left alone. A corrected centre is scaled by the render size over 1920x1080: 960
// * 2560 / 1920 = 1280, and 270 * 720 / 1080 = 180.
TEST(AimFocusTest, OnlyABoxBlockAtAnotherRenderSizeIsCorrected) {
    const struct {
        const char* name;
        Block block;
        AimFocusState::Counter counter;
        bool corrected;
        // The expected centre, compared only when the case is corrected.
        float x;
        float y;
    } cases[] = {
        {"1920x1080", RenderBlock(960, 540, 1920, 1080), AimFocusState::kAt1080p, false, 0, 0},
        {"reciprocal width 0", FocusBlock(960, 540, 0.0f, 1.0f / 1440),
         AimFocusState::kNotBoxConstants, false, 0, 0},
        {"one pixel high", FocusBlock(960, 540, 1.0f / 2560, 1.0f),
         AimFocusState::kNotBoxConstants, false, 0, 0},
        {"beyond one", FocusBlock(960, 540, 2.0f, 1.0f / 1440), AimFocusState::kNotBoxConstants,
         false, 0, 0},
        {"negative", FocusBlock(960, 540, -1.0f / 2560, 1.0f / 1440),
         AimFocusState::kNotBoxConstants, false, 0, 0},
        {"2560x1440", RenderBlock(960, 540, 2560, 1440), AimFocusState::kCorrected, true, 1280,
         720},
        {"1280x720, off centre", RenderBlock(480, 270, 1280, 720), AimFocusState::kCorrected, true,
         320, 180},
    };
    for (const auto& c : cases) {
        // A new state for each case, because the cases share one address and expect a total of
        // exactly one count.
        AimFocusState state;
        // No case expects -1, so a write to the output in a refused case would show.
        std::array<float, 2> out{-1.0f, -1.0f};
        EXPECT_EQ(state.Correct(c.block.data(), 0x10000, out.data()), c.corrected) << c.name;
        std::array<u32, AimFocusState::kCounterCount> expected{};
        expected[c.counter] = 1;
        EXPECT_EQ(Counters(state), expected) << c.name;
        if (c.corrected) {
            // The scale comes from rounded float reciprocals, so the product need not be exact.
            EXPECT_NEAR(out[0], c.x, 0.01f) << c.name;
            EXPECT_NEAR(out[1], c.y, 0.01f) << c.name;
        } else {
            EXPECT_EQ(out, (std::array<float, 2>{-1.0f, -1.0f})) << c.name << ": nothing written";
        }
    }
}

// The game's block after a correction: the centre the correction wrote.
Block Corrected(const Block& block, const std::array<float, 2>& centre) {
    // The reciprocals stay as they were, so the written block still looks like an uncorrected
    // 2560x1440 one apart from its centre.
    Block written = block;
    written[0] = centre[0];
    written[1] = centre[1];
    return written;
}

TEST(AimFocusTest, ACorrectedBlockIsNotCorrectedAgainUntilTheGameRewritesIt) {
    AimFocusState state;
    const Block game = RenderBlock(960, 540, 2560, 1440);
    std::array<float, 2> centre{};
    ASSERT_TRUE(state.Correct(game.data(), 0x20000, centre.data()));
    const Block written = Corrected(game, centre);
    std::array<float, 2> again{};
    EXPECT_FALSE(state.Correct(written.data(), 0x20000, again.data()));
    EXPECT_EQ(state.Load(AimFocusState::kAlreadyCorrected), 1u);

    // Same address, new centre: a block must not be refused for its address alone, or the game's
    // next update would stay unscaled.
    const Block rewritten = RenderBlock(100, 200, 2560, 1440);
    ASSERT_TRUE(state.Correct(rewritten.data(), 0x20000, again.data()));
    EXPECT_FLOAT_EQ(again[0], 100.0f * 2560 / 1920);
    EXPECT_FLOAT_EQ(again[1], 200.0f * 1440 / 1080);
    EXPECT_EQ(state.Load(AimFocusState::kCorrected), 2u);
}

// More blocks than the state remembers by address, then the first one again,
// still holding its corrected centre: it is not scaled a second time.
TEST(AimFocusTest, AFirstBlockBoundAgainAfterManyOthersIsNotRescaled) {
    AimFocusState state;
    constexpr u64 kFirst = 0x100000;
    constexpr u64 kBlocks = 600;
    // With room for all 600 blocks nothing would be pushed out, and the test would pass without
    // reaching the case it is for.
    static_assert(kBlocks > AimFocusState::kMaxBlocks);
    const Block game = RenderBlock(960, 540, 3840, 2160);
    std::array<Block, kBlocks> memory{};
    for (u64 i = 0; i < kBlocks; ++i) {
        std::array<float, 2> centre{};
        // A block is eight floats, 32 bytes, so neighbouring blocks touch without overlapping.
        // They hold the same game values, and each must still be corrected at its own address.
        ASSERT_TRUE(state.Correct(game.data(), kFirst + 32 * i, centre.data())) << i;
        memory[i] = Corrected(game, centre);
    }
    // The two oldest addresses and the newest one.
    for (const u64 i : {u64{0}, u64{1}, kBlocks - 1}) {
        std::array<float, 2> centre{-1.0f, -1.0f};
        EXPECT_FALSE(state.Correct(memory[i].data(), kFirst + 32 * i, centre.data())) << i;
        EXPECT_EQ(centre[0], -1.0f) << i;
    }
    EXPECT_EQ(state.Load(AimFocusState::kCorrected), kBlocks);
    EXPECT_EQ(state.Load(AimFocusState::kAlreadyCorrected), 3u);
}

// The first bind reports at once and starts the interval. The binds at 101, 104 and 105 make the 3
// of the second report, so the bind that triggers a report is counted in it.
TEST(AimFocusTest, TheReportComesEveryFiveSecondsAndTakesTheCounters) {
    AimFocusState state;
    const Block block = RenderBlock(960, 540, 1920, 1080);
    std::array<float, 2> out{};
    EXPECT_EQ(state.CountBind(100),
              "Aim focus (5 s): 1 binds; skipped 0 unmapped, 0 not the box constants, 0 at "
              "1080p, 0 already corrected; 0 corrected (0 through to the GPU copy, 0 in the "
              "constant ring)\n");
    EXPECT_EQ(state.CountBind(101), "");
    state.Add(AimFocusState::kSkippedUnmapped);
    // Called for its side effect: a 1920x1080 block raises kAt1080p, the "1 at 1080p" below.
    state.Correct(block.data(), 0x40, out.data());
    state.Add(AimFocusState::kThroughGpuCopy);
    state.Add(AimFocusState::kInConstantRing);
    EXPECT_EQ(state.CountBind(104), "");
    EXPECT_EQ(state.CountBind(105),
              "Aim focus (5 s): 3 binds; skipped 1 unmapped, 0 not the box constants, 1 at "
              "1080p, 0 already corrected; 0 corrected (1 through to the GPU copy, 1 in the "
              "constant ring)\n");
    EXPECT_EQ(Counters(state), (std::array<u32, AimFocusState::kCounterCount>{}));
}

} // namespace
} // namespace Vulkan
