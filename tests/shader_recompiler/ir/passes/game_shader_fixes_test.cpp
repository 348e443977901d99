/*
 * Runs two shader passes on small hand-built programs and checks the rewritten instructions, the
 * printed lines and the shared memory they reserve. The loop tests compare a counter phi with a
 * loaded count, close the loop, run EffectLoopClampPass with stdout captured, and then look at the
 * second operand of the comparison to see whether a minimum now stands in front of the count. The
 * program hash selects the rule that applies. The exit tests build a loop together with its
 * structured syntax list and read the break condition back after SafeClothExitPass.
 */
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {
namespace {

using namespace Shader::Optimization;
using AstNode = AbstractSyntaxNode;

// Only these tests read the exit switch; it is set before anything reads it.
const bool kExitSwitch = setenv("QUARN_SAFE_CLOTH_EXIT", "1", 1) == 0;

// entry -> header (counter phi, the test) -> exit; the test compares the
// counter, or the counter plus one, with the loop count.
struct CountedLoop {
    // Declared ahead of b because members are initialized in this order and the initializer of b
    // already asks t for blocks.
    TestProgram t;
    std::vector<Block*> b = t.NewBlocks(3);
    Inst* phi;

    // The phi starts without operands, since the value it takes on the back edge is computed from
    // the phi itself. A test adds its comparisons first, then calls Finish with the next counter
    // value, and only then runs a pass.
    explicit CountedLoop(u64 hash) {
        t.info.program_hash = hash;
        t.info.sw_stage = Shader::SwStage::Compute;
        b[0]->AddBranch(b[1]);
        b[1]->AddBranch(b[1]);
        b[1]->AddBranch(b[2]);
        phi = &*b[1]->PrependNewInst(b[1]->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    }
    // A comparison of the counter (stepped: plus one) with the count.
    Value Compare(IREmitter& ir, const U32& count, bool is_signed, bool stepped) {
        const U32 counter{Value{phi}};
        const U32 lhs = stepped ? U32{ir.IAdd(counter, ir.Imm32(1u))} : counter;
        // The count is the second operand in both forms, which is where Bound looks.
        return ir.ILessThan(lhs, count, is_signed);
    }
    // Gives the phi one operand per predecessor of the header: 0 from the entry and the stepped
    // counter from the back edge.
    void Finish(const Value& next) {
        phi->AddPhiOperand(b[0], Value{0u});
        phi->AddPhiOperand(b[1], next);
        t.Finish();
    }
    static const Inst* Bound(const Value& comparison) {
        return comparison.Inst()->Arg(1).TryInst();
    }
};

TEST(GameShaderFixes, ClothLoopCountsAreCappedPerComparisonKind) {
    CountedLoop l{0x1c957b01};
    IREmitter ir{*l.b[1]};
    const U32 count = ir.ReadConstBuffer(ir.Imm32(2u), ir.Imm32(3u), {});
    // Both comparisons share one loaded count, yet each needs its own kind of minimum: a count of
    // -1 stays -1 under a signed minimum with 4096, but read as unsigned it is 0xFFFFFFFF and
    // becomes 4096.
    const Value unsigned_test = l.Compare(ir, count, false, false);
    const Value signed_test = l.Compare(ir, count, true, true);
    const Value next = ir.IAdd(U32{Value{l.phi}}, ir.Imm32(1u));
    l.Finish(next);
    testing::internal::CaptureStdout();
    EffectLoopClampPass(l.t.program);
    const std::string out = testing::internal::GetCapturedStdout();
    const Inst* const capped_u = CountedLoop::Bound(unsigned_test);
    const Inst* const capped_s = CountedLoop::Bound(signed_test);
    ASSERT_NE(capped_u, nullptr);
    ASSERT_NE(capped_s, nullptr);
    EXPECT_EQ(capped_u->GetOpcode(), Opcode::UMin32);
    EXPECT_EQ(capped_s->GetOpcode(), Opcode::SMin32);
    EXPECT_EQ(capped_u->Arg(1), Value{4096u});
    // The minimum wraps the original load, so a small count such as 12 still ends the loop after
    // the same number of rounds.
    EXPECT_EQ(capped_s->Arg(0), Value{count});
    // The line says 1 although two comparisons were rewritten, so its tally is not the number of
    // comparisons.
    EXPECT_NE(out.find("GPU: cloth solver 0x1c957b01: 1 loop count(s) capped (QUARN_SAFE_CLOTH)"),
              std::string::npos)
        << out;
    // The _ue part comes from the exit switch set at the top of the file; with default switches
    // the tag is just _sc3.
    EXPECT_EQ(SafeClothCacheTag(0x1c957b01), "_sc3_ue");
    EXPECT_EQ(SafeClothCacheTag(0x1234), "");
    EXPECT_TRUE(SafeCloth(0x809864d3));
}

TEST(GameShaderFixes, TheShadowFilterTakesABareCounterOnly) {
    // Both forms read the same count in one program, so a difference can come only from the left
    // operand. With a loaded count of 300 the bare test becomes counter < 256, while counter + 1 <
    // 300 stays as built.
    CountedLoop l{0x689d1af9};
    IREmitter ir{*l.b[1]};
    const U32 count{ir.LoadBufferU32(1, ir.Imm32(1u), ir.Imm32(0u), {})};
    const Value bare = l.Compare(ir, count, false, false);
    const Value stepped = l.Compare(ir, count, false, true);
    l.Finish(ir.IAdd(U32{Value{l.phi}}, ir.Imm32(1u)));
    testing::internal::CaptureStdout();
    EffectLoopClampPass(l.t.program);
    (void)testing::internal::GetCapturedStdout();
    ASSERT_NE(CountedLoop::Bound(bare), nullptr);
    EXPECT_EQ(CountedLoop::Bound(bare)->GetOpcode(), Opcode::UMin32);
    EXPECT_EQ(CountedLoop::Bound(bare)->Arg(1), Value{256u});
    EXPECT_EQ(CountedLoop::Bound(stepped), count.Inst());
}

// An effect shader's bound x < bound read from binding 0 is clamped; eight
// threads compiling more of them print exactly the line limit.
TEST(GameShaderFixes, EffectBoundsClampedAndTheirLinesLimitedAcrossThreads) {
    // The loop belongs to the caller because the returned comparison lives in its program. What
    // the comparison reads is component 0 of a two-dword load, so its operand is the extract and
    // not the load itself.
    const auto build_and_run = [](CountedLoop& l) {
        IREmitter ir{*l.b[1]};
        const Value pair = ir.LoadBufferU32(2, ir.Imm32(0u), ir.Imm32(0u), {});
        const U32 bound{ir.CompositeExtract(pair, 0)};
        const Value test = l.Compare(ir, bound, false, false);
        l.Finish(ir.IAdd(U32{Value{l.phi}}, ir.Imm32(1u)));
        EffectLoopClampPass(l.t.program);
        return test;
    };
    testing::internal::CaptureStdout();
    // This run is inspected instruction by instruction; with the 8 * 4 threaded runs below the
    // pass runs 33 times, well above the eight lines expected.
    CountedLoop first{0x7d7e7206};
    const Value test = build_and_run(first);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                // Each thread works on a program of its own, which leaves the pass's own state as
                // the thing under contention.
                CountedLoop l{0x0c936dd6};
                build_and_run(l);
            }
        });
    }
    // The threads have to end before the capture does, or some of their lines would be missing
    // from the count.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(CountedLoop::Bound(test), nullptr);
    EXPECT_EQ(CountedLoop::Bound(test)->GetOpcode(), Opcode::UMin32);
    EXPECT_EQ(CountedLoop::Bound(test)->Arg(1), Value{4096u});
    size_t lines = 0;
    for (size_t at = out.find("GPU: effect shader"); at != std::string::npos;
         at = out.find("GPU: effect shader", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 8u);
    EXPECT_NE(out.find("loop bound clamped to 4096 in 1 place(s)"), std::string::npos);
}

