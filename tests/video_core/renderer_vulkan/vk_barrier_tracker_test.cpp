/*
 * Checks how the barrier tracker records, merges and finds pending byte ranges, through its public
 * queries and by walking its node array directly. Collect finds the bucket of a buffer and access
 * kind, has CheckSubtree verify the tree stored there, and returns that buffer's ranges in order.
 * Fixed cases pin down the merge rules, the slot limit and the balance of the trees, while random
 * streams are compared with a plain interval model. The tree checks read the packed links
 * themselves, so they must change together with the node layout.
 */
#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "barrier_model.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

namespace Vulkan {
namespace {

using Testing::FakeBuffer;
using Testing::NaiveBarrierModel;
using Span = std::pair<u64, u64>;

// A node packs its links into 64 bits: the colour in bit 0, then 21 bits each for the left child,
// the right child and the parent. Links of 11, for example, mean a red node whose left child is
// slot 5, with no right child and no parent. Slot 0 stands for no node.
constexpr u64 kLinkMask = (1ull << 21) - 1;
u32 LeftOf(const BarrierTreeNode& node) {
    return static_cast<u32>((node.links >> 1) & kLinkMask);
}
u32 RightOf(const BarrierTreeNode& node) {
    return static_cast<u32>((node.links >> 22) & kLinkMask);
}
u32 ParentOf(const BarrierTreeNode& node) {
    return static_cast<u32>((node.links >> 43) & kLinkMask);
}
// On a bucket's root the same bit does not mean a colour: when set, it marks a tree that no longer
// keeps the balance rules.
bool Red(const BarrierTreeNode& node) {
    return (node.links & 1) != 0;
}

// Walks one bucket's tree in order, checking the links and the search order,
// and the red-black rules while the bucket still keeps balance. Returns the
// black height.
int CheckSubtree(const std::vector<BarrierTreeNode>& nodes, u32 slot, u32 root,
                 const BarrierTreeNode*& previous, bool balanced,
                 std::vector<const BarrierTreeNode*>& out) {
    // An empty subtree counts as one black level, so a missing child and a black child add
    // different heights.
    if (slot == 0) {
        return 1;
    }
    const BarrierTreeNode& node = nodes[slot];
    for (const u32 child : {LeftOf(node), RightOf(node)}) {
        if (child != 0) {
            EXPECT_EQ(ParentOf(nodes[child]), slot);
            if (balanced && slot != root) {
                EXPECT_FALSE(Red(node) && Red(nodes[child])) << "red node with red child";
            }
        }
    }
    // The order of left subtree, node, right subtree makes this an in-order walk. Since previous
    // is passed by reference, it holds the preceding node of the whole tree, not just of this
    // subtree.
    const int left = CheckSubtree(nodes, LeftOf(node), root, previous, balanced, out);
    if (previous != nullptr) {
        const auto key = [](const BarrierTreeNode* n) {
            return std::pair{reinterpret_cast<uintptr_t>(n->buffer), n->first};
        };
        // Strictly less, so two nodes with the same buffer and start are an error as well. Nodes
        // of different buffers are ordered by address and may cover the same offsets.
        EXPECT_LT(key(previous), key(&node));
        if (previous->buffer == node.buffer) {
            EXPECT_LT(previous->last, node.first) << "overlapping ranges in one bucket";
        }
    }
    previous = &node;
    out.push_back(&node);
    const int right = CheckSubtree(nodes, RightOf(node), root, previous, balanced, out);
    if (balanced) {
        EXPECT_EQ(left, right) << "black heights differ below slot " << slot;
    }
    // The root counts as black even when its bit is set, because there the bit is only a mark.
    return left + ((slot == root || !Red(node)) ? 1 : 0);
}

// Every pending range of the buffer and access kind, in order, after checking
// the bucket's tree.
std::vector<Span> Collect(const BarrierTracker& tracker, const VideoCore::Buffer* buffer,
                          Access access) {
    const u32 bucket = BarrierTracker::BucketOf(buffer, access);
    // A clear bit means the bucket is empty. Its root slot must then be left alone, since Clear
    // keeps the node array and old contents may still be in it.
    if (((tracker.RootMask() >> bucket) & 1) == 0) {
        return {};
    }
    const auto& nodes = tracker.Nodes();
    // Slot 0 is the null link, so the root of bucket 0 sits in slot 1.
    const u32 root = bucket + 1;
    const bool balanced = !Red(nodes[root]);
    const BarrierTreeNode* previous = nullptr;
    std::vector<const BarrierTreeNode*> all;
    CheckSubtree(nodes, root, root, previous, balanced, all);
    std::vector<Span> spans;
    for (const BarrierTreeNode* node : all) {
        // Several buffers can share a bucket, so the others are dropped. The tree sorts by buffer
        // and then by start, which keeps the remaining ranges in ascending order.
        if (node->buffer == buffer) {
            spans.emplace_back(node->first, node->last);
        }
    }
    return spans;
}

// Returns whether the tracker accepted the range, which it refuses when it has run out of slots.
bool Insert(BarrierTracker& tracker, const VideoCore::Buffer* buffer, u64 first, u64 last,
            Access access = Access::Write) {
    return tracker.InsertRange({buffer, first, last}, access);
}

TEST(BarrierTrackerTest, FindsOnlyOverlapsOfTheSameBufferAndKind) {
    BarrierTracker tracker{64};
    const auto* buffer = FakeBuffer(1);
    EXPECT_FALSE(tracker.FindRange({buffer, 0, ~0ull}, Access::Read));
    EXPECT_FALSE(tracker.FindRange({buffer, 0, ~0ull}, Access::Write));

    ASSERT_TRUE(Insert(tracker, buffer, 100, 199, Access::Read));
    EXPECT_FALSE(tracker.FindRange({buffer, 0, 99}, Access::Read)) << "ends are inclusive";
    EXPECT_TRUE(tracker.FindRange({buffer, 0, 100}, Access::Read)) << "one shared byte";
    EXPECT_TRUE(tracker.FindRange({buffer, 199, 300}, Access::Read));
    EXPECT_FALSE(tracker.FindRange({buffer, 200, 300}, Access::Read));
    EXPECT_FALSE(tracker.FindRange({buffer, 100, 199}, Access::Write));

    tracker.Clear();
    EXPECT_FALSE(tracker.FindRange({buffer, 100, 199}, Access::Read));
    EXPECT_EQ(tracker.RootMask(), 0u);
}

TEST(BarrierTrackerTest, BuffersSharingABucketStayApart) {
    const auto* first = FakeBuffer(0);
    const auto bucket = BarrierTracker::BucketOf(first, Access::Write);
    const VideoCore::Buffer* second = nullptr;
    // Searches for a colliding buffer instead of naming one, so the test still holds if the bucket
    // hash changes.
    for (uintptr_t id = 1; second == nullptr; ++id) {
        if (BarrierTracker::BucketOf(FakeBuffer(id), Access::Write) == bucket) {
            second = FakeBuffer(id);
        }
    }
    BarrierTracker tracker{64};
    ASSERT_TRUE(Insert(tracker, first, 0, 4095));
    EXPECT_FALSE(tracker.FindRange({second, 0, 4095}, Access::Write));
    ASSERT_TRUE(Insert(tracker, second, 8192, 8200));
    EXPECT_FALSE(tracker.FindRange({first, 8192, 8200}, Access::Write));
    EXPECT_TRUE(tracker.FindRange({second, 8000, 8192}, Access::Write));
    // Collect walks the shared tree, so this also checks the order of nodes across the two
    // buffers.
    EXPECT_EQ(Collect(tracker, first, Access::Write), (std::vector<Span>{{0, 4095}}));
}

struct MergeCase {
    const char* name;
    u32 gap;
    // Applied in the listed order, which matters: the gap rule depends on what is already pending.
    std::vector<Span> inserts;
    std::vector<Span> nodes;
};

// GoogleTest picks this up to print a case by its name.
void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

class BarrierTrackerMergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(BarrierTrackerMergeTest, LeavesTheseNodes) {
    const MergeCase& c = GetParam();
    BarrierTracker tracker{c.gap};
    const auto* buffer = FakeBuffer(7);
    for (const auto& [first, last] : c.inserts) {
        ASSERT_TRUE(Insert(tracker, buffer, first, last));
    }
    EXPECT_EQ(Collect(tracker, buffer, Access::Write), c.nodes);
}

// The gap is searched only below a new range and has to be smaller than the limit: 130 joins a
// range ending at 99 with 30 bytes between, while 164 leaves exactly 64 and stays apart. A pending
// range above the new one is not joined across a gap. In the blocked case, 120 to 160 absorbs 140
// to 149 but stays apart from 0 to 99, though only 20 bytes lie between. Overlaps merge whatever
// the gap, so 5 to 205 turns three ranges into 0 to 209.
INSTANTIATE_TEST_SUITE_P(
    Cases, BarrierTrackerMergeTest,
    testing::Values(
        MergeCase{"GapOf30Joins", 64, {{0, 99}, {130, 199}}, {{0, 199}}},
        MergeCase{"GapOf64StaysApart", 64, {{0, 99}, {164, 199}}, {{0, 99}, {164, 199}}},
        MergeCase{"GapMergeBlockedByFurtherNode", 64,
                  {{140, 149}, {0, 99}, {120, 160}}, {{0, 99}, {120, 160}}},
        MergeCase{"RangeAtZeroNeverGapMerged", 64, {{50, 60}, {0, 10}}, {{0, 10}, {50, 60}}},
        MergeCase{"RightNeighbourNotGapMerged", 64, {{50, 60}, {10, 20}}, {{10, 20}, {50, 60}}},
        MergeCase{"ThreeOverlapsBecomeOne", 0,
                  {{0, 9}, {100, 109}, {200, 209}, {5, 205}}, {{0, 209}}},
        MergeCase{"InsideChangesNothing", 0, {{0, 99}, {10, 20}}, {{0, 99}}},
        MergeCase{"OneOverlapWidens", 0, {{10, 20}, {0, 15}, {18, 30}}, {{0, 30}}},
        MergeCase{"GapZeroKeepsAdjacentApart", 0, {{0, 99}, {100, 199}}, {{0, 99}, {100, 199}}}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string{info.param.name}; });

// An absent setting gives the default of 64, but text that is not a number gives 0, which turns
// gap merging off.
TEST(BarrierTrackerTest, MergeGapSwitchParsing) {
    EXPECT_EQ(BarrierTracker::ParseMergeGap(nullptr), 64u);
    EXPECT_EQ(BarrierTracker::ParseMergeGap("0"), 0u);
    EXPECT_EQ(BarrierTracker::ParseMergeGap("4096"), 4096u);
    EXPECT_EQ(BarrierTracker::ParseMergeGap("many"), 0u);
}

// The links address 2^21 slots. Once every slot is in use the tracker refuses
// a range instead of writing a slot index that its links cannot hold; a flush
// (Clear) makes room again.
TEST(BarrierTrackerTest, RefusesRangesOnceTheLinksAreExhausted) {
    BarrierTracker tracker{0};
    u64 inserted = 0;
    while (!tracker.IsFull()) {
        // Single bytes at even offsets neither overlap nor merge with a gap of 0, so each insert
        // needs a node of its own. The 512 buffers spread the inserts over the write buckets; the
        // count below holds only if all 32 write roots get used.
        const u64 at = inserted * 2;
        ASSERT_TRUE(Insert(tracker, FakeBuffer(inserted % 512), at, at));
        ++inserted;
    }
    EXPECT_EQ(tracker.Nodes().size(), BarrierTracker::kMaxSlots);
    // Every slot past the 64 roots, plus the 32 write roots.
    EXPECT_EQ(inserted, BarrierTracker::kMaxSlots - 65 + 32);
    const u64 last = (inserted - 1) * 2;
    EXPECT_TRUE(tracker.FindRange({FakeBuffer((inserted - 1) % 512), last, last}, Access::Write));
    // The offset is odd and so not yet covered, which means a new node would be needed. The
    // refused range must leave no trace, as the following query checks.
    EXPECT_FALSE(Insert(tracker, FakeBuffer(3), 1, 1));
    EXPECT_FALSE(tracker.FindRange({FakeBuffer(3), 1, 1}, Access::Write));

    tracker.Clear();
    EXPECT_FALSE(tracker.IsFull());
    EXPECT_TRUE(Insert(tracker, FakeBuffer(3), 1, 1));
    EXPECT_TRUE(Insert(tracker, FakeBuffer(3), 5, 5));
    EXPECT_EQ(tracker.Nodes().size(), BarrierTracker::kMaxSlots) << "cleared slots are reused";
}

// Random streams of inserts (many spanning several pending ranges, which
// merges them through removals) and clears, checked against the plain model:
// without a gap the nodes equal the model's ranges; with a gap every model
// range is found and every hit lies at most a gap before a model range.
class BarrierTrackerDifferentialTest : public testing::TestWithParam<u32> {};

TEST_P(BarrierTrackerDifferentialTest, AgreesWithThePlainModel) {
    const u32 gap = GetParam();
    std::mt19937_64 random{0xB4771E5u + gap};
    BarrierTracker tracker{gap};
    NaiveBarrierModel model;
    std::vector<const VideoCore::Buffer*> buffers;
    for (uintptr_t id = 0; id < 40; ++id) {
        buffers.push_back(FakeBuffer(id));
    }
    const auto pick = [&](u64 n) { return std::uniform_int_distribution<u64>{0, n - 1}(random); };
    // One range in eight starts at 0, where the gap rule has a special case, and about one in ten
    // may be up to 4000 bytes long so that it spans several pending ranges. The end is inclusive,
    // so a length of 0 is one byte.
    const auto random_range = [&] {
        const auto* buffer = buffers[pick(buffers.size())];
        const u64 first = pick(8) == 0 ? 0 : pick(20000);
        const u64 length = pick(10) == 0 ? pick(4000) : pick(120);
        return AddressRange{buffer, first, first + length};
    };
    const auto access_of = [&] { return pick(2) == 0 ? Access::Read : Access::Write; };

    for (int round = 0; round < 40; ++round) {
        const int steps = 50 + static_cast<int>(pick(1500));
        for (int step = 0; step < steps; ++step) {
            const AddressRange range = random_range();
            const Access access = access_of();
            ASSERT_TRUE(tracker.InsertRange(range, access));
            model.Insert(range, access);
        }
        for (int query = 0; query < 400; ++query) {
            const AddressRange range = random_range();
            const Access access = access_of();
            const bool found = tracker.FindRange(range, access);
            if (model.Find(range, access)) {
                ASSERT_TRUE(found) << "missed a pending range";
            } else if (gap == 0) {
                ASSERT_FALSE(found);
            } else if (found) {
                // A hit without a model range can only come from a gap filled by a merge, and such
                // a gap lies directly below a model range. If 0 to 99 and 130 to 199 were joined,
                // a query for 110 to 115 hits; extended by 64 it ends at 179 and meets the range
                // at 130.
                ASSERT_TRUE(model.Find({range.buffer, range.first, range.last + gap}, access))
                    << "hit more than a gap away from any pending range";
            }
        }
        u64 live = 0;
        for (const auto* buffer : buffers) {
            for (const Access access : {Access::Read, Access::Write}) {
                const auto nodes = Collect(tracker, buffer, access);
                live += nodes.size();
                if (gap == 0) {
                    ASSERT_EQ(nodes, model.Ranges(buffer, access));
                }
            }
        }
        // The sum of the nodes reachable from the roots must equal the tracker's own count, so a
        // node lost from its tree or counted twice shows up even when a gap rules out comparing
        // the ranges.
        ASSERT_EQ(tracker.LiveRanges(), live);
        tracker.Clear();
        model.Clear();
        ASSERT_EQ(tracker.LiveRanges(), 0u);
        for (const auto* buffer : buffers) {
            ASSERT_FALSE(tracker.FindRange({buffer, 0, ~0ull}, Access::Read));
            ASSERT_FALSE(tracker.FindRange({buffer, 0, ~0ull}, Access::Write));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Gaps, BarrierTrackerDifferentialTest, testing::Values(0u, 64u));

// Inserts only, in an order that forces every rotation case, keep each tree
// red-black (Collect checks it while the root is not marked).
TEST(BarrierTrackerTest, InsertOnlyTreesStayBalanced) {
    BarrierTracker tracker{0};
    const auto* buffer = FakeBuffer(11);
    std::mt19937 random{5};
    std::vector<u64> starts(3000);
    for (u64 i = 0; i < starts.size(); ++i) {
        starts[i] = i * 10;
    }
    std::shuffle(starts.begin(), starts.end(), random);
    // Ascending starts grow the tree on one side, the descending loop grows it from 30000 down to
    // 20010, and the shuffled starts fill in between. The added 5 keeps the last set clear of the
    // others, so nothing merges and 1000 + 1000 + 3000 nodes remain.
    for (u64 i = 0; i < 1000; ++i) {
        ASSERT_TRUE(Insert(tracker, buffer, i * 10, i * 10 + 1));
    }
    for (u64 i = 0; i < 1000; ++i) {
        ASSERT_TRUE(Insert(tracker, buffer, 30000 - i * 10, 30000 - i * 10 + 1));
    }
    for (const u64 start : starts) {
        ASSERT_TRUE(Insert(tracker, buffer, start + 5, start + 6));
    }
    const u32 root = BarrierTracker::BucketOf(buffer, Access::Write) + 1;
    // Collect skips the balance checks silently when the root is marked, so the test first makes
    // sure that it is not.
    ASSERT_FALSE(Red(tracker.Nodes()[root]));
    EXPECT_EQ(Collect(tracker, buffer, Access::Write).size(), 5000u);
}

} // namespace
} // namespace Vulkan
