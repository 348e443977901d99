/*
 * Tests how the phi simplification pass moves an operation shared by all inputs of a phi below it,
 * and how it merges groups of identical phis. Loop supplies the control flow, and the tests add
 * phis to its header, giving the entry's operand first and the latch's second. They create a phi
 * before its operands, because a loop phi may depend on itself or on a later one. After the pass
 * they inspect types, arguments, uses and register tags; nothing is executed.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"

namespace PassTest {
namespace {

using Shader::Optimization::PhiSimplificationPass;

// entry -> header <-> latch, header -> exit. Phis in the header get the
// entry's and the latch's values through `make`.
struct Loop {
    TestProgram t;
    // Initialized through `t`, which therefore has to be declared before it.
    std::vector<Block*> b = t.NewBlocks(4);
    Loop() {
        b[0]->AddBranch(b[1]);
        b[1]->AddBranch(b[2]);
        b[2]->AddBranch(b[1]);
        b[1]->AddBranch(b[3]);
    }
    // Appends to the header, so phis stand in order of creation. The register tag serves as a
    // marker: the pass clears it on a phi it retypes, and the tests look for that.
    Inst* NewPhi(Type type) {
        Inst* const phi = &*b[1]->PrependNewInst(b[1]->end(), Opcode::Phi, {}, static_cast<u32>(type));
        phi->SetRegTag(RegTag{RegTag::Sgpr, 0});
        return phi;
    }
    void Finish() {
        t.Finish();
    }
};

Value Param(Block& block, u32 comp) {
    return IREmitter{block}.GetAttributeU32(Attribute::Param0, comp);
}

TEST(PhiSimplification, ABitCastOnEveryInputSinksBelowTheLoopPhi) {
    Loop l;
    IREmitter entry{*l.b[0]};
    const Value in0 = entry.BitCast<U32, F32>(F32{entry.GetAttribute(Attribute::Param0, 0)});
    Inst* const phi = l.NewPhi(Type::U32);
    IREmitter latch{*l.b[2]};
    // The latch reads the phi as a float, doubles it and casts it back, so both inputs of the phi
    // end in the same cast from F32 to U32.
    const F32 stepped = latch.FPMul(latch.BitCast<F32, U32>(U32{Value{phi}}), latch.Imm32(2.0f));
    const Value in1 = latch.BitCast<U32, F32>(stepped);
    phi->AddPhiOperand(l.b[0], in0);
    phi->AddPhiOperand(l.b[2], in1);
    IREmitter{*l.b[3]}.SetVectorReg(VectorReg{0}, U32{Value{phi}});
    l.Finish();

    PhiSimplificationPass(l.t.program);
    EXPECT_EQ(phi->Type(), Type::F32);
    EXPECT_EQ(phi->GetRegTag().kind, RegTag::None);
    // The input is now the attribute read that fed the entry's cast, no longer the cast itself.
    EXPECT_EQ(phi->Arg(0).Inst()->GetOpcode(), Opcode::GetAttribute);
    EXPECT_EQ(phi->Arg(1), Value{stepped});
    // One bit cast after the phis serves every former user.
    Inst& sunk = *std::next(l.b[1]->begin());
    EXPECT_EQ(sunk.GetOpcode(), Opcode::BitCastU32F32);
    EXPECT_EQ(sunk.Arg(0), Value{phi});
    EXPECT_EQ(l.b[3]->back().Arg(1), Value{&sunk});
}

TEST(PhiSimplification, MixedOrUnsinkableInputsStay) {
    struct Case {
        const char* name;
        Value (*in0)(Block&);
        Value (*in1)(Block&);
    };
    // Sinking leaves one operation for both paths, so it needs the same opcode and the same
    // remaining arguments on each input. Two extracts of components 0 and 1 fail this, and an
    // immediate has no operation to sink.
    const Case cases[] = {
        {"different ops",
         [](Block& b) { return Value{IREmitter{b}.BitCast<U32, F32>(F32{IREmitter{b}.GetAttribute(Attribute::Param0, 0)})}; },
         [](Block& b) { return Value{IREmitter{b}.BitwiseNot(U32{Param(b, 1)})}; }},
        {"extracts of different components",
         [](Block& b) { return IREmitter{b}.CompositeExtract(IREmitter{b}.CompositeConstruct(Param(b, 0), Param(b, 1)), 0); },
         [](Block& b) { return IREmitter{b}.CompositeExtract(IREmitter{b}.CompositeConstruct(Param(b, 0), Param(b, 1)), 1); }},
        {"an immediate input",
         [](Block& b) { return Value{IREmitter{b}.BitwiseNot(U32{Param(b, 0)})}; },
         [](Block&) { return Value{5u}; }},
        {"ballots, which would see the lanes of both paths below the phi",
         [](Block& b) { return Value{IREmitter{b}.Ballot(IREmitter{b}.IEqual(U32{Param(b, 0)}, IREmitter{b}.Imm32(1u)))}; },
         [](Block& b) { return Value{IREmitter{b}.Ballot(IREmitter{b}.IEqual(U32{Param(b, 1)}, IREmitter{b}.Imm32(2u)))}; }},
        {"inverse ballots",
         [](Block& b) { return Value{IREmitter{b}.InverseBallot(IREmitter{b}.Imm64(u64{3}))}; },
         [](Block& b) { return Value{IREmitter{b}.InverseBallot(IREmitter{b}.Imm64(u64{5}))}; }},
    };
    for (const Case& c : cases) {
        Loop l;
        const Value in0 = c.in0(*l.b[0]);
        const Value in1 = c.in1(*l.b[2]);
        // Takes its type from the input, as the cases need not share one result type.
        Inst* const phi = l.NewPhi(in0.Type());
        phi->AddPhiOperand(l.b[0], in0);
        phi->AddPhiOperand(l.b[2], in1);
        l.Finish();
        PhiSimplificationPass(l.t.program);
        EXPECT_EQ(phi->Arg(0), in0) << c.name;
        EXPECT_EQ(phi->Arg(1), in1) << c.name;
        EXPECT_NE(phi->GetRegTag().kind, RegTag::None) << c.name;
    }
}

// Two register pairs carrying the same values round a loop: two identical
// groups of two phis each.
TEST(PhiSimplification, DuplicateGroupsLeaveAllUsesOnTheFirst) {
    Loop l;
    const Value a = Param(*l.b[0], 0);
    const Value c = Param(*l.b[0], 1);
    std::array<std::array<Inst*, 2>, 2> groups{};
    for (auto& group : groups) {
        group = {l.NewPhi(Type::U32), l.NewPhi(Type::U32)};
    }
    for (auto& group : groups) {
        // Each phi takes its partner as the latch input, so groups[0][0] is (a, groups[0][1]) and
        // groups[1][0] is (a, groups[1][1]). Compared one by one they differ; they match only when
        // both pairs are assumed equal together.
        group[0]->AddPhiOperand(l.b[0], a);
        group[0]->AddPhiOperand(l.b[2], Value{group[1]});
        group[1]->AddPhiOperand(l.b[0], c);
        group[1]->AddPhiOperand(l.b[2], Value{group[0]});
    }
    IREmitter exit{*l.b[3]};
    exit.SetVectorReg(VectorReg{0}, U32{Value{groups[1][0]}});
    exit.SetVectorReg(VectorReg{1}, U32{Value{groups[1][1]}});
    exit.SetVectorReg(VectorReg{2}, U32{Value{groups[0][0]}});
    l.Finish();

    PhiSimplificationPass(l.t.program);
    // The second group may remain as a dead cycle whose phis use only each other, but nothing
    // outside it may refer to it.
    for (Inst* phi : groups[1]) {
        for (const Use& use : phi->Uses()) {
            EXPECT_TRUE(use.user == groups[1][0] || use.user == groups[1][1]);
        }
    }
    auto it = l.b[3]->begin();
    EXPECT_EQ(it->Arg(1), Value{groups[0][0]});
    EXPECT_EQ((++it)->Arg(1), Value{groups[0][1]});
}

TEST(PhiSimplification, GroupsWithOperandsInAnotherOrderStayApart) {
    Loop l;
    const Value a = Param(*l.b[0], 0);
    const Value c = Param(*l.b[0], 1);
    Inst* const first = l.NewPhi(Type::U32);
    Inst* const second = l.NewPhi(Type::U32);
    // Both phis have the same two operands, but swapped between the predecessors: coming from the
    // entry, `first` is a and `second` is c. Merging them would hand the exit the wrong value, so
    // the order of operands has to count.
    first->AddPhiOperand(l.b[0], a);
    first->AddPhiOperand(l.b[2], c);
    second->AddPhiOperand(l.b[0], c);
    second->AddPhiOperand(l.b[2], a);
    IREmitter{*l.b[3]}.SetVectorReg(VectorReg{0}, U32{Value{second}});
    l.Finish();
    PhiSimplificationPass(l.t.program);
    EXPECT_EQ(l.b[3]->back().Arg(1), Value{second});
}

} // namespace
} // namespace PassTest
