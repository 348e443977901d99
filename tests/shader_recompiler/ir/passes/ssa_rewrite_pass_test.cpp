/*
 * Hand-built block graphs go through the SSA passes, and the tests look at which phis, undefined
 * values and register accesses are left. Each test adds its branches and instructions first, calls
 * Finish, and only then runs a pass, which changes the program in place. The rewrite replaces
 * register reads by the values that reach them; lowering turns phis back into register accesses,
 * and repair routes values through virtual registers where a definition does not dominate its use.
 * Both of these can be followed by another rewrite, which some tests use to close the circle. The
 * last test executes a program before and after to compare results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"

namespace PassTest {
namespace {

using Shader::Optimization::DeadCodeEliminationPass;
using Shader::Optimization::LowerPhisToRegsPass;
using Shader::Optimization::SsaRepairPass;
using Shader::Optimization::SsaRewritePass;

constexpr ScalarReg s0{0};
constexpr ScalarReg s1{1};

// Keeps a value alive and observable: written to v0 of the block's end.
void Observe(Block& block, const Value& value) {
    // Tests fetch the value back as argument 1 of the block's last instruction, so nothing may be
    // emitted into the block after this.
    IREmitter{block}.SetVectorReg(VectorReg{0}, U32{value});
}

TEST(SsaRewrite, ARegisterNeverWrittenReadsUndefinedFromTheEntry) {
    TestProgram t;
    const auto b = t.NewBlocks(2);
    b[0]->AddBranch(b[1]);
    Observe(*b[1], IREmitter{*b[1]}.GetScalarReg(s0));
    t.Finish();
    SsaRewritePass(t.program);
    // The read sits in the second block, but the undefined value is placed at the front of the
    // entry, where it dominates every use.
    ASSERT_EQ(b[0]->front().GetOpcode(), Opcode::UndefU32);
    EXPECT_EQ(b[1]->back().Arg(1), Value{&b[0]->front()});
    EXPECT_EQ(t.Count(Opcode::GetScalarRegister), 0u);
    EXPECT_EQ(t.Count(Opcode::Void), 1u);
}

// entry -> header <-> body, header -> exit: the body leaves s0 alone.
TEST(SsaRewrite, ALoopThatDoesNotWriteKeepsThePreLoopValue) {
    TestProgram t;
    const auto b = t.NewBlocks(4);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    b[1]->AddBranch(b[3]);
    b[2]->AddBranch(b[1]);
    IREmitter{*b[0]}.SetScalarReg(s0, IREmitter{*b[0]}.Imm32(7u));
    IREmitter body{*b[2]};
    body.SetScalarReg(s1, body.IAdd(body.GetScalarReg(s0), body.Imm32(1u)));
    Observe(*b[3], IREmitter{*b[3]}.GetScalarReg(s0));
    t.Finish();
    SsaRewritePass(t.program);
    // The header's phi would merge 7 with itself, as the body writes only s1, so it has to
    // collapse to the plain constant.
    EXPECT_EQ(t.Count(Opcode::Phi), 0u);
    EXPECT_EQ(b[3]->back().Arg(1), Value{7u});
}

// Both predecessors of the entry are reached only from it: its phi merges
// nothing but itself.
TEST(SsaRewrite, APhiOfOnlyItselfBecomesUndefinedAfterThePhis) {
    TestProgram t;
    const auto b = t.NewBlocks(3);
    b[0]->AddBranch(b[1]);
    b[0]->AddBranch(b[2]);
    b[1]->AddBranch(b[0]);
    b[2]->AddBranch(b[0]);
    Observe(*b[0], IREmitter{*b[0]}.GetScalarReg(s0));
    t.Finish();
    SsaRewritePass(t.program);
    EXPECT_EQ(t.Count(Opcode::Phi), 0u);
    const Inst* const undef = b[0]->back().Arg(1).Inst();
    EXPECT_EQ(undef->GetOpcode(), Opcode::UndefU32);
    // The replacement has to live in the block that held the phi, since the entry has no block
    // before it to put it in.
    EXPECT_EQ(undef->GetParent(), b[0]);
}

// A chain of loops: every header phi is trivial once the one before it is
// gone, so the removal must revisit users.
TEST(SsaRewrite, ChainsOfTrivialPhisDisappear) {
    TestProgram t;
    const auto b = t.NewBlocks(6);
    b[0]->AddBranch(b[1]);
    // With six blocks this makes headers 1 and 3 with bodies 2 and 4, and block 5 as the exit.
    for (size_t i = 1; i + 2 < b.size(); i += 2) {
        b[i]->AddBranch(b[i + 1]);
        b[i + 1]->AddBranch(b[i]);
        b[i]->AddBranch(b[i + 2]);
    }
    IREmitter{*b[0]}.SetScalarReg(s0, IREmitter{*b[0]}.Imm32(3u));
    for (size_t i = 2; i + 1 < b.size(); i += 2) {
        IREmitter ir{*b[i]};
        // Writing the register back to itself gives each body a definition of its own, which turns
        // out to be the header's phi again.
        ir.SetScalarReg(s0, ir.GetScalarReg(s0));
    }
    Observe(*b.back(), IREmitter{*b.back()}.GetScalarReg(s0));
    t.Finish();
    SsaRewritePass(t.program);
    EXPECT_EQ(t.Count(Opcode::Phi), 0u);
    EXPECT_EQ(b.back()->back().Arg(1), Value{3u});
}

TEST(SsaRewrite, TheWholeVccStaysWhileItsHalvesAreRewritten) {
    TestProgram t;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    ir.SetVccLo(ir.Imm32(5u));
    Observe(*b, ir.GetVccLo());
    // The emitter calls above touch only the low half; these two instructions on the whole
    // register are appended directly.
    const Value whole{&*b->PrependNewInst(b->end(), Opcode::GetVcc)};
    b->PrependNewInst(b->end(), Opcode::SetVcc, {whole});
    t.Finish();
    SsaRewritePass(t.program);
    EXPECT_EQ(t.Count(Opcode::GetVccLo), 0u);
    // Only the half is tracked as a variable, so the access to the whole must survive as an
    // instruction.
    EXPECT_EQ(t.Count(Opcode::GetVcc), 1u);
    EXPECT_EQ(t.Count(Opcode::SetVcc), 1u);
}

TEST(SsaRewrite, ABlockOutsideThePostOrderKeepsItsReads) {
    TestProgram t;
    const auto b = t.NewBlocks(2);
    // No branch leads to this block, so the walk from the entry never reaches it and its read must
    // be left as it is.
    Observe(*b[1], IREmitter{*b[1]}.GetScalarReg(s0));
    t.Finish();
    SsaRewritePass(t.program);
    EXPECT_EQ(t.Count(Opcode::GetScalarRegister), 1u);
}

// A diamond writing s0 differently on each side, then lowering the phi.
struct ScalarRegDiamond {
    TestProgram t;
    // Declared after the program because its initializer allocates the blocks from it.
    std::vector<Block*> b = t.NewBlocks(4);
    ScalarRegDiamond() {
        b[0]->AddBranch(b[1]);
        b[0]->AddBranch(b[2]);
        b[1]->AddBranch(b[3]);
        b[2]->AddBranch(b[3]);
        IREmitter{*b[1]}.SetScalarReg(s0, IREmitter{*b[1]}.Imm32(1u));
        IREmitter{*b[2]}.SetScalarReg(s0, IREmitter{*b[2]}.Imm32(2u));
        Observe(*b[3], IREmitter{*b[3]}.GetScalarReg(s0));
        t.Finish();
    }
};

TEST(SsaRewrite, DefinitionsMeetInATaggedPhi) {
    ScalarRegDiamond d;
    SsaRewritePass(d.t.program);
    ASSERT_TRUE(d.b[3]->front().IsPhi());
    const Inst& phi = d.b[3]->front();
    // The tag records which kind of register the phi stands for; lowering relies on it in the next
    // test.
    EXPECT_EQ(phi.GetRegTag().kind, RegTag::Sgpr);
    EXPECT_EQ(phi.NumArgs(), 2u);
    EXPECT_EQ(phi.Arg(0), Value{1u});
    // Phi operands follow the order in which the predecessors were connected: 1 from b[1], then 2
    // from b[2].
    EXPECT_EQ(phi.PhiBlock(1), d.b[2]);
}

TEST(LowerPhisToRegs, ARegisterPhiReadsItsRegisterAgain) {
    ScalarRegDiamond d;
    SsaRewritePass(d.t.program);
    LowerPhisToRegsPass(d.t.program);
    EXPECT_EQ(d.t.Count(Opcode::Phi), 0u);
    // Thanks to the tag, the phi's user gets a read of the scalar register instead of a new
    // virtual one.
    EXPECT_EQ(d.b[3]->back().Arg(1).Inst()->GetOpcode(), Opcode::GetScalarRegister);
}

TEST(LowerPhisToRegs, AnUntaggedPhiBecomesAVirtualRegisterWrittenPerPredecessor) {
    ScalarRegDiamond d;
    SsaRewritePass(d.t.program);
    // Without its tag the phi no longer names a register to return to, which forces the
    // virtual-register path.
    d.b[3]->front().SetRegTag(RegTag{});
    LowerPhisToRegsPass(d.t.program);
    EXPECT_EQ(d.t.Count(Opcode::Phi), 0u);
    // Each predecessor writes its own operand at its very end, so the value is in place whichever
    // side was taken.
    EXPECT_EQ(d.b[1]->back().GetOpcode(), Opcode::SetVirtualRegister);
    EXPECT_EQ(d.b[2]->back().GetOpcode(), Opcode::SetVirtualRegister);
    EXPECT_EQ(d.b[2]->back().Arg(1), Value{2u});
    // One phi costs one virtual register, shared by both writes.
    EXPECT_EQ(d.t.program.next_vreg_num, 1u);
    // The rewrite then gives the same merge back.
    SsaRewritePass(d.t.program);
    EXPECT_EQ(d.t.Count(Opcode::GetVirtualRegister), 0u);
    EXPECT_EQ(d.t.Count(Opcode::Phi), 1u);
}

// entry -> a -> c, entry -> b -> c: a value of a used in c is not dominated.
TEST(SsaRepair, AUseItsDefinitionDoesNotDominateGoesThroughAVirtualRegister) {
    TestProgram t;
    const auto b = t.NewBlocks(4);
    b[0]->AddBranch(b[1]);
    b[0]->AddBranch(b[2]);
    b[1]->AddBranch(b[3]);
    b[2]->AddBranch(b[3]);
    // Defined in the entry, which dominates all other blocks, so its uses need no repair.
    const U32 early = IREmitter{*b[0]}.IAdd(IREmitter{*b[0]}.GetScalarReg(s0), IREmitter{*b[0]}.Imm32(1u));
    const U32 late = IREmitter{*b[1]}.IAdd(early, IREmitter{*b[1]}.Imm32(2u));
    Observe(*b[1], early);
    // The exit can also be reached through b[2], where `late` was never computed.
    Observe(*b[3], late);
    t.Finish();
    SsaRepairPass(t.program);
    EXPECT_EQ(t.program.next_vreg_num, 1u);
    // The dominated uses of `early` are untouched; `late` crosses into b[3].
    EXPECT_EQ(t.Count(Opcode::SetVirtualRegister), 1u);
    // One write after the definition and one read in the exit are enough for the single crossing
    // use.
    EXPECT_EQ(t.Count(Opcode::GetVirtualRegister), 1u);
    EXPECT_EQ(b[3]->back().Arg(1).Inst()->GetOpcode(), Opcode::GetVirtualRegister);
    // Virtual registers are rewritten like scalar ones, so repair followed by a rewrite gives SSA
    // form again.
    SsaRewritePass(t.program);
    EXPECT_EQ(t.Count(Opcode::GetVirtualRegister), 0u);
}

// A use that dead-code elimination keeps: an output write.
void Keep(Block& block, const Value& value) {
    IREmitter ir{block};
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(U32{value}), 0);
}

// Undoes Keep: argument 1 of the final attribute write is the bit cast, and its argument 0 is the
// value. Holds only while that write is the last instruction of the block.
Value Kept(const Block& block) {
    return block.back().Arg(1).Inst()->Arg(0);
}

// Long programs must not recurse: a chain of 10,000 blocks and 500 loops
// nested in each other, each reading a register the entry wrote.
TEST(SsaLarge, ALongChainAndADeepLoopNestPassWithoutRecursion) {
    {
        TestProgram t;
        // Each block has a single predecessor, so the read in the last one must be traced back
        // through 9,999 blocks.
        const auto b = t.NewBlocks(10000);
        IREmitter{*b[0]}.SetScalarReg(s0, IREmitter{*b[0]}.Imm32(9u));
        for (size_t i = 0; i + 1 < b.size(); ++i) {
            b[i]->AddBranch(b[i + 1]);
        }
        Keep(*b.back(), IREmitter{*b.back()}.GetScalarReg(s0));
        t.Finish();
        SsaRewritePass(t.program);
        DeadCodeEliminationPass(t.program);
        EXPECT_EQ(Kept(*b.back()), Value{9u});
    }
    {
        constexpr size_t depth = 500;
        TestProgram t;
        // headers h[0..depth), then latches l[depth-1..0], then the exit.
        const auto h = t.NewBlocks(depth);
        const auto l = t.NewBlocks(depth);
        Block* const exit = t.NewBlock();
        for (size_t i = 0; i + 1 < depth; ++i) {
            h[i]->AddBranch(h[i + 1]);
        }
        h[depth - 1]->AddBranch(l[depth - 1]);
        // Counts down from depth - 1 to 0 without wrapping the unsigned index. Every latch
        // branches back to its own header and on to the next outer latch; the outermost one leaves
        // for the exit.
        for (size_t i = depth; i-- > 0;) {
            l[i]->AddBranch(h[i]);
            l[i]->AddBranch(i == 0 ? exit : l[i - 1]);
        }
        IREmitter{*h[0]}.SetScalarReg(s0, IREmitter{*h[0]}.Imm32(4u));
        IREmitter inner{*h[depth - 1]};
        // Puts a definition in the innermost loop, so the value cannot simply be skipped past the
        // nest, although it is still the 4 written at the top.
        inner.SetScalarReg(s0, inner.GetScalarReg(s0));
        Keep(*exit, IREmitter{*exit}.GetScalarReg(s0));
        t.Finish();
        SsaRewritePass(t.program);
        DeadCodeEliminationPass(t.program);
        EXPECT_EQ(t.Count(Opcode::Phi), 0u);
        EXPECT_EQ(Kept(*exit), Value{4u});
    }
}

// The rewrite keeps what a program computes: the same registers after
// running the block graph with and without it.
TEST(SsaRewrite, ALoopComputesTheSameBeforeAndAfter) {
    TestProgram t;
    const auto b = t.NewBlocks(3);
    b[0]->AddBranch(b[1]);
    // The back edge is added first, so it is the one taken while the condition holds.
    b[1]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    IREmitter entry{*b[0]};
    entry.SetScalarReg(s0, entry.Imm32(0u));
    entry.SetScalarReg(s1, entry.Imm32(1u));
    IREmitter loop{*b[1]};
    const U32 count = loop.GetScalarReg(s0);
    const U32 next = loop.IAdd(count, loop.Imm32(1u));
    loop.SetScalarReg(s0, next);
    // Runs once per pass of the loop: `next` goes 1, 2, 3, 4, 5 and the test fails at 5, so s1 is
    // tripled five times, giving 3^5 = 243.
    loop.SetScalarReg(s1, loop.IMul(loop.GetScalarReg(s1), loop.Imm32(3u)));
    b[1]->branch_condition = loop.ConditionRef(loop.ILessThan(next, loop.Imm32(5u), false)).Inst();
    IREmitter end{*b[2]};
    end.SetVectorReg(VectorReg{1}, end.GetScalarReg(s1));
    t.Finish();

    GcnTestEval::Wave before;
    // Has to run before the rewrite, which alters this same program.
    GcnTestEval::RunBlockGraph(before, t.program);
    SsaRewritePass(t.program);
    EXPECT_EQ(t.Count(Opcode::GetScalarRegister), 0u);
    GcnTestEval::Wave after;
    GcnTestEval::RunBlockGraph(after, t.program);
    // Anchors the comparison to a known number, so two equally wrong runs would not pass.
    EXPECT_EQ(before.vgpr[1][0], 243u);
    EXPECT_EQ(after.vgpr[1], before.vgpr[1]);
}

} // namespace
} // namespace PassTest
