/*
 * Emits instructions that test whether a 32-bit float belongs to one of the classes in a mask. The
 * mask is known while emitting, so common masks become one or two direct tests. Other masks work
 * on the bit pattern: the sign is split off, the remaining magnitude is compared as an unsigned
 * integer, and the tests for the requested classes are joined with OR.
 */
#include "shader_recompiler/ir/float_class.h"

#include <array>
#include <optional>

#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

namespace {

// With the sign bit cleared, larger bit patterns mean larger magnitudes: zero, denormals, normals
// from kSmallestNormal, infinity, then NaNs. NaNs with kQuietBit set are the quiet ones.
constexpr u32 kInfinityBits = 0x7F800000u;
constexpr u32 kQuietBit = 0x00400000u;
constexpr u32 kSmallestNormal = 0x00800000u;

// The classes a magnitude test covers with the sign bits that select them.
struct ClassPair {
    u32 negative;
    u32 positive;
};

constexpr std::array<ClassPair, 4> kSignedPairs{{
    {FloatClass::NegativeInfinity, FloatClass::PositiveInfinity},
    {FloatClass::NegativeNormal, FloatClass::PositiveNormal},
    {FloatClass::NegativeDenormal, FloatClass::PositiveDenormal},
    {FloatClass::NegativeZero, FloatClass::PositiveZero},
}};

// The first term is returned as it is, so no OR with a constant false is emitted.
U1 Or(IREmitter& ir, const std::optional<U1>& acc, const U1& term) {
    return acc ? ir.LogicalOr(*acc, term) : term;
}

// The test of one magnitude class (index into kSignedPairs) on |value|'s bits.
U1 MagnitudeTest(IREmitter& ir, const U32& magnitude, size_t pair) {
    switch (pair) {
    case 0:
        return ir.IEqual(magnitude, ir.Imm32(kInfinityBits));
    case 1:
        return ir.LogicalAnd(ir.ILessThanEqual(ir.Imm32(kSmallestNormal), magnitude, false),
                             ir.ILessThan(magnitude, ir.Imm32(kInfinityBits), false));
    case 2:
        // Subtracting 1 covers both bounds with one unsigned comparison: zero wraps to 0xFFFFFFFF
        // and fails, 1 becomes 0 and passes, 0x007FFFFF passes, and 0x00800000 becomes 0x007FFFFF
        // and fails.
        return ir.ILessThan(ir.ISub(magnitude, ir.Imm32(1u)), ir.Imm32(kSmallestNormal - 1), false);
    default:
        return ir.IEqual(magnitude, ir.Imm32(0u));
    }
}

} // namespace

U1 FloatClassTest(IREmitter& ir, const F32& value, u32 mask) {
    mask &= FloatClass::All;
    constexpr u32 nans = FloatClass::SignalingNan | FloatClass::QuietNan;
    constexpr u32 infinities = FloatClass::NegativeInfinity | FloatClass::PositiveInfinity;
    if (mask == 0) {
        return ir.Imm1(false);
    }
    if (mask == FloatClass::All) {
        return ir.Imm1(true);
    }
    if (mask == nans) {
        return ir.FPIsNan(value);
    }
    if (mask == infinities) {
        return ir.FPIsInf(value);
    }
    // Finite classes of both signs: whatever is neither NaN nor infinity.
    if (mask == (FloatClass::All & ~(nans | infinities))) {
        return ir.LogicalNot(ir.LogicalOr(ir.FPIsNan(value), ir.FPIsInf(value)));
    }
    const U32 bits = ir.BitCast<U32, F32>(value);
    const U32 magnitude = U32{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFFFu))};
    // The comparison must be signed: the float's sign bit is also the integer's, so this holds for
    // negative zero too.
    const U1 negative = ir.ILessThan(bits, ir.Imm32(0u), true);
    std::optional<U1> result;
    // NaN classes have no sign variants, so these tests use the magnitude alone.
    if ((mask & nans) == nans) {
        result = ir.FPIsNan(value);
    } else if ((mask & FloatClass::QuietNan) != 0) {
        result = ir.ILessThanEqual(ir.Imm32(kInfinityBits | kQuietBit), magnitude, false);
    } else if ((mask & FloatClass::SignalingNan) != 0) {
        result = ir.LogicalAnd(ir.ILessThan(ir.Imm32(kInfinityBits), magnitude, false),
                               ir.ILessThan(magnitude, ir.Imm32(kInfinityBits | kQuietBit), false));
    }
    for (size_t pair = 0; pair < kSignedPairs.size(); ++pair) {
        const bool want_negative = (mask & kSignedPairs[pair].negative) != 0;
        const bool want_positive = (mask & kSignedPairs[pair].positive) != 0;
        if (!want_negative && !want_positive) {
            continue;
        }
        U1 term = MagnitudeTest(ir, magnitude, pair);
        // The sign is tested just when one side of the pair is wanted. PositiveNormal with
        // NegativeZero gives (normal and not negative) or (zero and negative).
        if (!want_positive) {
            term = ir.LogicalAnd(term, negative);
        } else if (!want_negative) {
            term = ir.LogicalAnd(term, ir.LogicalNot(negative));
        }
        result = Or(ir, result, term);
    }
    // Filled because the mask is not zero here, provided FloatClass::All holds no class beyond
    // those handled above.
    return *result;
}

} // namespace Shader::IR
