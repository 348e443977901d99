/*
 * Checks the passes that order, narrow and relocate workgroup shared memory (LDS). The barrier
 * tests build an if or a loop, run the barrier pass and compare where barriers appear, depending
 * on whether the condition can differ between lanes or waves. The other tests run the simplify
 * pass, which rewrites access widths, and then the storage pass, which turns LDS accesses into
 * buffer accesses when the LDS cannot stay shared memory. The order matters where both run,
 * because the storage pass decides by the widths that the simplify pass leaves.
 */
#include <array>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory_fixture.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {
namespace {

using namespace Shader::Optimization;
using AstNode = AbstractSyntaxNode;

TEST(SharedMemoryBarriers, StraightLineCodeGetsABarrierAtEachTurnOfDirection) {
    SharedMemoryCompute c{64, 256};
    Block* const b = c.t.NewBlock();
    IREmitter ir{*b};
    // Write, read, write: two turns of direction give two barriers. The third comes before
    // SetAttribute, which ends the run of accesses, whereas the bit cast in between does not end
    // it.
    ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
    const U32 read{ir.LoadShared(32, false, ir.Imm32(4u))};
    ir.WriteShared(32, read, ir.Imm32(8u));
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(read), 0);
    c.AddBlock(b);
    c.Finish();
    SharedMemoryBarrierPass(c.t.program, c.runtime, c.profile);
    EXPECT_EQ(OpcodesOf(*b),
              (std::vector<Opcode>{Opcode::WriteSharedU32, Opcode::Barrier, Opcode::LoadSharedU32,
                                   Opcode::Barrier, Opcode::WriteSharedU32, Opcode::BitCastF32U32,
                                   Opcode::Barrier, Opcode::SetAttribute}));
    for (const Inst& inst : *b) {
        if (inst.GetOpcode() == Opcode::Barrier) {
            // Zero flags mark a barrier for shared memory. The storage test below expects 1 once
            // the LDS has become buffer memory.
            EXPECT_EQ(inst.Flags<u32>(), 0u);
        }
    }
}

TEST(SharedMemoryBarriers, OnlyQualifyingGroupsGetBarriers) {
    struct Case {
        u32 threads;
        u32 lds;
        bool flag;
        bool gds_only;
        size_t barriers;
    };
    // The first row qualifies, and each later one changes a single input: no LDS, the profile flag
    // off, 128 threads, 32 threads, or accesses to GDS alone.
    const Case cases[] = {
        {64, 256, true, false, 2}, {64, 0, true, false, 0},  {64, 256, false, false, 0},
        {128, 256, true, false, 0}, {32, 256, true, false, 0}, {64, 256, true, true, 0},
    };
    for (const Case& test : cases) {
        SharedMemoryCompute c{test.threads, test.lds};
        c.profile.nvidia_or_kosmickrisp = test.flag ? 1 : 0;
        Block* const b = c.t.NewBlock();
        IREmitter ir{*b};
        // The last argument of the atomic selects GDS, so in that case the block has no LDS access
        // although it uses a shared atomic opcode.
        if (test.gds_only) {
            (void)ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm32(1u), true);
        } else {
            ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
            (void)ir.LoadShared(32, false, ir.Imm32(4u));
        }
        // With no further access after the load, the epilogue is what ends the run. The expected 2
        // is one barrier between write and read and one after the read.
        ir.Epilogue();
        c.AddBlock(b);
        c.Finish();
        SharedMemoryBarrierPass(c.t.program, c.runtime, c.profile);
        EXPECT_EQ(c.t.Count(Opcode::Barrier), test.barriers) << test.threads << " " << test.lds;
    }
}

// The source of the condition of an if whose merge gets a barrier, and
// whether it should: in a single wave only the local invocation id makes it
// divergent; the lanes of one lockstep wave are taken to agree on everything
// else.
class DivergentIf : public ::testing::TestWithParam<std::pair<Source, bool>> {};

