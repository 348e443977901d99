/*
 * Translates the arithmetic, comparison, logic and selection operations of the shader IR into
 * SPIR-V. An emitter receives the ids of operands that are already defined, appends its
 * instructions through the shared EmitContext and returns the id of the result, so its calls must
 * come in the order in which the shader is to compute. Result types come from tables in the
 * context, where index 0 is the scalar and index 1 the two-component vector. Integer results are
 * typed as unsigned, so signedness lies in the opcode, with bitcasts where an instruction yields
 * signed members. Three-operand minimum, maximum and median go through UseTrinary, which chooses
 * between one AMD instruction and a chain of two-operand ones.
 */
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_context.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/profile.h"

namespace Shader::Backend::SPIRV {
namespace {

// Keeps the driver from fusing or reassociating an exact float operation.
Id Decorate(EmitContext& ctx, IR::Inst*, Id op) {
    // The decoration names the result id, so the operation has to be emitted first. The IR
    // instruction is not consulted: whatever is passed here is decorated unconditionally.
    ctx.Decorate(op, spv::DecorationNoContraction);
    return op;
}

// Asking is not free of effects: a positive answer also declares the extension in the module. Call
// it only when the AMD instruction is emitted right after, as the three-operand emitters do.
bool UseTrinary(EmitContext& ctx) {
    if (ctx.profile.support_trinary_minmax == 0) {
        return false;
    }
    // A module must declare the extension whose instructions it uses, so this has to happen on the
    // path that returns true.
    ctx.AddExtension("SPV_AMD_shader_trinary_minmax");
    return true;
}

// Max(Min(a, b), Min(Max(a, b), c)), the median of three.
template <auto min, auto max>
Id Median(EmitContext& ctx, Id type, Id a, Id b, Id c) {
    // With a = 5, b = 1, c = 3: lo = 1, hi = 5, Min(5, 3) = 3 and Max(1, 3) = 3. With c = 9 the
    // inner minimum gives 5, and with c = 0 the outer maximum gives 1, so c is held between lo and
    // hi.
    const Id lo = (ctx.*min)(type, a, b);
    const Id hi = (ctx.*max)(type, a, b);
    return (ctx.*max)(type, lo, (ctx.*min)(type, hi, c));
}

// The result is a structure whose member 0 is the significand and member 1 the signed exponent;
// 8.0 splits into 0.5 and 4. The emitters further down each extract one member.
Id FrexpStruct32(EmitContext& ctx, Id value) {
    return ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
}
// Only the significand member widens to 64 bits; the exponent member is still read as a 32-bit
// signed integer.
Id FrexpStruct64(EmitContext& ctx, Id value) {
    return ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
}

} // namespace

// --- Floating point.

Id EmitFPAbs32(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.f32_id[0], value);
}
Id EmitFPAbs64(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.f64_id[0], value);
}
// Sums, differences, products, quotients and fused multiply-adds pass through Decorate. Minimum,
// maximum, negation and the reciprocals below do not.
Id EmitFPAdd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFAdd(ctx.f32_id[0], a, b));
}
Id EmitFPAdd64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFAdd(ctx.f64_id[0], a, b));
}
Id EmitFPSub32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFSub(ctx.f32_id[0], a, b));
}
// Multiply and add are requested as one extended instruction, a * b + c, not as an OpFMul followed
// by an OpFAdd.
Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    return Decorate(ctx, inst, ctx.OpFma(ctx.f32_id[0], a, b, c));
}
Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    return Decorate(ctx, inst, ctx.OpFma(ctx.f64_id[0], a, b, c));
}
// FMax leaves open which operand is returned when one of them is NaN, and FMin does the same, so
// nothing that consumes the result may depend on it.
Id EmitFPMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.f32_id[0], a, b);
}
Id EmitFPMax64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.f64_id[0], a, b);
}
Id EmitFPMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.f32_id[0], a, b);
}
Id EmitFPMin64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.f64_id[0], a, b);
}
// Both paths take scalar 32-bit floats. The fallback folds from the right: for 4, 2, 3 the inner
// minimum is 2 and so is the outer one.
Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpFMin3AMD(ctx.f32_id[0], a, b, c);
    }
    return ctx.OpFMin(ctx.f32_id[0], a, ctx.OpFMin(ctx.f32_id[0], b, c));
}
Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpFMax3AMD(ctx.f32_id[0], a, b, c);
    }
    return ctx.OpFMax(ctx.f32_id[0], a, ctx.OpFMax(ctx.f32_id[0], b, c));
}
// The fallback passes the float minimum and maximum as member pointers, so Median stays the same
// for float, signed and unsigned operands.
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpFMid3AMD(ctx.f32_id[0], a, b, c);
    }
    return Median<&EmitContext::OpFMin, &EmitContext::OpFMax>(ctx, ctx.f32_id[0], a, b, c);
}
Id EmitFPMul32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFMul(ctx.f32_id[0], a, b));
}
Id EmitFPMul64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFMul(ctx.f64_id[0], a, b));
}
Id EmitFPDiv32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFDiv(ctx.f32_id[0], a, b));
}
Id EmitFPDiv64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFDiv(ctx.f64_id[0], a, b));
}
Id EmitFPNeg32(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.f32_id[0], value);
}
Id EmitFPNeg64(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.f64_id[0], value);
}
// There is no reciprocal instruction to use, so it is a division of the constant 1 by the value:
// 4.0 gives 0.25. Unlike in EmitFPDiv32, the quotient is left undecorated.
Id EmitFPRecip32(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.f32_id[0], ctx.Constant(ctx.f32_id[0], 1.0f), value);
}
// The constant must be created with the 64-bit type, since both operands of OpFDiv must have the
// type of the result.
Id EmitFPRecip64(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.f64_id[0], ctx.Constant(ctx.f64_id[0], 1.0), value);
}
Id EmitFPRecipSqrt32(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.f32_id[0], value);
}
Id EmitFPRecipSqrt64(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.f64_id[0], value);
}
Id EmitFPSqrt(EmitContext& ctx, Id value) {
    return ctx.OpSqrt(ctx.f32_id[0], value);
}
// The guest's sine and cosine take their operand in turns.
Id EmitFPSin(EmitContext& ctx, Id value) {
    // A quarter turn, 0.25, becomes pi / 2 before the sine and gives 1. Dropping the
    // multiplication would treat the operand as radians.
    return ctx.OpSin(ctx.f32_id[0], ctx.OpFMul(ctx.f32_id[0], ctx.f32_two_pi_value, value));
}
Id EmitFPCos(EmitContext& ctx, Id value) {
    // Uses the same scaling as the sine: half a turn, 0.5, becomes pi and gives -1.
    return ctx.OpCos(ctx.f32_id[0], ctx.OpFMul(ctx.f32_id[0], ctx.f32_two_pi_value, value));
}
Id EmitFPExp2(EmitContext& ctx, Id value) {
    return ctx.OpExp2(ctx.f32_id[0], value);
}
// The logarithm is undefined for a negative operand; no check is emitted for it.
Id EmitFPLog2(EmitContext& ctx, Id value) {
    return ctx.OpLog2(ctx.f32_id[0], value);
}
// Pow is undefined for a negative base, and for a zero base with an exponent that is zero or
// negative. The operands go through unchecked.
Id EmitFPPow(EmitContext& ctx, Id a, Id b) {
    return ctx.OpPow(ctx.f32_id[0], a, b);
}
// Computes value * 2^exponent, the inverse of the frexp split: 0.75 with exponent 3 gives 6.0. The
// exponent is an integer id, not a float.
Id EmitFPLdexp(EmitContext& ctx, Id value, Id exponent) {
    return ctx.OpLdexp(ctx.f32_id[0], value, exponent);
}
// Clamps to the range 0 to 1: 1.5 becomes 1.0 and -0.2 becomes 0.0. The bounds are constants of
// the value's own type, as FClamp requires.
Id EmitFPSaturate32(EmitContext& ctx, Id value) {
    return ctx.OpFClamp(ctx.f32_id[0], value, ctx.Constant(ctx.f32_id[0], 0.0f),
                        ctx.Constant(ctx.f32_id[0], 1.0f));
}
Id EmitFPSaturate64(EmitContext& ctx, Id value) {
    return ctx.OpFClamp(ctx.f64_id[0], value, ctx.Constant(ctx.f64_id[0], 0.0),
                        ctx.Constant(ctx.f64_id[0], 1.0));
}
// The bounds must satisfy min <= max, otherwise the result of FClamp is undefined.
Id EmitFPClamp32(EmitContext& ctx, Id value, Id min, Id max) {
    return ctx.OpFClamp(ctx.f32_id[0], value, min, max);
}
Id EmitFPClamp64(EmitContext& ctx, Id value, Id min, Id max) {
    return ctx.OpFClamp(ctx.f64_id[0], value, min, max);
}
// Ties go to the even neighbour: 2.5 gives 2.0 and 3.5 gives 4.0. Plain Round would leave the
// direction of a tie to the implementation.
Id EmitFPRoundEven32(EmitContext& ctx, Id value) {
    return ctx.OpRoundEven(ctx.f32_id[0], value);
}
Id EmitFPRoundEven64(EmitContext& ctx, Id value) {
    return ctx.OpRoundEven(ctx.f64_id[0], value);
}
// Rounds towards negative infinity, so -1.5 gives -2.0, whereas EmitFPCeil32 and EmitFPTrunc32
// both give -1.0 for it.
Id EmitFPFloor32(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.f32_id[0], value);
}
Id EmitFPFloor64(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.f64_id[0], value);
}
Id EmitFPCeil32(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.f32_id[0], value);
}
Id EmitFPCeil64(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.f64_id[0], value);
}
Id EmitFPTrunc32(EmitContext& ctx, Id value) {
    return ctx.OpTrunc(ctx.f32_id[0], value);
}
Id EmitFPTrunc64(EmitContext& ctx, Id value) {
    return ctx.OpTrunc(ctx.f64_id[0], value);
}
// Equals value - floor(value), so a negative input still gives a positive fraction: -0.25 becomes
// 0.75.
Id EmitFPFract32(EmitContext& ctx, Id value) {
    return ctx.OpFract(ctx.f32_id[0], value);
}
Id EmitFPFract64(EmitContext& ctx, Id value) {
    return ctx.OpFract(ctx.f64_id[0], value);
}
// Takes member 0 of the split. For finite non-zero input its magnitude lies in [0.5, 1) and it
// keeps the sign: -8.0 gives -0.5.
Id EmitFPFrexpSig32(EmitContext& ctx, Id value) {
    return ctx.OpCompositeExtract(ctx.f32_id[0], FrexpStruct32(ctx, value), {0U});
}
Id EmitFPFrexpSig64(EmitContext& ctx, Id value) {
    return ctx.OpCompositeExtract(ctx.f64_id[0], FrexpStruct64(ctx, value), {0U});
}
// Takes member 1, which is signed, and hands on its bits as u32. For 0.25 = 0.5 * 2^-1 the
// exponent -1 comes out as 0xFFFFFFFF, so users must read it as two's complement.
Id EmitFPFrexpExp32(EmitContext& ctx, Id value) {
    const Id exponent = ctx.OpCompositeExtract(ctx.i32_id[0], FrexpStruct32(ctx, value), {1U});
    return ctx.OpBitcast(ctx.u32_id[0], exponent);
}
Id EmitFPFrexpExp64(EmitContext& ctx, Id value) {
    const Id exponent = ctx.OpCompositeExtract(ctx.i32_id[0], FrexpStruct64(ctx, value), {1U});
    return ctx.OpBitcast(ctx.u32_id[0], exponent);
}

