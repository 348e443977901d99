/*
 * Checks that dead code elimination removes what no side effect depends on and keeps the rest. One
 * program is written by hand around dead chains and a phi cycle. Random ones compare the surviving
 * instructions with a live set that the test computes itself, before the pass runs, by walking
 * operands back from the side effects.
 */
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"

namespace PassTest {
namespace {

using Shader::Optimization::DeadCodeEliminationPass;

TEST(DeadCodeElimination, UnusedChainsVoidsAndPhiCyclesGo) {
    TestProgram t;
    const auto b = t.NewBlocks(3);
    b[0]->AddBranch(b[1]);
    // The branch back to itself gives the phis their second incoming edge.
    b[1]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    IREmitter entry{*b[0]};
    const U32 a = entry.GetVectorReg(VectorReg{0});
    // Nothing reads the not, and only the not reads the add, so removing one must lead to removing
    // the other.
    const U32 chain = U32{entry.BitwiseNot(U32{entry.IAdd(a, entry.Imm32(1u))})};
    (void)chain;
    b[0]->PrependNewInst(b[0]->end(), Opcode::Void);
    // Two phis that read only each other.
    Inst* const p = &*b[1]->PrependNewInst(b[1]->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    Inst* const q = &*b[1]->PrependNewInst(b[1]->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    p->AddPhiOperand(b[0], a);
    // Together with q's operand below this closes the cycle: each phi has a reader, so looking for
    // instructions without readers would keep both.
    p->AddPhiOperand(b[1], Value{q});
    q->AddPhiOperand(b[0], a);
    q->AddPhiOperand(b[1], Value{p});
    IREmitter exit{*b[2]};
    const Value kept = exit.IMul(a, exit.Imm32(3u));
    // The store is the only side effect. It keeps the multiply, which in turn keeps the register
    // read in the first block.
    exit.StoreBufferU32(1, exit.Imm32(0u), exit.Imm32(0u), kept, {});
    t.Finish();
    DeadCodeEliminationPass(t.program);
    EXPECT_EQ(OpcodesOf(*b[0]), std::vector<Opcode>{Opcode::GetVectorRegister});
    EXPECT_TRUE(b[1]->empty());
    EXPECT_EQ(OpcodesOf(*b[2]), (std::vector<Opcode>{Opcode::IMul32, Opcode::StoreBufferU32}));
}

// Random programs: what survives is exactly the side effects and what they
// read, directly or through others; the block counts stay true.
TEST(DeadCodeElimination, KeepsExactlyTheRootsAndWhatTheyReach) {
    std::mt19937 random{99};
    for (int round = 0; round < 50; ++round) {
        TestProgram t;
        const auto b = t.NewBlocks(3);
        // The blocks form a straight line, so a value made in one may be read in any later one.
        b[0]->AddBranch(b[1]);
        b[1]->AddBranch(b[2]);
        std::vector<Value> values;
        std::set<const Inst*> roots;
        for (Block* block : b) {
            IREmitter ir{*block};
            values.push_back(ir.GetVectorReg(VectorReg{static_cast<u32>(random() % 4)}));
            for (int i = 0; i < 20; ++i) {
                const U32 x{values[random() % values.size()]};
                const U32 y{values[random() % values.size()]};
                if (random() % 6 == 0) {
                    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(x), 0);
                    // The attribute write is the last instruction just emitted. Its bit cast is
                    // not a root and has to be reached through the write's operands.
                    roots.insert(&block->back());
                } else {
                    values.push_back(ir.IAdd(x, y));
                }
            }
        }
        // The expected live set, by a walk from the roots.
        std::set<const Inst*> live;
        std::vector<const Inst*> work(roots.begin(), roots.end());
        while (!work.empty()) {
            const Inst* inst = work.back();
            work.pop_back();
            // An instruction already in the set has had its operands queued, so shared operands
            // are walked once.
            if (!live.insert(inst).second) {
                continue;
            }
            for (size_t i = 0; i < inst->NumArgs(); ++i) {
                if (const Inst* arg = inst->Arg(i).TryInst()) {
                    work.push_back(arg);
                }
            }
        }
        t.Finish();
        DeadCodeEliminationPass(t.program);
        std::set<const Inst*> left;
        for (Block* block : b) {
            size_t count = 0;
            for (const Inst& inst : *block) {
                left.insert(&inst);
                ++count;
            }
            // The size a block reports must match a walk over its list after removals.
            EXPECT_EQ(block->size(), count);
        }
        // Comparing addresses also requires that survivors are the original instructions, not
        // copies.
        EXPECT_EQ(left, live) << "round " << round;
    }
}

} // namespace
} // namespace PassTest
