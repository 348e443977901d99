#pragma once

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class IREmitter;

// GCN float class bits of V_CMP_CLASS_F32 and FPCmpClass32.
namespace FloatClass {
inline constexpr u32 SignalingNan = 1u << 0;
inline constexpr u32 QuietNan = 1u << 1;
inline constexpr u32 NegativeInfinity = 1u << 2;
inline constexpr u32 NegativeNormal = 1u << 3;
inline constexpr u32 NegativeDenormal = 1u << 4;
inline constexpr u32 NegativeZero = 1u << 5;
inline constexpr u32 PositiveZero = 1u << 6;
inline constexpr u32 PositiveDenormal = 1u << 7;
inline constexpr u32 PositiveNormal = 1u << 8;
inline constexpr u32 PositiveInfinity = 1u << 9;
inline constexpr u32 All = 0x3FF;
} // namespace FloatClass

// Whether value belongs to one of the classes of an immediate mask, exactly:
// the NaN, infinity and finite masks keep their short forms, any other mask
// is tested on the value's bits. Bits above the ten classes are ignored.
U1 FloatClassTest(IREmitter& ir, const F32& value, u32 mask);

} // namespace Shader::IR