// The body is the same for both operand widths: the result is a bool, and the width follows from
// the types of a and b.
#define FP_COMPARE(name, op)                                                                       \
    Id Emit##name(EmitContext& ctx, Id a, Id b) {                                                  \
        return ctx.op(ctx.bool_id[0], a, b);                                                       \
    }
// An ordered comparison is false as soon as an operand is NaN, an unordered one is true. For NaN <
// 1.0, FPOrdLessThan gives false and FPUnordLessThan gives true, so the two may not be exchanged.
#define FP_COMPARE_ALL(name)                                                                       \
    FP_COMPARE(FPOrd##name##32, OpFOrd##name)                                                      \
    FP_COMPARE(FPOrd##name##64, OpFOrd##name)                                                      \
    FP_COMPARE(FPUnord##name##32, OpFUnord##name)                                                  \
    FP_COMPARE(FPUnord##name##64, OpFUnord##name)
// Each line defines four functions; this one gives EmitFPOrdEqual32, EmitFPOrdEqual64,
// EmitFPUnordEqual32 and EmitFPUnordEqual64. Searching for those full names will not find them
// here.
FP_COMPARE_ALL(Equal)
FP_COMPARE_ALL(NotEqual)
FP_COMPARE_ALL(LessThan)
FP_COMPARE_ALL(GreaterThan)
FP_COMPARE_ALL(LessThanEqual)
FP_COMPARE_ALL(GreaterThanEqual)
#undef FP_COMPARE_ALL
#undef FP_COMPARE

Id EmitFPIsNan32(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.bool_id[0], value);
}
Id EmitFPIsNan64(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.bool_id[0], value);
}
Id EmitFPIsInf32(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.bool_id[0], value);
}
Id EmitFPIsInf64(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.bool_id[0], value);
}
// The signature has no operand to test. Reaching it is an error, so the operation must be gone
// from the IR before emission.
Id EmitFPCmpClass32(EmitContext&) {
    UNREACHABLE();
}

