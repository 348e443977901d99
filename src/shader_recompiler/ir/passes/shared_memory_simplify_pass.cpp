/*
 * Rewrites 16-bit and 64-bit LDS loads and writes into operations on 32-bit words, and reports
 * which widths a program uses. The pass first looks for 64-bit atomics, since they are not
 * rewritten here and decide whether 64-bit loads and writes stay whole, then goes through the
 * instructions of every block. Each split helper emits its replacement in front of the old
 * instruction, then either invalidates that one or redirects its uses. The two Calculate functions
 * return IR::Type values used as bits.
 */
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"

// Afterwards, on a device without explicit workgroup memory layout, a
// compute shader's LDS is accessed in 32-bit words only, except that 64-bit
// accesses stay in a shader that has 64-bit LDS atomics. A 16-bit write
// updates its half of the word with two atomics, so a neighbour's write to
// the other half is never lost.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;

void SplitWrite16(Inst& inst) {
    IR::IREmitter ir{inst};
    const IR::U32 address{inst.Arg(0)};
    // Bit position of the half inside its word: (address & 2) << 3 is 0 or 16. Address 6 gives
    // word 4 and offset 16.
    const IR::U32 offset = ir.ShiftLeftLogical(ir.BitwiseAnd(address, ir.Imm32(2u)), ir.Imm32(3u));
    const IR::U32 aligned = ir.BitwiseAnd(address, ir.Imm32(0xFFFFFFFCu));
    const IR::U32 value = ir.UConvert(32, IR::U16{inst.Arg(1)});
    // The half has to be cleared first, because the Or can only set bits. At offset 16 keep is
    // 0x0000FFFF, so the And preserves the lower half.
    const IR::U32 keep = ir.BitwiseNot(ir.ShiftLeftLogical(ir.Imm32(0xFFFFu), offset));
    (void)ir.SharedAtomicAnd(aligned, keep, false);
    (void)ir.SharedAtomicOr(aligned, ir.ShiftLeftLogical(value, offset), false);
    inst.Invalidate();
}

void SplitLoad16(Inst& inst) {
    IR::IREmitter ir{inst};
    const IR::U32 address{inst.Arg(0)};
    // For address 6 this loads the word at 4, and the extraction below takes its bits 16 to 31.
    const IR::U32 word{ir.LoadShared(32, false, ir.BitwiseAnd(address, ir.Imm32(0xFFFFFFFCu)))};
    const IR::U32 offset = ir.ShiftLeftLogical(ir.BitwiseAnd(address, ir.Imm32(2u)), ir.Imm32(3u));
    const IR::U32 bits = ir.BitFieldExtract(word, offset, ir.Imm32(16u), false);
    inst.ReplaceUsesWith(ir.UConvert(16, bits));
}

void SplitWrite64(Inst& inst) {
    IR::IREmitter ir{inst};
    const IR::U32 address{inst.Arg(0)};
    const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
    // The low half goes to the lower address, as SplitLoad64 expects when it rebuilds the value.
    ir.WriteShared(32, ir.CompositeExtract(halves, 0), address);
    ir.WriteShared(32, ir.CompositeExtract(halves, 1), ir.IAdd(address, ir.Imm32(4u)));
    inst.Invalidate();
}

void SplitLoad64(Inst& inst) {
    IR::IREmitter ir{inst};
    const IR::U32 address{inst.Arg(0)};
    const IR::Value low = ir.LoadShared(32, false, address);
    const IR::Value high = ir.LoadShared(32, false, ir.IAdd(address, ir.Imm32(4u)));
    inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
}

} // Anonymous namespace

u32 CalculateSpecialSharedAtomicTypes(const IR::Program& program) {
    for (const IR::Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            // The range starts at the first atomic, so a plain 64-bit load does not count. One hit
            // settles the answer.
            if (op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64 &&
                IR::TypeOf(op) == IR::Type::U64) {
                return static_cast<u32>(IR::Type::U64);
            }
        }
    }
    return 0;
}

u32 CalculateSharedMemoryTypes(const IR::Program& program) {
    u32 types = 0;
    for (const IR::Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op < Opcode::LoadSharedU16 || op > Opcode::SharedAtomicCmpSwap64) {
                continue;
            }
            // Writes have no result type, so their width comes from the opcode. A program with
            // LoadSharedU16 and WriteSharedU32 returns U16 | U32; one without LDS accesses returns
            // 0.
            const IR::Type type = op == Opcode::WriteSharedU16   ? IR::Type::U16
                                  : op == Opcode::WriteSharedU32 ? IR::Type::U32
                                  : op == Opcode::WriteSharedU64 ? IR::Type::U64
                                                                 : IR::TypeOf(op);
            types |= static_cast<u32>(type);
        }
    }
    return types;
}

void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile) {
    if (program.info.sw_stage != SwStage::Compute ||
        profile.support_workgroup_explicit_layout_16bit != 0 || program.blocks.empty()) {
        return;
    }
    // Decided once for the whole program, so an atomic in the last block also keeps the 64-bit
    // accesses of the first.
    const bool keep_64 = (CalculateSpecialSharedAtomicTypes(program) &
                          static_cast<u32>(IR::Type::U64)) != 0;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            switch (inst.GetOpcode()) {
            case Opcode::WriteSharedU16:
                SplitWrite16(inst);
                break;
            case Opcode::LoadSharedU16:
                SplitLoad16(inst);
                break;
            case Opcode::WriteSharedU64:
                if (!keep_64) {
                    SplitWrite64(inst);
                }
                break;
            case Opcode::LoadSharedU64:
                if (!keep_64) {
                    SplitLoad64(inst);
                }
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
