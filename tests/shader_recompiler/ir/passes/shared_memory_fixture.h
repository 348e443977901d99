/*
 * Builds small compute programs for tests of the shared memory passes. A test constructs the
 * fixture, fills blocks through emitters, appends syntax nodes in program order and calls Finish
 * before it runs a pass with the fixture's program, runtime info and profile. The control flow
 * edges between blocks are added separately by the test and have to describe the same shape as the
 * nodes. Free helpers emit a standard LDS access pattern, build a condition from a chosen source
 * and count barriers.
 */
#pragma once

#include <algorithm>
#include <vector>

#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {

// A compute program of one group size and LDS size, built node by node as
// the structurizer would leave it, with the profile of a host whose
// subgroups are narrower than a wave.
struct SharedMemoryCompute {
    using AstNode = AbstractSyntaxNode;

    // All three are public, so a test can still change the program info or the profile between
    // construction and the pass.
    TestProgram t;
    Shader::RuntimeInfo runtime{};
    Shader::Profile profile{};

    SharedMemoryCompute(u32 threads, u32 lds, u32 subgroup = 8) {
        t.info.sw_stage = Shader::SwStage::Compute;
        t.info.hw_stage = Shader::HwStage::Compute;
        // The group is one-dimensional, so its thread count equals the threads argument.
        runtime.hw_info.compute.workgroup_size = {threads, 1, 1};
        runtime.hw_info.compute.lds_bytes = lds;
        profile.subgroup_size = subgroup;
        profile.nvidia_or_kosmickrisp = 1;
        // In bytes. Tests that need an LDS too big for the device ask for more than this, such as
        // 40000.
        profile.max_shared_memory_size = 32768;
    }
    void AddBlock(Block* block) {
        t.program.syntax_list.push_back(AstNode{.data = {.block = block}, .type = AstNode::Type::Block});
    }
    // The type tag says which member of data is in use, so each helper fills the member that
    // belongs to its tag.
    void AddIf(const U1& cond, Block* body, Block* merge) {
        AstNode node{.type = AstNode::Type::If};
        node.data.if_node = {cond, body, merge};
        t.program.syntax_list.push_back(node);
    }
    // Takes the same merge block as the matching AddIf; the node of that block itself follows
    // after this one.
    void AddEndIf(Block* merge) {
        AstNode node{.type = AstNode::Type::EndIf};
        node.data.end_if.merge = merge;
        t.program.syntax_list.push_back(node);
    }
    void AddLoop(Block* body, Block* continue_block, Block* merge) {
        AstNode node{.type = AstNode::Type::Loop};
        node.data.loop = {body, continue_block, merge};
        t.program.syntax_list.push_back(node);
    }
    // A true condition goes back to the header and a false one leaves to the merge, the opposite
    // sense of AddBreak, where true leaves the loop.
    void AddRepeat(const U1& cond, Block* header, Block* merge) {
        AstNode node{.type = AstNode::Type::Repeat};
        node.data.repeat = {cond, header, merge};
        t.program.syntax_list.push_back(node);
    }
    void AddBreak(const U1& cond, Block* merge, Block* skip) {
        AstNode node{.type = AstNode::Type::Break};
        node.data.break_node = {cond, merge, skip};
        t.program.syntax_list.push_back(node);
    }
    void AddReturn() {
        t.program.syntax_list.push_back(AstNode{.type = AstNode::Type::Return});
    }
    // Call it once, after the last node, since it closes the list with a Return. An extra
    // AddReturn before it gives a program with two returns.
    void Finish() {
        AddReturn();
        t.Finish();
    }
};

// Counts the shader's own barriers along with inserted ones, so a test whose program has a barrier
// must subtract the count taken before the pass.
inline long BarriersIn(const Block& block) {
    return std::count_if(block.begin(), block.end(),
                         [](const Inst& inst) { return inst.GetOpcode() == Opcode::Barrier; });
}

// Writes and then reads LDS, and ends with an instruction of another kind.
inline void WriteThenRead(IREmitter& ir) {
    // The write goes to address 0 and the read to address 4: the change of direction calls for a
    // barrier, even though the addresses do not overlap.
    ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
    const U32 read{ir.LoadShared(32, false, ir.Imm32(4u))};
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(read), 0);
}

// A source of the condition of an if or a loop exit.
enum class Source { LocalId, LocalIndex, LaneId, LaneCount, AtomicResult, WorkgroupId, Buffer };

// Emits the chosen value into the emitter's block and compares it, unsigned, with 10. Each
// enumerator needs its own case here, because there is no default to give value an instruction.
inline U1 ConditionOn(IREmitter& ir, Source source) {
    U32 value;
    switch (source) {
    case Source::LocalId:
        value = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
        break;
    case Source::LaneId:
        value = ir.LaneId();
        break;
    case Source::LaneCount:
        value = ir.MaskedBitCount(ir.Imm32(~0u), ir.Imm32(0u), false);
        break;
    case Source::AtomicResult:
        // This source is itself an LDS access in the block. Address 64 keeps it apart from the 0
        // and 4 that WriteThenRead uses.
        value = U32{ir.SharedAtomicIAdd(ir.Imm32(64u), ir.Imm32(1u), false)};
        break;
    case Source::WorkgroupId:
        value = ir.GetAttributeU32(Attribute::WorkgroupId, 0);
        break;
    case Source::LocalIndex:
        value = ir.GetAttributeU32(Attribute::LocalInvocationIndex);
        break;
    case Source::Buffer:
        value = U32{ir.LoadBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), {})};
        break;
    }
    return ir.ILessThan(value, ir.Imm32(10u), false);
}

} // namespace PassTest
