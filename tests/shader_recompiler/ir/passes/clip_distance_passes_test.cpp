/*
 * Checks the two halves of clip plane handling on hand-built shaders. On the vertex side,
 * LowerUserClipPlanes loads each enabled plane from a buffer and writes its distance to the
 * position as a clip distance output. On the fragment side, InjectClipDistanceAttributes adds one
 * input and discards on its components. The tests finish a program, run one pass and then walk the
 * block in order, since the place of the new instructions matters as much as their presence.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {
namespace {

using namespace Shader::Optimization;

struct VertexShader {
    TestProgram t;
    Shader::RuntimeInfo runtime{};
    // Declared after t because its initializer creates the block in that program.
    Block* b = t.NewBlock();

    // One bit per plane, with bit 0 for plane 0.
    explicit VertexShader(u32 mask) {
        t.info.hw_stage = Shader::HwStage::Vertex;
        t.info.sw_stage = Shader::SwStage::Vertex;
        runtime.hw_info.vertex.clip_plane_enable = mask;
    }
    // Emits one write per component at the end of the block, so a second call leaves a later,
    // complete position.
    void WritePosition() {
        IREmitter ir{*b};
        for (u32 comp = 0; comp < 4; ++comp) {
            ir.SetAttribute(Attribute::Position0, ir.GetAttribute(Attribute::Param0, comp), comp);
        }
    }
};

TEST(UserClipPlanes, EachEnabledPlaneGetsADistanceFromTheLastPosition) {
    // Enables planes 0 and 2, leaving a gap to show that numbers are not packed together.
    VertexShader v{0b000101};
    v.WritePosition();
    v.WritePosition();
    IREmitter{*v.b}.Epilogue();
    v.t.Finish();
    LowerUserClipPlanes(v.t.program, v.runtime);
    ASSERT_EQ(v.t.info.buffers.size(), 1u);
    EXPECT_EQ(v.t.info.buffers[0].binding_kind, Shader::BufferType::UserClipPlanes);
    EXPECT_EQ(v.t.info.buffers[0].access_types, static_cast<u32>(Type::F32));
    std::vector<u32> planes;
    std::vector<u32> components;
    const Inst* last_position = nullptr;
    for (const Inst& inst : *v.b) {
        if (inst.GetOpcode() == Opcode::LoadBufferF32x4) {
            EXPECT_EQ(inst.Arg(0), Value{0u});
            // The offset counts dwords, four to a plane, so plane 2 starts at 2 * 4 = 8.
            planes.push_back(inst.Arg(1).U32());
            // Inserted after the second position write.
            EXPECT_NE(last_position, nullptr);
        }
        if (inst.GetOpcode() == Opcode::SetAttribute) {
            if (inst.Arg(0).Attribute() == Attribute::Position0) {
                // Ends up as the write of component 3, so its value is the w that the last fused
                // step must use. A plane load seen before this point would mean the distances came
                // from the earlier position.
                last_position = &inst;
                EXPECT_TRUE(planes.empty());
            } else {
                EXPECT_EQ(inst.Arg(0).Attribute(), Attribute::ClipDistance);
                components.push_back(inst.Arg(2).U32());
                // x * p0 then three fused steps, the last with w.
                const Inst* const fma = inst.Arg(1).Inst();
                ASSERT_EQ(fma->GetOpcode(), Opcode::FPFma32);
                EXPECT_EQ(fma->Arg(0), last_position->Arg(1));
            }
        }
    }
    EXPECT_EQ(planes, (std::vector<u32>{0, 8}));
    EXPECT_EQ(components, (std::vector<u32>{0, 2}));
}

TEST(UserClipPlanes, OwnClipDistancesOrAnIncompletePositionGetNoCode) {
    VertexShader own{1};
    own.runtime.hw_info.vertex.num_outputs = 1;
    // The shader already exports a clip distance of its own here.
    own.runtime.hw_info.vertex.outputs[0][2] = Shader::Output::ClipDist0;
    own.WritePosition();
    own.t.Finish();
    LowerUserClipPlanes(own.t.program, own.runtime);
    // The buffer is still registered although no load is emitted.
    EXPECT_EQ(own.t.info.buffers.size(), 1u);
    EXPECT_EQ(own.t.Count(Opcode::LoadBufferF32x4), 0u);

    VertexShader partial{1};
    // Only x is written, so no full position exists to measure from.
    IREmitter{*partial.b}.SetAttribute(Attribute::Position0, IREmitter{*partial.b}.Imm32(1.0f), 0);
    partial.t.Finish();
    LowerUserClipPlanes(partial.t.program, partial.runtime);
    EXPECT_EQ(partial.t.Count(Opcode::LoadBufferF32x4), 0u);
}

TEST(ClipDistanceInputs, AFragmentStageDiscardsOnItsExtraInput) {
    TestProgram t;
    t.info.sw_stage = Shader::SwStage::Fragment;
    Shader::RuntimeInfo runtime{};
    runtime.hw_info.fragment.input_count = 3;
    runtime.hw_info.fragment.emulate_clip_distances = 1;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    ir.Prologue();
    ir.SetAttribute(Attribute::RenderTarget0, ir.Imm32(1.0f), 0);
    ir.Epilogue();
    t.Finish();
    Shader::InjectClipDistanceAttributes(t.program, runtime);
    // Inputs 0 to 2 were taken, so the added one is Param3 and the pass raises the count in the
    // runtime info.
    EXPECT_EQ(runtime.hw_info.fragment.input_count, 4u);
    EXPECT_EQ(t.Count(Opcode::DiscardCond), 4u);
    auto it = std::next(b->begin(), 2);
    for (u32 comp = 0; comp < 4; ++comp) {
        while (it->GetOpcode() != Opcode::DiscardCond) {
            ++it;
        }
        // Follows the discard to its comparison and on to the attribute read, expecting components
        // 0 to 3 in order.
        const Inst* const less = it->Arg(0).Inst();
        EXPECT_EQ(less->GetOpcode(), Opcode::FPOrdLessThan32);
        EXPECT_EQ(less->Arg(0).Inst()->Arg(0).Attribute(), Attribute::Param3);
        EXPECT_EQ(less->Arg(0).Inst()->Arg(1), Value{comp});
        ++it;
    }
    // The discards have to come before the epilogue, which stays the last instruction.
    EXPECT_EQ(b->back().GetOpcode(), Opcode::Epilogue);
}

} // namespace
} // namespace PassTest
