/*
 * Builds small IR programs by hand, so that a back end can be tested without translating a real
 * shader. TestProgram owns the blocks, the stage info and the syntax list; its node methods append
 * in call order, so they must be called in the order the structured program reads. Blocks can be
 * created and filled before they are placed, which lets a node name a block that comes later.
 * ScopedMotionAddresses is separate: it sets two global addresses for the length of a scope.
 */
#pragma once

#include <initializer_list>
#include <utility>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/runtime_info.h"

namespace SpirvTest {

// Publishes object-motion buffer addresses for one test and clears them
// after, as they are before the upscaling subsystem's set-up runs.
class ScopedMotionAddresses {
public:
    // The earlier values are not saved. The destructor writes zeros, so the end of a nested scope
    // also clears the outer scope's addresses.
    ScopedMotionAddresses(u64 positions, u64 params) {
        Shader::MotionVectors::positions_address = positions;
        Shader::MotionVectors::params_address = params;
    }
    ~ScopedMotionAddresses() {
        Shader::MotionVectors::positions_address = 0;
        Shader::MotionVectors::params_address = 0;
    }
    ScopedMotionAddresses(const ScopedMotionAddresses&) = delete;
    ScopedMotionAddresses& operator=(const ScopedMotionAddresses&) = delete;
};

// A structured IR program written node by node, as the structuring pass
// would lay it out: blocks in syntax-list order, phis first in their blocks.
struct TestProgram {
    // Members are built in this order and destroyed in reverse: program is made from info, and the
    // pools that own the blocks outlast the lists pointing at them.
    Shader::Pools pools;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info{};
    Shader::IR::Program program{info};

    // The stage pair is kept in both info and runtime_info, and is set from the same arguments so
    // that the two agree.
    TestProgram(Shader::SwStage sw, Shader::HwStage hw) {
        info.sw_stage = sw;
        info.hw_stage = hw;
        info.program_hash = 0x1234;
        runtime_info.sw_stage = sw;
        runtime_info.hw_stage = hw;
    }

    // Only allocates. The block is not part of the program until AddBlock places it.
    Shader::IR::Block* NewBlock() {
        return pools.NewBlock();
    }

    using NodeType = Shader::IR::AbstractSyntaxNode::Type;

    // The type says which member of the node's data applies, so each caller fills in just that
    // one, before appending another node.
    Shader::IR::AbstractSyntaxNode& Node(NodeType type) {
        auto& node = program.syntax_list.emplace_back();
        node.type = type;
        return node;
    }
    // Puts the block in the syntax list and the block list together, which keeps both in the same
    // order. Call it once for each block.
    void AddBlock(Shader::IR::Block* block) {
        Node(NodeType::Block).data.block = block;
        program.blocks.push_back(block);
    }
    void If(Shader::IR::U1 cond, Shader::IR::Block* body, Shader::IR::Block* merge) {
        auto& node = Node(NodeType::If).data.if_node;
        node.cond = cond, node.body = body, node.merge = merge;
    }
    void EndIf(Shader::IR::Block* merge) {
        Node(NodeType::EndIf).data.end_if.merge = merge;
    }
    void Loop(Shader::IR::Block* body, Shader::IR::Block* continue_block,
              Shader::IR::Block* merge) {
        auto& node = Node(NodeType::Loop).data.loop;
        node.body = body, node.continue_block = continue_block, node.merge = merge;
    }
    // The header named here is the block placed just before the Loop node, which the back edge
    // returns to.
    void Repeat(Shader::IR::U1 cond, Shader::IR::Block* header, Shader::IR::Block* merge) {
        auto& node = Node(NodeType::Repeat).data.repeat;
        node.cond = cond, node.loop_header = header, node.merge = merge;
    }
    void Break(Shader::IR::U1 cond, Shader::IR::Block* merge, Shader::IR::Block* skip) {
        auto& node = Node(NodeType::Break).data.break_node;
        node.cond = cond, node.merge = merge, node.skip = skip;
    }

