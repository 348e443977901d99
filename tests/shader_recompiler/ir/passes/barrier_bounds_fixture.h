/*
 * Builds small compute programs for the shared memory bounds and uniform barrier passes.
 * BoundsCompute holds the program with its runtime info and profile and appends syntax nodes;
 * BarrierIf fills one with an if around a barrier, then runs the barrier pass and returns what it
 * printed. Blocks and nodes go in first and Finish comes last, before a pass runs: BarrierIf calls
 * it in its constructor, while direct users of BoundsCompute call it themselves.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {

// A compute program of one group size, LDS size and hash, built node by node.
struct BoundsCompute {
    using AstNode = AbstractSyntaxNode;

    TestProgram t;
    Shader::RuntimeInfo runtime{};
    Shader::Profile profile{};

    // With a group of {threads, 1, 1} the local invocation index runs from 0 to threads - 1. The
    // LDS size is in bytes.
    BoundsCompute(u32 threads, u32 lds, u64 hash = 0x1234) {
        t.info.sw_stage = Shader::SwStage::Compute;
        t.info.hw_stage = Shader::HwStage::Compute;
        t.info.program_hash = hash;
        runtime.hw_info.compute.workgroup_size = {threads, 1, 1};
        runtime.hw_info.compute.lds_bytes = lds;
        profile.subgroup_size = 8;
        // An LDS of 32768 bytes fills this limit, leaving no space behind it for redirected
        // accesses.
        profile.max_shared_memory_size = 32768;
    }
    void Add(AstNode node) {
        t.program.syntax_list.push_back(node);
    }
    void AddBlock(Block* block) {
        Add(AstNode{.data = {.block = block}, .type = AstNode::Type::Block});
    }
};

// pre: the LDS write before the if; body: write, barrier, read; merge: a phi
// of the read value and the value from before.
struct BarrierIf {
    using AstNode = AbstractSyntaxNode;

    // UniformBarrierTag gives a tag for this hash, but not for the default one. The body's highest
    // write, at 255 * 4 = 1020, lies well inside the 4096 bytes.
    BoundsCompute c{256, 4096, 0xF8FA9165};
    // Must be declared after c, since its initializer uses c.t and members are initialized in
    // declaration order.
    std::vector<Block*> b = c.t.NewBlocks(3);
    Inst* phi;
    Inst* body_write;
    U1 cond;

    // What extra emits lands at the end of the body, after the read. With uniform set, the
    // condition tests the workgroup id, which is the same for the whole group.
    explicit BarrierIf(const std::function<void(IREmitter&)>& extra = {}, bool uniform = false,
                       bool third_edge = false) {
        b[0]->AddBranch(b[1]);
        b[0]->AddBranch(b[2]);
        b[1]->AddBranch(b[2]);
        IREmitter pre{*b[0]};
        const U32 index = pre.GetAttributeU32(Attribute::LocalInvocationIndex);
        // On the index, 64 of the 256 invocations enter the body, so the others would miss its
        // barrier.
        cond = pre.ILessThan(uniform ? pre.GetAttributeU32(Attribute::WorkgroupId, 0) : index,
                             pre.Imm32(64u), false);
        IREmitter body{*b[1]};
        body.WriteShared(32, index, body.ShiftLeftLogical(index, body.Imm32(2u)));
        // Taken before the barrier is emitted, while the store is still the last instruction.
        body_write = &*std::prev(b[1]->end());
        body.Barrier();
        const Value read = body.LoadShared(32, false, body.Imm32(0u));
        if (extra) {
            extra(body);
        }
        phi = &*b[2]->PrependNewInst(b[2]->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
        phi->AddPhiOperand(b[1], read);
        phi->AddPhiOperand(b[0], Value{7u});
        if (third_edge) {
            // Repeats b[0] as a source, so the phi has three operands although its block has two
            // predecessors.
            phi->AddPhiOperand(b[0], Value{8u});
        }
        IREmitter merge{*b[2]};
        merge.SetAttribute(Attribute::Param0, merge.BitCast<F32, U32>(U32{Value{phi}}), 0);
        c.AddBlock(b[0]);
        AstNode if_node{.type = AstNode::Type::If};
        if_node.data.if_node = {cond, b[1], b[2]};
        c.Add(if_node);
        c.AddBlock(b[1]);
        AstNode end_if{.type = AstNode::Type::EndIf};
        end_if.data.end_if.merge = b[2];
        c.Add(end_if);
        c.AddBlock(b[2]);
        c.Add(AstNode{.type = AstNode::Type::Return});
        c.t.Finish();
    }
    std::string Run() {
        Shader::Optimization::SetUniformBarrierGpu(true);
        testing::internal::CaptureStdout();
        Shader::Optimization::UniformBarrierPass(c.t.program, c.runtime, c.profile);
        return testing::internal::GetCapturedStdout();
    }
    // Node 0 is the block before the if, so the if is node 1.
    const AstNode& If() const {
        return c.t.program.syntax_list[1];
    }
};

} // namespace PassTest
