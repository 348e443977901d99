/*
 * Two entry points handle the two ends of clip distances. LowerUserClipPlanes scans the blocks for
 * position writes and puts the distance arithmetic behind the last one;
 * InjectClipDistanceAttributes puts its discards near the start of the fragment program. Both
 * change more than instructions: the first adds a buffer to the shader info, the second an input
 * to the fragment runtime info, so code that depends on either has to run afterwards.
 */
#include <array>
#include <optional>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"

// Afterwards a hardware vertex stage writes one clip distance per enabled
// user clip plane, computed from its final position and the plane equations
// of its clip-plane binding; and a fragment stage that emulates clip
// distances discards the fragments whose interpolated distances are negative.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;

constexpr u32 kMaxClipPlanes = 6;

bool ExportsClipDistances(const RuntimeInfo& runtime_info) {
    const HwVertexRuntimeInfo& vertex = runtime_info.hw_info.vertex;
    // The clamp keeps a count larger than the array from indexing past its end.
    const u32 outputs = std::min<u32>(vertex.num_outputs, static_cast<u32>(vertex.outputs.size()));
    for (u32 i = 0; i < outputs; ++i) {
        for (const Output output : vertex.outputs[i]) {
            // The range test needs ClipDist0 to ClipDist7 to be consecutive enumerators.
            if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
                return true;
            }
        }
    }
    return false;
}

// The first instruction after the first block's Prologue, where code that
// must run first in a program goes after.
IR::Block::iterator AfterPrologueImpl(IR::Program& program) {
    IR::Block& block = *program.blocks.front();
    auto it = std::find_if(block.begin(), block.end(),
                           [](const Inst& inst) { return inst.GetOpcode() == Opcode::Prologue; });
    ASSERT(it != block.end() && std::next(it) != block.end());
    return std::next(it, 2);
}

} // Anonymous namespace

IR::Block::iterator AfterPrologue(IR::Program& program) {
    return AfterPrologueImpl(program);
}

void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    if (info.hw_stage != HwStage::Vertex) {
        return;
    }
    // The binding is added before the mask is tested, so the buffer list of a hardware vertex
    // shader holds it whether or not a plane is enabled.
    BufferResource planes{};
    planes.binding_kind = BufferType::UserClipPlanes;
    planes.access_types = static_cast<u32>(IR::Type::F32);
    info.buffers.push_back(planes);
    const u32 binding = static_cast<u32>(info.buffers.size() - 1);
    const u32 mask = runtime_info.hw_info.vertex.clip_plane_enable;
    if (mask == 0) {
        return;
    }
    if (ExportsClipDistances(runtime_info)) {
        LOG_WARNING("Render.Vulkan",
                    "Skipping user clip plane lowering: shader {:#x} exports its own clip "
                    "distances",
                    info.program_hash);
        return;
    }
    // Latest value per component in block order; a component written twice keeps the second value.
    std::array<std::optional<IR::F32>, 4> position;
    Inst* last_write = nullptr;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() != Opcode::SetAttribute ||
                inst.Arg(0).Attribute() != IR::Attribute::Position0) {
                continue;
            }
            const u32 comp = inst.Arg(2).U32();
            if (comp < 4) {
                position[comp] = IR::F32{inst.Arg(1)};
            }
            last_write = &inst;
        }
    }
    // The dot product needs four components, so a shader that leaves one unwritten gets no
    // distances.
    if (last_write == nullptr ||
        std::any_of(position.begin(), position.end(), [](const auto& c) { return !c; })) {
        return;
    }
    // Inserting behind the last write places the arithmetic, in block order, after the writes
    // whose values it reuses.
    IR::IREmitter ir{*last_write->GetParent(),
                     std::next(IR::Block::InstructionList::s_iterator_to(*last_write))};
    for (u32 plane = 0; plane < kMaxClipPlanes; ++plane) {
        if ((mask >> plane & 1) == 0) {
            continue;
        }
        // A plane takes four consecutive floats, so plane 2 is loaded from index 8.
        const IR::Value equation =
            ir.LoadBufferF32(4, ir.Imm32(binding), ir.Imm32(4 * plane), IR::BufferInstInfo{});
        const auto p = [&](size_t k) { return IR::F32{ir.CompositeExtract(equation, k)}; };
        // Dot product of position and plane: (1, 2, 3, 1) with (0, 1, 0, -1) runs through 0, 2, 2
        // and ends at 1, a positive distance that is kept.
        IR::F32 distance{ir.FPMul(*position[0], p(0))};
        for (size_t k = 1; k < 4; ++k) {
            distance = IR::F32{ir.FPFma(*position[k], p(k), distance)};
        }
        ir.SetAttribute(IR::Attribute::ClipDistance, distance, plane);
    }
}

} // namespace Shader::Optimization

namespace Shader {

void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info) {
    HwFragmentRuntimeInfo& fragment = runtime_info.hw_info.fragment;
    if (fragment.emulate_clip_distances != 1 || program.info.sw_stage != SwStage::Fragment) {
        return;
    }
    // The new input takes the first free index: with 3 inputs it is Param3 and the count becomes
    // 4.
    const u32 input = fragment.input_count;
    ASSERT_MSG(input < fragment.input_semantics.size(), "No input left for clip distances");
    IR::IREmitter ir{*program.blocks.front(), Optimization::AfterPrologue(program)};
    const IR::Attribute attribute = IR::Attribute::Param0 + static_cast<int>(input);
    for (u32 comp = 0; comp < 4; ++comp) {
        ir.Discard(ir.FPLessThan(ir.GetAttribute(attribute, comp, 0), ir.Imm32(0.0f)));
    }
    // The extra input reads the parameter of its own number.
    fragment.input_semantics[input] = input;
    fragment.input_count = input + 1;
}

} // namespace Shader