    // One empty block that returns.
    void BuildReturnOnly() {
        AddBlock(NewBlock());
        Node(NodeType::Return);
    }

    // A phi of `type` at the end of the block's phis.
    static Shader::IR::Inst* Phi(
        Shader::IR::Block* block, Shader::IR::Type type,
        std::initializer_list<std::pair<Shader::IR::Block*, Shader::IR::Value>> operands) {
        // Steps over the phis already there, so phis stay in the order they were made and ahead of
        // other instructions, even when the block was filled first.
        auto position = block->begin();
        while (position != block->end() && position->GetOpcode() == Shader::IR::Opcode::Phi) {
            ++position;
        }
        Shader::IR::Inst* phi = &*block->PrependNewInst(position, Shader::IR::Opcode::Phi);
        // The opcode is the same for all phis, so the flags carry the value's type.
        phi->SetFlags(type);
        for (const auto& [predecessor, value] : operands) {
            phi->AddPhiOperand(predecessor, value);
        }
        return phi;
    }

    // Every kind of syntax node, and phis of the four scalar phi types:
    //   entry: If (true) { body } merge(phis) -> header(phi) Loop {
    //   body: Break (false) -> skip -> continue: Repeat (true) } exit(phi)
    //   Return.
    void BuildControlFlow() {
        using namespace Shader;
        using namespace Shader::IR;
        IR::Block *entry = NewBlock(), *body = NewBlock(), *merge = NewBlock(),
                  *header = NewBlock(), *loop_body = NewBlock(), *skip = NewBlock(),
                  *continue_block = NewBlock(), *exit = NewBlock();
        IREmitter entry_ir{*entry};
        const U1 cond = entry_ir.ConditionRef(entry_ir.Imm1(true));
        // Gives the U32 phi an operand that comes from an instruction, next to the immediate 7
        // from the other side.
        const U32 pc = entry_ir.GetPcLo(entry_ir.Imm32(5u));
        AddBlock(entry);
        If(cond, body, merge);
        IREmitter body_ir{*body};
        const U1 body_cond = body_ir.ConditionRef(body_ir.Imm1(false));
        AddBlock(body);
        EndIf(merge);
        Phi(merge, Type::U1, {{entry, Value{true}}, {body, body_cond}});
        Inst* const u32_phi = Phi(merge, Type::U32, {{entry, pc}, {body, Value{7u}}});
        // 1 << 40 does not fit in 32 bits, so a back end that narrowed the constant would lose it.
        Phi(merge, Type::U64, {{entry, Value{u64{1} << 40}}, {body, Value{u64{3}}}});
        Phi(merge, Type::F32, {{entry, Value{1.5f}}, {body, Value{-2.0f}}});
        AddBlock(merge);
        // Only the entry edge can be given yet. The loop's back edge is added below, because its
        // value is this phi itself.
        Inst* const counter = Phi(header, Type::U32, {{merge, Value{u32_phi}}});
        AddBlock(header);
        Loop(loop_body, continue_block, exit);
        IREmitter loop_ir{*loop_body};
        const U1 break_cond = loop_ir.ConditionRef(loop_ir.Imm1(false));
        AddBlock(loop_body);
        Break(break_cond, exit, skip);
        AddBlock(skip);
        IREmitter continue_ir{*continue_block};
        const U1 repeat_cond = continue_ir.ConditionRef(continue_ir.Imm1(true));
        AddBlock(continue_block);
        Repeat(repeat_cond, header, exit);
        // Completes the header phi with its second predecessor. The operand is the phi, so the
        // counter keeps the value it entered with: 7 when it came through body, 5 when not.
        counter->AddPhiOperand(continue_block, Value{counter});
        // The exit is reached from two places, the Break in loop_body and the Repeat in
        // continue_block, so its phi needs one operand for each.
        Phi(exit, Type::F32, {{loop_body, Value{1.0f}}, {continue_block, Value{2.0f}}});
        AddBlock(exit);
        Node(NodeType::Return);
    }

};

} // namespace SpirvTest
