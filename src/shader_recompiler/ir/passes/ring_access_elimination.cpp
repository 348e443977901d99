/*
 * An access's byte offset is split into an attribute, one per 16 bytes, and a component, one per
 * dword. The hardware stage picks one of three rewrites, and other stages are left unchanged.
 * Export stores and geometry loads share one layout, Position0 first and Param0 next, so the two
 * must change together, while local stores start at Param0. Geometry stores instead look their
 * offset up in the slot map of the copy shader, which is therefore parsed before the blocks are
 * walked. Values are bit-cast between U32 and F32, never converted.
 */
#include <span>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"

// Afterwards an export, local or geometry stage no longer goes through the
// ES-to-GS or GS-to-VS rings or the LS output LDS: ring and LDS stores are
// output attribute writes and ring loads input attribute reads; a geometry
// stage knows from its copy shader where each ring offset lands.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;

// Both bits are required: a buffer store or load with just one of them set stays a buffer access.
bool IsRingAccess(const Inst& inst) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    return flags.slc != 0 && flags.glc != 0;
}

IR::Attribute ParamAttribute(u32 index) {
    return IR::Attribute::Param0 + static_cast<int>(index);
}

// The value must already have type F32, so callers pass it through AsF32 first. The write is
// emitted before inst is invalidated, because inst marks the place for it.
void ReplaceWithAttributeWrite(Inst& inst, IR::Attribute attribute, const IR::Value& value,
                               u32 comp) {
    IR::IREmitter ir{inst};
    ir.SetAttribute(attribute, IR::F32{value}, comp);
    inst.Invalidate();
}

IR::F32 AsF32(IR::IREmitter& ir, const IR::Value& value) {
    return value.Type() == IR::Type::F32 ? IR::F32{value} : ir.BitCast<IR::F32, IR::U32>(IR::U32{value});
}

void EliminateExportRing(IR::Program& program, const RuntimeInfo& runtime_info) {
    // The stage value is in dwords: 8 allows byte offsets 0 to 31.
    const u32 vertex_bytes = 4 * runtime_info.hw_info.export_stage.value;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() != Opcode::StoreBufferU32 || !IsRingAccess(inst)) {
                continue;
            }
            // Only the constant offset in the flags picks the target. Offset 36 gives 36 >> 4 = 2,
            // hence Param1, and (36 >> 2) & 3 = 1, its second component.
            const u32 offset = inst.Flags<IR::BufferInstInfo>().offset;
            ASSERT(offset < vertex_bytes);
            const IR::Attribute attribute =
                offset < 16 ? IR::Attribute::Position0 : ParamAttribute((offset >> 4) - 1);
            IR::IREmitter ir{inst};
            ReplaceWithAttributeWrite(inst, attribute, AsF32(ir, inst.Arg(2)), (offset >> 2) & 3);
        }
    }
}

void EliminateLocalLds(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::WriteSharedU32 && op != Opcode::WriteSharedU64) {
                continue;
            }
            // The attribute is fixed while the shader is compiled, so the address has to be a
            // constant.
            ASSERT(inst.Arg(0).IsImmediate());
            const u32 address = inst.Arg(0).U32();
            IR::IREmitter ir{inst};
            if (op == Opcode::WriteSharedU32) {
                ir.SetAttribute(ParamAttribute(address >> 4), AsF32(ir, inst.Arg(1)),
                                (address >> 2) & 3);
            } else {
                // Each half works out its own target, because a 64-bit write can straddle two
                // attributes: address 12 fills component 3 of Param0 and then, at 16, component 0
                // of Param1.
                const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                for (u32 dword = 0; dword < 2; ++dword) {
                    const u32 at = address + 4 * dword;
                    ir.SetAttribute(ParamAttribute(at >> 4),
                                    AsF32(ir, ir.CompositeExtract(halves, dword)), (at >> 2) & 3);
                }
            }
            inst.Invalidate();
        }
    }
}

// Returns one constant part of a ring load's three-part address. A part computed at run time stops
// here, as it can't name a fixed vertex or attribute.
u32 ImmediateComponent(const Inst& load, size_t index) {
    const Inst* const address = load.Arg(1).TryInst();
    ASSERT_MSG(address != nullptr && address->GetOpcode() == Opcode::CompositeConstructU32x3 &&
                   address->Arg(index).IsImmediate(),
               "GS ring read with a computed address");
    return address->Arg(index).U32();
}

