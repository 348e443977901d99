/*
 * Turns scalar integer, logic, shift, bit-field and compare instructions into IR, one guest
 * instruction at a time. EmitScalarAlu sorts by encoding and opcode, and the chosen handler reads
 * its operands as IR values, emits the operation through the shared emitter and writes the
 * destination register. SCC is the state that links instructions: adds, compares and logic forms
 * set it, and carry adds, borrows, selects and conditional moves read it, so instructions have to
 * be translated in program order. Handler parameters such as a negate mode or signedness are
 * settled during translation, while conditions on register contents become Select operations in
 * the emitted program.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

// Routes one instruction to its handler. The SOPK and SOPC encodings have their own switches, so
// they are split off first; their opcodes have no case in the switch below and would end in its
// default.
void Translator::EmitScalarAlu(const GcnInst& inst) {
    if (inst.encoding == InstEncoding::SOPK) {
        return EmitSOPK(inst);
    }
    if (inst.encoding == InstEncoding::SOPC) {
        return EmitSOPC(inst);
    }
    switch (inst.opcode) {
    case Opcode::S_ADD_U32:
        return S_ADD_U32(inst);
    case Opcode::S_SUB_U32:
        return S_SUB_U32(inst);
    case Opcode::S_ADD_I32:
        return S_ADD_I32(inst);
    case Opcode::S_SUB_I32:
        return S_SUB_I32(inst);
    case Opcode::S_ADDC_U32:
        return S_ADDC_U32(inst);
    case Opcode::S_SUBB_U32:
        return S_SUBB_U32(inst);
    // The signed and unsigned forms share one handler, and the flag picks the comparison. The
    // handler's U32 suffix therefore does not mean that it works on unsigned values alone.
    case Opcode::S_MIN_I32:
        return S_MIN_U32(true, inst);
    case Opcode::S_MIN_U32:
        return S_MIN_U32(false, inst);
    case Opcode::S_MAX_I32:
        return S_MAX_U32(true, inst);
    case Opcode::S_MAX_U32:
        return S_MAX_U32(false, inst);
    case Opcode::S_CSELECT_B32:
        return S_CSELECT_B32(inst);
    case Opcode::S_CSELECT_B64:
        return S_CSELECT_B64(inst);
    // The negate mode folds three opcodes into one handler: None gives a & b, Src1 gives a & ~b
    // and Result gives ~(a & b).
    case Opcode::S_AND_B32:
        return S_AND_B32(NegateMode::None, inst);
    case Opcode::S_ANDN2_B32:
        return S_AND_B32(NegateMode::Src1, inst);
    case Opcode::S_NAND_B32:
        return S_AND_B32(NegateMode::Result, inst);
    case Opcode::S_OR_B32:
        return S_OR_B32(inst);
    case Opcode::S_XOR_B32:
        return S_XOR_B32(inst);
    case Opcode::S_AND_B64:
        return S_AND_B64(NegateMode::None, inst);
    case Opcode::S_ANDN2_B64:
        return S_AND_B64(NegateMode::Src1, inst);
    case Opcode::S_NAND_B64:
        return S_AND_B64(NegateMode::Result, inst);
    // Five opcodes share this handler. The second argument swaps OR for XOR, so XNOR is XOR with
    // its result inverted.
    case Opcode::S_OR_B64:
        return S_OR_B64(NegateMode::None, false, inst);
    case Opcode::S_ORN2_B64:
        return S_OR_B64(NegateMode::Src1, false, inst);
    case Opcode::S_NOR_B64:
        return S_OR_B64(NegateMode::Result, false, inst);
    case Opcode::S_XOR_B64:
        return S_OR_B64(NegateMode::None, true, inst);
    case Opcode::S_XNOR_B64:
        return S_OR_B64(NegateMode::Result, true, inst);
    case Opcode::S_NOT_B32:
        return S_NOT_B32(inst);
    case Opcode::S_NOT_B64:
        return S_NOT_B64(inst);
    case Opcode::S_LSHL_B32:
        return S_LSHL_B32(inst);
    case Opcode::S_LSHR_B32:
        return S_LSHR_B32(inst);
    case Opcode::S_ASHR_I32:
        return S_ASHR_I32(inst);
    case Opcode::S_LSHL_B64:
        return S_LSHL_B64(inst);
    case Opcode::S_ASHR_I64:
        return S_ASHR_I64(inst);
    case Opcode::S_BFM_B32:
        return S_BFM_B32(inst);
    case Opcode::S_MUL_I32:
        return S_MUL_I32(inst);
    case Opcode::S_BFE_U32:
        return S_BFE(inst, false);
    case Opcode::S_BFE_I32:
        return S_BFE(inst, true);
    case Opcode::S_ABSDIFF_I32:
        return S_ABSDIFF_I32(inst);
    case Opcode::S_MOV_B32:
        return S_MOV(inst);
    case Opcode::S_MOV_B64:
        return S_MOV_B64(inst);
    case Opcode::S_WQM_B64:
        // Whole-quad mode has no meaning for the host: the mask stays as it is.
        return;
    case Opcode::S_BREV_B32:
        return S_BREV_B32(inst);
    case Opcode::S_BCNT1_I32_B32:
        return S_BCNT1_I32_B32(inst);
    case Opcode::S_BCNT1_I32_B64:
        return S_BCNT1_I32_B64(inst);
    case Opcode::S_FF1_I32_B32:
        return S_FF1_I32_B32(inst);
    case Opcode::S_FF1_I32_B64:
        return S_FF1_I32_B64(inst);
    case Opcode::S_FLBIT_I32_B32:
        return S_FLBIT_I32_B32(inst);
    case Opcode::S_FLBIT_I32_B64:
        return S_FLBIT_I32_B64(inst);
    // The number passed is the value the selected bit takes, not its position; the position comes
    // from the instruction's source operand.
    case Opcode::S_BITSET0_B32:
        return S_BITSET_B32(inst, 0);
    case Opcode::S_BITSET1_B32:
        return S_BITSET_B32(inst, 1);
    case Opcode::S_BITSET0_B64:
        return S_BITSET_B64(inst, 0);
    case Opcode::S_BITSET1_B64:
        return S_BITSET_B64(inst, 1);
    case Opcode::S_AND_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::None, false, inst);
    case Opcode::S_ORN2_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::Src1, true, inst);
    case Opcode::S_ABS_I32:
        return S_ABS_I32(inst);
    default:
        LogMissingOpcode(inst);
    }
}

// Compares write no register; their one result is SCC, which a later branch, select or carry
// operation can read.
void Translator::EmitSOPC(const GcnInst& inst) {
    switch (inst.opcode) {
    // Equality of two 32-bit patterns does not depend on signedness, so the signed and unsigned
    // opcodes share a case. The ordered compares below need the flag: 0xFFFFFFFF is below 1 when
    // signed and above it when unsigned.
    case Opcode::S_CMP_EQ_I32:
    case Opcode::S_CMP_EQ_U32:
        return S_CMP(ConditionOp::EQ, false, inst);
    case Opcode::S_CMP_LG_I32:
    case Opcode::S_CMP_LG_U32:
        return S_CMP(ConditionOp::LG, false, inst);
    case Opcode::S_CMP_GT_I32:
        return S_CMP(ConditionOp::GT, true, inst);
    case Opcode::S_CMP_GE_I32:
        return S_CMP(ConditionOp::GE, true, inst);
    case Opcode::S_CMP_LT_I32:
        return S_CMP(ConditionOp::LT, true, inst);
    case Opcode::S_CMP_LE_I32:
        return S_CMP(ConditionOp::LE, true, inst);
    case Opcode::S_CMP_GT_U32:
        return S_CMP(ConditionOp::GT, false, inst);
    case Opcode::S_CMP_GE_U32:
        return S_CMP(ConditionOp::GE, false, inst);
    case Opcode::S_CMP_LT_U32:
        return S_CMP(ConditionOp::LT, false, inst);
    case Opcode::S_CMP_LE_U32:
        return S_CMP(ConditionOp::LE, false, inst);
    // The first argument is the bit value that sets SCC, and the second is the width of the tested
    // operand.
    case Opcode::S_BITCMP0_B32:
        return S_BITCMP(false, 32, inst);
    case Opcode::S_BITCMP1_B32:
        return S_BITCMP(true, 32, inst);
    case Opcode::S_BITCMP0_B64:
        return S_BITCMP(false, 64, inst);
    case Opcode::S_BITCMP1_B64:
        return S_BITCMP(true, 64, inst);
    default:
        LogMissingOpcode(inst);
    }
}

// These forms carry a 16-bit immediate in the instruction word. Apart from the plain move, the
// destination register is also an input, so the handlers read dests[0] as an operand.
void Translator::EmitSOPK(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_MOVK_I32:
        return S_MOVK(inst);
    case Opcode::S_CMOVK_I32:
        return S_CMOVK(inst);
    case Opcode::S_CMPK_EQ_I32:
    case Opcode::S_CMPK_EQ_U32:
        return S_CMPK(ConditionOp::EQ, false, inst);
    case Opcode::S_CMPK_LG_I32:
    case Opcode::S_CMPK_LG_U32:
        return S_CMPK(ConditionOp::LG, false, inst);
    case Opcode::S_CMPK_GT_I32:
        return S_CMPK(ConditionOp::GT, true, inst);
    case Opcode::S_CMPK_GE_I32:
        return S_CMPK(ConditionOp::GE, true, inst);
    case Opcode::S_CMPK_LT_I32:
        return S_CMPK(ConditionOp::LT, true, inst);
    case Opcode::S_CMPK_LE_I32:
        return S_CMPK(ConditionOp::LE, true, inst);
    case Opcode::S_CMPK_GT_U32:
        return S_CMPK(ConditionOp::GT, false, inst);
    case Opcode::S_CMPK_GE_U32:
        return S_CMPK(ConditionOp::GE, false, inst);
    case Opcode::S_CMPK_LT_U32:
        return S_CMPK(ConditionOp::LT, false, inst);
    case Opcode::S_CMPK_LE_U32:
        return S_CMPK(ConditionOp::LE, false, inst);
    case Opcode::S_ADDK_I32:
        return S_ADDK_I32(inst);
    case Opcode::S_MULK_I32:
        return S_MULK_I32(inst);
    default:
        LogMissingOpcode(inst);
    }
}

namespace {

// Signed overflow of a + b (or a - b): the operands' signs, taken as bit 31,
// agree (differ for a subtraction) and the result's sign differs from a's.
IR::U1 SignedOverflow(IR::IREmitter& ir, const IR::U32& a, const IR::U32& b,
                      const IR::U32& result, bool is_sub) {
    // Worked case for an addition: 0x7FFFFFFF + 1 gives 0x80000000, with signs 0 and 0 but a
    // result sign of 1, so it overflowed. For a subtraction, 0x80000000 - 1 gives 0x7FFFFFFF: the
    // operand signs are 1 and 0, and the result has lost the sign of a.
    const IR::U32 sign_a{ir.ShiftRightLogical(a, ir.Imm32(31u))};
    const IR::U32 sign_b{ir.ShiftRightLogical(b, ir.Imm32(31u))};
    const IR::U32 sign_r{ir.ShiftRightLogical(result, ir.Imm32(31u))};
    // The choice between add and subtract is made during translation, so a single comparison of
    // the operand signs is emitted.
    const IR::U1 operands = is_sub ? ir.INotEqual(sign_a, sign_b) : ir.IEqual(sign_a, sign_b);
    return ir.LogicalAnd(operands, ir.INotEqual(sign_a, sign_r));
}

} // namespace

// SCC for 32-bit results becomes true when the value is not zero. Handlers whose SCC means carry,
// overflow or a lane's bit set it themselves instead.
void Translator::SetScalarResultScc(const IR::U32& result) {
    ir->SetScc(ir->INotEqual(result, ir->Imm32(0u)));
}

// The 64-bit shifts use this test of the whole value. The 64-bit logic handlers do not, because
// they treat their result as a lane mask.
void Translator::SetScalarResultScc64(const IR::U64& result) {
    ir->SetScc(ir->INotEqual(result, ir->Imm64(u64{0})));
}

void Translator::S_ADD_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 result{ir->IAdd(a, b)};
    SetDst(inst.dests[0], result);
    // An unsigned sum that wrapped is smaller than either operand, which makes this the carry out.
    // For example, 0xFFFFFFFF + 2 gives 1, and 1 is below 0xFFFFFFFF.
    ir->SetScc(ir->ILessThan(result, a, false));
}

void Translator::S_SUB_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    SetDst(inst.dests[0], IR::U32{ir->ISub(a, b)});
    // The borrow can be told from the operands alone: 3 - 5 wraps to 0xFFFFFFFE, and SCC is set
    // because 5 is above 3. With equal operands there is no borrow.
    ir->SetScc(ir->IGreaterThan(b, a, false));
}

void Translator::S_ADD_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 result{ir->IAdd(a, b)};
    SetDst(inst.dests[0], result);
    // The sum has the same bits as in the unsigned add, but SCC here reports signed overflow and
    // not the carry, so it does not serve as the carry input of a wider addition.
    ir->SetScc(SignedOverflow(*ir, a, b, result, false));
}

void Translator::S_SUB_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 result{ir->ISub(a, b)};
    SetDst(inst.dests[0], result);
    ir->SetScc(SignedOverflow(*ir, a, b, result, true));
}

// Adds the carry left in SCC, usually by the addition of the lower words. SCC has to be read
// before the end of the handler replaces it with the new carry.
void Translator::S_ADDC_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 carry{ir->Select(ir->GetScc(), ir->Imm32(1u), ir->Imm32(0u))};
    const IR::U32 partial{ir->IAdd(a, b)};
    const IR::U32 result{ir->IAdd(partial, carry)};
    SetDst(inst.dests[0], result);
    // Either step can wrap, so both are tested. With a = 0xFFFFFFFF, b = 0 and a carry of 1, the
    // partial sum does not wrap but the final one becomes 0. Both steps cannot wrap at once, since
    // a wrapped partial sum is at most 0xFFFFFFFE.
    ir->SetScc(ir->LogicalOr(ir->ILessThan(partial, a, false),
                             ir->ILessThan(result, partial, false)));
}

// Mirrors the carry addition: SCC comes in as the borrow from the lower words and goes out as the
// borrow for the next ones.
void Translator::S_SUBB_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 borrow{ir->Select(ir->GetScc(), ir->Imm32(1u), ir->Imm32(0u))};
    const IR::U32 partial{ir->ISub(a, b)};
    const IR::U32 result{ir->ISub(partial, borrow)};
    SetDst(inst.dests[0], result);
    // The second test catches a borrow that the operands alone do not show. With a = 5, b = 5 and
    // a borrow of 1, the partial difference is 0, and taking 1 from it wraps to 0xFFFFFFFF.
    ir->SetScc(ir->LogicalOr(ir->IGreaterThan(b, a, false),
                             ir->IGreaterThan(borrow, partial, false)));
}

void Translator::S_MIN_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 result = ir->IMin(a, b, is_signed);
    SetDst(inst.dests[0], result);
    // SCC tells whether the first operand's value was chosen. Equal operands set it too, because
    // the result is compared with a and the operands are not compared with each other.
    ir->SetScc(ir->IEqual(result, a));
}

void Translator::S_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 result = ir->IMax(a, b, is_signed);
    SetDst(inst.dests[0], result);
    // As in the minimum, a tie sets SCC because the result then equals a.
    ir->SetScc(ir->IEqual(result, a));
}

void Translator::S_CSELECT_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    // Both operands are read whatever SCC holds; the choice happens when the shader runs. SCC
    // itself stays as it was, so several selects can follow one compare.
    SetDst(inst.dests[0], IR::U32{ir->Select(ir->GetScc(), a, b)});
}

void Translator::S_CSELECT_B64(const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.sources[0]);
    const IR::U64 b = GetSrc64(inst.sources[1]);
    SetDst64(inst.dests[0], IR::U64{ir->Select(ir->GetScc(), a, b)});
}

void Translator::S_AND_B32(NegateMode negate, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    IR::U32 b{GetSrc(inst.sources[1])};
    // Inverting b before the AND and inverting the result are different operations. With a = 0xF0
    // and b = 0x30, Src1 gives 0xC0, while Result gives 0xFFFFFFCF.
    if (negate == NegateMode::Src1) {
        b = IR::U32{ir->BitwiseNot(b)};
    }
    IR::U32 result{ir->BitwiseAnd(a, b)};
    if (negate == NegateMode::Result) {
        result = IR::U32{ir->BitwiseNot(result)};
    }
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

void Translator::S_OR_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 result{ir->BitwiseOr(a, b)};
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

void Translator::S_XOR_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 result{ir->BitwiseXor(a, b)};
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

// The 64-bit logic forms act on lane masks, so SCC takes the invocation's own
// bit of the result rather than whether any bit is set.
void Translator::S_AND_B64(NegateMode negate, const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.sources[0]);
    IR::U64 b = GetSrc64(inst.sources[1]);
    if (negate == NegateMode::Src1) {
        b = IR::U64{ir->BitwiseNot(b)};
    }
    IR::U64 result{ir->BitwiseAnd(a, b)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir->BitwiseNot(result)};
    }
    // InverseBallot reduces the mask to the current invocation's bit, so SCC can differ between
    // lanes. With a result of 0b0100, lane 2 sees SCC set while lane 0 sees it clear, although the
    // mask is not zero.
    ir->SetScc(ir->InverseBallot(result));
    SetDst64(inst.dests[0], result);
}

void Translator::S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.sources[0]);
    IR::U64 b = GetSrc64(inst.sources[1]);
    if (negate == NegateMode::Src1) {
        b = IR::U64{ir->BitwiseNot(b)};
    }
    // The operation is picked during translation, so one logic operation is emitted here for
    // either form.
    IR::U64 result{is_xor ? ir->BitwiseXor(a, b) : ir->BitwiseOr(a, b)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir->BitwiseNot(result)};
    }
    ir->SetScc(ir->InverseBallot(result));
    SetDst64(inst.dests[0], result);
}

void Translator::S_NOT_B32(const GcnInst& inst) {
    const IR::U32 result{ir->BitwiseNot(GetSrc(inst.sources[0]))};
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

void Translator::S_NOT_B64(const GcnInst& inst) {
    const IR::U64 result{ir->BitwiseNot(GetSrc64(inst.sources[0]))};
    // The source is a lane mask as in the other 64-bit logic forms, so SCC follows this lane's
    // inverted bit.
    ir->SetScc(ir->InverseBallot(result));
    SetDst64(inst.dests[0], result);
}

void Translator::S_LSHL_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    // Only the low five bits of the amount count, so a shift by 33 acts as a shift by 1. The mask
    // also keeps the amount below the operand width, outside of which a SPIR-V shift has no
    // defined result.
    const IR::U32 result{ir->ShiftLeftLogical(a, IR::U32{ir->BitwiseAnd(b, ir->Imm32(31u))})};
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

void Translator::S_LSHR_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 result{ir->ShiftRightLogical(a, IR::U32{ir->BitwiseAnd(b, ir->Imm32(31u))})};
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

void Translator::S_ASHR_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    // The arithmetic shift copies the sign bit into the vacated places: 0x80000000 shifted by 4
    // gives 0xF8000000, where the logical form gives 0x08000000.
    const IR::U32 result{
        ir->ShiftRightArithmetic(a, IR::U32{ir->BitwiseAnd(b, ir->Imm32(31u))})};
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

namespace {

// The shift amount of a 64-bit shift: the low word of b, limited to 0-63.
IR::U32 Shift64Amount(IR::IREmitter& ir, const IR::U64& b) {
    // The 64-bit operand is split into two words because the emitted shift takes a 32-bit amount.
    // The high word is dropped, and an amount of 65 acts as 1.
    const IR::U32 lo{ir.CompositeExtract(ir.UnpackUint2x32(b), 0)};
    return IR::U32{ir.BitwiseAnd(lo, ir.Imm32(63u))};
}

} // namespace

void Translator::S_LSHL_B64(const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.sources[0]);
    const IR::U64 b = GetSrc64(inst.sources[1]);
    const IR::U64 result{ir->ShiftLeftLogical(a, Shift64Amount(*ir, b))};
    SetDst64(inst.dests[0], result);
    // A shift result is a number and not a lane mask, so SCC tests all 64 bits together.
    SetScalarResultScc64(result);
}

void Translator::S_ASHR_I64(const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.sources[0]);
    const IR::U64 b = GetSrc64(inst.sources[1]);
    const IR::U64 result{ir->ShiftRightArithmetic(a, Shift64Amount(*ir, b))};
    SetDst64(inst.dests[0], result);
    SetScalarResultScc64(result);
}

// Builds a mask of a's low five bits in ones, moved up by b's low five bits. A width of 4 and an
// offset of 8 give (1 << 4) - 1 = 0xF, then 0xF00. A width of 0 gives an empty mask, and a width
// of 32 also reads as 0. SCC is left alone.
void Translator::S_BFM_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 width{ir->BitwiseAnd(a, ir->Imm32(31u))};
    const IR::U32 offset{ir->BitwiseAnd(b, ir->Imm32(31u))};
    const IR::U32 ones{ir->ISub(IR::U32{ir->ShiftLeftLogical(ir->Imm32(1u), width)}, ir->Imm32(1u))};
    SetDst(inst.dests[0], IR::U32{ir->ShiftLeftLogical(ones, offset)});
}

// Keeps the low 32 bits of the product, which are the same for signed and unsigned operands. SCC
// is not changed.
void Translator::S_MUL_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    SetDst(inst.dests[0], IR::U32{ir->IMul(a, b)});
}

// The second operand packs the field's position: the offset in bits 0 to 4 and the width in bits
// 16 to 22. With b = 0x00080004 and a = 0xABCD, the offset is 4 and the width 8, which gives 0xBC,
// or 0xFFFFFFBC when the field is sign-extended.
void Translator::S_BFE(const GcnInst& inst, bool is_signed) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 offset{ir->BitwiseAnd(b, ir->Imm32(31u))};
    const IR::U32 count{ir->BitFieldExtract(b, ir->Imm32(16u), ir->Imm32(7u))};
    const IR::U32 result = ir->BitFieldExtract(a, offset, count, is_signed);
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

void Translator::S_ABSDIFF_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    // The difference is formed with wrapping 32-bit arithmetic before its absolute value is taken:
    // 3 and 5 give -2, then 2.
    const IR::U32 result = ir->IAbs(IR::U32{ir->ISub(a, b)});
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

void Translator::S_MOV(const GcnInst& inst) {
    SetDst(inst.dests[0], GetSrc(inst.sources[0]));
}

void Translator::S_MOV_B64(const GcnInst& inst) {
    SetDst64(inst.dests[0], GetSrc64(inst.sources[0]));
}

void Translator::S_BREV_B32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->BitReverse(GetSrc(inst.sources[0])));
}

// SCC is set when at least one bit was counted, which is the same as the source not being zero.
void Translator::S_BCNT1_I32_B32(const GcnInst& inst) {
    const IR::U32 result = ir->BitCount(GetSrc(inst.sources[0]));
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

void Translator::S_BCNT1_I32_B64(const GcnInst& inst) {
    // The population count of 64 bits is at most 64, so it fits a single 32-bit destination
    // register although the source is a register pair.
    const IR::U32 result = ir->BitCount(GetSrc64(inst.sources[0]));
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

void Translator::S_FF1_I32_B32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FindILsb(GetSrc(inst.sources[0])));
}

void Translator::S_FF1_I32_B64(const GcnInst& inst) {
    // The source is searched as a lane mask, so the result is the lowest set lane number. One
    // 32-bit register receives it, and SCC keeps its value.
    SetDst(inst.dests[0], ir->BallotFindLsb(GetSrc64(inst.sources[0])));
}

// Counts the zeros above the highest set bit. FindUMsb numbers bits from the least significant
// end, so the index is taken from 31: 0x00010000 has its top bit at 16, which gives 15.
void Translator::S_FLBIT_I32_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 leading{ir->ISub(ir->Imm32(31u), ir->FindUMsb(a))};
    // Zero has no highest set bit, so the count is replaced with -1 for that source.
    SetDst(inst.dests[0],
           IR::U32{ir->Select(ir->INotEqual(a, ir->Imm32(0u)), leading, ir->Imm32(-1))});
}

void Translator::S_FLBIT_I32_B64(const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.sources[0]);
    // The same count over 64 bits starts from 63: a value of 1 has its top bit at 0 and gives 63.
    const IR::U32 leading{ir->ISub(ir->Imm32(63u), ir->FindUMsb(a))};
    SetDst(inst.dests[0],
           IR::U32{ir->Select(ir->INotEqual(a, ir->Imm64(u64{0})), leading, ir->Imm32(-1))});
}

void Translator::S_BITSET_B32(const GcnInst& inst, u32 bit_value) {
    // The destination is an input here as well, because the other 31 bits must survive the write.
    const IR::U32 old{GetSrc(inst.dests[0])};
    const IR::U32 bit = ir->BitFieldExtract(GetSrc(inst.sources[0]), ir->Imm32(0u), ir->Imm32(5u));
    const IR::U32 mask{ir->ShiftLeftLogical(ir->Imm32(1u), bit)};
    // Setting ORs the mask in, and clearing ANDs with its inverse. For bit 3 the mask is 0x8: an
    // old value of 0xF becomes 0x7 when cleared, and an old value of 0 becomes 0x8 when set.
    const IR::U32 result{bit_value != 0 ? ir->BitwiseOr(old, mask)
                                        : ir->BitwiseAnd(old, IR::U32{ir->BitwiseNot(mask)})};
    SetDst(inst.dests[0], result);
}

void Translator::S_BITSET_B64(const GcnInst& inst, u32 bit_value) {
    const IR::U64 old = GetSrc64(inst.dests[0]);
    // The position is a 32-bit operand even in the 64-bit form, limited to 0-63 so that it stays
    // within the register pair.
    const IR::U32 bit{ir->BitwiseAnd(GetSrc(inst.sources[0]), ir->Imm32(63u))};
    const IR::U64 mask{ir->ShiftLeftLogical(ir->Imm64(u64{1}), bit)};
    const IR::U64 result{bit_value != 0 ? ir->BitwiseOr(old, mask)
                                        : ir->BitwiseAnd(old, IR::U64{ir->BitwiseNot(mask)})};
    SetDst64(inst.dests[0], result);
}

// Saves the current execution mask and narrows or widens it in one step. Exec is kept as one bit
// per invocation, so Ballot first gathers it into a 64-bit mask and InverseBallot takes this
// lane's bit back out. With exec 0b1011 and a source of 0b0110, the AND form stores 0b1011 and
// leaves lane 1 active.
void Translator::S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst) {
    const IR::U64 exec = ir->Ballot(ir->GetExec());
    // The source is read before the destination is written, since both may name the same register
    // pair; the other order would combine exec with itself.
    const IR::U64 src = GetSrc64(inst.sources[0]);
    SetDst64(inst.dests[0], exec);
    // Src1 here inverts the old execution mask, not the instruction's source operand.
    const IR::U64 operand = negate == NegateMode::Src1 ? IR::U64{ir->BitwiseNot(exec)} : exec;
    IR::U64 result{is_or ? ir->BitwiseOr(src, operand) : ir->BitwiseAnd(src, operand)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir->BitwiseNot(result)};
    }
    const IR::U1 own_bit = ir->InverseBallot(result);
    ir->SetExec(own_bit);
    ir->SetScc(own_bit);
}

void Translator::S_ABS_I32(const GcnInst& inst) {
    const IR::U32 result = ir->IAbs(GetSrc(inst.sources[0]));
    SetDst(inst.dests[0], result);
    SetScalarResultScc(result);
}

void Translator::S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    ir->SetScc(CompareIntegers(cond, is_signed, a, b));
}

// Moves the selected bit down to position 0, isolates it and compares it with the wanted value.
// Testing bit 2 of 0b0100 yields 1, which sets SCC in the compare-with-1 form and clears it in the
// other.
void Translator::S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst) {
    const IR::U32 b{GetSrc(inst.sources[1])};
    IR::U32 bit;
    if (bits == 64) {
        const IR::U64 a = GetSrc64(inst.sources[0]);
        const IR::U32 shift{ir->BitwiseAnd(b, ir->Imm32(63u))};
        const IR::U64 shifted{ir->ShiftRightLogical(a, shift)};
        const IR::U64 masked{ir->BitwiseAnd(shifted, ir->Imm64(u64{1}))};
        // The masked value is 0 or 1, so its low word holds the whole answer and both widths can
        // share the final 32-bit comparison.
        bit = IR::U32{ir->CompositeExtract(ir->UnpackUint2x32(masked), 0)};
    } else {
        const IR::U32 a{GetSrc(inst.sources[0])};
        const IR::U32 shift{ir->BitwiseAnd(b, ir->Imm32(31u))};
        bit = IR::U32{ir->BitwiseAnd(IR::U32{ir->ShiftRightLogical(a, shift)}, ir->Imm32(1u))};
    }
    ir->SetScc(ir->IEqual(bit, ir->Imm32(compare_mode ? 1u : 0u)));
}

namespace {

s32 SignedImmediate(const GcnInst& inst) {
    // The cast through s16 makes bit 15 the sign before widening: 0xFFFF becomes -1 and 0x8000
    // becomes -32768.
    return static_cast<s32>(static_cast<s16>(inst.control.sopk.simm));
}

} // namespace

void Translator::S_MOVK(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->Imm32(SignedImmediate(inst)));
}

void Translator::S_CMOVK(const GcnInst& inst) {
    // The old value is needed because the emitted code writes the register in either case; when
    // SCC is clear it writes back what was there.
    const IR::U32 old{GetSrc(inst.dests[0])};
    SetDst(inst.dests[0],
           IR::U32{ir->Select(ir->GetScc(), ir->Imm32(SignedImmediate(inst)), old)});
}

void Translator::S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    // The destination field names the left operand of the comparison and is not written.
    const IR::U32 d{GetSrc(inst.dests[0])};
    ir->SetScc(CompareIntegers(cond, is_signed, d, ir->Imm32(SignedImmediate(inst))));
}

void Translator::S_ADDK_I32(const GcnInst& inst) {
    // The register is read before it is overwritten with the sum, and the overflow test still uses
    // this old value.
    const IR::U32 a{GetSrc(inst.dests[0])};
    const IR::U32 b = ir->Imm32(SignedImmediate(inst));
    const IR::U32 result{ir->IAdd(a, b)};
    SetDst(inst.dests[0], result);
    ir->SetScc(SignedOverflow(*ir, a, b, result, false));
}

void Translator::S_MULK_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.dests[0])};
    // The product wraps to 32 bits, and SCC is not updated, unlike in the immediate addition.
    SetDst(inst.dests[0], IR::U32{ir->IMul(a, ir->Imm32(SignedImmediate(inst)))});
}

} // namespace Shader::Gcn
