/*
 * Tests three passes that deal with lanes: one replaces lane reads by the values written, one
 * folds ballots and pack or unpack pairs, and one lowers 64-lane ballots for hosts with narrower
 * subgroups. The first two are checked by looking at the operands left in the program after the
 * pass. For the lowering, ComputeProgram builds a compute shader with its syntax list, the pass
 * rewrites it, and GroupRun executes the result for a whole workgroup so that the outputs can be
 * compared with a directly computed guest wave. Attribute and shared memory writes serve as the
 * uses through which the results are found.
 */
#include <map>
#include <unordered_map>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {
namespace {

using namespace Shader::Optimization;
using AstNode = AbstractSyntaxNode;

// Inserts at the front of the block, ahead of the instructions that read the phi; the value type
// travels in the last argument. Operands are added by the caller, one per predecessor.
Inst* AddPhi(Block& block, Type type) {
    return &*block.PrependNewInst(block.begin(), Opcode::Phi, {}, static_cast<u32>(type));
}

TEST(ReadLaneElimination, ReadsTheWrittenValueThroughAChain) {
    TestProgram t;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    const U32 x = ir.GetAttributeU32(Attribute::Param0, 0);
    const U32 a = ir.GetAttributeU32(Attribute::Param1, 0);
    const U32 c = ir.GetAttributeU32(Attribute::Param2, 0);
    // Lane 5 gets a, then lane 7 gets c on top of it. A read of lane 5 has to step over the outer
    // write, whose lane differs, and stop at the inner one, which gives a.
    const U32 chain = ir.WriteLane(ir.WriteLane(x, a, ir.Imm32(5u)), c, ir.Imm32(7u));
    const U32 read = ir.ReadLane(chain, ir.Imm32(5u));
    const U32 dynamic = ir.ReadLane(chain, ir.LaneId());
    ir.SetAttribute(Attribute::Param3, ir.BitCast<F32, U32>(read), 0);
    ir.SetAttribute(Attribute::Param3, ir.BitCast<F32, U32>(dynamic), 1);
    t.Finish();
    ReadLaneEliminationPass(t.program);
    // Each read was stored through a bit cast, so the cast operands, taken in program order, show
    // what became of the fixed read first and the run-time read second.
    std::vector<Value> cast_args;
    for (Inst& inst : *b) {
        if (inst.GetOpcode() == Opcode::BitCastF32U32) {
            cast_args.push_back(inst.Arg(0));
        }
    }
    ASSERT_EQ(cast_args.size(), 2u);
    EXPECT_EQ(cast_args[0], Value{a});
    // A lane computed at run time leaves the read in place.
    EXPECT_EQ(cast_args[1].Inst()->GetOpcode(), Opcode::ReadLane);
}

// entry branches to left and right, both join in merge; the value read in
// merge is a phi of lane writes.
struct Diamond {
    TestProgram t;
    std::vector<Block*> b = t.NewBlocks(4);
    Inst* phi;
    Inst* read;
    // The written values are created by the caller in another program, because this one does not
    // exist before the constructor runs; that program must outlive the Diamond. right_value is
    // used only when right_kind is WriteLane, so it may be empty otherwise.
    Diamond(const Value& left_value, const Value& right_value, Opcode right_kind) {
        b[0]->AddBranch(b[1]);
        b[0]->AddBranch(b[2]);
        b[1]->AddBranch(b[3]);
        b[2]->AddBranch(b[3]);
        IREmitter entry{*b[0]};
        const U32 base = entry.GetAttributeU32(Attribute::Param0, 0);
        IREmitter left{*b[1]};
        // Both sides write lane 3 and the merge block reads lane 3, so each incoming value of the
        // phi can be resolved to what its side wrote.
        const U32 l = left.WriteLane(base, U32{left_value}, left.Imm32(3u));
        IREmitter right{*b[2]};
        U32 r;
        if (right_kind == Opcode::WriteLane) {
            r = right.WriteLane(base, U32{right_value}, right.Imm32(3u));
        } else {
            // Another lane read: nothing GetRealValue can rebuild.
            r = right.ReadLane(base, right.Imm32(9u));
        }
        phi = AddPhi(*b[3], Type::U32);
        phi->AddPhiOperand(b[1], l);
        phi->AddPhiOperand(b[2], r);
        IREmitter merge{*b[3]};
        const U32 value = merge.ReadLane(U32{Value{phi}}, merge.Imm32(3u));
        read = value.Inst();
        merge.SetAttribute(Attribute::Param1, merge.BitCast<F32, U32>(value), 0);
        t.Finish();
    }
    // Walks back from the last instruction of the merge block, the attribute write, through the
    // bit cast to the value being stored. It relies on the attribute write staying last in the
    // block.
    Value Stored() const {
        return b[3]->back().Arg(1).Inst()->Arg(0);
    }
};

TEST(ReadLaneElimination, APhiOfLaneWritesBecomesAPhiOfTheWrittenValues) {
    TestProgram scratch;
    IREmitter ir{*scratch.NewBlock()};
    const Value p = ir.GetAttributeU32(Attribute::Param4, 0);
    const Value q = ir.GetAttributeU32(Attribute::Param5, 0);
    Diamond d{p, q, Opcode::WriteLane};
    ReadLaneEliminationPass(d.t.program);
    const Value stored = d.Stored();
    ASSERT_TRUE(stored.IsPhi());
    // The result must be a second phi: the old one merges whole lane-written registers, while the
    // new one merges p and q, in the same predecessor order.
    EXPECT_NE(stored.Inst(), d.phi);
    EXPECT_EQ(stored.Inst()->Arg(0), p);
    EXPECT_EQ(stored.Inst()->Arg(1), q);
}

TEST(ReadLaneElimination, EqualWrittenValuesLeaveJustTheValue) {
    TestProgram scratch;
    IREmitter ir{*scratch.NewBlock()};
    const Value p = ir.GetAttributeU32(Attribute::Param4, 0);
    Diamond d{p, p, Opcode::WriteLane};
    ReadLaneEliminationPass(d.t.program);
    // A phi whose operands are both p carries no choice, so the read resolves to p itself with no
    // phi in between.
    EXPECT_EQ(d.Stored(), p);
}

TEST(ReadLaneElimination, AnInnerLaneReadKeepsTheRead) {
    TestProgram scratch;
    IREmitter ir{*scratch.NewBlock()};
    const Value p = ir.GetAttributeU32(Attribute::Param4, 0);
    Diamond d{p, {}, Opcode::ReadLane};
    // Admitting the inner read would end the translation in GetRealValue.
    ReadLaneEliminationPass(d.t.program);
    // One side can't be resolved, so the whole read stays, even though the left side alone would
    // give p.
    EXPECT_EQ(d.Stored(), Value{d.read});
    EXPECT_EQ(d.read->GetOpcode(), Opcode::ReadLane);
}

TEST(InverseBallotElimination, MasksFoldToTheirBooleans) {
    TestProgram t;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    const U1 p = ir.GetAttributeU1(Attribute::IsFrontFace);
    const U1 q = ir.Condition(Shader::IR::Condition::Scc1);
    // Five mask shapes in a fixed order: a plain ballot, all ones, zero, an AND of two ballots and
    // the NOT of one. The checks below index the results by this order.
    const std::vector<U1> results{
        ir.InverseBallot(ir.Ballot(p)),
        ir.InverseBallot(ir.Imm64(~u64{0})),
        ir.InverseBallot(ir.Imm64(u64{0})),
        ir.InverseBallot(U64{ir.BitwiseAnd(ir.Ballot(p), ir.Ballot(q))}),
        ir.InverseBallot(U64{ir.BitwiseNot(ir.Ballot(q))}),
    };
    // The selects keep every result in use and give each one a place where it can be read back as
    // the condition.
    for (const U1& result : results) {
        ir.SetAttribute(Attribute::Param0, F32{ir.Select(result, ir.Imm32(1.0f), ir.Imm32(0.0f))},
                        0);
    }
    t.Finish();
    InverseBallotEliminationPass(t.program);
    std::vector<Value> conditions;
    for (Inst& inst : *b) {
        if (inst.GetOpcode() == Opcode::SelectF32) {
            conditions.push_back(inst.Arg(0));
        }
    }
    ASSERT_EQ(conditions.size(), 5u);
    EXPECT_EQ(conditions[0], Value{p});
    EXPECT_EQ(conditions[1], Value{true});
    EXPECT_EQ(conditions[2], Value{false});
    // A bitwise operation on masks turns into the logical operation on their booleans, since bit n
    // of the AND is p AND q as seen by lane n.
    ASSERT_EQ(conditions[3].Inst()->GetOpcode(), Opcode::LogicalAnd);
    EXPECT_EQ(conditions[3].Inst()->Arg(0), Value{p});
    EXPECT_EQ(conditions[3].Inst()->Arg(1), Value{q});
    ASSERT_EQ(conditions[4].Inst()->GetOpcode(), Opcode::LogicalNot);
    EXPECT_EQ(conditions[4].Inst()->Arg(0), Value{q});
}

TEST(InverseBallotElimination, PackOfUnpackAndCompositesOfTheirExtracts) {
    TestProgram t;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    const U64 x{ir.Ballot(ir.GetAttributeU1(Attribute::IsFrontFace))};
    const U64 packed = ir.PackUint2x32(ir.UnpackUint2x32(x));
    const U64 time = ir.Memtime();
    const Value v = ir.UnpackUint2x32(time);
    // Taking the halves apart and joining them in the same order rebuilds v. In the swapped form a
    // time of 0x0000000100000002 would come out as 0x0000000200000001, so that one must not be
    // folded.
    const Value same = ir.CompositeConstruct(ir.CompositeExtract(v, 0), ir.CompositeExtract(v, 1));
    const Value swapped =
        ir.CompositeConstruct(ir.CompositeExtract(v, 1), ir.CompositeExtract(v, 0));
    const U64 uses[] = {packed, ir.PackUint2x32(same), ir.PackUint2x32(swapped)};
    for (const U64& use : uses) {
        ir.WriteShared(64, use, ir.Imm32(0u));
    }
    t.Finish();
    InverseBallotEliminationPass(t.program);
    std::vector<Value> converted;
    for (Inst& inst : *b) {
        if (inst.GetOpcode() == Opcode::WriteSharedU64) {
            converted.push_back(inst.Arg(1));
        }
    }
    ASSERT_EQ(converted.size(), 3u);
    EXPECT_EQ(converted[0], Value{x});
    // The rebuilt composite is v itself, and the pack of v's unpack is time.
    EXPECT_EQ(converted[1], Value{time});
    // The pack remains and still reads the swapped composite.
    EXPECT_EQ(converted[2].Inst()->Arg(0), swapped);
}

// A compute program of one block, or of an if on `cond_source` around the
// lane operations; built as the structured list the passes walk.
struct ComputeProgram {
    TestProgram t;
    Shader::RuntimeInfo runtime{};
    Shader::Profile profile{};

