/*
 * Translates vector ALU instructions on integers, bits, compares, moves and indexed registers into
 * IR, with a handler for each instruction or small family. A handler takes its operands as IR
 * values, builds the result on the emitter and then writes it, so a destination that is also a
 * source does no harm. Conditions of single lanes live in scalar registers as 64-bit masks: Ballot
 * gathers a lane's U1 into such a mask, and InverseBallot gives the lane its bit back. Carries,
 * compare results and conditional moves travel that way, and carries and conditional moves fall
 * back to VCC when the encoding names no scalar pair.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/float_class.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

// The hardware reads bit offsets and widths from the low five bits only. A
// count known at translation time is masked here so the IR never carries an
// offset or width the bit-field operations leave undefined.
IR::U32 FieldBits(IR::IREmitter& ir, const IR::U32& value) {
    // A constant count is folded at once, so 33 becomes the immediate 1; a count in a register
    // gets the same mask as an emitted AND.
    if (value.IsImmediate()) {
        return ir.Imm32(value.U32() & 31u);
    }
    return IR::U32{ir.BitwiseAnd(value, ir.Imm32(31u))};
}

// Keeps bits 0 to 23 and widens them back to 32. When signed, bit 23 is copied upward, so
// 0x00FFFFFF reads as -1; unsigned it stays 16777215. The top byte of the register has no effect.
IR::U32 Low24(IR::IREmitter& ir, const IR::U32& value, bool is_signed) {
    return ir.BitFieldExtract(value, ir.Imm32(0u), ir.Imm32(24u), is_signed);
}

// The immediate test comes first because only then is there a number to look at. A register that
// happens to hold zero at run time gives false.
bool IsImmediateZero(const IR::U32& value) {
    return value.IsImmediate() && value.U32() == 0;
}

// Serves both float widths. The `ordered` flag settles what a NaN operand gives: an ordered
// compare is then false, an unordered one true. A negated compare can be expressed through it,
// since "not less than" equals an unordered "greater or equal".
IR::U1 CompareFloats(IR::IREmitter& ir, ConditionOp op, bool ordered, const IR::F32F64& a,
                     const IR::F32F64& b) {
    switch (op) {
    case ConditionOp::F:
        return ir.Imm1(false);
    case ConditionOp::EQ:
        return ir.FPEqual(a, b, ordered);
    case ConditionOp::LG:
        return ir.FPNotEqual(a, b, ordered);
    case ConditionOp::GT:
        return ir.FPGreaterThan(a, b, ordered);
    case ConditionOp::GE:
        return ir.FPGreaterThanEqual(a, b, ordered);
    case ConditionOp::LT:
        return ir.FPLessThan(a, b, ordered);
    case ConditionOp::LE:
        return ir.FPLessThanEqual(a, b, ordered);
    case ConditionOp::TRU:
        return ir.Imm1(true);
    // Asks just whether an operand is NaN, so `ordered` plays no part: NaN with 1.0 gives true,
    // 1.0 with 2.0 gives false.
    case ConditionOp::U:
        return ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b));
    }
    UNREACHABLE();
}

} // namespace

// ---------------------------------------------------------------------------
// Carries

IR::U64 Translator::GetVcc() {
    // The low word comes first, so lanes 0 to 31 are in VCC_LO and lanes 32 to 63 in VCC_HI.
    // SetCarryOut splits its mask in the same order.
    return ir->PackUint2x32(ir->CompositeConstruct(ir->GetVccLo(), ir->GetVccHi()));
}

// A second destination is the scalar pair that receives the mask; without one the carry goes to
// VCC. Callers must have read their carry-in before this, because the mask written here may
// replace the one they read.
void Translator::SetCarryOut(const GcnInst& inst, const IR::U1& carry) {
    const IR::U64 mask = ir->Ballot(carry);
    if (inst.dest_count == 2) {
        return SetDst64(inst.dests[1], mask);
    }
    const IR::Value words = ir->UnpackUint2x32(mask);
    ir->SetVccLo(IR::U32{ir->CompositeExtract(words, 0)});
    ir->SetVccHi(IR::U32{ir->CompositeExtract(words, 1)});
}

// The third source, if there is one, names the scalar pair with the mask, otherwise VCC holds it.
// The lane's bit is turned into the integer 1 or 0 so that V_ADDC_U32 can add it and V_SUBB_U32
// subtract it without a branch.
IR::U32 Translator::GetCarryIn(const GcnInst& inst) {
    const IR::U64 mask = inst.source_count == 3 ? GetSrc64(inst.sources[2]) : GetVcc();
    return IR::U32{ir->Select(ir->InverseBallot(mask), ir->Imm32(1u), ir->Imm32(0u))};
}

// ---------------------------------------------------------------------------
// Integer arithmetic

void Translator::V_ADD_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 result{ir->IAdd(a, b)};
    SetDst(inst.dests[0], result);
    // A sum that wrapped is smaller than either operand, so one compare finds the carry:
    // 0xFFFFFFFF + 2 gives 1, and 1 < 0xFFFFFFFF. The compare has to be unsigned in spite of the
    // I32 in the name.
    SetCarryOut(inst, ir->ILessThan(result, a, false));
}

// The reversed form subtracts the first source from the second. Swapping the operands up front
// keeps the difference and the borrow test in step.
void Translator::V_SUB_I32(bool reversed, const GcnInst& inst) {
    IR::U32 a{GetSrc(inst.sources[0])};
    IR::U32 b{GetSrc(inst.sources[1])};
    if (reversed) {
        std::swap(a, b);
    }
    SetDst(inst.dests[0], IR::U32{ir->ISub(a, b)});
    // The borrow is read off the operands: 3 - 5 wraps to 0xFFFFFFFE, and 5 > 3 sets the bit.
    // Equal operands give 0 and no borrow.
    SetCarryOut(inst, ir->IGreaterThan(b, a, false));
}

// Adds in two steps so that each step can be tested for a wrap. The carry-in is fetched before
// SetCarryOut, which may write the same mask.
void Translator::V_ADDC_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 carry_in = GetCarryIn(inst);
    const IR::U32 sum{ir->IAdd(a, b)};
    const IR::U32 result{ir->IAdd(sum, carry_in)};
    // At most one of the two additions wraps. 0xFFFFFFFF + 0 + 1 wraps in the second, where 0 <
    // 0xFFFFFFFF. 0xFFFFFFFF + 0xFFFFFFFF + 1 wraps in the first, to 0xFFFFFFFE, and ends at
    // 0xFFFFFFFF; comparing that final value with `a` alone would miss the carry, as the two are
    // equal.
    const IR::U1 carry_sum = ir->ILessThan(sum, a, false);
    const IR::U1 carry_result = ir->ILessThan(result, sum, false);
    SetDst(inst.dests[0], result);
    SetCarryOut(inst, ir->LogicalOr(carry_sum, carry_result));
}

// Reversing swaps the two operands but not the borrow-in, which is taken from the difference in
// both forms.
void Translator::V_SUBB_U32(bool reversed, const GcnInst& inst) {
    IR::U32 a{GetSrc(inst.sources[0])};
    IR::U32 b{GetSrc(inst.sources[1])};
    if (reversed) {
        std::swap(a, b);
    }
    const IR::U32 borrow_in = GetCarryIn(inst);
    const IR::U32 difference{ir->ISub(a, b)};
    SetDst(inst.dests[0], IR::U32{ir->ISub(difference, borrow_in)});
    const IR::U1 borrow_difference = ir->IGreaterThan(b, a, false);
    // 5 - 5 with a borrow-in has difference 0, and 1 > 0 reports the borrow that b > a misses. If
    // b > a already holds, the difference is at least 1 and this test stays false.
    const IR::U1 borrow_result = ir->IGreaterThan(borrow_in, difference, false);
    SetCarryOut(inst, ir->LogicalOr(borrow_difference, borrow_result));
}

// Two 24-bit factors can make a 48-bit product, of which the low 32 bits are stored. 0x00FFFFFF
// times 2 gives -2 when signed and 0x01FFFFFE when unsigned.
void Translator::V_MUL_I32_I24(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = Low24(*ir, GetSrc(inst.sources[0]), is_signed);
    const IR::U32 b = Low24(*ir, GetSrc(inst.sources[1]), is_signed);
    SetDst(inst.dests[0], IR::U32{ir->IMul(a, b)});
}

// Only the factors are cut to 24 bits. The addend takes part with all 32, and a wrap of the sum is
// not reported.
void Translator::V_MAD_I32_I24(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = Low24(*ir, GetSrc(inst.sources[0]), is_signed);
    const IR::U32 b = Low24(*ir, GetSrc(inst.sources[1]), is_signed);
    const IR::U32 c{GetSrc(inst.sources[2])};
    SetDst(inst.dests[0], IR::U32{ir->IAdd(IR::U32{ir->IMul(a, b)}, c)});
}

// The low word of a product is the same for signed and unsigned factors, so no sign flag is needed
// here.
void Translator::V_MUL_LO_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    SetDst(inst.dests[0], IR::U32{ir->IMul(a, b)});
}

// The upper word does depend on the sign: 0xFFFFFFFF times 2 gives 1 when unsigned, but 0xFFFFFFFF
// when read as -1 times 2.
void Translator::V_MUL_HI_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    SetDst(inst.dests[0], ir->IMulHi(a, b, is_signed));
}

// The carry goes to the scalar pair the instruction names, which need not be
// VCC.
void Translator::V_MAD_U64_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U64 addend{GetSrc64(inst.sources[2])};
    // Widening both factors first keeps the whole product. Even 0xFFFFFFFF squared fits in 64
    // bits, so only the addition that follows can carry.
    const IR::U64 product{ir->IMul(IR::U64{ir->UConvert(64, a)}, IR::U64{ir->UConvert(64, b)})};
    const IR::U64 result{ir->IAdd(product, addend)};
    SetDst64(inst.dests[0], result);
    const IR::U1 carry = ir->LogicalOr(ir->ILessThan(result, product, false),
                                       ir->ILessThan(result, addend, false));
    SetDst64(inst.dests[1], ir->Ballot(carry));
}

// The flag changes the order of values with the top bit set: of 0xFFFFFFFF and 1, the signed
// minimum is 0xFFFFFFFF and the unsigned one is 1.
void Translator::V_MIN_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    SetDst(inst.dests[0], ir->IMin(a, b, is_signed));
}

void Translator::V_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    SetDst(inst.dests[0], ir->IMax(a, b, is_signed));
}

void Translator::V_MIN3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 c{GetSrc(inst.sources[2])};
    SetDst(inst.dests[0], ir->IMinTri(a, b, c, is_signed));
}

void Translator::V_MAX3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 c{GetSrc(inst.sources[2])};
    SetDst(inst.dests[0], ir->IMaxTri(a, b, c, is_signed));
}

// With two of the sources as limits, the median clamps the third: 7 with limits 0 and 5 gives 5,
// whichever limit comes first.
void Translator::V_MED3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 c{GetSrc(inst.sources[2])};
    SetDst(inst.dests[0], ir->IMedTri(a, b, c, is_signed));
}

// Computes |a - b| + c on unsigned values; the final addition wraps at 32 bits.
void Translator::V_SAD_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    const IR::U32 c{GetSrc(inst.sources[2])};
    IR::U32 difference;
    // With a constant zero on one side the absolute difference is simply the other operand, which
    // saves the minimum, the maximum and the subtraction.
    if (IsImmediateZero(a)) {
        difference = b;
    } else if (IsImmediateZero(b)) {
        difference = a;
    } else {
        // Taking the smaller from the larger cannot wrap: 3 and 10 give 7 in either order, whereas
        // 3 - 10 would give 0xFFFFFFF9.
        difference = IR::U32{ir->ISub(ir->IMax(a, b, false), ir->IMin(a, b, false))};
    }
    SetDst(inst.dests[0], IR::U32{ir->IAdd(difference, c)});
}

// The addend lets a shader chain counts: the bits of a 64-bit value are counted by passing the
// first word's count as the addend for the second.
void Translator::V_BCNT_U32_B32(const GcnInst& inst) {
    const IR::U32 value{GetSrc(inst.sources[0])};
    const IR::U32 addend{GetSrc(inst.sources[1])};
    SetDst(inst.dests[0], IR::U32{ir->IAdd(ir->BitCount(value), addend)});
}

// ---------------------------------------------------------------------------
// Packed 16-bit integers

void Translator::V_PK_INT16(PackedIntOp op, bool is_signed, const GcnInst& inst) {
    using Pair = std::pair<IR::U32, IR::U32>;
    // The pack helpers take signedness as a template argument, so the run-time flag has to choose
    // between two instantiations, here and again at the final write.
    const auto read = [&](const InstOperand& operand) -> Pair {
        return is_signed ? GetSrcPk<IR::U32, true>(operand) : GetSrcPk<IR::U32, false>(operand);
    };
    const auto [a_lo, a_hi] = read(inst.sources[0]);
    const auto [b_lo, b_hi] = read(inst.sources[1]);
    // Shifts move S1's half by S0's half; the hardware reads four bits of the
    // count.
    const auto half = [&](const IR::U32& a, const IR::U32& b) -> IR::U32 {
        // Each half is worked out in a 32-bit value, so 0xFFFF + 1 is 0x10000 at this point.
        // Nothing in this function cuts it back to 16 bits before SetDstPk takes it.
        switch (op) {
        case PackedIntOp::Add:
            return IR::U32{ir->IAdd(a, b)};
        case PackedIntOp::Sub:
            return IR::U32{ir->ISub(a, b)};
        case PackedIntOp::MulLo:
            return IR::U32{ir->IMul(a, b)};
        case PackedIntOp::Max:
            return ir->UMax(a, b);
        case PackedIntOp::Min:
            return ir->UMin(a, b);
        case PackedIntOp::ShiftLeft:
            return IR::U32{ir->ShiftLeftLogical(b, IR::U32{ir->BitwiseAnd(a, ir->Imm32(15u))})};
        case PackedIntOp::ShiftRight:
            return IR::U32{ir->ShiftRightLogical(b, IR::U32{ir->BitwiseAnd(a, ir->Imm32(15u))})};
        }
        UNREACHABLE();
    };
    const IR::U32 lo = half(a_lo, b_lo);
    const IR::U32 hi = half(a_hi, b_hi);
    if (is_signed) {
        SetDstPk<IR::U32, true>(inst.dests[0], Pair{lo, hi});
    } else {
        SetDstPk<IR::U32, false>(inst.dests[0], Pair{lo, hi});
    }
}

// The 32-bit intermediate is wide enough for any 16-bit inputs: 0xFFFF * 0xFFFF + 0xFFFF is
// 0xFFFF0000.
void Translator::V_PK_MAD_U16(const GcnInst& inst) {
    const auto [a_lo, a_hi] = GetSrcPk<IR::U32, false>(inst.sources[0]);
    const auto [b_lo, b_hi] = GetSrcPk<IR::U32, false>(inst.sources[1]);
    const auto [c_lo, c_hi] = GetSrcPk<IR::U32, false>(inst.sources[2]);
    const IR::U32 lo{ir->IAdd(IR::U32{ir->IMul(a_lo, b_lo)}, c_lo)};
    const IR::U32 hi{ir->IAdd(IR::U32{ir->IMul(a_hi, b_hi)}, c_hi)};
    SetDstPk<IR::U32, false>(inst.dests[0], std::pair{lo, hi});
}

// ---------------------------------------------------------------------------
// Bitwise operations and shifts

void Translator::V_AND_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    SetDst(inst.dests[0], IR::U32{ir->BitwiseAnd(a, b)});
}

// Also emits the exclusive OR, when is_xor is set.
void Translator::V_OR_B32(bool is_xor, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    SetDst(inst.dests[0], IR::U32{is_xor ? ir->BitwiseXor(a, b) : ir->BitwiseOr(a, b)});
}

void Translator::V_NOT_B32(const GcnInst& inst) {
    SetDst(inst.dests[0], IR::U32{ir->BitwiseNot(GetSrc(inst.sources[0]))});
}

// Applies no mask of its own. Callers pass a count already reduced to the width of `base`:
// V_SHIFT_B32 keeps five bits and V_SHIFT_B64 six. The count is 32 bits wide even for a 64-bit
// base.
IR::U32U64 Translator::Shift(ShiftOp op, const IR::U32U64& base, const IR::U32& count) {
    switch (op) {
    case ShiftOp::LeftLogical:
        return ir->ShiftLeftLogical(base, count);
    case ShiftOp::RightLogical:
        return ir->ShiftRightLogical(base, count);
    case ShiftOp::RightArithmetic:
        return ir->ShiftRightArithmetic(base, count);
    }
    UNREACHABLE();
}

// In the reversed forms the first source is the count and the second the value to shift.
void Translator::V_SHIFT_B32(ShiftOp op, bool reversed, const GcnInst& inst) {
    IR::U32 base{GetSrc(inst.sources[0])};
    IR::U32 count{GetSrc(inst.sources[1])};
    if (reversed) {
        std::swap(base, count);
    }
    // A count of 33 therefore shifts by 1, not by everything.
    const IR::U32 masked{ir->BitwiseAnd(count, ir->Imm32(31u))};
    SetDst(inst.dests[0], IR::U32{Shift(op, base, masked)});
}

// The count of a 64-bit shift is a 32-bit operand, of which six bits count.
void Translator::V_SHIFT_B64(ShiftOp op, const GcnInst& inst) {
    const IR::U64 base{GetSrc64(inst.sources[0])};
    const IR::U32 count{GetSrc(inst.sources[1])};
    const IR::U32 masked{ir->BitwiseAnd(count, ir->Imm32(63u))};
    SetDst64(inst.dests[0], IR::U64{Shift(op, base, masked)});
}

// ---------------------------------------------------------------------------
// Bit fields and bit scans

void Translator::V_BFM_B32(const GcnInst& inst) {
    // Five bits allow widths from 0 to 31, so a full 32-bit mask cannot be made: a width of 32
    // reads as 0.
    const IR::U32 width =
        ir->BitFieldExtract(GetSrc(inst.sources[0]), ir->Imm32(0u), ir->Imm32(5u), false);
    const IR::U32 offset =
        ir->BitFieldExtract(GetSrc(inst.sources[1]), ir->Imm32(0u), ir->Imm32(5u), false);
    // Width 4 gives (1 << 4) - 1 = 0xF, which offset 8 then moves to 0xF00. Width 0 gives an empty
    // mask, and ones moved past bit 31 are lost.
    const IR::U32 ones{ir->ISub(IR::U32{ir->ShiftLeftLogical(ir->Imm32(1u), width)}, ir->Imm32(1u))};
    SetDst(inst.dests[0], IR::U32{ir->ShiftLeftLogical(ones, offset)});
}

// The second source is the offset and the third the width. Offset 12 and width 4 on 0x0000F000
// give 15 when unsigned and -1 when signed.
void Translator::V_BFE_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 base{GetSrc(inst.sources[0])};
    const IR::U32 offset = FieldBits(*ir, GetSrc(inst.sources[1]));
    const IR::U32 count = FieldBits(*ir, GetSrc(inst.sources[2]));
    SetDst(inst.dests[0], ir->BitFieldExtract(base, offset, count, is_signed));
}

// A choice made bit by bit: set mask bits take `insert`, clear ones keep `base`. The inserted bits
// are not shifted and must already be in place. Mask 0xFF00, insert 0x1234 and base 0xABCD give
// 0x12CD.
void Translator::V_BFI_B32(const GcnInst& inst) {
    const IR::U32 mask{GetSrc(inst.sources[0])};
    const IR::U32 insert{GetSrc(inst.sources[1])};
    const IR::U32 base{GetSrc(inst.sources[2])};
    const IR::U32 kept{ir->BitwiseAnd(IR::U32{ir->BitwiseNot(mask)}, base)};
    SetDst(inst.dests[0], IR::U32{ir->BitwiseOr(IR::U32{ir->BitwiseAnd(mask, insert)}, kept)});
}

void Translator::V_BFREV_B32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->BitReverse(GetSrc(inst.sources[0])));
}

// The result is the bit's number counted from the low end, so 8 gives 3 and no conversion is
// needed, unlike in the scans from the high end.
void Translator::V_FFBL_B32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FindILsb(GetSrc(inst.sources[0])));
}

// FindUMsb numbers bits from the low end but the result counts from the high end, hence 31 minus
// it: 0x00010000 has its top bit at 16 and gives 15. Zero has no set bit, so the select replaces
// its result with all ones.
void Translator::V_FFBH_U32(const GcnInst& inst) {
    const IR::U32 value{GetSrc(inst.sources[0])};
    const IR::U32 leading{ir->ISub(ir->Imm32(31u), ir->FindUMsb(value))};
    const IR::U1 found = ir->INotEqual(value, ir->Imm32(0u));
    SetDst(inst.dests[0], IR::U32{ir->Select(found, leading, ir->Imm32(0xFFFFFFFFu))});
}

// Finds the first bit from the top that differs from the sign bit. Zero and all ones have no such
// bit, and both give 0xFFFFFFFF. For 0xFFFFFFF0 the highest clear bit is bit 3, so the result is
// 28.
void Translator::V_FFBH_I32(const GcnInst& inst) {
    const IR::U32 value{GetSrc(inst.sources[0])};
    const IR::U1 found = ir->LogicalAnd(ir->INotEqual(value, ir->Imm32(0u)),
                                        ir->INotEqual(value, ir->Imm32(0xFFFFFFFFu)));
    const IR::U32 leading{ir->ISub(ir->Imm32(31u), ir->FindSMsb(value))};
    SetDst(inst.dests[0], IR::U32{ir->Select(found, leading, ir->Imm32(0xFFFFFFFFu))});
}

// The 64-bit value S0:S1 shifted right; S0 is shifted in two steps so that a
// shift of 0 leaves S1 whole instead of shifting S0 by 32.
void Translator::V_ALIGNBIT_B32(bool bytes, const GcnInst& inst) {
    const IR::U32 high{GetSrc(inst.sources[0])};
    const IR::U32 low{GetSrc(inst.sources[1])};
    const IR::U32 amount{GetSrc(inst.sources[2])};
    // The byte form turns 0 to 3 bytes into 0, 8, 16 or 24 bits; the bit form uses 0 to 31
    // directly.
    const IR::U32 shift =
        bytes ? IR::U32{ir->ShiftLeftLogical(IR::U32{ir->BitwiseAnd(amount, ir->Imm32(3u))},
                                             ir->Imm32(3u))}
              : IR::U32{ir->BitwiseAnd(amount, ir->Imm32(31u))};
    const IR::U32 from_low{ir->ShiftRightLogical(low, shift)};
    const IR::U32 high_once{ir->ShiftLeftLogical(high, ir->Imm32(1u))};
    // For a shift of 8 the high word moves 1 + 23 = 24 places, and its low byte fills the gap left
    // at the top of the low word.
    const IR::U32 from_high{
        ir->ShiftLeftLogical(high_once, IR::U32{ir->ISub(ir->Imm32(31u), shift)})};
    SetDst(inst.dests[0], IR::U32{ir->BitwiseOr(from_low, from_high)});
}

// ---------------------------------------------------------------------------
// Compares

IR::U1 Translator::CompareIntegers(ConditionOp op, bool is_signed, const IR::U32U64& a,
                                   const IR::U32U64& b) {
    switch (op) {
    case ConditionOp::F:
        return ir->Imm1(false);
    case ConditionOp::EQ:
        return ir->IEqual(a, b);
    case ConditionOp::LG:
        return ir->INotEqual(a, b);
    case ConditionOp::GT:
        return ir->IGreaterThan(a, b, is_signed);
    case ConditionOp::GE:
        return ir->IGreaterThanEqual(a, b, is_signed);
    case ConditionOp::LT:
        return ir->ILessThan(a, b, is_signed);
    case ConditionOp::LE:
        return ir->ILessThanEqual(a, b, is_signed);
    case ConditionOp::TRU:
        return ir->Imm1(true);
    // Integers have no NaN, so an unordered test on them is treated as unreachable.
    case ConditionOp::U:
        break;
    }
    UNREACHABLE();
}

// Common end of the float and integer compares: the lane mask goes to the second destination. The
// cmpx forms also narrow EXEC, and a lane that is off stays off. With EXEC 0b1011 and true results
// in lanes 0 and 2, only lane 0 remains.
void Translator::WriteCompareMask(const GcnInst& inst, const IR::U1& result, bool cmpx) {
    if (!cmpx) {
        return SetDst64(inst.dests[1], ir->Ballot(result));
    }
    const IR::U1 active = ir->LogicalAnd(ir->GetExec(), result);
    ir->SetExec(active);
    SetDst64(inst.dests[1], ir->Ballot(active));
}

void Translator::V_CMP_F32(ConditionOp op, bool ordered, bool cmpx, const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.sources[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.sources[1])};
    WriteCompareMask(inst, CompareFloats(*ir, op, ordered, a, b), cmpx);
}

void Translator::V_CMP_F64(ConditionOp op, bool ordered, bool cmpx, const GcnInst& inst) {
    const IR::F64 a{GetSrc64<IR::F64>(inst.sources[0])};
    const IR::F64 b{GetSrc64<IR::F64>(inst.sources[1])};
    WriteCompareMask(inst, CompareFloats(*ir, op, ordered, a, b), cmpx);
}

void Translator::V_CMP_U32(ConditionOp op, bool is_signed, bool cmpx, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.sources[0])};
    const IR::U32 b{GetSrc(inst.sources[1])};
    WriteCompareMask(inst, CompareIntegers(op, is_signed, a, b), cmpx);
}

void Translator::V_CMP_U64(ConditionOp op, bool is_signed, bool cmpx, const GcnInst& inst) {
    const IR::U64 a{GetSrc64(inst.sources[0])};
    const IR::U64 b{GetSrc64(inst.sources[1])};
    WriteCompareMask(inst, CompareIntegers(op, is_signed, a, b), cmpx);
}

// Class mask bits: 0 signalling NaN, 1 quiet NaN, 2 -inf, 3 -normal,
// 4 -denormal, 5 -0, 6 +0, 7 +denormal, 8 +normal, 9 +inf.
void Translator::V_CMP_CLASS_F32(const GcnInst& inst) {
    const IR::F32 value{GetSrc<IR::F32>(inst.sources[0])};
    const IR::U32 mask{GetSrc(inst.sources[1])};
    // A mask known during translation is passed on as a plain number, so the test can be built for
    // it; a mask in a register needs the general class operation.
    const IR::U1 result = mask.IsImmediate() ? IR::FloatClassTest(*ir, value, mask.U32())
                                             : ir->FPCmpClass32(value, mask);
    SetDst64(inst.dests[1], ir->Ballot(result));
}

// ---------------------------------------------------------------------------
// Lane and move operations

void Translator::V_MOV(const GcnInst& inst) {
    SetDst(inst.dests[0], GetSrc<IR::F32>(inst.sources[0]));
}

// An undefined third operand means the lane mask is in VCC. Mind the order: a set bit picks the
// second source, a clear bit the first.
void Translator::V_CNDMASK_B32(const GcnInst& inst) {
    const IR::U64 mask = inst.sources[2].kind == OperandKind::Undefined
                             ? GetVcc()
                             : GetSrc64(inst.sources[2]);
    const IR::U1 condition = ir->InverseBallot(mask);
    const IR::F32 if_set{GetSrc<IR::F32>(inst.sources[1])};
    const IR::F32 if_clear{GetSrc<IR::F32>(inst.sources[0])};
    SetDst(inst.dests[0], IR::U32F32{ir->Select(condition, if_set, if_clear)});
}

// Counts the mask bits of lanes below the current one and adds the base. With all-ones masks,
// running the low half and feeding its result to the high half gives the lane's number: lane 40
// gets 32, then 32 + 8.
void Translator::V_MBCNT_U32_B32(bool high_half, const GcnInst& inst) {
    const IR::U32 mask{GetSrc(inst.sources[0])};
    const IR::U32 base{GetSrc(inst.sources[1])};
    SetDst(inst.dests[0], ir->MaskedBitCount(mask, base, high_half));
}

// Passes the number of the destination register, not its content, because M0 is an offset to that
// number.
void Translator::V_MOVRELD_B32(const GcnInst& inst) {
    const IR::U32 value{GetSrc(inst.sources[0])};
    VMovRelDHelper(inst.dests[0].raw, value, ir->GetM0());
}

void Translator::V_MOVRELS_B32(const GcnInst& inst) {
    SetDst(inst.dests[0], VMovRelSHelper(inst.sources[0].raw, ir->GetM0()));
}

void Translator::V_MOVRELSD_B32(const GcnInst& inst) {
    // One read of M0 serves both sides. The source is selected completely before the destination
    // helper writes, so overlapping ranges still deliver the old value.
    const IR::U32 index = ir->GetM0();
    VMovRelDHelper(inst.dests[0].raw, VMovRelSHelper(inst.sources[0].raw, index), index);
}

// An index past the shader's allocation reads V0, as the hardware does.
IR::U32 Translator::VMovRelSHelper(u32 base, const IR::U32& index) {
    const IR::VectorReg v0{0};
    IR::U32 result = ir->GetVectorReg(v0);
    // The index is known only at run time, so every register it could reach is tested and a chain
    // of selects keeps the match. With base 4 and 8 registers allocated, i runs from 0 to 3 over
    // V4 to V7.
    for (u32 i = 0; base + i < runtime_info.vgpr_alloc; ++i) {
        const IR::U32 candidate = ir->GetVectorReg(v0 + static_cast<int>(base + i));
        result = IR::U32{ir->Select(ir->IEqual(index, ir->Imm32(i)), candidate, result)};
    }
    return result;
}

// An index past the shader's allocation writes nothing.
void Translator::VMovRelDHelper(u32 base, const IR::U32& value, const IR::U32& index) {
    const IR::VectorReg v0{0};
    // Each register from the base up is written back, with the new value where i equals the index
    // and its own old content elsewhere, so at most one changes.
    for (u32 i = 0; base + i < runtime_info.vgpr_alloc; ++i) {
        const IR::VectorReg reg = v0 + static_cast<int>(base + i);
        const IR::U32 old = ir->GetVectorReg(reg);
        ir->SetVectorReg(reg, IR::U32{ir->Select(ir->IEqual(index, ir->Imm32(i)), value, old)});
    }
}

} // namespace Shader::Gcn