// --- Integers.

Id EmitIAdd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpIAdd(ctx.u32_id[0], a, b);
}
Id EmitIAdd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.u64_id, a, b);
}
// Returns the id of a structure and not of a number: member 0 is the wrapped sum, member 1 the
// carry. 0xFFFFFFFF + 1 gives {0, 1}; the user extracts the member it needs.
Id EmitIAddCarry32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAddCarry(ctx.full_result_u32x2, a, b);
}
Id EmitISub32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.u32_id[0], a, b);
}
Id EmitISub64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.u64_id, a, b);
}
// Keeps the low 32 bits of the product, which are equal for signed and unsigned operands. The high
// bits come from EmitSMulHi and EmitUMulHi, where signedness matters.
Id EmitIMul32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.u32_id[0], a, b);
}
Id EmitIMul64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.u64_id, a, b);
}
Id EmitSMulHi(EmitContext& ctx, Id a, Id b) {
    // SMulExtended fills a structure of signed members and needs operands of that same type, hence
    // the casts. For 0xFFFFFFFF times 2 it computes -1 * 2 = -2, whose high half, member 1, is
    // 0xFFFFFFFF.
    const Id signed_a = ctx.OpBitcast(ctx.i32_id[0], a);
    const Id signed_b = ctx.OpBitcast(ctx.i32_id[0], b);
    const Id full = ctx.OpSMulExtended(ctx.full_result_i32x2, signed_a, signed_b);
    return ctx.OpBitcast(ctx.u32_id[0], ctx.OpCompositeExtract(ctx.i32_id[0], full, {1U}));
}
Id EmitUMulHi(EmitContext& ctx, Id a, Id b) {
    // Member 0 holds the low half, member 1 the high half. 0xFFFFFFFF times 2 is 0x1FFFFFFFE here,
    // so the result is 1, in contrast to the signed version.
    const Id full = ctx.OpUMulExtended(ctx.full_result_u32x2, a, b);
    return ctx.OpCompositeExtract(ctx.u32_id[0], full, {1U});
}
// Reads both operands as two's complement despite the unsigned result type and rounds towards
// zero: -7 / 2 gives -3. A zero divisor is undefined in SPIR-V, and no guard is emitted for it
// here or in the next three emitters.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSDiv(ctx.u32_id[0], a, b);
}
Id EmitUDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUDiv(ctx.u32_id[0], a, b);
}
// OpSMod gives the result the sign of the divisor: -7 and 3 give 2. OpSRem would follow the
// dividend and give -1.
Id EmitSMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMod(ctx.u32_id[0], a, b);
}
Id EmitUMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMod(ctx.u32_id[0], a, b);
}
// Two's complement negation wraps: 1 becomes 0xFFFFFFFF, and 0x80000000 stays as it is.
Id EmitINeg32(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.u32_id[0], value);
}
Id EmitINeg64(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.u64_id, value);
}
Id EmitIAbs32(EmitContext& ctx, Id value) {
    return ctx.OpSAbs(ctx.u32_id[0], value);
}
// The shift must be smaller than the width of the base, 32 here and 64 in the wide variants; a
// larger one is undefined. No mask is applied in these emitters.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.u32_id[0], base, shift);
}
Id EmitShiftLeftLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.u64_id, base, shift);
}
Id EmitShiftRightLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.u32_id[0], base, shift);
}
Id EmitShiftRightLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.u64_id, base, shift);
}
// Copies the top bit into the vacated positions: 0x80000000 shifted by 4 gives 0xF8000000, while
// the logical shift gives 0x08000000.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.u32_id[0], base, shift);
}
Id EmitShiftRightArithmetic64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.u64_id, base, shift);
}
Id EmitBitwiseAnd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.u32_id[0], a, b);
}
Id EmitBitwiseAnd64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.u64_id, a, b);
}
Id EmitBitwiseOr32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.u32_id[0], a, b);
}
Id EmitBitwiseOr64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.u64_id, a, b);
}
Id EmitBitwiseXor32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.u32_id[0], a, b);
}
Id EmitBitwiseXor64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.u64_id, a, b);
}
Id EmitBitwiseNot32(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.u32_id[0], value);
}
Id EmitBitwiseNot64(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.u64_id, value);
}
// Replaces `count` bits of the base from `offset` on with the low bits of `insert`: 0xFFFFFFFF, 0,
// 8, 8 gives 0xFFFF00FF. A count of 0 returns the base; offset + count may not exceed the width.
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.u32_id[0], base, insert, offset, count);
}
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.u64_id, base, insert, offset, count);
}
// Extends the field from its own top bit: bits 4 to 7 of 0xF0 are 0xF, which becomes 0xFFFFFFFF.
// EmitBitFieldUExtract fills with zeros and gives 0xF.
Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldSExtract(ctx.u32_id[0], base, offset, count);
}
Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldUExtract(ctx.u32_id[0], base, offset, count);
}
Id EmitBitReverse32(EmitContext& ctx, Id value) {
    return ctx.OpBitReverse(ctx.u32_id[0], value);
}
Id EmitBitCount32(EmitContext& ctx, Id value) {
    return ctx.OpBitCount(ctx.u32_id[0], value);
}
Id EmitBitCount64(EmitContext& ctx, Id value) {
    // The 64-bit value is viewed as two 32-bit words, component 0 being the low one, and the
    // counts are added. 0x0000000F00000003 gives 2 + 4 = 6.
    const Id halves = ctx.OpBitcast(ctx.u32_id[1], value);
    const Id lo = ctx.OpBitCount(ctx.u32_id[0], ctx.OpCompositeExtract(ctx.u32_id[0], halves, {0U}));
    const Id hi = ctx.OpBitCount(ctx.u32_id[0], ctx.OpCompositeExtract(ctx.u32_id[0], halves, {1U}));
    return ctx.OpIAdd(ctx.u32_id[0], lo, hi);
}
Id EmitMaskedBitCount32(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}
// Looks for the highest bit that differs from the sign: 0xFFFFFFF0 is negative and its highest
// zero is bit 3. Both 0 and 0xFFFFFFFF give -1, which is all ones in the u32 result.
Id EmitFindSMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindSMsb(ctx.u32_id[0], value);
}
// The index counts from bit 0, so 0x10 gives 4. Zero has no set bit and gives 0xFFFFFFFF, which
// the 64-bit search relies on.
Id EmitFindUMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindUMsb(ctx.u32_id[0], value);
}
Id EmitFindILsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindILsb(ctx.u32_id[0], value);
}
Id EmitFindUMsb64(EmitContext& ctx, Id value) {
    // FindUMsb is limited to 32-bit components, so each half is searched by itself. The upper one
    // decides if it has a set bit: 0x0000000100000000 gives hi = 0 and so 0 + 32 = 32.
    const Id halves = ctx.OpBitcast(ctx.u32_id[1], value);
    const Id hi = ctx.OpFindUMsb(ctx.u32_id[0], ctx.OpCompositeExtract(ctx.u32_id[0], halves, {1U}));
    const Id lo = ctx.OpFindUMsb(ctx.u32_id[0], ctx.OpCompositeExtract(ctx.u32_id[0], halves, {0U}));
    const Id none = ctx.Constant(ctx.u32_id[0], 0xFFFFFFFFU);
    // The test must look at hi and not at hi_index: an empty upper half would give 0xFFFFFFFF +
    // 32, which wraps to 31. In that case lo is selected, and it is already all ones when the
    // whole value is zero.
    const Id hi_found = ctx.OpINotEqual(ctx.bool_id[0], hi, none);
    const Id hi_index = ctx.OpIAdd(ctx.u32_id[0], hi, ctx.Constant(ctx.u32_id[0], 32U));
    return ctx.OpSelect(ctx.u32_id[0], hi_found, hi_index, lo);
}
Id EmitFindILsb64(EmitContext& ctx, Id value) {
    // Mirrors the search above with the low half taking precedence: 0x0000000100000008 gives 3,
    // and 0x0000000100000000 gives 0 + 32 = 32.
    const Id halves = ctx.OpBitcast(ctx.u32_id[1], value);
    const Id lo = ctx.OpFindILsb(ctx.u32_id[0], ctx.OpCompositeExtract(ctx.u32_id[0], halves, {0U}));
    const Id hi = ctx.OpFindILsb(ctx.u32_id[0], ctx.OpCompositeExtract(ctx.u32_id[0], halves, {1U}));
    const Id none = ctx.Constant(ctx.u32_id[0], 0xFFFFFFFFU);
    const Id lo_found = ctx.OpINotEqual(ctx.bool_id[0], lo, none);
    const Id hi_found = ctx.OpINotEqual(ctx.bool_id[0], hi, none);
    const Id hi_index = ctx.OpIAdd(ctx.u32_id[0], hi, ctx.Constant(ctx.u32_id[0], 32U));
    // The upper half is the fallback here, so it needs its own check. Without this select a value
    // of zero would give the wrapped sum 31 in place of all ones.
    const Id upper = ctx.OpSelect(ctx.u32_id[0], hi_found, hi_index, none);
    return ctx.OpSelect(ctx.u32_id[0], lo_found, lo, upper);
}
// Signedness comes from the opcode: for 0xFFFFFFFF and 1 the signed minimum is 0xFFFFFFFF, that is
// -1, while the unsigned minimum is 1.
Id EmitSMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMin(ctx.u32_id[0], a, b);
}
Id EmitUMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMin(ctx.u32_id[0], a, b);
}
Id EmitSMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMax(ctx.u32_id[0], a, b);
}
Id EmitUMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMax(ctx.u32_id[0], a, b);
}
Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpSMin3AMD(ctx.u32_id[0], a, b, c);
    }
    return ctx.OpSMin(ctx.u32_id[0], a, ctx.OpSMin(ctx.u32_id[0], b, c));
}
Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpUMin3AMD(ctx.u32_id[0], a, b, c);
    }
    return ctx.OpUMin(ctx.u32_id[0], a, ctx.OpUMin(ctx.u32_id[0], b, c));
}
Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpSMax3AMD(ctx.u32_id[0], a, b, c);
    }
    return ctx.OpSMax(ctx.u32_id[0], a, ctx.OpSMax(ctx.u32_id[0], b, c));
}
Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpUMax3AMD(ctx.u32_id[0], a, b, c);
    }
    return ctx.OpUMax(ctx.u32_id[0], a, ctx.OpUMax(ctx.u32_id[0], b, c));
}
// The native and the fallback path must agree on signedness: SMid3 goes with SMin and SMax, UMid3
// with UMin and UMax.
Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpSMid3AMD(ctx.u32_id[0], a, b, c);
    }
    return Median<&EmitContext::OpSMin, &EmitContext::OpSMax>(ctx, ctx.u32_id[0], a, b, c);
}
Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpUMid3AMD(ctx.u32_id[0], a, b, c);
    }
    return Median<&EmitContext::OpUMin, &EmitContext::OpUMax>(ctx, ctx.u32_id[0], a, b, c);
}
// The device profile carries no clamp work-around flag, so GLSL's clamp is
// always used.
Id EmitSClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    // The bounds are compared as signed values and must satisfy min <= max, or the result is
    // undefined.
    return ctx.OpSClamp(ctx.u32_id[0], value, min, max);
}
Id EmitUClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    return ctx.OpUClamp(ctx.u32_id[0], value, min, max);
}

