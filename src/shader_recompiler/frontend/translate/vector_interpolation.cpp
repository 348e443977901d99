/*
 * Translates the fragment shader's interpolation instructions and records for each input how the
 * host is to qualify and sample it. The guest interpolates in two halves, P1 with the first
 * barycentric and P2 with the second. Normally the host does it all in the attribute read at P2,
 * and P1 emits nothing. With manual interpolation both halves are computed from per-vertex values,
 * and P2 picks up the partial result P1 left in the destination register. The chosen modes are
 * stored in info.interp_modes under the input's index.
 */
#include <array>
#include <utility>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

// The two bytes of an input's interpolation record: how the host input is
// qualified, then how it is sampled.
constexpr u8 kSmooth = 1;
constexpr u8 kNoPerspective = 2;
constexpr u8 kPerVertex = 3;
constexpr u8 kFlat = 4;
constexpr u8 kCentre = 0;
constexpr u8 kCentroid = 5;
constexpr u8 kSample = 6;

using InterpolationRecord = std::array<u8, 2>;

// What the pipeline says of one fragment input.
struct FragmentInput {
    bool is_default; // the input reads a constant, not the previous stage
    bool is_flat;
    u32 default_index;
};

// Splits one word into bytes: bits 8 to 15 tell a default input, 16 to 23 a flat one, and 24 to 31
// hold the default's index. 0x01000100 is a default input that reads (0, 0, 0, 1).
FragmentInput InputOf(const RuntimeInfo& runtime_info, u32 index) {
    const u32 word = runtime_info.hw_info.fragment.input_semantics.at(index);
    return {((word >> 8) & 0xFF) != 0, ((word >> 16) & 0xFF) != 0, (word >> 24) & 0xFF};
}

constexpr std::array<std::array<f32, 4>, 4> kDefaultValues{{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
}};

// The record that the barycentric pair a guest instruction interpolates with
// asks of the host input.
InterpolationRecord GetInterpolation(IR::Attribute barycentric) {
    using IR::Attribute;
    switch (barycentric) {
    case Attribute::BaryCoordNoPersp:
        return {kNoPerspective, kCentre};
    case Attribute::BaryCoordNoPerspCentroid:
        return {kNoPerspective, kCentroid};
    case Attribute::BaryCoordNoPerspSample:
        return {kNoPerspective, kSample};
    case Attribute::BaryCoordSmooth:
        return {kSmooth, kCentre};
    case Attribute::BaryCoordSmoothCentroid:
        return {kSmooth, kCentroid};
    case Attribute::BaryCoordSmoothSample:
        return {kSmooth, kSample};
    case Attribute::BaryCoordPullModel:
        return {kSmooth, kCentre};
    default:
        UNREACHABLE_MSG("Unhandled barycentric attribute {}", IR::NameOf(barycentric));
    }
}

struct InterpOperands {
    u32 index;
    u32 channel;
    IR::Attribute attribute;
};

InterpOperands OperandsOf(const GcnInst& inst) {
    const u32 index = static_cast<u32>(inst.control.vintrp.attr);
    return {index, static_cast<u32>(inst.control.vintrp.chan), IR::Attribute::Param0 + index};
}

} // namespace

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
        return V_INTERP_P1_F32(inst);
    case Opcode::V_INTERP_P2_F32:
        return V_INTERP_P2_F32(inst);
    case Opcode::V_INTERP_MOV_F32:
        return V_INTERP_MOV_F32(inst);
    default:
        LogMissingOpcode(inst);
    }
}

