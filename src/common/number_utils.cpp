/*
 * Turns packed small floats and normalised integers into f32. The float forms split the bits into
 * fields and rebuild an f32 bit pattern, with separate paths for exponent 31 and exponent 0; the
 * unsigned ones share a helper, while the 16-bit one also carries a sign. The integer forms go
 * through one template that multiplies by a constant. No state is kept.
 */
#include "common/number_utils.h"

#include <bit>

namespace NumberUtils {
namespace {

// A small unsigned float with a 5-bit exponent over mantissa_bits of mantissa.
f32 SmallUnsignedFloatToF32(u32 value, u32 mantissa_bits) {
    const u32 mantissa = value & ((1u << mantissa_bits) - 1);
    const u32 exponent = (value >> mantissa_bits) & 0x1F;
    // With exponent 31 a zero mantissa gives infinity and any other a NaN.
    if (exponent == 31) {
        return std::bit_cast<f32>(0x7F800000u | mantissa);
    }
    if (exponent == 0) {
        // Zero or subnormal: mantissa x 2^(-14 - mantissa_bits), exact in f32.
        const f32 scale = std::bit_cast<f32>((127u - 14u - mantissa_bits) << 23);
        return static_cast<f32>(mantissa) * scale;
    }
    // Moves the exponent from bias 15 to bias 127. Uf11 0x3E0 has exponent 15 and mantissa 32, so
    // it becomes 0x3F800000 | 0x400000, which is 1.5.
    return std::bit_cast<f32>(((exponent - 15 + 127) << 23) | (mantissa << (23 - mantissa_bits)));
}

// The value is neither masked nor clamped: U2ToUnorm(4) gives about 1.33, and signed codes must
// arrive sign-extended.
template <int Denominator, typename T>
f32 Normalize(T value) {
    constexpr f32 kFactor = 1.0f / static_cast<f32>(Denominator);
    return static_cast<f32>(value) * kFactor;
}

} // namespace

f32 Uf11ToF32(u16 value) {
    return SmallUnsignedFloatToF32(value, 6);
}

f32 Uf10ToF32(u16 value) {
    return SmallUnsignedFloatToF32(value, 5);
}

f32 Uf16ToF32(u16 value) {
    const u32 sign = static_cast<u32>(value & 0x8000) << 16;
    const u32 exponent = (value >> 10) & 0x1F;
    const u32 mantissa = value & 0x3FF;
    if (exponent == 31) {
        // Infinity, or a NaN that keeps its payload.
        return std::bit_cast<f32>(sign | 0x7F800000u | (mantissa << 13));
    }
    if (exponent == 0) {
        // Zero or subnormal: mantissa x 2^-24, exact in f32.
        const f32 magnitude = static_cast<f32>(mantissa) * std::bit_cast<f32>(0x33800000u);
        // The sign goes in as a bit, so 0x8000 stays negative zero.
        return std::bit_cast<f32>(sign | std::bit_cast<u32>(magnitude));
    }
    return std::bit_cast<f32>(sign | ((exponent - 15 + 127) << 23) | (mantissa << 13));
}

f32 U2ToUnorm(u8 value) {
    return Normalize<3>(value);
}
f32 S2ToSnorm(s8 value) {
    return Normalize<1>(value);
}
f32 U4ToUnorm(u8 value) {
    return Normalize<15>(value);
}
f32 S4ToSnorm(s8 value) {
    return Normalize<7>(value);
}
f32 U5ToUnorm(u8 value) {
    return Normalize<31>(value);
}
f32 S5ToSnorm(s8 value) {
    return Normalize<15>(value);
}
f32 U6ToUnorm(u8 value) {
    return Normalize<63>(value);
}
f32 S6ToSnorm(s8 value) {
    return Normalize<31>(value);
}
f32 U8ToUnorm(u8 value) {
    return Normalize<255>(value);
}
f32 S8ToSnorm(s8 value) {
    return Normalize<127>(value);
}
f32 U10ToUnorm(u16 value) {
    return Normalize<1023>(value);
}
f32 S10ToSnorm(s16 value) {
    return Normalize<511>(value);
}
f32 U16ToUnorm(u16 value) {
    return Normalize<65535>(value);
}
f32 S16ToSnorm(s16 value) {
    return Normalize<32767>(value);
}

} // namespace NumberUtils
