// The set of GPU-mapped guest ranges: joins and splits, the per-thread
// memory of ranges found mapped, and unmaps racing readers.
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/rasterizer/vk_mapped_ranges.h"

namespace Vulkan {
namespace {

using Pieces = std::vector<std::pair<u64, u64>>;

TEST(MappedRangesTest, RangesJoinAndSplitAsMapsAndUnmapsSay) {
    MappedRanges ranges;
    ranges.Map(0x10000, 0x1000);
    ranges.Map(0x11000, 0x1000); // touches the first: one range
    ranges.Map(0x20000, 0x1000);
    struct Case {
        u64 address;
        u64 size;
        bool mapped;
    };
    const Case cases[] = {
        {0x10000, 0, false},          // nothing asked
        {~u64{0} - 4, 16, false},     // wraps around
        {0x10000, 0x2000, true},      // across the two maps
        {0x10FF0, 0x20, true},        // across their seam
        {0x11F00, 0x200, false},      // runs past the end
        {0x12000, 0xE000, false},     // the gap
        {0x1FFFF, 2, false},          // starts in the gap
        {0x20000, 0x1000, true},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(ranges.Contains(test.address, test.size), test.mapped)
            << std::hex << test.address << " " << test.size;
    }
    const u64 generation = ranges.Generation();
    ranges.Map(0x30000, 0x1000);
    EXPECT_EQ(ranges.Generation(), generation) << "a map changes no earlier answer";

    ranges.Unmap(0x10800, 0x1000);
    EXPECT_EQ(ranges.Generation(), generation + 1);
    EXPECT_TRUE(ranges.Contains(0x10000, 0x800));
    EXPECT_FALSE(ranges.Contains(0x10000, 0x801));
    EXPECT_TRUE(ranges.Contains(0x11800, 0x800));
    EXPECT_EQ(ranges.MappedPieces(0x10400, 0x20010 - 0x10400),
              (Pieces{{0x10400, 0x400}, {0x11800, 0x800}, {0x20000, 0x10}}));
    EXPECT_TRUE(ranges.MappedPieces(0x12000, 0x100).empty());
}

TEST(MappedRangesTest, AnUnmapEndsTheAnswersThisThreadRemembers) {
    MappedRanges ranges;
    ranges.Map(0x40000, 0x10000);
    // Remembered: the whole range, so that a later question inside it is
    // answered without the set.
    ASSERT_TRUE(ranges.Contains(0x40000, 0x100));
    ASSERT_TRUE(ranges.Contains(0x48000, 0x100));
    ranges.Unmap(0x48000, 0x1000);
    EXPECT_FALSE(ranges.Contains(0x48000, 0x100));
    EXPECT_TRUE(ranges.Contains(0x40000, 0x100));

    // A second set never answers from what this thread remembers of the first.
    MappedRanges other;
    EXPECT_FALSE(other.Contains(0x40000, 0x100));
}

// Readers ask about a range a writer maps and unmaps over and over. Whenever
// the writer's phase shows an unmap that has returned, with no map begun
// since, before and after a question, the answer must be "not mapped".
TEST(MappedRangesTest, NoReaderSeesARangeMappedAfterItsUnmapReturned) {
    MappedRanges ranges;
    constexpr u64 kBase = 0x100000;
    constexpr u64 kSize = 0x10000;
    // A mapped neighbour: the churned range joins it, so that readers
    // remember the joined range.
    ranges.Map(kBase - kSize, kSize);
    constexpr u32 kRounds = 2000;
    std::atomic<u64> phase{0}; // odd: a map has begun; even: the unmap returned
    std::atomic<bool> done{false};
    std::atomic<u64> violations{0};
    std::atomic<u64> questions{0};
    // Readers that have asked once: the churn starts when all have, so that
    // on a busy machine it cannot end before any reader ran.
    std::atomic<u32> asking{0};
    std::vector<std::thread> readers;
    for (u32 reader = 0; reader < 3; ++reader) {
        readers.emplace_back([&, reader] {
            u64 asked = 0;
            while (!done.load(std::memory_order_acquire)) {
                const u64 before = phase.load(std::memory_order_seq_cst);
                const bool mapped = ranges.Contains(kBase + 0x100 * reader, 0x100);
                ranges.Contains(kBase - kSize, 0x100); // keeps the neighbour remembered
                const u64 after = phase.load(std::memory_order_seq_cst);
                if (mapped && before == after && before % 2 == 0) {
                    violations.fetch_add(1);
                }
                if (++asked == 1) {
                    asking.fetch_add(1);
                    asking.notify_one();
                }
                // Readers never wait for a writer that only waits: leave it room.
                std::this_thread::yield();
            }
            questions.fetch_add(asked);
        });
    }
    for (u32 seen = asking.load(); seen < readers.size(); seen = asking.load()) {
        asking.wait(seen);
    }
    for (u32 round = 0; round < kRounds; ++round) {
        phase.fetch_add(1, std::memory_order_seq_cst);
        ranges.Map(kBase, kSize);
        std::this_thread::yield();
        ranges.Unmap(kBase, kSize);
        phase.fetch_add(1, std::memory_order_seq_cst);
        std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(violations.load(), 0u);
    EXPECT_GT(questions.load(), 0u);
    EXPECT_FALSE(ranges.Contains(kBase, 0x100));
    EXPECT_EQ(ranges.Generation(), 1u + kRounds);
}

} // namespace
} // namespace Vulkan