void EliminateGeometryRings(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    const HwGeometryRuntimeInfo& geometry = runtime_info.hw_info.geometry;
    const std::span<const u32> copy_code{reinterpret_cast<const u32*>(geometry.vs_copy),
                                         static_cast<size_t>(geometry.vs_copy_dwords)};
    info.copy_shader = ParseCopyShader(copy_code);
    const CopyShaderData& copy = info.copy_shader;
    u32 item_size = geometry.out_vertex_data_size;
    // The larger size wins. With too small a size ring_dwords shrinks, and the modulo below would
    // fold different outputs onto one key. A vertex_dwords of 0 keeps the runtime size.
    if (copy.vertex_dwords != 0 && item_size < copy.vertex_dwords) {
        LOG_WARNING("Render.Vulkan",
                    "VERT_ITEMSIZE {} is different than actual number of dwords per vertex {}",
                    item_size, copy.vertex_dwords);
        item_size = copy.vertex_dwords;
    }
    const u32 spacing_bytes = 4 * copy.slot_vertices;
    const u32 ring_dwords = 4 * geometry.output_vertices * item_size;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if ((op != Opcode::StoreBufferU32 && op != Opcode::LoadBufferU32) ||
                !IsRingAccess(inst)) {
                continue;
            }
            if (op == Opcode::StoreBufferU32) {
                // Without two copy-shader slots or an output vertex the ring
                // layout is unknown: there is nothing to map the store to.
                ASSERT_MSG(spacing_bytes != 0 && ring_dwords != 0,
                           "GS ring store without a vertex layout (spacing {}, ring {})",
                           copy.slot_vertices, ring_dwords);
                const u32 offset = inst.Flags<IR::BufferInstInfo>().offset;
                // Rounding down gives all offsets within one spacing the same key. With a spacing
                // of 16 and ring_dwords of 128, offset 40 rounds to 32 and gives key 512; offset
                // 168 rounds to 160, wraps to 32 and gives 512 too.
                const u32 key = 16 * ((spacing_bytes * (offset / spacing_bytes)) % ring_dwords);
                const auto it = copy.slot_map.find(key);
                ASSERT_MSG(it != copy.slot_map.end(), "GS ring offset {:#x} is not copied", key);
                const auto [attribute, comp] = it->second;
                IR::IREmitter ir{inst};
                const IR::F32 value = AsF32(ir, inst.Arg(2));
                if (attribute >= IR::Attribute::Position0 && attribute <= IR::Attribute::Position3) {
                    IR::ExportPosition(ir, geometry, false, attribute, comp, value);
                } else {
                    ir.SetAttribute(attribute, value, comp);
                }
                inst.Invalidate();
                continue;
            }
            const auto flags = inst.Flags<IR::BufferInstInfo>();
            // The vertex is in component 0 when idxen is set and in component 1 otherwise, scaled
            // by 4: a value of 8 reads vertex 2.
            const u32 vertex = ImmediateComponent(inst, flags.idxen != 0 ? 0 : 1) >> 2;
            const u32 ring_offset = ImmediateComponent(inst, 2);
            // Here a dword takes 256 bytes and an attribute 1024, 64 times the export side's
            // offsets. Ring offset 2816 gives 2816 / 1024 - 1 = 1, so Param1, and (2816 >> 8) & 3
            // = 3, just as export offset 44 does.
            const IR::Attribute attribute = ring_offset < 1024
                                                ? IR::Attribute::Position0
                                                : ParamAttribute(ring_offset / 1024 - 1);
            IR::IREmitter ir{inst};
            inst.ReplaceUsesWith(ir.BitCast<IR::U32, IR::F32>(
                ir.GetAttribute(attribute, (ring_offset >> 8) & 3, vertex)));
        }
    }
}

} // Anonymous namespace

void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info) {
    switch (program.info.hw_stage) {
    case HwStage::Export:
        return EliminateExportRing(program, runtime_info);
    case HwStage::Local:
        return EliminateLocalLds(program);
    case HwStage::Geometry:
        return EliminateGeometryRings(program, runtime_info);
    default:
        return;
    }
}

} // namespace Shader::Optimization
