/*
 * Answers questions about one decoded instruction from its opcode and control word, such as where
 * a branch lands and whether straight-line code ends at it. IsTerminateInstruction combines the
 * three branch tests with the end of the program, so an opcode added to one of those tests also
 * counts as terminating.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

bool InstControlVOP3P::get_op_sel_hi(int i) const {
    switch (i) {
    case 0:
        return op_sel_hi_0 != 0;
    case 1:
        return op_sel_hi_1 != 0;
    case 2:
        return op_sel_hi_2 != 0;
    default:
        UNREACHABLE_MSG("get_op_sel_hi: {}", i);
    }
}

// The immediate is signed and counts dwords from the end of the 4-byte branch, so it has to become
// an s16 before it is widened and multiplied. At pc 0x20, 0xFFFD is -3 and gives 0x20 + 4 - 12 =
// 0x18.
u32 GcnInst::BranchTarget(u32 pc) const {
    const s16 simm = static_cast<s16>(control.sopp.simm);
    return pc + 4 + static_cast<u32>(static_cast<s32>(simm) * 4);
}

bool GcnInst::IsUnconditionalBranch() const {
    return opcode == Opcode::S_BRANCH || opcode == Opcode::S_SETPC_B64;
}

bool GcnInst::IsConditionalBranch() const {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return true;
    case Opcode::S_CBRANCH_CDBGSYS:
    case Opcode::S_CBRANCH_CDBGUSER:
    case Opcode::S_CBRANCH_CDBGSYS_OR_USER:
    case Opcode::S_CBRANCH_CDBGSYS_AND_USER:
        QUARN_ASSERT_REPORT(std::string{"Unimplemented code!"});
        assert_fail_impl();
    default:
        return false;
    }
}

bool GcnInst::IsFork() const {
    return opcode == Opcode::S_CBRANCH_G_FORK || opcode == Opcode::S_CBRANCH_I_FORK ||
           opcode == Opcode::S_CBRANCH_JOIN;
}

bool GcnInst::IsTerminateInstruction() const {
    return IsUnconditionalBranch() || IsConditionalBranch() || IsFork() ||
           opcode == Opcode::S_ENDPGM;
}

bool GcnInst::IsCmpx() const {
    // The compares that also write EXEC, named V_CMPX_* and V_CMPSX_*.
    const std::string_view name = NameOf(opcode);
    return name.starts_with("V_CMPX_") || name.starts_with("V_CMPSX_");
}

} // namespace Shader::Gcn
