/*
 * Routes a vector ALU instruction to its handler through one switch on the opcode. Opcodes that
 * differ only in signedness, operand order, relation or lane half share a handler, and the case
 * supplies the difference as constant arguments. The handlers do the operand reads, the IR
 * building and the writes; nothing is computed here. An opcode without a case ends in
 * LogMissingOpcode.
 */
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

// Each case returns the void call directly, which ends the switch without a break. A new case must
// do the same, or control would run on into the next handler and translate the instruction twice.
void Translator::EmitVectorAlu(const GcnInst& inst) {
    switch (inst.opcode) {
    // Floating point and conversions.

    // Integer, bit-field and compare operations.
    case Opcode::V_ADD_I32:
        // One handler is enough for signed and unsigned addition because two's-complement sums
        // have the same bits; the carry-out is the unsigned one.
        return V_ADD_I32(inst);
    case Opcode::V_SUB_I32:
        return V_SUB_I32(false, inst);
    case Opcode::V_SUBREV_I32:
        // The flag swaps the operands: sources 2 and 5 give 5 - 2 = 3 here and 2 - 5 = -3 for
        // V_SUB_I32.
        return V_SUB_I32(true, inst);
    case Opcode::V_ADDC_U32:
        // Takes a carry from an earlier instruction, typically the low half of a 64-bit addition,
        // so the order of the two matters.
        return V_ADDC_U32(inst);
    case Opcode::V_SUBB_U32:
        return V_SUBB_U32(false, inst);
    case Opcode::V_SUBBREV_U32:
        return V_SUBB_U32(true, inst);
    case Opcode::V_MUL_I32_I24:
        // The handler is named after the signed form, yet it serves both; the flag decides how bit
        // 23 is read.
        return V_MUL_I32_I24(true, inst);
    case Opcode::V_MUL_U32_U24:
        return V_MUL_I32_I24(false, inst);
    case Opcode::V_MAD_I32_I24:
        return V_MAD_I32_I24(true, inst);
    case Opcode::V_MAD_U32_U24:
        return V_MAD_I32_I24(false, inst);
    case Opcode::V_MUL_LO_U32:
        return V_MUL_LO_U32(inst);
    case Opcode::V_MUL_LO_I32:
        // Shares the unsigned handler because the low 32 bits of a product don't depend on sign:
        // 0xFFFFFFFF * 2 ends in 0xFFFFFFFE whether the first factor is -1 or 4294967295.
        return V_MUL_LO_U32(inst);
    case Opcode::V_MUL_HI_U32:
        return V_MUL_HI_U32(false, inst);
    case Opcode::V_MUL_HI_I32:
        // The high half does depend on sign, so a flag is needed: for 0xFFFFFFFF * 2 it is
        // 0xFFFFFFFF when signed and 1 when unsigned.
        return V_MUL_HI_U32(true, inst);
    case Opcode::V_MAD_U64_U32:
        return V_MAD_U64_U32(inst);
    case Opcode::V_MIN_I32:
        // Signedness decides the winner: of 0xFFFFFFFF and 1, the signed minimum is 0xFFFFFFFF
        // (-1) and the unsigned minimum is 1.
        return V_MIN_U32(true, inst);
    case Opcode::V_MIN_U32:
        return V_MIN_U32(false, inst);
    case Opcode::V_MAX_I32:
        return V_MAX_U32(true, inst);
    case Opcode::V_MAX_U32:
        return V_MAX_U32(false, inst);
    case Opcode::V_MIN3_I32:
        return V_MIN3_U32(true, inst);
    case Opcode::V_MIN3_U32:
        return V_MIN3_U32(false, inst);
    case Opcode::V_MAX3_I32:
        return V_MAX3_U32(true, inst);
    case Opcode::V_MAX3_U32:
        return V_MAX3_U32(false, inst);
    case Opcode::V_MED3_I32:
        return V_MED3_U32(true, inst);
    case Opcode::V_MED3_U32:
        return V_MED3_U32(false, inst);
    case Opcode::V_SAD_U32:
        return V_SAD_U32(inst);
    case Opcode::V_BCNT_U32_B32:
        return V_BCNT_U32_B32(inst);
    case Opcode::V_PK_ADD_U16:
        return V_PK_INT16(PackedIntOp::Add, false, inst);
    case Opcode::V_PK_SUB_U16:
        return V_PK_INT16(PackedIntOp::Sub, false, inst);
    case Opcode::V_PK_MUL_LO_U16:
        return V_PK_INT16(PackedIntOp::MulLo, false, inst);
    case Opcode::V_PK_ADD_I16:
        // Shares the Add path with the unsigned opcode; is_signed changes how the 16-bit halves
        // are extended. The wrapped low 16 bits of the sum are the same either way.
        return V_PK_INT16(PackedIntOp::Add, true, inst);
    case Opcode::V_PK_SUB_I16:
        return V_PK_INT16(PackedIntOp::Sub, true, inst);
    case Opcode::V_PK_MAX_U16:
        return V_PK_INT16(PackedIntOp::Max, false, inst);
    case Opcode::V_PK_MIN_U16:
        return V_PK_INT16(PackedIntOp::Min, false, inst);
    case Opcode::V_PK_LSHLREV_B16:
        // The REV form has its shift count in the first source. No reversed flag is passed, so in
        // V_PK_INT16 the shift operations themselves have to imply that order.
        return V_PK_INT16(PackedIntOp::ShiftLeft, false, inst);
    case Opcode::V_PK_LSHRREV_B16:
        return V_PK_INT16(PackedIntOp::ShiftRight, false, inst);
    case Opcode::V_PK_MAD_U16:
        return V_PK_MAD_U16(inst);
    case Opcode::V_AND_B32:
        return V_AND_B32(inst);
    case Opcode::V_OR_B32:
        return V_OR_B32(false, inst);
    case Opcode::V_XOR_B32:
        // OR and XOR share a handler, and the flag selects XOR.
        return V_OR_B32(true, inst);
    case Opcode::V_NOT_B32:
        return V_NOT_B32(inst);
    case Opcode::V_LSHL_B32:
        return V_SHIFT_B32(ShiftOp::LeftLogical, false, inst);
    case Opcode::V_LSHR_B32:
        return V_SHIFT_B32(ShiftOp::RightLogical, false, inst);
    case Opcode::V_ASHR_I32:
        // Arithmetic shift copies the sign bit in from the left: 0x80000000 shifted by 4 gives
        // 0xF8000000, while the logical form gives 0x08000000.
        return V_SHIFT_B32(ShiftOp::RightArithmetic, false, inst);
    case Opcode::V_LSHLREV_B32:
        // The flag means the count comes first and the value second. With sources 4 and 1 the
        // result is 1 << 4 = 16, while V_LSHL_B32 gives 4 << 1 = 8.
        return V_SHIFT_B32(ShiftOp::LeftLogical, true, inst);
    case Opcode::V_LSHRREV_B32:
        return V_SHIFT_B32(ShiftOp::RightLogical, true, inst);
    case Opcode::V_ASHRREV_I32:
        return V_SHIFT_B32(ShiftOp::RightArithmetic, true, inst);
    case Opcode::V_LSHL_B64:
        // The 64-bit handler takes no order flag: these three opcodes have the value first and the
        // count second.
        return V_SHIFT_B64(ShiftOp::LeftLogical, inst);
    case Opcode::V_LSHR_B64:
        return V_SHIFT_B64(ShiftOp::RightLogical, inst);
    case Opcode::V_ASHR_I64:
        return V_SHIFT_B64(ShiftOp::RightArithmetic, inst);
    case Opcode::V_BFM_B32:
        return V_BFM_B32(inst);
    case Opcode::V_BFE_U32:
        return V_BFE_U32(false, inst);
    case Opcode::V_BFE_I32:
        return V_BFE_U32(true, inst);
    case Opcode::V_BFI_B32:
        return V_BFI_B32(inst);
    case Opcode::V_BFREV_B32:
        return V_BFREV_B32(inst);
    case Opcode::V_FFBL_B32:
        return V_FFBL_B32(inst);
    case Opcode::V_FFBH_U32:
        return V_FFBH_U32(inst);
    case Opcode::V_FFBH_I32:
        return V_FFBH_I32(inst);
    case Opcode::V_ALIGNBIT_B32:
        return V_ALIGNBIT_B32(false, inst);
    case Opcode::V_ALIGNBYTE_B32:
        // The flag says that the third source counts bytes rather than bits, so a count of 1
        // shifts the joined 64-bit value by 8.
        return V_ALIGNBIT_B32(true, inst);
    case Opcode::V_CMP_F_F32:
        // The arguments are the relation, then `ordered`, then `cmpx`. An ordered relation is
        // false when either operand is NaN.
        return V_CMP_F32(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_F32:
        return V_CMP_F32(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_F32:
        return V_CMP_F32(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_F32:
        return V_CMP_F32(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_F32:
        return V_CMP_F32(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_LG_F32:
        return V_CMP_F32(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_F32:
        return V_CMP_F32(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMP_U_F32:
        // U itself asks whether an operand is NaN.
        return V_CMP_F32(ConditionOp::U, true, false, inst);
    case Opcode::V_CMP_NGE_F32:
        // "Not greater or equal" becomes "less than, or unordered". Passing ordered as false is
        // essential: with a NaN operand GE is false, so its negation must be true, which a plain
        // LT would miss.
        return V_CMP_F32(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_NGT_F32:
        return V_CMP_F32(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMP_NLE_F32:
        return V_CMP_F32(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NEQ_F32:
        // Differs from V_CMP_LG_F32 only for NaN: this one is then true, and the LG form is false.
        return V_CMP_F32(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMP_NLT_F32:
        return V_CMP_F32(ConditionOp::GE, false, false, inst);
    case Opcode::V_CMPX_F_F32:
        // The CMPX cases repeat the relations with the last flag set, so the result also goes to
        // EXEC and later instructions run only in lanes that passed.
        return V_CMP_F32(ConditionOp::F, true, true, inst);
    case Opcode::V_CMPX_LT_F32:
        return V_CMP_F32(ConditionOp::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_F32:
        return V_CMP_F32(ConditionOp::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_F32:
        return V_CMP_F32(ConditionOp::LE, true, true, inst);
    case Opcode::V_CMPX_GT_F32:
        return V_CMP_F32(ConditionOp::GT, true, true, inst);
    case Opcode::V_CMPX_LG_F32:
        return V_CMP_F32(ConditionOp::LG, true, true, inst);
    case Opcode::V_CMPX_GE_F32:
        return V_CMP_F32(ConditionOp::GE, true, true, inst);
    case Opcode::V_CMPX_NGE_F32:
        return V_CMP_F32(ConditionOp::LT, false, true, inst);
    case Opcode::V_CMPX_NLG_F32:
        // "Not less or greater" leaves equal or unordered, hence EQ with ordered false.
        return V_CMP_F32(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMPX_NGT_F32:
        return V_CMP_F32(ConditionOp::LE, false, true, inst);
    case Opcode::V_CMPX_NLE_F32:
        return V_CMP_F32(ConditionOp::GT, false, true, inst);
    case Opcode::V_CMPX_NEQ_F32:
        return V_CMP_F32(ConditionOp::LG, false, true, inst);
    case Opcode::V_CMPX_NLT_F32:
        return V_CMP_F32(ConditionOp::GE, false, true, inst);
    case Opcode::V_CMPX_TRU_F32:
        return V_CMP_F32(ConditionOp::TRU, true, true, inst);
    case Opcode::V_CMP_F_F64:
        // The double-precision cases follow the same scheme, including the inverted relation with
        // ordered false for the N forms.
        return V_CMP_F64(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_F64:
        return V_CMP_F64(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_F64:
        return V_CMP_F64(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_F64:
        return V_CMP_F64(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_F64:
        return V_CMP_F64(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_LG_F64:
        return V_CMP_F64(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_F64:
        return V_CMP_F64(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMP_U_F64:
        return V_CMP_F64(ConditionOp::U, true, false, inst);
    case Opcode::V_CMP_NGE_F64:
        return V_CMP_F64(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_NGT_F64:
        return V_CMP_F64(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMP_NLE_F64:
        return V_CMP_F64(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NEQ_F64:
        return V_CMP_F64(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMP_NLT_F64:
        return V_CMP_F64(ConditionOp::GE, false, false, inst);
    case Opcode::V_CMP_LT_I32:
        // For the integer handlers the second argument is signedness, not ordering as in the float
        // ones. Both are plain bools, so mixing them up would compile without complaint.
        return V_CMP_U32(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I32:
        return V_CMP_U32(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I32:
        return V_CMP_U32(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_I32:
        return V_CMP_U32(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_NE_I32:
        // NE maps to LG because two integers that differ are always less or greater; there is no
        // unordered case.
        return V_CMP_U32(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_I32:
        return V_CMP_U32(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMPX_LT_I32:
        return V_CMP_U32(ConditionOp::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_I32:
        return V_CMP_U32(ConditionOp::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_I32:
        return V_CMP_U32(ConditionOp::LE, true, true, inst);
    case Opcode::V_CMPX_GT_I32:
        return V_CMP_U32(ConditionOp::GT, true, true, inst);
    case Opcode::V_CMPX_NE_I32:
        return V_CMP_U32(ConditionOp::LG, true, true, inst);
    case Opcode::V_CMPX_GE_I32:
        return V_CMP_U32(ConditionOp::GE, true, true, inst);
    case Opcode::V_CMP_F_I64:
        // F gives a constant false mask, and TRU a constant true one; the operand values don't
        // matter.
        return V_CMP_U64(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_I64:
        return V_CMP_U64(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I64:
        return V_CMP_U64(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I64:
        return V_CMP_U64(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_I64:
        return V_CMP_U64(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_NE_I64:
        return V_CMP_U64(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_I64:
        return V_CMP_U64(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMP_TRU_I64:
        return V_CMP_U64(ConditionOp::TRU, true, false, inst);
    case Opcode::V_CMPX_EQ_I64:
        return V_CMP_U64(ConditionOp::EQ, true, true, inst);
    case Opcode::V_CMP_F_U32:
        return V_CMP_U32(ConditionOp::F, false, false, inst);
    case Opcode::V_CMP_LT_U32:
        // Unsigned order: 0xFFFFFFFF is not less than 1 here, although V_CMP_LT_I32 finds -1 less
        // than 1.
        return V_CMP_U32(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U32:
        return V_CMP_U32(ConditionOp::EQ, false, false, inst);
    case Opcode::V_CMP_LE_U32:
        return V_CMP_U32(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMP_GT_U32:
        return V_CMP_U32(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NE_U32:
        return V_CMP_U32(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMP_GE_U32:
        return V_CMP_U32(ConditionOp::GE, false, false, inst);
    case Opcode::V_CMP_TRU_U32:
        return V_CMP_U32(ConditionOp::TRU, false, false, inst);
    case Opcode::V_CMPX_F_U32:
        return V_CMP_U32(ConditionOp::F, false, true, inst);
    case Opcode::V_CMPX_LT_U32:
        return V_CMP_U32(ConditionOp::LT, false, true, inst);
    case Opcode::V_CMPX_EQ_U32:
        return V_CMP_U32(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMPX_LE_U32:
        return V_CMP_U32(ConditionOp::LE, false, true, inst);
    case Opcode::V_CMPX_GT_U32:
        return V_CMP_U32(ConditionOp::GT, false, true, inst);
    case Opcode::V_CMPX_NE_U32:
        return V_CMP_U32(ConditionOp::LG, false, true, inst);
    case Opcode::V_CMPX_GE_U32:
        return V_CMP_U32(ConditionOp::GE, false, true, inst);
    case Opcode::V_CMPX_TRU_U32:
        return V_CMP_U32(ConditionOp::TRU, false, true, inst);
    case Opcode::V_CMP_LT_U64:
        return V_CMP_U64(ConditionOp::LT, false, false, inst);
    // Equality looks at the same bits under either signedness, so the flag can't change this
    // result; it matters for LT, LE, GT and GE.
    case Opcode::V_CMP_EQ_U64:
        return V_CMP_U64(ConditionOp::EQ, false, false, inst);
    case Opcode::V_CMP_GT_U64:
        return V_CMP_U64(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NE_U64:
        return V_CMP_U64(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMPX_EQ_U64:
        return V_CMP_U64(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMPX_NE_U64:
        return V_CMP_U64(ConditionOp::LG, false, true, inst);
    case Opcode::V_CMP_CLASS_F32:
        // Tests the first source against a mask of float classes such as NaN, infinity or zero, so
        // it takes no relation.
        return V_CMP_CLASS_F32(inst);

    // Lane operations.
    case Opcode::V_MOV_B32:
        return V_MOV(inst);
    case Opcode::V_CNDMASK_B32:
        return V_CNDMASK_B32(inst);
    case Opcode::V_MBCNT_LO_U32_B32:
        // The LO and HI forms are normally chained, the second adding to the count of the first.
        // Run with full masks, the pair gives a lane its own index.
        return V_MBCNT_U32_B32(false, inst);
    case Opcode::V_MBCNT_HI_U32_B32:
        return V_MBCNT_U32_B32(true, inst);
    case Opcode::V_MOVRELD_B32:
        // The suffix tells which side is indexed at run time: D the destination, S the source, and
        // SD both.
        return V_MOVRELD_B32(inst);
    case Opcode::V_MOVRELS_B32:
        return V_MOVRELS_B32(inst);
    case Opcode::V_MOVRELSD_B32:
        return V_MOVRELSD_B32(inst);
    case Opcode::V_READFIRSTLANE_B32:
        // The lane cases use the public handlers of Translator, since their results or inputs
        // cross from one lane to others.
        return V_READFIRSTLANE_B32(inst);
    case Opcode::V_READLANE_B32:
        return V_READLANE_B32(inst);
    case Opcode::V_WRITELANE_B32:
        return V_WRITELANE_B32(inst);
    default:
        // Reached for an opcode that no case above names; the destination then keeps its earlier
        // value as far as this switch is concerned.
        LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
