/*
 * Emits the IR arithmetic that converts texel components between the host's number format and the
 * one the guest expects. The four-component functions split a value, run the single-component
 * conversion on its parts and rebuild it, while the sRGB curve serves both the read conversion and
 * the forced degamma. Integer data travels inside F32 values as raw bits, so the integer cases bit
 * cast before or after they convert.
 */
#include "shader_recompiler/ir/reinterpret.h"

#include <array>
#include <bit>

#include "common/assert.h"

namespace Shader::IR {

namespace {

using AmdGpu::NumberConversion;

// The curve's constants to the bit, so that every build decodes alike.
constexpr u32 kGammaOffset = 0x3D6147AE;      // 0.055
constexpr u32 kGammaScale = 0x3F72A76F;       // 1 / 1.055
constexpr u32 kGammaExponent = 0x4019999A;    // 2.4
constexpr u32 kGammaLinearScale = 0x3D9E8391; // 1 / 12.92
constexpr u32 kGammaLinearLimit = 0x3D25AEE6; // 0.04045
constexpr f32 kTwoTo32 = 4294967296.0f;

F32 FloatBits(const IREmitter& ir, u32 bits) {
    return ir.Imm32(std::bit_cast<f32>(bits));
}

// Raw bits of a signed integer s that the guest reads as (2s + 1) / scale.
F32 ReadSnormNz(IREmitter& ir, const F32& value, f32 scale) {
    // With scale 255, the integer 127 becomes 255 / 255 = 1.0 and -128 becomes -255 / 255 = -1.0.
    // The numerator is odd, so no input reads as exactly zero: 0 gives 1 / 255.
    const U32 bits = ir.BitCast<U32, F32>(value);
    const U32 odd{ir.IAdd(ir.IMul(bits, ir.Imm32(2u)), ir.Imm32(1u))};
    return F32{ir.FPDiv(ir.ConvertSToF(32, 32, odd), ir.Imm32(scale))};
}

// Inverse of ReadSnormNz, solving for s as (value * scale - 1) / 2. With scale 255, 1.0 gives 127
// and -1.0 gives -128; the clamp keeps larger inputs from leaving that range.
F32 WriteSnormNz(IREmitter& ir, const F32& value, f32 scale) {
    const F32 clamped{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
    const F32 scaled{ir.FPMul(clamped, ir.Imm32(scale))};
    const F32 encoded{ir.FPDiv(F32{ir.FPSub(scaled, ir.Imm32(1.0f))}, ir.Imm32(2.0f))};
    return ir.BitCast<F32, U32>(U32{ir.ConvertFToS(32, encoded)});
}

// Applies a per-component conversion to components 0 to 3 in order and
// gathers the results.
template <typename Convert>
Value ConvertEach(IREmitter& ir, const Value& value, Convert&& convert) {
    std::array<Value, 4> components;
    for (size_t i = 0; i < components.size(); ++i) {
        components[i] = convert(F32{ir.CompositeExtract(value, i)});
    }
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

} // namespace

F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, NumberConversion conversion) {
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintAsUscaled:
        // The value holds integer bits, not a float: bits 0x00000005 come out as 5.0. Converting
        // without the bit cast would treat them as a tiny float.
        return F32{ir.ConvertUToF(32, 32, ir.BitCast<U32, F32>(value))};
    case NumberConversion::SintAsSscaled:
        return F32{ir.ConvertSToF(32, 32, ir.BitCast<U32, F32>(value))};
    case NumberConversion::UnormAsUbnorm:
        // Stretches 0 to 1 onto -1 to 1, so 0.25 reads as -0.5. The write case undoes it with
        // (value + 1) / 2.
        return F32{ir.FPSub(ir.FPMul(value, ir.Imm32(2.0f)), ir.Imm32(1.0f))};
    case NumberConversion::Sint8AsSnormNz:
        return ReadSnormNz(ir, value, 255.0f);
    case NumberConversion::Sint16AsSnormNz:
        return ReadSnormNz(ir, value, 65535.0f);
    case NumberConversion::Uint32AsUnorm:
        // Bits 0x80000000 read as 0.5.
        return F32{
            ir.FPDiv(ir.ConvertUToF(32, 32, ir.BitCast<U32, F32>(value)), ir.Imm32(kTwoTo32))};
    case NumberConversion::SrgbAsLinear:
        return ApplyGammaToLinear(ir, value);
    default:
        UNREACHABLE();
    }
}

Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                    NumberConversion conversion) {
    // Returning early avoids emitting an extract and construct pair that would only rebuild the
    // same value.
    if (conversion == NumberConversion::None) {
        return value;
    }
    return ConvertEach(ir, value, [&](const F32& component) {
        return ApplyReadNumberConversion(ir, component, conversion);
    });
}

