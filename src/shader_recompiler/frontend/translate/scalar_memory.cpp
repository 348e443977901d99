/*
 * Translates scalar loads, which copy consecutive dwords from memory or a constant buffer into
 * consecutive SGPRs. EmitScalarMemory turns the opcode into a dword count, SmrdOffset works out
 * the first dword's index, and LoadDwords repeats the read that the handler passes in.
 */
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitScalarMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD:
        return S_LOAD_DWORD(1, inst);
    case Opcode::S_LOAD_DWORDX2:
        return S_LOAD_DWORD(2, inst);
    case Opcode::S_LOAD_DWORDX4:
        return S_LOAD_DWORD(4, inst);
    case Opcode::S_LOAD_DWORDX8:
        return S_LOAD_DWORD(8, inst);
    case Opcode::S_LOAD_DWORDX16:
        return S_LOAD_DWORD(16, inst);
    case Opcode::S_BUFFER_LOAD_DWORD:
        return S_BUFFER_LOAD_DWORD(1, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX2:
        return S_BUFFER_LOAD_DWORD(2, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX4:
        return S_BUFFER_LOAD_DWORD(4, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX8:
        return S_BUFFER_LOAD_DWORD(8, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX16:
        return S_BUFFER_LOAD_DWORD(16, inst);
    case Opcode::S_MEMTIME:
        return SetDst64(inst.dests[0], ir->Memtime());
    default:
        LogMissingOpcode(inst);
    }
}

namespace {

// Fills the destination SGPRs with consecutive dwords from the offset on.
template <typename Read>
void LoadDwords(IR::IREmitter& ir, const GcnInst& inst, int count, const IR::U32& offset,
                Read read) {
    const auto dst = static_cast<IR::ScalarReg>(inst.dests[0].raw);
    for (int i = 0; i < count; ++i) {
        // Indices count dwords, not bytes, so each step adds 1. The first read uses the offset
        // unchanged and needs no addition.
        const IR::U32 index = i == 0 ? offset : IR::U32{ir.IAdd(offset, ir.Imm32(u32(i)))};
        ir.SetScalarReg(dst + i, read(index));
    }
}

} // namespace

// The dword offset of a scalar load: an immediate, a literal, or an SGPR
// holding a byte offset.
IR::U32 Translator::SmrdOffset(const GcnInst& inst) {
    const auto& smrd = inst.control.smrd;
    if (smrd.imm) {
        return ir->Imm32(static_cast<u32>(smrd.offset));
    }
    // Without the immediate flag, 255 is no register number but marks a literal, so this test has
    // to come before the SGPR read.
    if (smrd.offset == 255) {
        return ir->Imm32(inst.sources[1].raw);
    }
    const IR::U32 bytes = ir->GetScalarReg(static_cast<IR::ScalarReg>(smrd.offset));
    // A register value of 16 bytes becomes dword index 4; the low two bits are dropped.
    return IR::U32{ir->ShiftRightLogical(bytes, ir->Imm32(2u))};
}

void Translator::S_LOAD_DWORD(int count, const GcnInst& inst) {
    const IR::U32 offset = SmrdOffset(inst);
    // The base field counts register pairs: a field of 3 means s6 and s7.
    const auto base = static_cast<IR::ScalarReg>(inst.sources[0].raw * 2);
    // The address is captured before the loads, so a destination range that overlaps the base
    // registers does not disturb later reads.
    const IR::Value address =
        ir->CompositeConstruct(ir->GetScalarReg(base), ir->GetScalarReg(base + 1));
    LoadDwords(*ir, inst, count, offset,
               [&](const IR::U32& index) { return ir->ReadConst(address, index); });
}

void Translator::S_BUFFER_LOAD_DWORD(int count, const GcnInst& inst) {
    const IR::U32 offset = SmrdOffset(inst);
    const auto base = static_cast<IR::ScalarReg>(inst.sources[0].raw * 2);
    // A buffer descriptor takes four registers, also read once before the destinations are
    // written.
    const IR::Value descriptor =
        ir->CompositeConstruct(ir->GetScalarReg(base), ir->GetScalarReg(base + 1),
                               ir->GetScalarReg(base + 2), ir->GetScalarReg(base + 3));
    LoadDwords(*ir, inst, count, offset, [&](const IR::U32& index) {
        return ir->ReadConstBuffer(descriptor, index, IR::BufferInstInfo{});
    });
}

} // namespace Shader::Gcn