    // The group is threads x 1 x 1, so the first component of the local id runs over the whole
    // group. lds is the shared memory the guest itself uses, after which a pass can place its
    // scratch.
    explicit ComputeProgram(u32 threads, u32 subgroup, u32 lds = 0) {
        t.info.sw_stage = Shader::SwStage::Compute;
        t.info.hw_stage = Shader::HwStage::Compute;
        runtime.hw_info.compute.workgroup_size = {threads, 1, 1};
        runtime.hw_info.compute.lds_bytes = lds;
        profile.subgroup_size = subgroup;
    }
    // Ends the list with a Return and finishes the program, so the block must hold all its
    // instructions by now.
    void Straight(Block* block) {
        t.program.syntax_list.push_back(AstNode{.data = {.block = block}, .type = AstNode::Type::Block});
        t.program.syntax_list.push_back(AstNode{.type = AstNode::Type::Return});
        t.Finish();
    }
    // Sets the edges and the list together, as both have to agree: entry goes to body or merge,
    // body goes to merge, and the merge block follows the EndIf.
    void Conditional(Block* entry, const U1& cond, Block* body, Block* merge) {
        entry->AddBranch(body);
        entry->AddBranch(merge);
        body->AddBranch(merge);
        auto& list = t.program.syntax_list;
        list.push_back(AstNode{.data = {.block = entry}, .type = AstNode::Type::Block});
        AstNode if_node{.type = AstNode::Type::If};
        if_node.data.if_node = {cond, body, merge};
        list.push_back(if_node);
        list.push_back(AstNode{.data = {.block = body}, .type = AstNode::Type::Block});
        AstNode end_if{.type = AstNode::Type::EndIf};
        end_if.data.end_if.merge = merge;
        list.push_back(end_if);
        list.push_back(AstNode{.data = {.block = merge}, .type = AstNode::Type::Block});
        list.push_back(AstNode{.type = AstNode::Type::Return});
        t.Finish();
    }
};

// Runs straight-line lowered code for a whole group whose invocations fill
// host subgroups of `subgroup` lanes in order, with barriers as phase breaks.
class GroupRun {
public:
    // Does the whole run in the constructor; afterwards only Outputs is of use. The block must
    // already be lowered and have no branches, since invocations just walk its instructions in
    // order. threads should be a multiple of subgroup, because the division below counts whole
    // subgroups only.
    GroupRun(const Block& block, u32 threads, u32 subgroup)
        : threads_{threads}, subgroup_{subgroup} {
        for (const Inst& inst : block) {
            code.push_back(&inst);
        }
        values.resize(threads);
        std::vector<size_t> pc(threads, 0);
        bool running = true;
        // One round of this loop is one phase between barriers. Every subgroup reaches the barrier
        // before any goes past it, so shared memory written in one phase is complete in the next.
        // Code with two barriers takes three rounds.
        while (running) {
            running = false;
            for (u32 host = 0; host < threads / subgroup; ++host) {
                // A subgroup runs its lanes in lockstep up to the next barrier.
                bool more = true;
                while (more) {
                    more = false;
                    // Each lane advances by one instruction per sweep. Ballot and ReadLane look at
                    // operands of the neighbouring lanes, which were computed in earlier sweeps;
                    // running one lane to the end first would find those values missing.
                    for (u32 lane = 0; lane < subgroup; ++lane) {
                        const u32 invocation = host * subgroup + lane;
                        if (pc[invocation] >= code.size()) {
                            continue;
                        }
                        const Inst* const inst = code[pc[invocation]++];
                        // The counter has already moved past the barrier. Leaving more untouched
                        // stops this subgroup once all its lanes are here, and running asks for
                        // another round.
                        if (inst->GetOpcode() == Opcode::Barrier) {
                            running = true;
                            continue;
                        }
                        Step(*inst, invocation);
                        more = true;
                    }
                }
            }
        }
    }
    // What an attribute write of the invocation stored (the raw bits).
    std::map<u32, u64>& Outputs(u32 invocation) {
        return outputs[invocation];
    }

private:
    // An immediate is widened to 64 bits. Other values must have been computed by this invocation
    // before, since at() throws for an instruction that has no result yet.
    u64 Eval(const Value& value, u32 invocation) {
        if (value.IsImmediate()) {
            return value.Type() == Type::U64 ? value.U64() : value.U32();
        }
        return values[invocation].at(value.Inst());
    }
    void Step(const Inst& inst, u32 invocation) {
        // Evaluated on demand, because some operands, such as the attribute of a read, are not
        // numbers.
        const auto arg = [&](size_t i) { return Eval(inst.Arg(i), invocation); };
        u64 result = 0;
        // First invocation of the host subgroup: with 16 lanes, invocation 50 gives 50 / 16 * 16 =
        // 48.
        const u32 first = invocation / subgroup_ * subgroup_;
        switch (inst.GetOpcode()) {
        case Opcode::Void:
            return;
        case Opcode::GetAttributeU32:
            // Other attributes get a made-up pattern that differs between guest waves: lane 13 is
            // invocation 13 with value 94 % 5 = 4 in the first wave, and invocation 77 with 542 %
            // 5 = 2 in the second. Reading from the wrong wave therefore shows up.
            result = inst.Arg(0).Attribute() == Attribute::LocalInvocationIndex
                         ? invocation
                         : static_cast<u64>(invocation * 7 + 3) % 5;
            break;
        case Opcode::GetAttributeU1:
            result = (invocation * 37 + invocation / 3) % 3 == 0;
            break;
        case Opcode::IAdd32:
            // Computed in 64 bits and cut to 32, so an overflow wraps as it does in the shader.
            result = static_cast<u32>(arg(0) + arg(1));
            break;
        case Opcode::IMul32:
            result = static_cast<u32>(arg(0) * arg(1));
            break;
        case Opcode::ShiftRightLogical32:
            result = static_cast<u32>(arg(0)) >> arg(1);
            break;
        case Opcode::ShiftLeftLogical32:
            result = static_cast<u32>(arg(0) << arg(1));
            break;
        case Opcode::BitwiseOr32:
            result = arg(0) | arg(1);
            break;
        case Opcode::Ballot:
            // The host ballot covers the invocation's subgroup only.
            for (u32 lane = 0; lane < subgroup_; ++lane) {
                // Bits are numbered from the subgroup's first lane, so with 8 lanes a ballot fills
                // only bits 0 to 7. The lowered code has to shift and combine such parts into the
                // 64-bit guest mask.
                result |= Eval(inst.Arg(0), first + lane) << lane;
            }
            break;
        case Opcode::ReadLane:
            // The lane index counts from the start of the host subgroup, not of the guest wave.
            result = Eval(inst.Arg(0), first + static_cast<u32>(arg(1)));
            break;
        case Opcode::UnpackUint2x32:
        case Opcode::PackUint2x32:
            // A pair of dwords is kept as one 64-bit number with component 0 in the low half, so
            // packing and unpacking change nothing; extract and construct below follow the same
            // layout.
            result = arg(0);
            break;
        case Opcode::CompositeExtractU32x2:
            result = static_cast<u32>(arg(0) >> (32 * arg(1)));
            break;
        case Opcode::CompositeConstructU32x2:
            result = arg(0) | (arg(1) << 32);
            break;
        case Opcode::WriteSharedU32:
            // One map serves the whole group, keyed by byte address. A load of an address that was
            // never written throws, so a wrong slot address is noticed instead of reading as zero.
            lds[static_cast<u32>(arg(0))] = static_cast<u32>(arg(1));
            break;
        case Opcode::LoadSharedU32:
            result = lds.at(static_cast<u32>(arg(0)));
            break;
        case Opcode::SetAttribute:
            // Keyed by the component alone and not by the attribute, so a program under test must
            // give each output its own component.
            outputs[invocation][inst.Arg(2).U32()] = arg(1);
            break;
        case Opcode::BitCastF32U32:
            result = arg(0);
            break;
        default:
            // Records a failure but carries on with 0 as the result; an opcode newly emitted by
            // the lowering needs a case here.
            ADD_FAILURE() << "unexpected " << Shader::IR::NameOf(inst.GetOpcode());
        }
        values[invocation][&inst] = result;
    }

