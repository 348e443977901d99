/*
 * Builds small IR graphs by hand and compares the text the dumper prints for a block, a whole
 * program and single syntax nodes. The fixture's emitter fills one block; a test then passes maps
 * that number blocks and instructions plus a running counter, which the dumper reads and extends.
 * An instruction line starts with the instruction's own address, so expected strings are put
 * together at run time from live pointers. The last test instead checks that nothing reaches the
 * disk.
 */
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/path_util.h"
#include "common/temp_folder.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader::IR {
namespace {

using testing::HasSubstr;

// The 16 zero-padded hex digits and the trailing space match the prefix that DumpBlock puts before
// an instruction, so the rest of the line can be appended directly.
std::string Address(const Inst* inst) {
    return fmt::format("[{:016x}] ", reinterpret_cast<uintptr_t>(inst));
}

struct DumpFixture : testing::Test {
    // Members are initialised in this order: the block comes from the pools and the emitter writes
    // into the block, so reordering them would use a member before it is set.
    IrTest::Pools pools;
    Block* block = pools.NewBlock();
    IREmitter ir{*block};
};

TEST_F(DumpFixture, InstructionLines) {
    // x ends with 4 uses: one in IAdd, two in the composite that takes it twice, and one in
    // ReadConstBuffer.
    const U32 x = ir.GetUserData(ScalarReg{0});
    const U32 sum = U32{ir.IAdd(x, ir.Imm32(4u))};
    (void)ir.INeg(sum);
    (void)ir.INeg(sum);
    ir.Epilogue();
    const U32 read = ir.ReadConst(ir.CompositeConstruct(x, x), ir.Imm32(3u));
    read.Inst()->SetFlags<u32>(0x10);
    const U32 buffer = ir.ReadConstBuffer(Value{x}, ir.Imm32(5u), BufferInstInfo{});
    // The dump decodes these flags: bit 24 shows as sharp_source=true and the bits from 48 up as
    // flatbuf_off_dw=0x20, whereas ReadConst prints its flags raw as 0x10.
    buffer.Inst()->SetFlags<u64>((u64{0x20} << 48) | (1u << 24));
    ir.SetVectorReg(VectorReg{7}, ir.Imm32(1.0f));
    // Inserting before end() appends. The instruction is made directly on the block, since ir.IAdd
    // stops on operands of different types; the dumper must still print it and mark both operands
    // with their actual and expected type. 1 << 33 prints as 8589934592.
    Inst* wrong = &*block->PrependNewInst(block->end(), Opcode::IAdd32,
                                         {Value{0.5f}, Value{u64{1} << 33}});
    const Value scalars = ir.CompositeConstruct(ir.Imm32(true ? 1u : 0u), ir.GetVccLo());
    (void)scalars;

    std::map<const Inst*, size_t> inst_numbers;
    // The counter is raised before use, so 11 makes the first value %12. Instructions without a
    // result, such as Epilogue, take no number, and the eleven that have one end at 22.
    size_t counter = 11;
    const std::string text = DumpBlock(*block, {}, inst_numbers, counter);
    const auto line = [&](const Inst* inst, const std::string& rest) {
        return Address(inst) + rest + "\n";
    };
    auto it = block->begin();
    std::string expected = "Block predecessors []\n";
    expected += line(&*it++, "%12    = GetUserData SGPR0 (uses: 4)");
    expected += line(&*it++, "%13    = IAdd32 %12, #4 (uses: 2)");
    expected += line(&*it++, "%14    = INeg32 %13 (uses: 0)");
    expected += line(&*it++, "%15    = INeg32 %13 (uses: 0)");
    expected += line(&*it++, "         Epilogue");
    expected += line(&*it++, "%16    = CompositeConstructU32x2 %12, %12 (uses: 1)");
    expected += line(&*it++, "%17    = ReadConst (flags=0x10)  %16, #3 (uses: 0)");
    expected += line(&*it++, "%18    = ReadConstBuffer (sharp_source=true, flatbuf_off_dw=0x20)  %12, #5 (uses: 0)");
    expected += line(&*it++, "%19    = BitCastU32F32 #1 (uses: 1)");
    expected += line(&*it++, "         SetVectorRegister VGPR7, %19");
    expected += line(&*it++, "%20    = IAdd32 #0.5<type error: F32 != U32>, #8589934592<type error: U64 != U32> (uses: 0)");
    expected += line(&*it++, "%21    = GetVccLo (uses: 1)");
    // Only the start is compared: the final composite, %22, has no expected line and shows up just
    // in the counter.
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_EQ(counter, 22u);
    EXPECT_EQ(inst_numbers.at(wrong), 20u);
}

TEST_F(DumpFixture, PhisTagsAndForwardReferences) {
    Block* one = pools.NewBlock();
    Block* three = pools.NewBlock();
    Block* unnamed = pools.NewBlock();
    Inst* seven = &*one->PrependNewInst(one->end(), Opcode::UndefU32);
    Inst* nine = &*three->PrependNewInst(three->end(), Opcode::UndefU32);
    Inst* phi = &*block->PrependNewInst(block->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    phi->AddPhiOperand(one, Value{seven});
    phi->AddPhiOperand(three, Value{nine});
    phi->SetRegTag(RegTag{RegTag::Sgpr, 4, Type::Void});
    Inst* second = &*block->PrependNewInst(block->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    const U32 later = ir.GetM0();
    // This operand is defined after the phi that uses it. It prints as %12 inside %11, and the
    // GetM0 line must then show the same %12 instead of a new number.
    second->AddPhiOperand(unnamed, later);
    second->SetRegTag(RegTag{RegTag::Virtual, 3, Type::U32});
    second->SetPhiSccIndex(2);

    // unnamed is left out, so the phi prints its address in place of a number. The dumped block is
    // missing too, which only removes the number from its header.
    const std::map<const Block*, size_t> block_numbers{{one, 1}, {three, 3}};
    std::map<const Inst*, size_t> inst_numbers{{seven, 7}, {nine, 9}};
    size_t counter = 9;
    const std::string text = DumpBlock(*block, block_numbers, inst_numbers, counter);
    EXPECT_EQ(text,
              "Block predecessors []\n" + Address(phi) +
                  "%10    = Phi [ %7, {Block $1} ], [ %9, {Block $3} ] (uses: 0) (tag: SGPR4) (scc0)\n" +
                  Address(second) +
                  fmt::format("%11    = Phi [ %12, $<unknown block {:016x}> ] (uses: 0) (tag: REG3_U32) (scc2)\n",
                              reinterpret_cast<uintptr_t>(unnamed)) +
                  Address(later.Inst()) + "%12    = GetM0 (uses: 1)\n");

    phi->SetRegTag(RegTag{365, 0, Type::Void});
    EXPECT_THAT(IrTest::FailureText([&] { (void)DumpBlock(*block); }),
                HasSubstr("Unreachable code!"));
}

TEST_F(DumpFixture, HeaderNumbersPredecessors) {
    Block* pred1 = pools.NewBlock();
    Block* pred2 = pools.NewBlock();
    pred1->AddBranch(block);
    pred2->AddBranch(block);
    std::map<const Inst*, size_t> inst_numbers;
    size_t counter = 0;
    EXPECT_EQ(DumpBlock(*block, {{block, 2}, {pred1, 0}, {pred2, 5}}, inst_numbers, counter),
              "Block $2 predecessors [$0, $5]\n");
    // The failure comes from pred2, a predecessor missing from the map; a missing number for the
    // dumped block itself is tolerated, as the phi test shows.
    EXPECT_THAT(IrTest::FailureText([&] { (void)DumpBlock(*block, {{pred1, 0}}, inst_numbers, counter); }),
                HasSubstr("Assertion Failed!"));
}

TEST_F(DumpFixture, ProgramAndSyntaxList) {
    Block* b1 = pools.NewBlock();
    Block* b2 = pools.NewBlock();
    block->AddBranch(b1);
    block->AddBranch(b2);
    b1->AddBranch(b2);
    const U1 scc = ir.GetScc();
    // Its use by the If node below does not count: the dump still says uses: 0.
    const U1 cond = ir.ConditionRef(scc);
    IREmitter ir1{*b1};
    ir1.SetM0(ir1.Imm32(2u));
    IREmitter ir2{*b2};
    ir2.Epilogue();

    AbstractSyntaxList syntax_list(6);
    syntax_list[0].type = AbstractSyntaxNode::Type::Block;
    syntax_list[0].data.block = block;
    syntax_list[1].type = AbstractSyntaxNode::Type::If;
    syntax_list[1].data.if_node = {cond, b1, b2};
    syntax_list[2].type = AbstractSyntaxNode::Type::Block;
    syntax_list[2].data.block = b1;
    syntax_list[3].type = AbstractSyntaxNode::Type::EndIf;
    syntax_list[3].data.end_if.merge = b2;
    syntax_list[4].type = AbstractSyntaxNode::Type::Block;
    syntax_list[4].data.block = b2;
    syntax_list[5].type = AbstractSyntaxNode::Type::Return;

    // Blocks are numbered in list order, $0 to $2, and the first value is %4, which fits a counter
    // that stands at 3 after three blocks and is raised before use.
    const ProgramDump dump = DumpProgramText({block, b1, b2}, syntax_list);
    EXPECT_EQ(dump.program, "Block $0 predecessors []\n" + Address(scc.Inst()) +
                                "%4     = GetScc (uses: 1)\n" + Address(cond.Inst()) +
                                "%5     = ConditionRef %4 (uses: 0)\n\n"
                                "Block $1 predecessors [$0]\n" +
                                Address(&b1->front()) + "         SetM0 #2\n\n"
                                "Block $2 predecessors [$0, $1]\n" +
                                Address(&b2->front()) + "         Epilogue\n\n");
    EXPECT_EQ(dump.syntax_list, "Block: $0\n"
                                "If: cond = %5, body = $1, merge = $2\n"
                                "Block: $1\n"
                                "EndIf: merge = $2\n"
                                "Block: $2\n"
                                "Return\n");
}

TEST_F(DumpFixture, SyntaxNodeLines) {
    Block* b1 = pools.NewBlock();
    Block* b2 = pools.NewBlock();
    const U1 cond = ir.GetExec();
    const std::map<const Block*, size_t> blocks{{block, 0}, {b1, 1}, {b2, 2}};
    const std::map<const Inst*, size_t> insts{{cond.Inst(), 8}};

    AbstractSyntaxNode node;
    const auto text = [&] { return DumpASLNode(node, blocks, insts); };
    node.type = AbstractSyntaxNode::Type::If;
    // An immediate condition prints as its value and needs no entry in insts.
    node.data.if_node = {ir.Imm1(false), b1, b2};
    EXPECT_EQ(text(), "If: cond = false, body = $1, merge = $2");
    node.data.if_node.cond = ir.Imm1(true);
    EXPECT_EQ(text(), "If: cond = true, body = $1, merge = $2");
    node.type = AbstractSyntaxNode::Type::Loop;
    node.data.loop = {block, b1, b2};
    EXPECT_EQ(text(), "Loop: body = $0, continue = $1, merge = $2");
    node.type = AbstractSyntaxNode::Type::Repeat;
    node.data.repeat = {cond, block, b2};
    EXPECT_EQ(text(), "Repeat: cond = %8, header = $0, merge = $2");
    node.type = AbstractSyntaxNode::Type::Break;
    // The order is condition, merge, skip: b2 prints as merge = $2 and b1 as skip = $1.
    node.data.break_node = {cond, b2, b1};
    EXPECT_EQ(text(), "Break: cond = %8, merge = $2, skip = $1");
    node.type = AbstractSyntaxNode::Type::Unreachable;
    EXPECT_EQ(text(), "Unreachable");
    node.type = static_cast<AbstractSyntaxNode::Type>(8);
    EXPECT_THAT(IrTest::FailureText([&] { (void)text(); }), HasSubstr("Unreachable code!"));
}

TEST_F(DumpFixture, NothingIsWrittenWhileTheSwitchIsOff) {
    const ::Test::TempFolder root{"shader_dump_off"};
    Common::FS::InitUserPaths(root.Path());
    // A value inherited from the environment could otherwise switch dumping on.
    unsetenv("QUARN_DUMP_SHADERS");
    ir.Epilogue();
    DumpProgram({block}, {}, "fs", 1, "");
    EXPECT_FALSE(std::filesystem::exists(
        Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps"));
}

} // namespace
} // namespace Shader::IR