void Translator::V_INTERP_P1_F32(const GcnInst& inst) {
    // The host interpolates the whole expression when P2 reads the input.
    if (!profile.needs_manual_interpolation) {
        return;
    }
    const auto [index, channel, attribute] = OperandsOf(inst);
    const FragmentInput input = InputOf(runtime_info, index);
    // A constant input has nothing to interpolate; P2 writes the constant without looking at a
    // partial result.
    if (input.is_default && !input.is_flat) {
        return;
    }
    const IR::F32 p0 = ir->GetAttribute(attribute, channel, 0);
    const IR::F32 p1 = ir->GetAttribute(attribute, channel, 1);
    const IR::F32 i = GetSrc<IR::F32>(inst.sources[0]);
    const IR::F32 difference{ir->FPSub(p1, p0)};
    // Computes p0 + (p1 - p0) * i, to which P2 adds (p2 - p0) * j. With p0 = 2, p1 = 6, p2 = 4, i
    // = 0.5 and j = 0.25, the partial result is 4 and the final one 4.5.
    SetDst(inst.dests[0], IR::F32{ir->FPFma(difference, i, p0)});
}

void Translator::V_INTERP_P2_F32(const GcnInst& inst) {
    const auto [index, channel, attribute] = OperandsOf(inst);
    const FragmentInput input = InputOf(runtime_info, index);
    if (input.is_default) {
        ASSERT(!input.is_flat);
        ASSERT(input.default_index < kDefaultValues.size());
        SetDst(inst.dests[0], ir->Imm32(kDefaultValues[input.default_index][channel]));
        return;
    }
    ASSERT(!input.is_flat);
    if (profile.needs_manual_interpolation) {
        const IR::F32 p0 = ir->GetAttribute(attribute, channel, 0);
        const IR::F32 p2 = ir->GetAttribute(attribute, channel, 2);
        const IR::F32 j = GetSrc<IR::F32>(inst.sources[0]);
        const IR::F32 difference{ir->FPSub(p2, p0)};
        // The destination is also an input here: it must still hold what P1 wrote.
        const IR::F32 partial = GetSrc<IR::F32>(inst.dests[0]);
        // Only the qualifier byte changes, since the weights come from guest registers and not
        // from host sampling.
        info.interp_modes[index][0] = kPerVertex;
        SetDst(inst.dests[0], IR::F32{ir->FPFma(difference, j, partial)});
        return;
    }
    // Only the fragment prologue's barycentric VGPRs are known; any other
    // register holds nothing the host can interpolate with.
    const u32 vgpr = inst.sources[0].raw;
    // The stand-by attribute is one GetInterpolation has no case for, so an unknown register ends
    // in its unreachable branch instead of a guessed mode.
    const IR::Attribute barycentric =
        vgpr < interp_slots.size() ? interp_slots[vgpr] : IR::Attribute::RenderTarget0;
    info.interp_modes[index] = GetInterpolation(barycentric);
    SetDst(inst.dests[0], ir->GetAttribute(attribute, channel, 0));
}

void Translator::V_INTERP_MOV_F32(const GcnInst& inst) {
    const u32 selector = inst.sources[0].raw;
    ASSERT_MSG(selector < 3, "Invalid V_INTERP_MOV_F32 selector {}", selector);
    constexpr u32 kP0 = 2;
    const auto [index, channel, attribute] = OperandsOf(inst);
    const FragmentInput input = InputOf(runtime_info, index);
    const bool per_vertex_access =
        profile.support_explicit_vertex_parameter || profile.support_fragment_barycentric;
    if (selector != kP0 && !input.is_flat) {
        // For an input that is not flat, P10 and P20 are differences between vertices, which
        // cannot be formed without access to single vertices.
        ASSERT(per_vertex_access);
    }
    IR::F32 value;
    if (per_vertex_access) {
        info.interp_modes[index][0] = kPerVertex;
        // P10 reads vertex 1, P20 vertex 2, P0 vertex 0.
        value = ir->GetAttribute(attribute, channel, (selector + 1) % 3);
        // Selectors 0 and 1 become p1 - p0 and p2 - p0, the same differences the manual path
        // multiplies by i and j. A flat default input delivers the vertex value itself.
        if (selector != kP0 && !(input.is_default && input.is_flat)) {
            value = IR::F32{ir->FPSub(value, ir->GetAttribute(attribute, channel, 0))};
        }
    } else {
        info.interp_modes[index][0] = kFlat;
        value = ir->GetAttribute(attribute, channel, 0);
    }
    SetDst(inst.dests[0], value);
}

} // namespace Shader::Gcn
