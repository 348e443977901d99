/*
 * Handles the flow and message instructions that remain once the control-flow graph exists.
 * Branches emit nothing here, while barriers, program counter reads and geometry messages become
 * IR operations.
 */
#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_GETPC_B64:
        return S_GETPC_B64(inst);
    // Branches and the program end already shaped the control-flow graph.
    case Opcode::S_SETPC_B64:
    case Opcode::S_NOP:
    case Opcode::S_ENDPGM:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    case Opcode::S_WAITCNT:
        return;
    case Opcode::S_BARRIER:
        return ir->Barrier(false);
    case Opcode::S_SETPRIO:
        LOG_WARNING("Render.Vulkan", "S_SETPRIO instruction!");
        return;
    case Opcode::S_TRAP:
        LOG_WARNING("Render.Vulkan", "S_TRAP instruction!");
        return;
    case Opcode::S_SENDMSG:
        return S_SENDMSG(inst);
    default:
        UNREACHABLE();
    }
}

// The counter fills a register pair. Its low word is derived from the translator's current
// position, so current_pc must match this instruction, and the high word is set to zero.
void Translator::S_GETPC_B64(const GcnInst& inst) {
    const auto reg = static_cast<IR::ScalarReg>(inst.dests[0].raw);
    ir->SetScalarReg(reg, ir->GetPcLo(ir->Imm32(current_pc)));
    ir->SetScalarReg(reg + 1, ir->Imm32(0u));
}

// The message number sits in bits 0 to 3 of the immediate and the operation in bits 4 and 5. An
// immediate of 0x22 is message 2 with operation 2 and emits a vertex; 0x12 ends the primitive.
void Translator::S_SENDMSG(const GcnInst& inst) {
    const u32 low = inst.control.sopp.simm & 0xFF;
    const u32 message = low & 0xF;
    const u32 operation = (low >> 4) & 0x3;
    constexpr u32 kMessageGs = 2;
    constexpr u32 kMessageGsDone = 3;
    // The done message returns before its operation bits are looked at, so it emits nothing.
    if (message == kMessageGsDone) {
        return;
    }
    if (message != kMessageGs) {
        UNREACHABLE();
    }
    switch (operation) {
    case 0:
        return;
    case 1:
        return ir->EmitPrimitive();
    case 2:
        return ir->EmitVertex();
    default:
        UNREACHABLE();
    }
}

} // namespace Shader::Gcn