    u32 threads_;
    u32 subgroup_;
    std::vector<const Inst*> code;
    std::vector<std::unordered_map<const Inst*, u64>> values;
    std::unordered_map<u32, u32> lds;
    std::map<u32, std::map<u32, u64>> outputs;
};

struct Wave64Case {
    u32 subgroup;
    u32 threads;
};

class LowerWave64 : public ::testing::TestWithParam<Wave64Case> {};

// A ballot whose halves are read and two lane reads, lowered for the host's
// subgroup size, equal what one 64-lane guest wave computes.
TEST_P(LowerWave64, BallotsAndLaneReadsSeeTheWholeGuestWave) {
    const auto [subgroup, threads] = GetParam();
    // 100 bytes of guest memory are deliberately not a multiple of eight, so the padding in front
    // of the scratch is tested too.
    ComputeProgram p{threads, subgroup, 100};
    Block* const b = p.t.NewBlock();
    IREmitter ir{*b};
    const U1 bit = ir.GetAttributeU1(Attribute::IsFrontFace);
    const Value halves = ir.UnpackUint2x32(ir.Ballot(bit));
    const U32 value = ir.GetAttributeU32(Attribute::Param0, 0);
    ir.SetAttribute(Attribute::Param1, ir.BitCast<F32, U32>(U32{ir.CompositeExtract(halves, 0)}), 0);
    ir.SetAttribute(Attribute::Param1, ir.BitCast<F32, U32>(U32{ir.CompositeExtract(halves, 1)}), 1);
    // Lanes 13 and 50 lie in different halves of the wave, so in most of the cases a reader has to
    // fetch at least one of them from another host subgroup.
    ir.SetAttribute(Attribute::Param1, ir.BitCast<F32, U32>(ir.ReadLane(value, ir.Imm32(13u))), 2);
    ir.SetAttribute(Attribute::Param1, ir.BitCast<F32, U32>(ir.ReadLane(value, ir.Imm32(50u))), 3);
    p.Straight(b);

    LowerWave64BallotPass(p.t.program, p.runtime, p.profile);
    // The scratch follows the guest's 100 bytes, eight-aligned: one dword per
    // host subgroup of the group rounded to whole guest waves.
    const u32 group = (threads + 63) / 64 * 64;
    // For 128 threads and 8 lanes there are 16 slots of 4 bytes: 104 + 64 - 100 = 68 bytes, of
    // which 4 are padding.
    EXPECT_EQ(p.t.info.extra_shared_bytes, 104 + 4 * (group / subgroup) - 100);
    EXPECT_EQ(p.t.Count(Opcode::LoadSharedU64), 0u);

    GroupRun run{*b, threads, subgroup};
    // These two formulas repeat the attribute patterns of GroupRun::Step and have to be changed
    // along with them.
    const auto bit_of = [](u32 invocation) { return (invocation * 37 + invocation / 3) % 3 == 0; };
    const auto value_of = [](u32 invocation) { return (invocation * 7 + 3) % 5; };
    for (u32 invocation = 0; invocation < threads; ++invocation) {
        const u32 wave = invocation / 64 * 64;
        u64 mask = 0;
        // The expected mask is built over the 64 lanes of the guest wave, whatever the host width;
        // lanes past the end of the group would stay zero. Invocation 70, for example, belongs to
        // the wave starting at 64.
        for (u32 lane = 0; lane < 64 && wave + lane < threads; ++lane) {
            mask |= u64{bit_of(wave + lane)} << lane;
        }
        auto& out = run.Outputs(invocation);
        EXPECT_EQ(out[0], mask & 0xFFFFFFFF) << invocation;
        EXPECT_EQ(out[1], mask >> 32) << invocation;
        EXPECT_EQ(out[2], value_of(wave + 13)) << invocation;
        EXPECT_EQ(out[3], value_of(wave + 50)) << invocation;
    }
}

// Covers a single guest wave, two and four waves, and host widths from 4 to 32 lanes, all dividing
// the thread count evenly.
INSTANTIATE_TEST_SUITE_P(Subgroups, LowerWave64,
                         ::testing::Values(Wave64Case{8, 128}, Wave64Case{16, 128},
                                           Wave64Case{32, 128}, Wave64Case{8, 64},
                                           Wave64Case{4, 256}));

TEST(LowerWave64Gate, SmallGroupsAndWideSubgroupsAreNotLowered) {
    // In the first pair the whole group fits into one host subgroup; in the second a subgroup is
    // as wide as the guest wave. Either way the host ballot already covers every lane, so neither
    // barriers nor scratch may appear.
    for (const auto& [threads, subgroup] : {std::pair{32u, 32u}, std::pair{128u, 64u}}) {
        ComputeProgram p{threads, subgroup};
        Block* const b = p.t.NewBlock();
        IREmitter ir{*b};
        ir.SetAttribute(Attribute::Param0,
                        ir.BitCast<F32, U32>(U32{ir.CompositeExtract(
                            ir.UnpackUint2x32(ir.Ballot(ir.GetAttributeU1(Attribute::IsFrontFace))),
                            0)}),
                        0);
        p.Straight(b);
        LowerWave64BallotPass(p.t.program, p.runtime, p.profile);
        EXPECT_EQ(p.t.Count(Opcode::Barrier), 0u);
        EXPECT_EQ(p.t.info.extra_shared_bytes, 0u);
    }
}

TEST(LowerWave64Gate, ABallotUnderADivergentIfIsOnlyReported) {
    ComputeProgram p{128, 32};
    std::vector<Block*> b = p.t.NewBlocks(3);
    IREmitter entry{*b[0]};
    // Only invocations 0 to 9 enter the body. A barrier placed there would never be reached by the
    // other 118, so the ballot must stay as it is.
    const U1 cond = entry.ILessThan(entry.GetAttributeU32(Attribute::LocalInvocationId, 0),
                                    entry.Imm32(10u), false);
    IREmitter body{*b[1]};
    body.SetAttribute(Attribute::Param0,
                      body.BitCast<F32, U32>(U32{body.CompositeExtract(
                          body.UnpackUint2x32(body.Ballot(body.GetAttributeU1(Attribute::IsFrontFace))),
                          0)}),
                      0);
    p.Conditional(b[0], cond, b[1], b[2]);
    LowerWave64BallotPass(p.t.program, p.runtime, p.profile);
    EXPECT_EQ(p.t.Count(Opcode::Barrier), 0u);
    EXPECT_EQ(p.t.Count(Opcode::Ballot), 1u);
}

TEST(LowerWave64Gate, ThirtyTwoWideSubgroupsReserveOneDwordPerSubgroup) {
    ComputeProgram p{128, 32};
    Block* const b = p.t.NewBlock();
    IREmitter ir{*b};
    ir.SetAttribute(Attribute::Param0,
                    ir.BitCast<F32, U32>(U32{ir.CompositeExtract(
                        ir.UnpackUint2x32(ir.Ballot(ir.GetAttributeU1(Attribute::IsFrontFace))), 0)}),
                    0);
    p.Straight(b);
    LowerWave64BallotPass(p.t.program, p.runtime, p.profile);
    // Four subgroups of 32 lanes at 4 bytes each make 16; with no guest shared memory there is
    // nothing to pad. The parts pass between subgroups through this memory, which needs a barrier
    // between writing and reading them.
    EXPECT_EQ(p.t.info.extra_shared_bytes, 16u);
    EXPECT_EQ(p.t.Count(Opcode::Barrier), 2u);
}

} // namespace
} // namespace PassTest