// Defines the 32-bit and the 64-bit function with the same body, since the operand types carry the
// width. The signed and unsigned variants differ in the opcode alone: 0xFFFFFFFF < 1 holds for
// SLessThan and fails for ULessThan.
#define INT_COMPARE(name, op)                                                                      \
    Id Emit##name##32(EmitContext & ctx, Id a, Id b) {                                             \
        return ctx.op(ctx.bool_id[0], a, b);                                                       \
    }                                                                                              \
    Id Emit##name##64(EmitContext & ctx, Id a, Id b) {                                             \
        return ctx.op(ctx.bool_id[0], a, b);                                                       \
    }
INT_COMPARE(SLessThan, OpSLessThan)
INT_COMPARE(ULessThan, OpULessThan)
INT_COMPARE(SLessThanEqual, OpSLessThanEqual)
INT_COMPARE(ULessThanEqual, OpULessThanEqual)
INT_COMPARE(SGreaterThan, OpSGreaterThan)
INT_COMPARE(UGreaterThan, OpUGreaterThan)
INT_COMPARE(SGreaterThanEqual, OpSGreaterThanEqual)
INT_COMPARE(UGreaterThanEqual, OpUGreaterThanEqual)
INT_COMPARE(IEqual, OpIEqual)
INT_COMPARE(INotEqual, OpINotEqual)
#undef INT_COMPARE