TEST(GameShaderFixes, OtherShadersAreUntouched) {
    CountedLoop l{0x1234};
    IREmitter ir{*l.b[1]};
    const U32 count = ir.ReadConstBuffer(ir.Imm32(2u), ir.Imm32(3u), {});
    const Value test = l.Compare(ir, count, false, false);
    l.Finish(ir.IAdd(U32{Value{l.phi}}, ir.Imm32(1u)));
    testing::internal::CaptureStdout();
    EffectLoopClampPass(l.t.program);
    // An unknown hash gives no output at all, and the comparison still points at the very load it
    // was built with.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(CountedLoop::Bound(test), count.Inst());
}

// loop { body: read LDS; barrier } with a break on the LDS value.
struct ClothExit {
    TestProgram t;
    Shader::RuntimeInfo runtime{};
    Shader::Profile profile{};
    std::vector<Block*> b = t.NewBlocks(4);

    // The block edges and the syntax list are written separately and must describe the same loop:
    // b[1] is header and body, b[2] the continue block, b[3] the merge. With nested_in_if the
    // break sits inside an If on the same condition.
    explicit ClothExit(bool nested_in_if) {
        t.info.program_hash = 0x809864d3;
        t.info.sw_stage = Shader::SwStage::Compute;
        // The guest's shared memory ends at byte 4096, so that is the first address free for a
        // slot added by the pass.
        runtime.hw_info.compute.lds_bytes = 4096;
        profile.subgroup_size = 8;
        b[0]->AddBranch(b[1]);
        b[1]->AddBranch(b[2]);
        b[1]->AddBranch(b[3]);
        b[2]->AddBranch(b[1]);
        IREmitter body{*b[1]};
        const U32 flag{body.LoadShared(32, false, body.Imm32(0u))};
        body.Barrier();
        const U1 done = body.INotEqual(flag, body.Imm32(0u));
        auto& list = t.program.syntax_list;
        const auto block = [](Block* x) { return AstNode{.data = {.block = x}, .type = AstNode::Type::Block}; };
        list.push_back(block(b[0]));
        AstNode loop{.type = AstNode::Type::Loop};
        loop.data.loop = {b[1], b[2], b[3]};
        list.push_back(loop);
        list.push_back(block(b[1]));
        if (nested_in_if) {
            AstNode if_node{.type = AstNode::Type::If};
            if_node.data.if_node = {done, b[2], b[2]};
            list.push_back(if_node);
        }
        AstNode brk{.type = AstNode::Type::Break};
        brk.data.break_node = {done, b[3], b[2]};
        list.push_back(brk);
        if (nested_in_if) {
            AstNode end_if{.type = AstNode::Type::EndIf};
            end_if.data.end_if.merge = b[2];
            list.push_back(end_if);
        }
        list.push_back(block(b[2]));
        AstNode repeat{.type = AstNode::Type::Repeat};
        // The repeat condition is constantly true, which leaves the break as the way out of the
        // loop.
        repeat.data.repeat = {U1{Value{true}}, b[1], b[3]};
        list.push_back(repeat);
        list.push_back(block(b[3]));
        t.Finish();
    }
    const AstNode& Break() const {
        for (const AstNode& node : t.program.syntax_list) {
            if (node.type == AstNode::Type::Break) {
                return node;
            }
        }
        throw std::runtime_error("no break");
    }
};

