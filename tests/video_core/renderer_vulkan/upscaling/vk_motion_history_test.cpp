/*
 * Checks how draws are matched between frames, how their vertex blocks are placed, and how the
 * containers beneath behave at their limits. The history tests feed draws to Prepare and digests
 * to Moving, call NextFrame to make the current frame the previous one, and then compare offsets
 * and counters. The map tests use hashes chosen to force collisions and a generation type narrow
 * enough to wrap quickly. The index range tests pass a reader that serves a vector's bytes and can
 * count its calls, which tells a scan from a cached answer.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/upscaling/vk_motion.h"

namespace {

using Vulkan::Motion::Draw;
using Vulkan::Motion::FlatMap;
using Vulkan::Motion::History;
using Vulkan::Motion::IndexRangeCache;

constexpr u32 kCapacity = History::kCapacity;

// Draws built with the same arguments are identical, so the history can tell them apart only by
// occurrence. Tests pass different program values to get unrelated draws.
Draw MakeDraw(u64 program, u32 vertex_count, u32 instance_count = 1) {
    return Draw{.program = program,
                .vertex_source = 0x51,
                .count = vertex_count,
                .instance_count = instance_count,
                .vertex_count = vertex_count};
}

TEST(MotionHistoryTest, RepeatedDrawsMatchTheirOwnOccurrence) {
    History history;
    const Draw draw = MakeDraw(1, 100);
    std::vector<u32> first_frame;
    for (int i = 0; i < 3; ++i) {
        const History::Blocks blocks = history.Prepare(draw);
        EXPECT_EQ(blocks.previous_offset, 0u);
        first_frame.push_back(blocks.current_offset);
    }
    EXPECT_EQ(first_frame, (std::vector<u32>{1, 101, 201}));

    history.NextFrame();
    for (int i = 0; i < 3; ++i) {
        const History::Blocks blocks = history.Prepare(draw);
        EXPECT_EQ(blocks.previous_offset, first_frame[i]) << "occurrence " << i;
        // Odd frames allocate from the second half.
        EXPECT_EQ(blocks.current_offset, kCapacity + 1 + 100u * i);
    }
    // The previous frame had only occurrences 0 to 2, so a fourth copy has nothing to match,
    // though it still gets a block.
    const History::Blocks fourth = history.Prepare(draw);
    EXPECT_EQ(fourth.previous_offset, 0u);
    EXPECT_EQ(history.counters.with_history, 3u);
    // The counters run on across NextFrame: three unmatched draws in the first frame plus the
    // fourth copy here. Stored likewise adds 3 and 4.
    EXPECT_EQ(history.counters.unmatched, 4u);
    EXPECT_EQ(history.counters.stored, 7u);
}

TEST(MotionHistoryTest, BlocksCarryTheDrawsRanges) {
    History history;
    Draw draw = MakeDraw(2, 30, 4);
    draw.first_vertex = 7;
    draw.first_instance = 3;
    const History::Blocks blocks = history.Prepare(draw);
    EXPECT_EQ(blocks.current_offset, 1u);
    EXPECT_EQ(blocks.vertex_count, 30u);
    EXPECT_EQ(blocks.instance_count, 4u);
    EXPECT_EQ(blocks.first_vertex, 7u);
    EXPECT_EQ(blocks.first_instance, 3u);
    // Space is taken for every instance, 30 * 4 = 120, while the block reports vertices per
    // instance. The next block therefore starts at 121.
    EXPECT_EQ(history.vertices_used, 120u);
    EXPECT_EQ(history.Prepare(MakeDraw(3, 1)).current_offset, 121u);
}

TEST(MotionHistoryTest, InvalidRangesGetNoBlock) {
    struct Case {
        const char* name;
        u32 vertex_count;
        u32 instance_count;
        u32 first_vertex;
        u32 first_instance;
    };
    // The limits apply to the end of a range. 0x7FFFFFFF + 2 puts the last vertex index at 2^31,
    // one too far, and 0xFFFFFFFE + 2 is exactly 2^32, which no longer fits in 32 bits.
    const Case cases[] = {
        {"no instances", 10, 0, 0, 0},
        {"no vertices", 0, 1, 0, 0},
        {"vertex range past 2^31", 2, 1, 0x7FFFFFFF, 0},
        {"instance range past 2^32", 1, 2, 0, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        History history;
        Draw draw = MakeDraw(4, c.vertex_count, c.instance_count);
        draw.first_vertex = c.first_vertex;
        draw.first_instance = c.first_instance;
        const History::Blocks blocks = history.Prepare(draw);
        EXPECT_EQ(blocks.current_offset, 0u) << c.name;
        EXPECT_EQ(blocks.previous_offset, 0u) << c.name;
        EXPECT_EQ(history.counters.invalid, 1u) << c.name;
        EXPECT_EQ(history.vertices_used, 0u) << c.name;
    }
    // The last vertex index of a range ending exactly at 2^31 - 1 is valid.
    History history;
    Draw edge = MakeDraw(4, 1);
    edge.first_vertex = 0x7FFFFFFF;
    EXPECT_EQ(history.Prepare(edge).current_offset, 1u);
}

TEST(MotionHistoryTest, FullHalfSkipsTheDrawButKeepsItsHistory) {
    // Each half holds 100 vertices here, so the second frame's blocks start at 101. After the draw
    // of 50, the one of 60 would need 110 and is skipped, but its match from the first frame is
    // still returned.
    History history{100};
    const Draw big = MakeDraw(5, 60);
    EXPECT_EQ(history.Prepare(big).current_offset, 1u);
    history.NextFrame();
    EXPECT_EQ(history.Prepare(MakeDraw(6, 50)).current_offset, 101u);
    const History::Blocks skipped = history.Prepare(big);
    EXPECT_EQ(skipped.current_offset, 0u);
    EXPECT_EQ(skipped.previous_offset, 1u);
    EXPECT_EQ(history.counters.capacity_skips, 1u);
    EXPECT_EQ(history.vertices_used, 50u);
}

// 65,536 instances of 65,537 vertices need 2^32 + 65,536 entries; in 32 bits
// that is 65,536 and would pass the capacity test.
TEST(MotionHistoryTest, HugeInstancedDrawIsACapacitySkip) {
    History history;
    const History::Blocks blocks = history.Prepare(MakeDraw(7, 65'537, 65'536));
    EXPECT_EQ(blocks.current_offset, 0u);
    EXPECT_EQ(history.counters.capacity_skips, 1u);
    EXPECT_EQ(history.counters.stored, 0u);
    EXPECT_EQ(history.vertices_used, 0u);
}

TEST(MotionHistoryTest, TwoTurnoversLeaveNoHistory) {
    History history;
    const Draw draw = MakeDraw(8, 10);
    const History::GateKey gate{.program = 8, .vertex_source = 0x51, .count = 10};
    history.Prepare(draw);
    history.Moving(gate, 1);
    history.NextFrame();
    // The second turnover replaces the only remembered frame with an empty one.
    history.NextFrame();
    EXPECT_EQ(history.Prepare(draw).previous_offset, 0u);
    // The digest differs from the stored 1, so a gate that was still remembered would report true
    // here.
    EXPECT_FALSE(history.Moving(gate, 2));
    EXPECT_EQ(history.frame, 2u);
}

TEST(MotionHistoryTest, GateReportsAChangedDigestOnly) {
    History history;
    const History::GateKey gate{.program = 9, .vertex_source = 3, .count = 36};
    EXPECT_FALSE(history.Moving(gate, 0xAA)); // first seen: not moving
    EXPECT_FALSE(history.Moving(gate, 0xBB)); // second occurrence, also new
    history.NextFrame();
    EXPECT_FALSE(history.Moving(gate, 0xAA)); // same digest: still
    EXPECT_TRUE(history.Moving(gate, 0xAA));  // occurrence 1 had 0xBB
    EXPECT_FALSE(history.Moving(gate, 0xCC)); // third occurrence: no counterpart
    // Counts each call that returned false, including those with no counterpart to compare with.
    EXPECT_EQ(history.counters.still, 4u);
}

struct IntKeyHash {
    u64 operator()(u32 key) const {
        // Every key starts at the same slot: probing and growth must cope.
        return key & 0;
    }
};

TEST(MotionFlatMapTest, GrowsByDoublingAndKeepsValues) {
    FlatMap<u32, u32, IntKeyHash> map;
    EXPECT_EQ(map.SlotCount(), 64u);
    // 33 entries are one more than half of the initial 64 slots, and the table ends up at 128.
    // Since all keys collide, the lookups afterwards show that growth re-placed every entry where
    // probing can find it.
    for (u32 key = 1; key <= 33; ++key) {
        const auto [value, inserted] = map.Insert(key);
        ASSERT_TRUE(inserted);
        *value = key * 10;
    }
    EXPECT_EQ(map.SlotCount(), 128u);
    EXPECT_EQ(map.Size(), 33u);
    for (u32 key = 1; key <= 33; ++key) {
        ASSERT_NE(map.Find(key), nullptr) << key;
        EXPECT_EQ(*map.Find(key), key * 10);
    }
    // Inserting a key that is present hands back its stored value, 5 * 10, and leaves it
    // unchanged.
    const auto [again, inserted] = map.Insert(5);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(*again, 50u);
    EXPECT_EQ(map.Find(99), nullptr);
}

struct IdentityHash {
    u64 operator()(u32 key) const {
        return key;
    }
};

// A map with an 8-bit generation wraps after 255 clears, as the 32-bit one
// does after 2^32 - 1.
TEST(MotionFlatMapTest, ClearAcrossTheGenerationWrapForgetsEverySlot) {
    FlatMap<u32, u32, IdentityHash, u8> map;
    *map.Insert(1).first = 11; // stamped with generation 1
    // The map starts at generation 1, so 254 clears bring it to 255, the last value a u8 can hold.
    for (int i = 0; i < 254; ++i) {
        map.Clear();
    }
    EXPECT_EQ(map.CurrentGeneration(), 255);
    EXPECT_EQ(map.Find(1), nullptr);
    *map.Insert(2).first = 22;
    map.Clear();
    // The wrap goes to 1 and not to 0. That is the very stamp key 1 was written with, so the clear
    // has to wipe the old stamps as well.
    EXPECT_EQ(map.CurrentGeneration(), 1);
    EXPECT_EQ(map.Size(), 0u);
    // The slot stamped 1 before the wrap must not come back.
    EXPECT_EQ(map.Find(1), nullptr);
    EXPECT_EQ(map.Find(2), nullptr);
    const auto [value, inserted] = map.Insert(1);
    EXPECT_TRUE(inserted);
    // The slot held 11 before, so a new entry must start from a fresh value and not from what was
    // left there.
    EXPECT_EQ(*value, 0u);
    EXPECT_EQ(map.Size(), 1u);
}

// The reader holds its own copy of the indices, so changing the vector later doesn't affect it.
// The counter is held by pointer and must outlive the reader.
IndexRangeCache::Reader Bytes(const std::vector<u16>& indices, int* reads = nullptr) {
    return [indices, reads](std::vector<u8>& out) {
        if (reads != nullptr) {
            ++*reads;
        }
        out.resize(indices.size() * sizeof(u16));
        std::memcpy(out.data(), indices.data(), out.size());
    };
}

TEST(MotionIndexRangeTest, ScansSixteenBitIndices) {
    struct Case {
        const char* name;
        std::vector<u16> indices;
        bool restart;
        s32 vertex_offset;
        u32 first_vertex;
        u32 vertex_count;
    };
    // The count is highest minus lowest index plus one, and the offset moves the start. With
    // restart on, 0xFFFF is ignored, leaving 0 to 5, so 6 vertices from 10; with it off, 0xFFFF is
    // a real index and the count is 65,536. Index 1 with offset -2 would start at -1, which gives
    // an empty range.
    const Case cases[] = {
        {"restart on", {0, 5, 0xFFFF, 3}, true, 10, 10, 6},
        {"restart off", {0, 5, 0xFFFF, 3}, false, 10, 10, 65'536},
        {"only restarts", {0xFFFF, 0xFFFF}, true, 0, 0, 0},
        {"offset below zero", {1, 2}, false, -2, 0, 0},
        {"negative offset inside", {4, 9}, false, -4, 0, 6},
    };
    for (const Case& c : cases) {
        IndexRangeCache cache;
        const IndexRangeCache::Key key{.index_address = 0x1000,
                                       .index_count = static_cast<u32>(c.indices.size()),
                                       .index_size = 2,
                                       .vertex_offset = c.vertex_offset,
                                       .primitive_restart = c.restart};
        const IndexRangeCache::Result result = cache.Lookup(key, 0, Bytes(c.indices));
        EXPECT_EQ(result.first_vertex, c.first_vertex) << c.name;
        EXPECT_EQ(result.vertex_count, c.vertex_count) << c.name;
        // The hash is nonzero even where the range comes out empty.
        EXPECT_NE(result.index_hash, 0u) << c.name;
    }
}

TEST(MotionIndexRangeTest, RescansEvery32FramesAndEvictsUnusedEntries) {
    IndexRangeCache cache;
    const IndexRangeCache::Key key{.index_address = 0x2000, .index_count = 2, .index_size = 2};
    int reads = 0;
    std::vector<u16> indices{3, 4};
    const u64 first_hash = cache.Lookup(key, 0, Bytes(indices, &reads)).index_hash;
    // Frame 31 is still within 32 frames of the scan at frame 0, so the reader isn't called.
    cache.Lookup(key, 31, Bytes(indices, &reads));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(cache.reused, 1u);

    // The key stays the same while the data changes, so only a rescan can notice. Indices 3 to 8
    // span 6 vertices.
    indices = {3, 8};
    const IndexRangeCache::Result rescanned = cache.Lookup(key, 32, Bytes(indices, &reads));
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(rescanned.vertex_count, 6u);
    EXPECT_NE(rescanned.index_hash, first_hash);
    EXPECT_EQ(cache.found_changed, 1u);

    // The entry was last used at frame 32. It survives 600 idle frames and goes at 601.
    cache.Evict(32 + 600);
    EXPECT_EQ(cache.Size(), 1u);
    cache.Evict(32 + 601);
    EXPECT_EQ(cache.Size(), 0u);
}

} // namespace