TEST_P(DivergentIf, TheMergeGetsOneBarrierAfterItsPhisAndTheBodyNone) {
    const auto [source, divergent] = GetParam();
    SharedMemoryCompute c{64, 256};
    std::vector<Block*> b = c.t.NewBlocks(3);
    // The entry branches to the body and to the merge, and the body falls through to the merge.
    // The syntax nodes below repeat this shape.
    b[0]->AddBranch(b[1]);
    b[0]->AddBranch(b[2]);
    b[1]->AddBranch(b[2]);
    IREmitter entry{*b[0]};
    // Built in the entry block, so that the condition is defined before the If node that uses it.
    const U1 cond = ConditionOn(entry, source);
    IREmitter body{*b[1]};
    body.WriteShared(32, body.Imm32(1u), body.Imm32(0u));
    (void)body.LoadShared(32, false, body.Imm32(4u));
    // The phi goes to the front of the merge, where phis have to stay together; its flags carry
    // the result type. It is there to show that the barrier does not get in front of it.
    Inst* const phi =
        &*b[2]->PrependNewInst(b[2]->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    phi->AddPhiOperand(b[0], Value{0u});
    phi->AddPhiOperand(b[1], Value{1u});
    IREmitter merge{*b[2]};
    merge.SetAttribute(Attribute::Param0, merge.BitCast<F32, U32>(U32{Value{phi}}), 0);
    c.AddBlock(b[0]);
    c.AddIf(cond, b[1], b[2]);
    c.AddBlock(b[1]);
    c.AddEndIf(b[2]);
    c.AddBlock(b[2]);
    c.Finish();
    SharedMemoryBarrierPass(c.t.program, c.runtime, c.profile);
    const auto count = [](const Block& block) {
        return std::count_if(block.begin(), block.end(),
                             [](const Inst& inst) { return inst.GetOpcode() == Opcode::Barrier; });
    };
    if (divergent) {
        EXPECT_EQ(count(*b[1]), 0);
        // ASSERT_EQ ends the test on a wrong count, so the position is looked at only if there is
        // a barrier. With one phi at the front, the barrier has to be the second instruction.
        ASSERT_EQ(count(*b[2]), 1);
        EXPECT_EQ(std::next(b[2]->begin())->GetOpcode(), Opcode::Barrier);
    } else {
        // A uniform if is straight-line code for the wave: its body is fenced.
        EXPECT_EQ(count(*b[1]), 2);
        EXPECT_EQ(count(*b[2]), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, DivergentIf,
                         ::testing::Values(std::pair{Source::LocalId, true},
                                           std::pair{Source::LocalIndex, false},
                                           std::pair{Source::LaneId, false},
                                           std::pair{Source::LaneCount, false},
                                           std::pair{Source::AtomicResult, false},
                                           std::pair{Source::WorkgroupId, false}));

TEST(SharedMemoryBarriers, GroupNonUniformSourcesExceptTheWorkgroupId) {
    TestProgram t;
    IREmitter ir{*t.NewBlock()};
    // Every condition goes into the same block, since these queries look at the value and need no
    // syntax nodes or finished program.
    const auto less = [&](const U32& value) { return ir.ILessThan(value, ir.Imm32(3u), false); };
    EXPECT_FALSE(IsGroupNonUniform(less(ir.GetAttributeU32(Attribute::WorkgroupId, 1))));
    EXPECT_FALSE(IsGroupNonUniform(ir.Imm1(true)));
    EXPECT_TRUE(IsGroupNonUniform(less(U32{ir.LoadBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), {})})));
    // The first lane's value is the same across one wave, but each wave of a group has its own
    // first lane. So the value may differ within the group without being divergent within a wave,
    // and the two queries give different answers.
    EXPECT_TRUE(IsGroupNonUniform(less(ir.ReadFirstLane(ir.Imm32(1u), ir.Imm1(true)))));
    EXPECT_FALSE(IsDivergent(less(ir.ReadFirstLane(ir.Imm32(1u), ir.Imm1(true)))));
}

// A loop that leaves by its back edge or by a break on a condition of the
// given source, and whether that makes it divergent. Its body accesses LDS
// and holds an if on the local id whose body writes LDS.
struct LoopCase {
    bool exit_by_break;
    Source source;
    bool divergent;
};

class LdsLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LdsLoop, ADivergentLoopGetsOneBarrierAtItsMergeAndAUniformOneIsStraightLineCode) {
    const LoopCase& loop = GetParam();
    SharedMemoryCompute c{64, 256};
    // entry, body, inner if body, inner if merge, continue, loop merge.
    std::vector<Block*> b = c.t.NewBlocks(6);
    // The edges are the same for both kinds of exit. If the loop leaves by its back edge, the edge
    // from block 3 to block 5 stays, but no Break node is added for it.
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    b[1]->AddBranch(b[3]);
    b[2]->AddBranch(b[3]);
    b[3]->AddBranch(b[4]);
    b[3]->AddBranch(b[5]);
    b[4]->AddBranch(b[1]);
    b[4]->AddBranch(b[5]);
    IREmitter entry{*b[0]};
    // Both conditions are computed once, before the loop, so no iteration changes them.
    const U1 exit = ConditionOn(entry, loop.source);
    const U1 inner = ConditionOn(entry, Source::LocalId);
    IREmitter body{*b[1]};
    WriteThenRead(body);
    IREmitter inner_body{*b[2]};
    inner_body.WriteShared(32, inner_body.Imm32(2u), inner_body.Imm32(8u));
    IREmitter inner_merge{*b[3]};
    // Not an LDS access: it gives the block an instruction in front of which a barrier can be
    // seen.
    inner_merge.SetAttribute(Attribute::Param1, inner_merge.Imm32(0.5f), 0);
    IREmitter merge{*b[5]};
    merge.SetAttribute(Attribute::Param0, merge.Imm32(1.0f), 0);
    c.AddBlock(b[0]);
    c.AddLoop(b[1], b[4], b[5]);
    c.AddBlock(b[1]);
    c.AddIf(inner, b[2], b[3]);
    c.AddBlock(b[2]);
    c.AddEndIf(b[3]);
    c.AddBlock(b[3]);
    if (loop.exit_by_break) {
        c.AddBreak(exit, b[5], b[4]);
    }
    c.AddBlock(b[4]);
    // Repeat goes on while its condition is true, so an exit condition has to be negated. With a
    // break, the constant true makes the break the one way out. The negation still lands in the
    // entry block, whose node is already listed but holds just a pointer to it.
    c.AddRepeat(loop.exit_by_break ? entry.Imm1(true) : entry.LogicalNot(exit), b[1], b[5]);
    c.AddBlock(b[5]);
    c.Finish();
    SharedMemoryBarrierPass(c.t.program, c.runtime, c.profile);
    // The inner if diverges: its body never gets barriers, and its merge
    // only when the loop around it is straight-line code.
    EXPECT_EQ(BarriersIn(*b[2]), 0);
    // Lanes may leave a divergent loop in different iterations, so nothing inside it gets a
    // barrier, not even the merge of the inner if. One at the start of the loop's merge, which all
    // lanes reach, stands for them all.
    if (loop.divergent) {
        EXPECT_EQ(BarriersIn(*b[1]), 0);
        EXPECT_EQ(BarriersIn(*b[3]), 0);
        ASSERT_EQ(BarriersIn(*b[5]), 1);
        EXPECT_EQ(b[5]->begin()->GetOpcode(), Opcode::Barrier);
    } else {
        // WriteThenRead gives two barriers here, one at the turn from write to read and one before
        // its SetAttribute.
        EXPECT_EQ(BarriersIn(*b[1]), 2);
        ASSERT_EQ(BarriersIn(*b[3]), 1);
        EXPECT_EQ(b[3]->begin()->GetOpcode(), Opcode::Barrier);
        EXPECT_EQ(BarriersIn(*b[5]), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Exits, LdsLoop,
                         ::testing::Values(LoopCase{false, Source::LocalId, true},
                                           LoopCase{true, Source::LocalId, true},
                                           LoopCase{false, Source::LaneId, false},
                                           LoopCase{true, Source::AtomicResult, false},
                                           LoopCase{true, Source::WorkgroupId, false}));

// Groups of several waves: only the shaders of the multi-wave list get
// barriers, and there anything that may differ between the waves of the
// group (all but the workgroup id) makes an if divergent. The program is a
// block that writes and reads LDS, then an if whose body may access LDS and
// may hold a guest barrier.
struct MultiWaveCase {
    const char* name;
    u32 threads;
    u32 subgroup;
    u64 hash;
    Source source;
    bool body_lds;
    bool body_barrier;
    // Adds a second Return node in front of the one that ends the program.
    bool early_return;
    // Barriers the pass adds to the first block, the if's body and its merge.
    std::array<long, 3> added;
};

// The tests store these in program_hash, which is what the pass goes by to tell whether a shader
// is on the list.
constexpr u64 kListed = 0xAEC539F0;
// Listed, and its ifs around a guest barrier count as uniform.
constexpr u64 kListedWithRegions = 0x1C957B01;

// A wave is 64 threads, so 128 threads are two waves and 256 are four, while 96 are not a whole
// number of waves and get nothing. Subgroups of 64 are as wide as a wave and need no barriers
// either. The merge gets a barrier only if the body accesses LDS: the row without LDS has 0 there,
// although its condition is divergent.
const MultiWaveCase kMultiWaveCases[]{
    {"local id if", 128, 8, kListed, Source::LocalId, true, false, false, {2, 0, 1}},
    {"workgroup id if", 128, 8, kListed, Source::WorkgroupId, true, false, false, {2, 2, 0}},
    {"buffer value if", 256, 16, kListed, Source::Buffer, true, false, false, {2, 0, 1}},
    {"lane id if", 128, 8, kListed, Source::LaneId, true, false, false, {2, 0, 1}},
    {"if without LDS", 128, 8, kListed, Source::LocalId, false, false, false, {2, 0, 0}},
    {"if around a guest barrier", 128, 8, kListedWithRegions, Source::LocalId, true, true, false,
     {2, 2, 0}},
    {"guest barrier, no regions", 128, 8, kListed, Source::LocalId, true, true, false, {2, 0, 1}},
    {"not listed", 128, 8, 0x1234, Source::LocalId, true, false, false, {0, 0, 0}},
    {"96 threads", 96, 8, kListed, Source::LocalId, true, false, false, {0, 0, 0}},
    {"64-wide subgroups", 128, 64, kListed, Source::LocalId, true, false, false, {0, 0, 0}},
    {"early return", 128, 8, kListed, Source::LocalId, true, false, true, {0, 0, 0}},
};

TEST(SharedMemoryBarriers, MultiWaveGroupsOfListedShaders) {
    for (const MultiWaveCase& test : kMultiWaveCases) {
        SCOPED_TRACE(test.name);
        SharedMemoryCompute c{test.threads, 256, test.subgroup};
        // Has to be set before the pass runs, since the same program with a hash that is not
        // listed gets no barriers at all.
        c.t.info.program_hash = test.hash;
        std::vector<Block*> b = c.t.NewBlocks(3);
        b[0]->AddBranch(b[1]);
        b[0]->AddBranch(b[2]);
        b[1]->AddBranch(b[2]);
        IREmitter entry{*b[0]};
        const U1 cond = ConditionOn(entry, test.source);
        // Emitted after the condition, so the block ends with the write, the read and the
        // SetAttribute that closes the run: two added barriers.
        WriteThenRead(entry);
        IREmitter body{*b[1]};
        if (test.body_barrier) {
            body.Barrier();
        }
        if (test.body_lds) {
            WriteThenRead(body);
        } else {
            body.SetAttribute(Attribute::Param1, body.Imm32(0.5f), 0);
        }
        IREmitter merge{*b[2]};
        merge.SetAttribute(Attribute::Param0, merge.Imm32(1.0f), 0);
        c.AddBlock(b[0]);
        c.AddIf(cond, b[1], b[2]);
        c.AddBlock(b[1]);
        c.AddEndIf(b[2]);
        c.AddBlock(b[2]);
        // An early return turns the pass off for the whole program, so even the first block, which
        // is ahead of the if, expects 0.
        if (test.early_return) {
            c.AddReturn();
        }
        c.Finish();
        // A guest barrier is the shader's own: count what the pass adds.
        const std::array<long, 3> before{BarriersIn(*b[0]), BarriersIn(*b[1]), BarriersIn(*b[2])};
        SharedMemoryBarrierPass(c.t.program, c.runtime, c.profile);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(BarriersIn(*b[i]) - before[i], test.added[i]) << "block " << i;
        }
    }
}

TEST(SharedMemorySimplify, SixteenBitWritesUpdateTheirHalfAtomically) {
    SharedMemoryCompute c{64, 1024};
    Block* const b = c.t.NewBlock();
    IREmitter ir{*b};
    // Byte address 6 is the upper half of the dword at address 4, so the value has to move up by
    // 16 bits: 0xBEEF becomes 0xBEEF0000.
    ir.WriteShared(16, ir.Imm16(0xBEEF), ir.Imm32(6u));
    const Value half = ir.LoadShared(16, false, ir.Imm32(6u));
    // Uses the loaded half, so that the 16-bit read has a consumer and must be rewritten to a
    // 32-bit access too.
    ir.WriteShared(32, ir.UConvert(32, U16{half}), ir.Imm32(16u));
    c.AddBlock(b);
    c.Finish();
    SharedMemorySimplifyPass(c.t.program, c.profile);
    // Folds the address arithmetic on constants, which lets the checks below compare arguments
    // with plain immediates such as 4.
    ConstantPropagationPass(c.t.program.post_order_blocks);
    EXPECT_EQ(CalculateSharedMemoryTypes(c.t.program), static_cast<u32>(Type::U32));
    std::vector<const Inst*> atomics;
    for (const Inst& inst : *b) {
        if (inst.GetOpcode() == Opcode::SharedAtomicAnd32 ||
            inst.GetOpcode() == Opcode::SharedAtomicOr32) {
            atomics.push_back(&inst);
        }
    }
    ASSERT_EQ(atomics.size(), 2u);
    // The And has to come first: it clears the upper half with 0x0000FFFF, and the Or then sets
    // it. Neither changes the lower half, so another thread's write to that half is not lost, as
    // it could be with a plain load and store of the dword.
    EXPECT_EQ(atomics[0]->GetOpcode(), Opcode::SharedAtomicAnd32);
    EXPECT_EQ(atomics[0]->Arg(0), Value{4u});
    EXPECT_EQ(atomics[0]->Arg(1), Value{0x0000FFFFu});
    EXPECT_EQ(atomics[1]->Arg(0), Value{4u});
    const Inst* const placed = atomics[1]->Arg(1).Inst();
    ASSERT_EQ(placed->GetOpcode(), Opcode::ShiftLeftLogical32);
    EXPECT_EQ(placed->Arg(1), Value{16u});
    // The shift takes a widened 16-bit value, so one more step through the conversion reaches the
    // original constant.
    EXPECT_EQ(placed->Arg(0).Inst()->Arg(0), Value{u16{0xBEEF}});
    EXPECT_EQ(c.t.Count(Opcode::WriteSharedU16), 0u);
    // The LDS stays: one width is left.
    SharedMemoryToStoragePass(c.t.program, c.runtime, c.profile);
    EXPECT_EQ(c.t.info.buffers.size(), 0u);
}

TEST(SharedMemorySimplify, ExplicitLayoutChangesNothing) {
    SharedMemoryCompute c{64, 1024};
    // With this support, accesses of different widths may share the same memory, so the 16-bit and
    // 64-bit writes below need neither rewriting nor a buffer.
    c.profile.support_workgroup_explicit_layout_16bit = 1;
    Block* const b = c.t.NewBlock();
    IREmitter ir{*b};
    ir.WriteShared(16, ir.Imm16(1), ir.Imm32(2u));
    ir.WriteShared(64, ir.Imm64(u64{1}), ir.Imm32(8u));
    c.AddBlock(b);
    c.Finish();
    // Taken after the program is finished and before either pass, so that the comparison covers
    // both of them.
    const auto before = OpcodesOf(*b);
    SharedMemorySimplifyPass(c.t.program, c.profile);
    SharedMemoryToStoragePass(c.t.program, c.runtime, c.profile);
    EXPECT_EQ(OpcodesOf(*b), before);
    EXPECT_EQ(c.t.info.buffers.size(), 0u);
}

TEST(SharedMemoryStorage, WideAtomicsKeepTwoWidthsAndMoveTheLdsToABuffer) {
    // 4096 bytes fit into the 32768 of the profile, so it is the mix of widths that moves the LDS,
    // not its size.
    SharedMemoryCompute c{64, 4096};
    Block* const b = c.t.NewBlock();
    IREmitter ir{*b};
    // Feeds the 64-bit atomic. That atomic cannot be split into 32-bit halves, so U64 stays in use
    // next to the U32 accesses, and the simplify pass leaves this load whole.
    const Value wide = ir.LoadShared(64, false, ir.Imm32(8u));
    (void)ir.SharedAtomicIAdd(ir.Imm32(16u), U64{wide}, false);
    ir.WriteShared(32, ir.Imm32(3u), ir.Imm32(0u));
    ir.Barrier();
    (void)ir.SharedAtomicInc<U32>(ir.Imm32(20u), ir.Imm32(7u), false);
    c.AddBlock(b);
    c.Finish();
    SharedMemorySimplifyPass(c.t.program, c.profile);
    EXPECT_EQ(c.t.Count(Opcode::LoadSharedU64), 1u);
    SharedMemoryToStoragePass(c.t.program, c.runtime, c.profile);
    ASSERT_EQ(c.t.info.buffers.size(), 1u);
    const auto& record = c.t.info.buffers[0];
    EXPECT_EQ(record.binding_kind, Shader::BufferType::SharedMemory);
    EXPECT_EQ(record.written, 1);
    // The record keeps both widths that the accesses used, since the one buffer is now read and
    // written as U32 and as U64.
    EXPECT_EQ(record.access_types, static_cast<u32>(Type::U32 | Type::U64));
    EXPECT_EQ(c.t.info.lds_in_storage, 1u);
    // No shared memory access is left, so the mask of widths is empty.
    EXPECT_EQ(CalculateSharedMemoryTypes(c.t.program), 0u);
    for (const Inst& inst : *b) {
        switch (inst.GetOpcode()) {
        case Opcode::Barrier:
            // It orders what is now buffer memory.
            EXPECT_EQ(inst.Flags<u32>(), 1u);
            break;
        case Opcode::BufferAtomicInc32:
            // The wrap value of the increment survives the move.
            EXPECT_EQ(inst.Arg(2), Value{7u});
            break;
        default:
            break;
        }
    }
    // Each kind of access has its buffer counterpart of the same width: the 64-bit load, the
    // 64-bit add and the 32-bit store.
    EXPECT_EQ(c.t.Count(Opcode::LoadBufferU64), 1u);
    EXPECT_EQ(c.t.Count(Opcode::BufferAtomicIAdd64), 1u);
    EXPECT_EQ(c.t.Count(Opcode::StoreBufferU32), 1u);
}

TEST(SharedMemoryStorage, OversizedLdsMovesWithOneWidthAndEachGroupOwnsASlice) {
    // 40000 bytes exceed the limit of 32768. There is a single width and the explicit layout is
    // supported, so size alone causes the move.
    SharedMemoryCompute c{64, 40000};
    c.profile.support_workgroup_explicit_layout_16bit = 1;
    Block* const b = c.t.NewBlock();
    IREmitter ir{*b};
    // An address that is not a constant keeps the arithmetic visible as instructions for the
    // checks below.
    const U32 address = ir.GetAttributeU32(Attribute::LocalInvocationIndex);
    const Value loaded = ir.LoadShared(32, false, ir.IMul(address, ir.Imm32(4u)));
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(U32{loaded}), 0);
    c.AddBlock(b);
    c.Finish();
    SharedMemoryToStoragePass(c.t.program, c.runtime, c.profile);
    const Inst* load = nullptr;
    for (const Inst& inst : *b) {
        load = inst.GetOpcode() == Opcode::LoadBufferU32 ? &inst : load;
    }
    ASSERT_NE(load, nullptr);
    // Element index = (address + workgroup * L) >> 2: the buffer counts in
    // dwords, so workgroup 3 of L = 40000 starts at dword 30000.
    const Inst* const shift = load->Arg(1).Inst();
    ASSERT_EQ(shift->GetOpcode(), Opcode::ShiftRightLogical32);
    EXPECT_EQ(shift->Arg(1), Value{2u});
    // The checks follow operands by position: the slice offset must be the second operand of the
    // sum, and the size in bytes the second operand of the product.
    const Inst* const sum = shift->Arg(0).Inst();
    ASSERT_EQ(sum->GetOpcode(), Opcode::IAdd32);
    const Inst* const slice = sum->Arg(1).Inst();
    ASSERT_EQ(slice->GetOpcode(), Opcode::IMul32);
    EXPECT_EQ(slice->Arg(0).Inst()->Arg(0).Attribute(), Attribute::WorkgroupIndex);
    EXPECT_EQ(slice->Arg(1), Value{40000u});
}