TEST(GameShaderFixes, AnLdsDecidedClothExitBecomesOneGroupDecision) {
    ASSERT_TRUE(kExitSwitch);
    ClothExit c{false};
    testing::internal::CaptureStdout();
    SafeClothExitPass(c.t.program, c.runtime, c.profile);
    const std::string out = testing::internal::GetCapturedStdout();
    const Inst* const ref = c.Break().data.break_node.cond.Inst();
    ASSERT_EQ(ref->GetOpcode(), Opcode::ConditionRef);
    EXPECT_EQ(ref->Arg(0).Inst()->GetOpcode(), Opcode::INotEqual32);
    // Followed back from the break, the condition now rests on a load of the dword at 4096, just
    // past the guest's memory, and no longer directly on the flag read at address 0.
    const Inst* const decided = ref->Arg(0).Inst()->Arg(0).Inst();
    ASSERT_EQ(decided->GetOpcode(), Opcode::LoadSharedU32);
    EXPECT_EQ(decided->Arg(0), Value{4096u});
    EXPECT_EQ(c.t.info.extra_shared_bytes, 4u);
    EXPECT_NE(out.find("1 LDS-decided loop exit(s) taken as one group decision (QUARN_SAFE_CLOTH, "
                       "8-lane subgroups)"),
              std::string::npos)
        << out;

    // A break under an If is left alone: its condition stays the plain comparison and no shared
    // memory is reserved.
    ClothExit nested{true};
    testing::internal::CaptureStdout();
    SafeClothExitPass(nested.t.program, nested.runtime, nested.profile);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(nested.Break().data.break_node.cond.Inst()->GetOpcode(), Opcode::INotEqual32);
    EXPECT_EQ(nested.t.info.extra_shared_bytes, 0u);

    ClothExit wide{false};
    // Set after construction because the constructor chooses 8 lanes, the width that is converted;
    // at 64 lanes the condition must stay as built.
    wide.profile.subgroup_size = 64;
    SafeClothExitPass(wide.t.program, wide.runtime, wide.profile);
    EXPECT_EQ(wide.Break().data.break_node.cond.Inst()->GetOpcode(), Opcode::INotEqual32);
}

} // namespace
} // namespace PassTest
