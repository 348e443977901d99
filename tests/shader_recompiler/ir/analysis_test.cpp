/*
 * Builds small control flow graphs by hand and checks block order, immediate dominators and
 * dominance frontiers against results worked out on paper. The passes depend on each other:
 * PostOrder numbers the blocks reachable from the entry and returns them, ComputeDominators takes
 * that list, and ComputeDominanceFrontiers then climbs the dominators just stored. Results are
 * left on the blocks themselves, so the order of the calls matters.
 */
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/dominator_tree.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader::IR {
namespace {

// The pools live in the fixture, so block pointers stay valid for the whole test and each test
// starts with fresh ones.
struct Graph : testing::Test {
    IrTest::Pools pools;

    std::vector<Block*> Blocks(int count) {
        std::vector<Block*> blocks;
        for (int i = 0; i < count; ++i) {
            blocks.push_back(pools.NewBlock());
        }
        return blocks;
    }
};

TEST_F(Graph, SingleBlock) {
    Block* entry = pools.NewBlock();
    const BlockList order = PostOrder(entry);
    ASSERT_EQ(order, BlockList{entry});
    EXPECT_EQ(entry->post_order_index, 0u);
    ComputeDominators(order);
    // The entry is its own immediate dominator, not null, which gives upward walks a fixed end.
    EXPECT_EQ(entry->immediate_dominator, entry);
    ComputeDominanceFrontiers(order);
    EXPECT_TRUE(entry->dominance_frontier.empty());
}

TEST_F(Graph, Diamond) {
    const auto b = Blocks(4);
    Block *a = b[0], *left = b[1], *right = b[2], *merge = b[3];
    a->AddBranch(left);
    a->AddBranch(right);
    left->AddBranch(merge);
    right->AddBranch(merge);

    const BlockList order = PostOrder(a);
    // Branches are followed in the order they were added: left finishes merge first, so right
    // finds it already visited and comes after left.
    EXPECT_EQ(order, (BlockList{merge, left, right, a}));
    for (u32 i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i]->post_order_index, i);
    }
    ComputeDominators(order);
    // merge can be reached through either side, so neither side dominates it and its dominator is
    // a, as for the others.
    for (Block* block : b) {
        EXPECT_EQ(block->immediate_dominator, a);
    }
    ComputeDominanceFrontiers(order);
    EXPECT_EQ(left->dominance_frontier, BlockList{merge});
    EXPECT_EQ(right->dominance_frontier, BlockList{merge});
    EXPECT_TRUE(a->dominance_frontier.empty());
    EXPECT_TRUE(merge->dominance_frontier.empty());
}

// entry -> header -> body -> latch -> header, header -> exit
TEST_F(Graph, Loop) {
    const auto b = Blocks(5);
    Block *entry = b[0], *header = b[1], *body = b[2], *latch = b[3], *exit = b[4];
    entry->AddBranch(header);
    header->AddBranch(body);
    header->AddBranch(exit);
    body->AddBranch(latch);
    latch->AddBranch(header);

    const BlockList order = PostOrder(entry);
    // latch finishes first because its one successor, header, is already being visited. exit
    // follows body since header's branch to body was added first.
    EXPECT_EQ(order, (BlockList{latch, body, exit, header, entry}));
    ComputeDominators(order);
    EXPECT_EQ(entry->immediate_dominator, entry);
    EXPECT_EQ(header->immediate_dominator, entry);
    EXPECT_EQ(body->immediate_dominator, header);
    EXPECT_EQ(latch->immediate_dominator, body);
    EXPECT_EQ(exit->immediate_dominator, header);
    ComputeDominanceFrontiers(order);
    EXPECT_EQ(latch->dominance_frontier, BlockList{header});
    EXPECT_EQ(body->dominance_frontier, BlockList{header});
    // The header is in its own frontier because of the back edge. From its predecessor latch the
    // walk climbs latch, body and header, adding header to each, and stops at entry, the header's
    // immediate dominator.
    EXPECT_EQ(header->dominance_frontier, BlockList{header});
    EXPECT_TRUE(entry->dominance_frontier.empty());
}

// Two ways into a loop: the dominator pass must iterate to a fixed point.
TEST_F(Graph, IrreducibleEntryIntoALoop) {
    const auto b = Blocks(4);
    Block *entry = b[0], *x = b[1], *y = b[2], *exit = b[3];
    entry->AddBranch(x);
    entry->AddBranch(y);
    x->AddBranch(y);
    y->AddBranch(x);
    y->AddBranch(exit);
    const BlockList order = PostOrder(entry);
    ASSERT_EQ(order.size(), 4u);
    ComputeDominators(order);
    // Both x and y can be entered straight from entry, so neither dominates the other, although
    // each branches to the other.
    EXPECT_EQ(x->immediate_dominator, entry);
    EXPECT_EQ(y->immediate_dominator, entry);
    EXPECT_EQ(exit->immediate_dominator, y);
}

// A join with a predecessor the entry never reaches has no dominator chain
// through it; the frontier walk stops there instead of following null.
TEST_F(Graph, UnreachablePredecessorEndsTheFrontierWalk) {
    const auto b = Blocks(4);
    Block *entry = b[0], *left = b[1], *merge = b[2], *orphan = b[3];
    entry->AddBranch(left);
    entry->AddBranch(merge);
    left->AddBranch(merge);
    orphan->AddBranch(merge);
    const BlockList order = PostOrder(entry);
    // orphan is not reachable from entry, so it is left out of the order and takes no part in
    // finding merge's dominator.
    EXPECT_EQ(order.size(), 3u);
    ComputeDominators(order);
    EXPECT_EQ(merge->immediate_dominator, entry);
    ComputeDominanceFrontiers(order);
    EXPECT_EQ(left->dominance_frontier, BlockList{merge});
    // orphan still gets merge in its frontier, because the walk starts from each predecessor of
    // the join. It has no dominator to climb to, so it ends after that one step.
    EXPECT_EQ(orphan->dominance_frontier, BlockList{merge});
}

} // namespace
} // namespace Shader::IR