// --- Logic and selection.

Id EmitLogicalOr(EmitContext& ctx, Id a, Id b) {
    return ctx.OpLogicalOr(ctx.bool_id[0], a, b);
}
Id EmitLogicalAnd(EmitContext& ctx, Id a, Id b) {
    return ctx.OpLogicalAnd(ctx.bool_id[0], a, b);
}
// Two bools are exclusive-or'ed by testing that they differ; the bitwise instruction does not
// accept bools.
Id EmitLogicalXor(EmitContext& ctx, Id a, Id b) {
    return ctx.OpLogicalNotEqual(ctx.bool_id[0], a, b);
}
Id EmitLogicalNot(EmitContext& ctx, Id value) {
    return ctx.OpLogicalNot(ctx.bool_id[0], value);
}
// OpSelect picks between two values that have both been computed already. It creates no branch, so
// it cannot be used to skip work or side effects. The variants differ in the result type, which
// both values must share.
Id EmitSelectU1(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.bool_id[0], cond, true_value, false_value);
}
Id EmitSelectU32(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.u32_id[0], cond, true_value, false_value);
}
Id EmitSelectF32(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.f32_id[0], cond, true_value, false_value);
}
Id EmitSelectU64(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.u64_id, cond, true_value, false_value);
}

} // namespace Shader::Backend::SPIRV
