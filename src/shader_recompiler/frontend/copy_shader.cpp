/*
 * Walks a copy shader once, in program order, to find which attribute component each ring offset
 * feeds. Scalar moves and constant arithmetic fill a table of known SGPR values, buffer loads use
 * it to note the ring offset each VGPR was loaded from, and exports join those offsets to their
 * targets. An export is matched only if the loads that fill its registers come before it.
 */
#include <algorithm>
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader {

namespace {

constexpr u32 kCopyShaderMarker = 0xBEEB03FF;
constexpr u32 kUnknown = 0xFFFFFFFF;
constexpr u32 kRingVgprs = 64;

u32 SignExtend16(u64 simm) {
    return static_cast<u32>(static_cast<s32>(static_cast<s16>(simm & 0xFFFF)));
}

// Codes for positive constants start one above the zero code, so 129 - 128 gives 1. Zero has a
// kind of its own and does not pass the assertion.
u32 InlineInteger(const Gcn::InstOperand& operand) {
    ASSERT(operand.kind == Gcn::OperandKind::InlineIntPositive);
    return operand.raw - static_cast<u32>(Gcn::OperandKind::ConstZero);
}

// The value an s_mov_b32 source gives when the parse can tell.
u32 MovedValue(const Gcn::InstOperand& source, const std::array<u32, 256>& tracked) {
    switch (source.kind) {
    case Gcn::OperandKind::LiteralConst:
        return source.raw;
    case Gcn::OperandKind::ConstZero:
        return 0;
    case Gcn::OperandKind::InlineIntPositive:
        return InlineInteger(source);
    case Gcn::OperandKind::InlineIntNegative:
        // Negative codes count downwards from -1: 193 gives 193 - 1 - 193 = -1, and 208 gives -16.
        return static_cast<u32>(static_cast<s32>(Gcn::OperandKind::InlineIntNegative) - 1 -
                                static_cast<s32>(source.raw));
    case Gcn::OperandKind::ScalarReg:
        return tracked[source.raw];
    default:
        return kUnknown;
    }
}

} // namespace

CopyShaderData ParseCopyShader(std::span<const u32> code) {
    ASSERT_MSG(!code.empty() && code.front() == kCopyShaderMarker,
               "First instruction is not s_mov_b32 vcc_hi, #imm");
    std::array<u32, 256> tracked;
    tracked.fill(kUnknown);
    std::array<u32, kRingVgprs> ring_offsets;
    ring_offsets.fill(kUnknown);
    u32 highest_target = static_cast<u32>(IR::Attribute::Position0);
    CopyShaderData data;

    Gcn::GcnCodeSlice slice{code};
    Gcn::GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        const Gcn::GcnInst inst = decoder.decodeInstruction(slice);
        const u32 dest = inst.dests[0].raw & 0xFF;
        switch (inst.opcode) {
        case Gcn::Opcode::S_MOV_B32:
            tracked[dest] = MovedValue(inst.sources[0], tracked);
            break;
        case Gcn::Opcode::S_MOVK_I32:
            tracked[dest] = SignExtend16(inst.control.sopk.simm);
            break;
        case Gcn::Opcode::S_ADDK_I32:
            tracked[dest] += SignExtend16(inst.control.sopk.simm);
            break;
        case Gcn::Opcode::S_LSHL_B32:
            tracked[dest] = InlineInteger(inst.sources[0]) << (InlineInteger(inst.sources[1]) % 32);
            break;
        case Gcn::Opcode::S_BFM_B32: {
            const u32 width = InlineInteger(inst.sources[0]) % 32;
            // A width of 3 and a shift of 4 give ((1 << 3) - 1) << 4 = 0x70.
            tracked[dest] = ((1u << width) - 1) << (InlineInteger(inst.sources[1]) % 32);
            break;
        }
        case Gcn::Opcode::BUFFER_LOAD_DWORD: {
            const u32 vgpr = inst.sources[1].raw;
            ASSERT_MSG(vgpr < kRingVgprs, "offsets array for geometry shaders is too short");
            u32 offset = static_cast<u32>(inst.control.mubuf.offset);
            const Gcn::InstOperand& soffset = inst.sources[3];
            // A register offset must have a known value here, or the attribute would be filed
            // under the wrong slot. With 0x400 in the register and 0x10 in the instruction, the
            // ring offset is 0x410.
            if (soffset.kind != Gcn::OperandKind::ConstZero) {
                const u32 value = tracked[soffset.raw & 0xFF];
                ASSERT(value != kUnknown);
                offset += value;
            }
            ring_offsets[vgpr] = offset;
            ++data.vertex_dwords;
            break;
        }
        case Gcn::Opcode::EXP: {
            const u32 target = static_cast<u32>(inst.control.exp.target);
            const u32 sources = std::min<u32>(inst.source_count, 4);
            for (u32 i = 0; i < sources; ++i) {
                const u32 vgpr = inst.sources[i].raw;
                if (((inst.control.exp.en >> i) & 1) == 0 || vgpr >= kRingVgprs ||
                    ring_offsets[vgpr] == kUnknown) {
                    continue;
                }
                data.slot_map[ring_offsets[vgpr]] = {static_cast<IR::Attribute>(target), i};
                highest_target = std::max(highest_target, target);
            }
            break;
        }
        default:
            break;
        }
    }
    // Only parameter exports count; positions alone leave no parameters.
    if (highest_target >= static_cast<u32>(IR::Attribute::Param0)) {
        // A highest target of Param0 + 2 gives 3 parameters, even if a lower one was not exported
        // from the ring.
        data.param_count = highest_target - static_cast<u32>(IR::Attribute::Param0) + 1;
    }
    if (data.slot_map.size() >= 2) {
        const auto first = data.slot_map.begin();
        // Keys 0 and 0x400 lie 1024 apart, and 1024 >> 6 gives 16. With fewer than two slots there
        // is no gap to measure, so the field is left as constructed.
        data.slot_vertices = (std::next(first)->first - first->first) >> 6;
    }
    return data;
}

} // namespace Shader