// Mirrors the read conversions except SrgbAsLinear, which has no case here and ends in
// UNREACHABLE, so callers must not pass it for a store.
F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                               const NumberConversion& conversion) {
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintAsUscaled:
        // The store takes an F32, so the integer is handed over as its bits: 5.0 becomes the bit
        // pattern 0x00000005.
        return ir.BitCast<F32, U32>(U32{ir.ConvertFToU(32, value)});
    case NumberConversion::SintAsSscaled:
        return ir.BitCast<F32, U32>(U32{ir.ConvertFToS(32, value)});
    case NumberConversion::UnormAsUbnorm:
        return F32{ir.FPDiv(F32{ir.FPAdd(value, ir.Imm32(1.0f))}, ir.Imm32(2.0f))};
    case NumberConversion::Sint8AsSnormNz:
        return WriteSnormNz(ir, value, 255.0f);
    case NumberConversion::Sint16AsSnormNz:
        return WriteSnormNz(ir, value, 65535.0f);
    case NumberConversion::Uint32AsUnorm: {
        // 1.0 scales to 2^32, one past the largest unsigned value: it, and
        // anything the clamp leaves at 1.0, saturates instead of wrapping.
        const F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        const U32 scaled{ir.ConvertFToU(32, F32{ir.FPMul(clamped, ir.Imm32(kTwoTo32))})};
        // Tests the clamped value, so an input of 3.0 also selects 0xFFFFFFFF, while 0.5 keeps its
        // scaled result of 0x80000000.
        const U1 full = ir.FPGreaterThanEqual(clamped, ir.Imm32(1.0f));
        return ir.BitCast<F32, U32>(U32{ir.Select(full, ir.Imm32(0xFFFFFFFFu), scaled)});
    }
    default:
        UNREACHABLE();
    }
}

Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                     NumberConversion conversion) {
    if (conversion == NumberConversion::None) {
        return value;
    }
    return ConvertEach(ir, value, [&](const F32& component) {
        return ApplyWriteNumberConversion(ir, component, conversion);
    });
}

// Both branches of the curve are emitted and a select picks one, so no control flow is added.
// Below -0.055 the power gets a negative base, but its result is discarded because such values
// take the linear side. An input of 1.0 gives (1.0 + 0.055) / 1.055 = 1.0 up to rounding, and the
// limit itself is still linear.
F32 ApplyGammaToLinear(IREmitter& ir, const F32& value) {
    const F32 shifted{ir.FPAdd(value, FloatBits(ir, kGammaOffset))};
    const F32 scaled{ir.FPMul(shifted, FloatBits(ir, kGammaScale))};
    const F32 curve = ir.FPPow(scaled, FloatBits(ir, kGammaExponent));
    const F32 linear{ir.FPMul(value, FloatBits(ir, kGammaLinearScale))};
    const U1 above = ir.FPGreaterThan(value, FloatBits(ir, kGammaLinearLimit));
    return F32{ir.Select(above, curve, linear)};
}

Value ApplyForceDegamma(IREmitter& ir, const Value& value) {
    std::array<F32, 4> components;
    for (size_t i = 0; i < components.size(); ++i) {
        components[i] = F32{ir.CompositeExtract(value, i)};
    }
    // Stops at 3 because sRGB encoding doesn't apply to alpha; component 3 is rebuilt as it was
    // extracted.
    for (size_t i = 0; i < 3; ++i) {
        components[i] = ApplyGammaToLinear(ir, components[i]);
    }
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

} // namespace Shader::IR
