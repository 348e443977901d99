// Runs 64-bit float arithmetic in 32 bits for devices without 64-bit floats.
// Afterwards no 64-bit float operation remains; packed doubles are converted
// to and from F32 on their bits.

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using IR::Inst;
using IR::Opcode;
using IR::U1;
using IR::U32;
using IR::Value;

namespace {

Opcode Narrowed(Opcode op) {
    switch (op) {
#define NARROW(name)                                                                               \
    case Opcode::name##64:                                                                         \
        return Opcode::name##32;
        NARROW(FPAbs)
        NARROW(FPAdd)
        NARROW(FPFma)
        NARROW(FPMax)
        NARROW(FPMin)
        NARROW(FPMul)
        NARROW(FPDiv)
        NARROW(FPNeg)
        NARROW(FPRecip)
        NARROW(FPRecipSqrt)
        NARROW(FPSaturate)
        NARROW(FPClamp)
        NARROW(FPRoundEven)
        NARROW(FPFloor)
        NARROW(FPCeil)
        NARROW(FPTrunc)
        NARROW(FPFract)
        NARROW(FPFrexpSig)
        NARROW(FPFrexpExp)
        NARROW(FPOrdEqual)
        NARROW(FPUnordEqual)
        NARROW(FPOrdNotEqual)
        NARROW(FPUnordNotEqual)
        NARROW(FPOrdLessThan)
        NARROW(FPUnordLessThan)
        NARROW(FPOrdGreaterThan)
        NARROW(FPUnordGreaterThan)
        NARROW(FPOrdLessThanEqual)
        NARROW(FPUnordLessThanEqual)
        NARROW(FPOrdGreaterThanEqual)
        NARROW(FPUnordGreaterThanEqual)
        NARROW(FPIsNan)
        NARROW(FPIsInf)
#undef NARROW
    case Opcode::ConvertS32F64:
        return Opcode::ConvertS32F32;
    case Opcode::ConvertF64S32:
        return Opcode::ConvertF32S32;
    case Opcode::ConvertF64U32:
        return Opcode::ConvertF32U32;
    default:
        return op;
    }
}

// The F32 nearest below |x| of a packed double (mantissa truncated): values
// beyond the F32 range become infinities, values below it F32 denormals while
// they fit and zeros after, NaNs stay NaNs.
Value PackedF64ToF32(IR::IREmitter& ir, const Value& packed) {
    const U32 lo{ir.CompositeExtract(packed, 0)};
    const U32 hi{ir.CompositeExtract(packed, 1)};
    const U32 sign{ir.BitwiseAnd(hi, ir.Imm32(0x80000000u))};
    const U32 exponent = ir.BitFieldExtract(hi, ir.Imm32(20u), ir.Imm32(11u));
    const U32 high_mantissa{ir.BitwiseAnd(hi, ir.Imm32(0xFFFFFu))};
    const U32 mantissa{ir.BitwiseOr(ir.ShiftLeftLogical(high_mantissa, ir.Imm32(3u)),
                                    ir.ShiftRightLogical(lo, ir.Imm32(29u)))};
    const U32 normal{ir.BitwiseOr(
        sign, ir.BitwiseOr(ir.ShiftLeftLogical(ir.ISub(exponent, ir.Imm32(896u)), ir.Imm32(23u)),
                           mantissa))};
    // Below the normal range: the implicit one shifted in, 1 to 31 places.
    const U32 shift = ir.UMin(U32{ir.ISub(ir.Imm32(897u), exponent)}, ir.Imm32(31u));
    const U32 denormal{ir.BitwiseOr(
        sign, ir.ShiftRightLogical(ir.BitwiseOr(mantissa, ir.Imm32(0x800000u)), shift))};
    const U32 infinity{ir.BitwiseOr(sign, ir.Imm32(0x7F800000u))};
    const U32 nan{ir.BitwiseOr(infinity, ir.BitwiseOr(mantissa, ir.Imm32(0x400000u)))};
    const U1 has_fraction = ir.LogicalNot(ir.IEqual(ir.BitwiseOr(high_mantissa, lo), ir.Imm32(0u)));
    const U1 below = ir.ILessThan(exponent, ir.Imm32(897u), false);
    const U1 above = ir.ILessThanEqual(ir.Imm32(1151u), exponent, false);
    const U1 is_nan = ir.LogicalAnd(ir.IEqual(exponent, ir.Imm32(2047u)), has_fraction);
    Value bits = ir.Select(below, denormal, normal);
    bits = ir.Select(above, infinity, bits);
    bits = ir.Select(is_nan, nan, bits);
    return ir.BitCast<IR::F32, U32>(U32{bits});
}

} // namespace

// The packed double of an F32, exactly: F32 denormals become normal doubles
// (their leading one moved into the implicit bit), zeros stay zeros,
// infinities and NaNs keep the all-ones exponent.
Value F32ToPackedF64(IR::IREmitter& ir, const Value& value) {
    const U32 bits = ir.BitCast<U32, IR::F32>(IR::F32{value});
    const U32 sign{ir.BitwiseAnd(bits, ir.Imm32(0x80000000u))};
    const U32 exponent = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
    const U32 mantissa{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFu))};
    // A denormal m * 2^-149 is 1.f * 2^(msb - 149): its leading one at msb
    // goes to the implicit bit, the bits below it become the fraction.
    const U32 msb = ir.FindUMsb(mantissa);
    const U32 denormal_mantissa{ir.BitwiseAnd(
        ir.ShiftLeftLogical(mantissa, U32{ir.ISub(ir.Imm32(23u), msb)}), ir.Imm32(0x7FFFFFu))};
    const IR::U1 zero_exponent = ir.IEqual(exponent, ir.Imm32(0u));
    const IR::U1 is_zero = ir.IEqual(mantissa, ir.Imm32(0u));
    const Value wide_exponent = ir.Select(
        zero_exponent, ir.Select(is_zero, ir.Imm32(0u), ir.IAdd(msb, ir.Imm32(874u))),
        ir.Select(ir.IEqual(exponent, ir.Imm32(255u)), ir.Imm32(2047u),
                  ir.IAdd(exponent, ir.Imm32(896u))));
    const U32 fraction{ir.Select(ir.LogicalAnd(zero_exponent, ir.LogicalNot(is_zero)),
                                 denormal_mantissa, mantissa)};
    const U32 hi{ir.BitwiseOr(
        sign, ir.BitwiseOr(ir.ShiftLeftLogical(U32{wide_exponent}, ir.Imm32(20u)),
                           ir.ShiftRightLogical(fraction, ir.Imm32(3u))))};
    const U32 lo{ir.ShiftLeftLogical(ir.BitwiseAnd(fraction, ir.Imm32(7u)), ir.Imm32(29u))};
    return ir.CompositeConstruct(lo, hi);
}

void LowerFp64ToFp32(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (const Opcode narrowed = Narrowed(op); narrowed != op) {
                inst.ReplaceOpcode(narrowed);
                continue;
            }
            switch (op) {
            case Opcode::ConvertF32F64:
            case Opcode::ConvertF64F32:
                inst.ReplaceUsesWith(inst.Arg(0));
                break;
            case Opcode::PackDouble2x32: {
                IR::IREmitter ir{inst};
                inst.ReplaceUsesWith(PackedF64ToF32(ir, inst.Arg(0)));
                break;
            }
            case Opcode::UnpackDouble2x32: {
                IR::IREmitter ir{inst};
                inst.ReplaceUsesWith(F32ToPackedF64(ir, inst.Arg(0)));
                break;
            }
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
