// Expands the GCN operations SPIR-V has no counterpart for: afterwards no
// MaskedBitCount32 or FPCmpClass32 remains, and bit-field extracts of the
// packed ancillary fragment input read the sample or render target index.

#include "common/assert.h"
#include "shader_recompiler/ir/float_class.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using IR::Attribute;
using IR::Inst;
using IR::Opcode;
using IR::U32;
using IR::Value;

namespace {

// Counts the set bits of mask that stand for lanes below the current one and adds base. The third
// argument tells which 32-lane half mask covers. Lane 40 sees all ones for half 0 and 0xFF for
// half 1; lane 5 sees 0x1F and 0, so for the upper half its result is just base.
void LowerMaskedBitCount(Inst& inst) {
    IR::IREmitter ir{inst};
    const U32 mask{inst.Arg(0)};
    const U32 base{inst.Arg(1)};
    const Value half = inst.Arg(2);
    const auto lanes_below = [&](u32 comp) { return ir.GetAttributeU32(Attribute::SubgroupLtMask, comp); };
    // A half known only at run time needs both components read and a select between them.
    const U32 below = half.IsImmediate()
                          ? lanes_below(half.U1() ? 1 : 0)
                          : U32{ir.Select(IR::U1{half}, lanes_below(1), lanes_below(0))};
    inst.ReplaceUsesWith(ir.IAdd(ir.BitCount(ir.BitwiseAnd(mask, below)), base));
}

bool IsAncillaryRead(const Value& value) {
    const Inst* const producer = value.TryInst();
    return producer != nullptr && producer->GetOpcode() == Opcode::GetAttributeU32 &&
           producer->Arg(0).Attribute() == Attribute::PackedAncillary;
}

// Only the extract is replaced: the attribute read keeps serving its other
// users.
void LowerAncillaryExtract(Inst& inst) {
    // Extracts of other values pass through untouched, as does an ancillary extract with a
    // run-time offset or count, because its field can't be told here.
    if (!IsAncillaryRead(inst.Arg(0)) || !inst.Arg(1).IsImmediate() ||
        !inst.Arg(2).IsImmediate()) {
        return;
    }
    const u32 offset = inst.Arg(1).U32();
    const u32 count = inst.Arg(2).U32();
    const auto read_field = [&](Attribute attribute, u32 field_offset, u32 field_bits) {
        IR::IREmitter ir{inst};
        const U32 base = ir.GetAttributeU32(attribute, 0);
        // The attribute is taken to hold the field from bit 0 up, so reading the whole field needs
        // no extract. A narrower one is rebased: offset 18 with 3 bits becomes an extract of 3
        // bits at offset 2 of the render target index.
        if (offset == field_offset && count == field_bits) {
            return base;
        }
        return ir.BitFieldExtract(base, ir.Imm32(offset - field_offset), ir.Imm32(count));
    };
    if (offset >= 8 && offset + count <= 12) {
        inst.ReplaceUsesWith(read_field(Attribute::SampleIndex, 8, 4));
    } else if (offset >= 16 && offset + count <= 27) {
        inst.ReplaceUsesWith(read_field(Attribute::RenderTargetIndex, 16, 11));
    } else {
        // Reached by an extract outside both fields or across the edge of one, such as offset 10
        // with 4 bits, which ends at 14 and not within 12.
        UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}",
                        offset, count);
    }
}

void LowerClassCompare(Inst& inst) {
    const Value mask = inst.Arg(1);
    // The mask decides which class tests are emitted, so it has to be known while the shader is
    // being compiled.
    ASSERT_MSG(mask.IsImmediate(), "Unable to resolve compare operation");
    IR::IREmitter ir{inst};
    inst.ReplaceUsesWith(IR::FloatClassTest(ir, IR::F32{inst.Arg(0)}, mask.U32()));
}

} // namespace

void LowerHardwareIntrinsics(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            switch (inst.GetOpcode()) {
            case Opcode::MaskedBitCount32:
                LowerMaskedBitCount(inst);
                break;
            case Opcode::BitFieldUExtract:
                LowerAncillaryExtract(inst);
                break;
            case Opcode::FPCmpClass32:
                LowerClassCompare(inst);
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