// A 48 KiB shader with two widths on a device of 32 KiB and no aliasing
// moves to storage; its wave64 scratch then starts at 0 and is all the
// shared memory it declares.
TEST(SharedMemoryStorage, LaterScratchStartsAtZeroOnceTheLdsMoved) {
    SharedMemoryCompute c{128, 48 * 1024};
    Block* const b = c.t.NewBlock();
    IREmitter ir{*b};
    // A 16-bit write and a 64-bit atomic give the LDS two widths, besides its 49152 bytes being
    // over the limit.
    ir.WriteShared(16, ir.Imm16(1), ir.Imm32(2u));
    (void)ir.SharedAtomicIAdd(ir.Imm32(8u), ir.Imm64(u64{1}), false);
    // The ballot is what the wave64 lowering later replaces with scratch in shared memory. Its
    // result goes to an attribute so that it is used.
    const Value ballot = ir.UnpackUint2x32(ir.Ballot(ir.GetAttributeU1(Attribute::IsFrontFace)));
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(U32{ir.CompositeExtract(ballot, 0)}), 0);
    c.AddBlock(b);
    c.Finish();
    SharedMemorySimplifyPass(c.t.program, c.profile);
    SharedMemoryToStoragePass(c.t.program, c.runtime, c.profile);
    ASSERT_EQ(c.t.info.lds_in_storage, 1u);
    // Runs after the move, because the scratch is placed behind the guest's shared bytes, and
    // these count as 0 once lds_in_storage is set.
    LowerWave64BallotPass(c.t.program, c.runtime, c.profile);
    // One dword for each 8-wide subgroup of the group: 128 / 8 = 16 slots of 4 bytes, 64 bytes in
    // all.
    EXPECT_EQ(c.t.info.extra_shared_bytes, 4u * 128 / 8);
    EXPECT_EQ(GuestSharedBytes(c.t.info, c.runtime), 0u);
    // 0 + 64 fits into 32768, whereas the guest's 49152 bytes would be over the limit even without
    // the scratch.
    EXPECT_LE(GuestSharedBytes(c.t.info, c.runtime) + c.t.info.extra_shared_bytes,
              c.profile.max_shared_memory_size);
    // The scratch writes address the slots from 0.
    for (const Inst& inst : *b) {
        // The guest's own accesses are buffer instructions by now, so any shared write found here
        // belongs to the scratch.
        if (inst.GetOpcode() == Opcode::WriteSharedU32) {
            const Inst* const address = inst.Arg(0).Inst();
            ASSERT_EQ(address->GetOpcode(), Opcode::IAdd32);
            EXPECT_EQ(address->Arg(0), Value{0u});
        }
    }
}

} // namespace
} // namespace PassTest
