/*
 * Small IR blocks are built by hand and their values put to a fresh SrtGvnTable, to pin down which
 * of them share a number and which stay apart. Numbering a value numbers its operands first, so
 * equality follows the whole operand chain rather than instruction identity. Numbers are handed
 * out from zero as values are first asked for, so in the second test the order of the queries is
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/ir/passes/srt_gvn_table.h"

namespace {

using namespace PassTest;
using Shader::Optimization::SrtGvnTable;

// Emits fresh instructions on each call, so two loads at the same offset are equal in structure
// but are not the same instruction.
Value TableLoad(IREmitter& ir, u32 offset) {
    const Value base = ir.CompositeConstruct(ir.GetUserData(static_cast<ScalarReg>(2)),
                                             ir.GetUserData(static_cast<ScalarReg>(3)));
    return ir.ReadConst(base, ir.Imm32(offset));
}

TEST(SrtGvnTable, EqualChainsShareANumber) {
    TestProgram t;
    IREmitter ir{*t.NewBlock()};
    const Value a = TableLoad(ir, 4);
    const Value b = TableLoad(ir, 4);
    const Value c = TableLoad(ir, 8);
    // A load through the loaded pointer: equal when its pointer chain is.
    const Value deep_a = ir.ReadConst(ir.CompositeConstruct(U32{a}, ir.Imm32(0u)), ir.Imm32(16u));
    const Value deep_b = ir.ReadConst(ir.CompositeConstruct(U32{b}, ir.Imm32(0u)), ir.Imm32(16u));
    const U32 x = ir.GetUserData(static_cast<ScalarReg>(5));
    const U32 y = ir.GetUserData(static_cast<ScalarReg>(6));
    const Value xy = ir.IAdd(x, y);
    // Same operands, swapped: the table compares them by position and does not treat the addition
    // as commutative.
    const Value yx = ir.IAdd(y, x);
    const Value table = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u),
                                              ir.Imm32(0u));
    BufferInstInfo plain{};
    BufferInstInfo other{};
    // Table and offset stay the same for both reads, so only the buffer flags can tell their
    // numbers apart.
    other.glc = 1;
    const Value cbuf_a = ir.ReadConstBuffer(table, ir.Imm32(3u), plain);
    const Value cbuf_b = ir.ReadConstBuffer(table, ir.Imm32(3u), other);
    const Value lane_a = ir.LaneId();
    const Value lane_b = ir.LaneId();

    SrtGvnTable gvn;
    EXPECT_EQ(gvn.GetValueNumber(a), gvn.GetValueNumber(b));
    EXPECT_NE(gvn.GetValueNumber(a), gvn.GetValueNumber(c));
    EXPECT_EQ(gvn.GetValueNumber(deep_a), gvn.GetValueNumber(deep_b));
    EXPECT_NE(gvn.GetValueNumber(xy), gvn.GetValueNumber(yx));
    EXPECT_NE(gvn.GetValueNumber(cbuf_a), gvn.GetValueNumber(cbuf_b));
    // An instruction not hashed by its arguments gets its own number, even beside an identical
    // one.
    EXPECT_FALSE(SrtGvnTable::IsArgHashInst(*lane_a.Inst()));
    EXPECT_NE(gvn.GetValueNumber(lane_a), gvn.GetValueNumber(lane_b));
    EXPECT_EQ(gvn.GetValueNumber(a), gvn.GetValueNumber(a)); // asked again: no new number
}

TEST(SrtGvnTable, NumbersAreDenseInTheOrderOfFirstRequest) {
    TestProgram t;
    IREmitter ir{*t.NewBlock()};
    const U32 ud = ir.GetUserData(static_cast<ScalarReg>(0));
    const Value sum = ir.IAdd(ud, ir.Imm32(4u));
    SrtGvnTable gvn;
    // Register 0 (the operand of the read), the read, the immediate 4, the sum.
    EXPECT_EQ(gvn.GetValueNumber(sum), 3u);
    // Queries from here on must find the numbers given out while the sum was walked; only the new
    // immediate 9 takes the next free one, 4.
    EXPECT_EQ(gvn.GetValueNumber(ud), 1u);
    EXPECT_EQ(gvn.GetValueNumber(ir.Imm32(4u)), 2u);
    EXPECT_EQ(gvn.GetValueNumber(Value{static_cast<ScalarReg>(0)}), 0u);
    EXPECT_EQ(gvn.GetValueNumber(ir.Imm32(9u)), 4u);
    // The key ends in the operands' numbers, 1 for the read and 2 for the immediate, not in the
    // operands themselves.
    const SrtGvnTable::InstKey key = gvn.MakeInstVector(sum.Inst());
    EXPECT_EQ(key, (SrtGvnTable::InstKey{static_cast<u32>(Opcode::IAdd32), 0u, 1u, 2u}));
}

} // namespace
