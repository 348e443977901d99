// The evaluator's single- and double-precision arithmetic and conversions,
// with the GPU's results where the shading languages leave them open: the
// minimum and maximum return the number of a NaN/number pair, and float to
// integer conversions saturate and send NaN to zero.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "shader_recompiler/eval/gcn_eval.h"

namespace GcnTestEval {
namespace {

using Shader::IR::Opcode;


// Truncates toward zero within the range of Int and clamps outside it. The NaN test comes first
// because a NaN fails both range comparisons and would reach the cast, which is undefined for it.
template <typename Int, typename Float>
Int SaturatingConvert(Float value) {
    if (std::isnan(value)) {
        return 0;
    }
    constexpr Float low = static_cast<Float>(std::numeric_limits<Int>::min());
    // For f32 these limits round up: the s32 maximum becomes 2147483648 and the u32 maximum
    // 4294967296. Comparing with >= catches that rounded value itself, and the next float below it
    // fits the integer, so the final cast stays in range.
    constexpr Float high = static_cast<Float>(std::numeric_limits<Int>::max());
    if (value <= low) {
        return std::numeric_limits<Int>::min();
    }
    if (value >= high) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(value);
}

// Returns a magnitude in [0.5, 1) with the sign of the input, or zero for zero: 8.0 is 0.5 * 2^4
// and gives 0.5. Infinities and NaN come back unchanged.
template <typename Float>
Float FrexpSignificand(Float value) {
    if (!std::isfinite(value)) {
        return value;
    }
    int exponent = 0;
    return std::frexp(value, &exponent);
}

// The partner of FrexpSignificand: 8.0 gives 4, and zero, infinities and NaN give 0. A negative
// exponent is returned as a 32-bit two's complement word, so 0.25, which is 0.5 * 2^-1, gives
// 0xFFFFFFFF with the high word clear.
template <typename Float>
u64 FrexpExponent(Float value) {
    if (!std::isfinite(value)) {
        return 0;
    }
    int exponent = 0;
    std::frexp(value, &exponent);
    return static_cast<u32>(exponent);
}

// Caps c at the larger of a and b, then raises it to the smaller. For 3, 1, 2 the inner minimum is
// 1, the capped c is 2, and the result is 2.
f32 MedianOfThree(f32 a, f32 b, f32 c) {
    return std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
}

// Converts the two floats of a packed pair to 16-bit fields, the first in the low half. Clamping
// precedes scaling so that finite inputs stay within the field's range.
u64 PackNorm(u64 pair, f32 low, f32 high, f32 scale) {
    const auto convert = [&](f32 value) {
        const f32 scaled = std::nearbyint(std::clamp(value, low, high) * scale);
        // Going through s32 keeps the two's complement form of negatives, and the mask stops their
        // sign bits from spilling into the other half: -1.0 scaled by 32767 becomes 0x8001.
        return static_cast<u32>(static_cast<s32>(scaled)) & 0xFFFFu;
    };
    return convert(F32Of(pair)) | (convert(F32Of(pair >> 32)) << 16);
}

// Computes results from the operands alone, without touching the wave. Lanes that aren't running
// are computed too, so keeping their results out is left to the caller.
bool FloatOperations(Wave&, const Shader::IR::Inst& inst, const ArgReader& arg, Lanes& out) {
    const auto map = [&](size_t count, auto fn) {
        Lanes a[3];
        for (size_t i = 0; i < count; ++i) {
            a[i] = arg(i);
        }
        for (int l = 0; l < kLanes; ++l) {
            out[l] = fn(a[0][l], a[1][l], a[2][l]);
        }
    };
    // Each helper lifts a function of floats to the lanes' bit patterns.
    const auto f1 = [&](auto fn) { map(1, [&](u64 a, u64, u64) { return BitsOf(fn(F32Of(a))); }); };
    // The return type of fn picks the BitsOf overload: an f32 fills the low word and clears the
    // high one, whereas an accidental f64 would write a 64-bit pattern into a single-precision
    // result.
    const auto f2 = [&](auto fn) {
        map(2, [&](u64 a, u64 b, u64) { return BitsOf(fn(F32Of(a), F32Of(b))); });
    };
    const auto f3 = [&](auto fn) {
        map(3, [&](u64 a, u64 b, u64 c) { return BitsOf(fn(F32Of(a), F32Of(b), F32Of(c))); });
    };
    const auto d1 = [&](auto fn) { map(1, [&](u64 a, u64, u64) { return BitsOf(fn(F64Of(a))); }); };
    const auto d2 = [&](auto fn) {
        map(2, [&](u64 a, u64 b, u64) { return BitsOf(fn(F64Of(a), F64Of(b))); });
    };
    // For comparisons, whose result is the integer 0 or 1 rather than a float's bit pattern.
    const auto test = [&](auto fn) { map(2, [&](u64 a, u64 b, u64) -> u64 { return fn(F32Of(a), F32Of(b)); }); };
    switch (inst.GetOpcode()) {
    case Opcode::FPAdd32:
        f2([](f32 a, f32 b) { return a + b; });
        return true;
    case Opcode::FPSub32:
        f2([](f32 a, f32 b) { return a - b; });
        return true;
    case Opcode::FPFma32:
        // Rounds once, after the addition; a separate multiply and add could differ in the last
        // bit.
        f3([](f32 a, f32 b, f32 c) { return std::fma(a, b, c); });
        return true;
    case Opcode::FPMin32:
        f2([](f32 a, f32 b) { return std::fmin(a, b); });
        return true;
    case Opcode::FPMax32:
        f2([](f32 a, f32 b) { return std::fmax(a, b); });
        return true;
    case Opcode::FPMinTri32:
        // Nesting drops NaN operands one at a time, so the result is NaN just when all three are.
        f3([](f32 a, f32 b, f32 c) { return std::fmin(a, std::fmin(b, c)); });
        return true;
    case Opcode::FPMaxTri32:
        f3([](f32 a, f32 b, f32 c) { return std::fmax(a, std::fmax(b, c)); });
        return true;
    case Opcode::FPMedTri32:
        f3(MedianOfThree);
        return true;
    case Opcode::FPClamp32:
        // The lower bound is applied first, so a NaN value becomes lo, and hi wins if the bounds
        // are crossed.
        f3([](f32 v, f32 lo, f32 hi) { return std::fmin(std::fmax(v, lo), hi); });
        return true;
    case Opcode::FPRecip32:
        f1([](f32 a) { return 1.0f / a; });
        return true;
    case Opcode::FPRecipSqrt32:
        // The root and the division are done in double precision and narrowed at the end, which
        // avoids rounding the root to single precision in between.
        f1([](f32 a) { return static_cast<f32>(1.0 / std::sqrt(static_cast<f64>(a))); });
        return true;
    case Opcode::FPSqrt:
        f1([](f32 a) { return std::sqrt(a); });
        return true;
    // Sine and cosine take their operand in turns.
    case Opcode::FPSin:
        // A quarter turn, 0.25, becomes pi/2 and gives a sine of about 1.
        f1([](f32 a) { return std::sin(std::numbers::pi_v<f32> * 2.0f * a); });
        return true;
    case Opcode::FPCos:
        f1([](f32 a) { return std::cos(std::numbers::pi_v<f32> * 2.0f * a); });
        return true;
    case Opcode::FPExp2:
        f1([](f32 a) { return std::exp2(a); });
        return true;
    case Opcode::FPLog2:
        f1([](f32 a) { return std::log2(a); });
        return true;
    case Opcode::FPLdexp:
        // Uses map directly because the second operand is an integer, not a float. Its low word is
        // read as signed: 0xFFFFFFFF is -1, which turns 3.0 into 1.5.
        map(2, [](u64 a, u64 e, u64) {
            return BitsOf(std::ldexp(F32Of(a), static_cast<s32>(static_cast<u32>(e))));
        });
        return true;
    case Opcode::FPRoundEven32:
        // Follows the current rounding mode, which by default sends ties to even: 2.5 gives 2 and
        // 3.5 gives 4.
        f1([](f32 a) { return std::nearbyint(a); });
        return true;
    case Opcode::FPFloor32:
        f1([](f32 a) { return std::floor(a); });
        return true;
    case Opcode::FPCeil32:
        f1([](f32 a) { return std::ceil(a); });
        return true;
    case Opcode::FPTrunc32:
        f1([](f32 a) { return std::trunc(a); });
        return true;
    case Opcode::FPFract32:
        // Subtracting the floor rather than the truncated value makes negatives wrap upward: -0.25
        // gives 0.75.
        f1([](f32 a) { return a - std::floor(a); });
        return true;
    case Opcode::FPFrexpSig32:
        f1(FrexpSignificand<f32>);
        return true;
    case Opcode::FPFrexpExp32:
        map(1, [](u64 a, u64, u64) { return FrexpExponent(F32Of(a)); });
        return true;
    case Opcode::FPOrdEqual32:
        // Ordered comparisons: a NaN on either side gives 0, here and in the two cases below.
        test([](f32 a, f32 b) { return a == b; });
        return true;
    case Opcode::FPOrdLessThan32:
        test([](f32 a, f32 b) { return a < b; });
        return true;
    case Opcode::FPOrdGreaterThanEqual32:
        test([](f32 a, f32 b) { return a >= b; });
        return true;
    case Opcode::FPIsNan32:
        map(1, [](u64 a, u64, u64) -> u64 { return std::isnan(F32Of(a)); });
        return true;
    case Opcode::FPIsInf32:
        map(1, [](u64 a, u64, u64) -> u64 { return std::isinf(F32Of(a)); });
        return true;
    case Opcode::ConvertS32F32:
        // The cast to u32 stops sign extension into the high word: -1.0 gives 0x00000000FFFFFFFF.
        map(1, [](u64 a, u64, u64) -> u64 { return static_cast<u32>(SaturatingConvert<s32>(F32Of(a))); });
        return true;
    case Opcode::ConvertU32F32:
        // Negative inputs clamp to 0 instead of wrapping.
        map(1, [](u64 a, u64, u64) -> u64 { return SaturatingConvert<u32>(F32Of(a)); });
        return true;
    case Opcode::ConvertF32S32:
        // The narrowing cast decides the sign: a low word of 0xFFFFFFFF is -1.0 here, while the
        // unsigned case below rounds it to 4294967296.0.
        map(1, [](u64 a, u64, u64) { return BitsOf(static_cast<f32>(static_cast<s32>(a))); });
        return true;
    case Opcode::ConvertF32U32:
        map(1, [](u64 a, u64, u64) { return BitsOf(static_cast<f32>(static_cast<u32>(a))); });
        return true;
    case Opcode::ConvertF32F16:
        map(1, [](u64 a, u64, u64) { return BitsOf(HalfToF32(a)); });
        return true;
    case Opcode::ConvertU16U32:
        map(1, [](u64 a, u64, u64) { return a & 0xFFFF; });
        return true;
    case Opcode::BitCastF16U16:
        // Nothing to convert, since a half is already carried as its bits in the low 16.
        map(1, [](u64 a, u64, u64) { return a; });
        return true;
    case Opcode::PackUnorm2x16:
        map(1, [](u64 p, u64, u64) { return PackNorm(p, 0.0f, 1.0f, 65535.0f); });
        return true;
    case Opcode::PackSnorm2x16:
        map(1, [](u64 p, u64, u64) { return PackNorm(p, -1.0f, 1.0f, 32767.0f); });
        return true;
    case Opcode::PackSint2x16:
        // Keeps the low 16 bits of each word without clamping: the pair (-1, 2) packs to
        // 0x0002FFFF.
        map(1, [](u64 p, u64, u64) -> u64 { return (p & 0xFFFF) | (((p >> 32) & 0xFFFF) << 16); });
        return true;
    // Double precision: the lanes hold the bit patterns themselves.
    case Opcode::PackDouble2x32:
    // A packed word pair and a double share one layout, first word low, so both directions are a
    // plain copy.
    case Opcode::UnpackDouble2x32:
        out = arg(0);
        return true;
    case Opcode::FPAdd64:
        d2([](f64 a, f64 b) { return a + b; });
        return true;
    case Opcode::FPMul64:
        d2([](f64 a, f64 b) { return a * b; });
        return true;
    case Opcode::FPMax64:
        d2([](f64 a, f64 b) { return std::fmax(a, b); });
        return true;
    case Opcode::FPFma64:
        map(3, [](u64 a, u64 b, u64 c) { return BitsOf(std::fma(F64Of(a), F64Of(b), F64Of(c))); });
        return true;
    case Opcode::FPAbs64:
        d1([](f64 a) { return std::fabs(a); });
        return true;
    case Opcode::FPNeg64:
        d1([](f64 a) { return -a; });
        return true;
    case Opcode::FPSaturate64:
        // std::clamp would pass a NaN through, so NaN is sent to zero beforehand.
        d1([](f64 a) { return std::isnan(a) ? 0.0 : std::clamp(a, 0.0, 1.0); });
        return true;
    case Opcode::FPFloor64:
        d1([](f64 a) { return std::floor(a); });
        return true;
    case Opcode::FPFract64:
        d1([](f64 a) { return a - std::floor(a); });
        return true;
    case Opcode::FPRecip64:
        d1([](f64 a) { return 1.0 / a; });
        return true;
    case Opcode::FPFrexpSig64:
        d1(FrexpSignificand<f64>);
        return true;
    case Opcode::FPFrexpExp64:
        map(1, [](u64 a, u64, u64) { return FrexpExponent(F64Of(a)); });
        return true;
    case Opcode::ConvertS32F64:
        // A double holds both s32 limits exactly, so 2147483646.5 still truncates to 2147483646
        // instead of saturating.
        map(1, [](u64 a, u64, u64) -> u64 { return static_cast<u32>(SaturatingConvert<s32>(F64Of(a))); });
        return true;
    case Opcode::ConvertF64S32:
        map(1, [](u64 a, u64, u64) { return BitsOf(static_cast<f64>(static_cast<s32>(a))); });
        return true;
    case Opcode::ConvertF64U32:
        map(1, [](u64 a, u64, u64) { return BitsOf(static_cast<f64>(static_cast<u32>(a))); });
        return true;
    case Opcode::ConvertF32F64:
        // Rounds to single precision, so the value may lose digits; the reverse conversion below
        // is exact for numbers.
        map(1, [](u64 a, u64, u64) { return BitsOf(static_cast<f32>(F64Of(a))); });
        return true;
    case Opcode::ConvertF64F32:
        map(1, [](u64 a, u64, u64) { return BitsOf(static_cast<f64>(F32Of(a))); });
        return true;
    default:
        // Reports the operation as unknown with `out` untouched, leaving it to other handlers.
        return false;
    }
}

// Initialising this constant registers the handler, so no explicit call is needed elsewhere.
const bool float_operations_added = AddOperations(&FloatOperations);

} // namespace
} // namespace GcnTestEval
