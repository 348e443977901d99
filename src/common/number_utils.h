#pragma once

#include "common/types.h"

// The GPU's packed number formats as single-precision floats.
namespace NumberUtils {

// Unsigned small floats: 5-bit exponent (bias 15) over a 6-bit or 5-bit
// mantissa, in the low bits of the argument.
f32 Uf11ToF32(u16 value);
f32 Uf10ToF32(u16 value);
// IEEE 754 binary16, exactly.
f32 Uf16ToF32(u16 value);

// Normalised integers: one conversion and one multiplication by the float
// nearest to 1 / (2^n - 1) (unsigned) or 1 / (2^(n-1) - 1) (signed). The
// signed forms do not clamp, so the most negative code gives slightly less
// than -1.
f32 U2ToUnorm(u8 value);
f32 S2ToSnorm(s8 value);
f32 U4ToUnorm(u8 value);
f32 S4ToSnorm(s8 value);
f32 U5ToUnorm(u8 value);
f32 S5ToSnorm(s8 value);
f32 U6ToUnorm(u8 value);
f32 S6ToSnorm(s8 value);
f32 U8ToUnorm(u8 value);
f32 S8ToSnorm(s8 value);
f32 U10ToUnorm(u16 value);
f32 S10ToSnorm(s16 value);
f32 U16ToUnorm(u16 value);
f32 S16ToSnorm(s16 value);

} // namespace NumberUtils
