// The operations of number conversions, interpolation and vertex fetch:
// single-precision arithmetic as IEEE computes it, integer-float conversions,
// four-component float composites and attribute reads. Multiplication and
// bit casts come with the 16-bit operations, compares with the integer ones.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "shader_recompiler/frontend/translate/gcn_eval.h"

namespace GcnTestEval {
namespace {

using Shader::IR::Opcode;

f32 F(u64 lane) {
    return std::bit_cast<f32>(static_cast<u32>(lane));
}
u64 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

// Float to integer, truncating. The host leaves the result for NaN and
// out-of-range inputs undefined: they give a value no correct program keeps.
constexpr u32 kUndefinedConversion = 0xDEADBEEF;

template <typename Int>
u64 ToInt(f32 value) {
    const f64 wide = std::trunc(static_cast<f64>(value));
    if (std::isnan(value) || wide < static_cast<f64>(std::numeric_limits<Int>::min()) ||
        wide > static_cast<f64>(std::numeric_limits<Int>::max())) {
        return kUndefinedConversion;
    }
    return static_cast<u32>(static_cast<Int>(wide));
}

// Four-component values do not fit a lane word; they live here, by the
// instruction that made them.
using Vec4 = std::array<Lanes, 4>;
std::unordered_map<const Shader::IR::Inst*, Vec4>& Vectors() {
    static std::unordered_map<const Shader::IR::Inst*, Vec4> vectors;
    return vectors;
}

bool Convert(Wave& wave, const Shader::IR::Inst& inst, const ArgReader& arg, Lanes& out) {
    const auto map = [&](size_t count, auto fn) {
        std::array<Lanes, 3> args{};
        for (size_t i = 0; i < count; ++i) {
            args[i] = arg(i);
        }
        for (int l = 0; l < kLanes; ++l) {
            out[l] = fn(args[0][l], args[1][l], args[2][l]);
        }
    };
    switch (inst.GetOpcode()) {
    case Opcode::FPAdd32:
        map(2, [](u64 a, u64 b, u64) { return Bits(F(a) + F(b)); });
        return true;
    case Opcode::FPSub32:
        map(2, [](u64 a, u64 b, u64) { return Bits(F(a) - F(b)); });
        return true;
    case Opcode::FPDiv32:
        map(2, [](u64 a, u64 b, u64) { return Bits(F(a) / F(b)); });
        return true;
    case Opcode::FPFma32:
        map(3, [](u64 a, u64 b, u64 c) { return Bits(std::fma(F(a), F(b), F(c))); });
        return true;
    case Opcode::FPClamp32:
        map(3,
            [](u64 v, u64 lo, u64 hi) { return Bits(std::fmin(std::fmax(F(v), F(lo)), F(hi))); });
        return true;
    case Opcode::FPPow:
        map(2, [](u64 a, u64 b, u64) { return Bits(std::pow(F(a), F(b))); });
        return true;
    case Opcode::ConvertF32U32:
        map(1, [](u64 a, u64, u64) { return Bits(static_cast<f32>(static_cast<u32>(a))); });
        return true;
    case Opcode::ConvertF32S32:
        map(1, [](u64 a, u64, u64) { return Bits(static_cast<f32>(static_cast<s32>(a))); });
        return true;
    case Opcode::ConvertU32F32:
        map(1, [](u64 a, u64, u64) { return ToInt<u32>(F(a)); });
        return true;
    case Opcode::ConvertS32F32:
        map(1, [](u64 a, u64, u64) { return ToInt<s32>(F(a)); });
        return true;
    case Opcode::GetAttribute: {
        const u32 key =
            Wave::AttributeKey(inst.Arg(0).Attribute(), inst.Arg(1).U32(), inst.Arg(2).U32());
        const auto it = wave.attributes.find(key);
        if (it == wave.attributes.end()) {
            throw std::runtime_error("the wave has no attribute " +
                                     Shader::IR::NameOf(inst.Arg(0).Attribute()));
        }
        out = Wave::Splat(it->second);
        return true;
    }
    case Opcode::CompositeConstructF32x4:
        Vectors()[&inst] = {arg(0), arg(1), arg(2), arg(3)};
        return true;
    case Opcode::CompositeExtractF32x4:
        out = Vectors().at(inst.Arg(0).Inst()).at(inst.Arg(1).U32());
        return true;
    case Opcode::CompositeShuffleF32x4: {
        const Vec4& first = Vectors().at(inst.Arg(0).Inst());
        const Vec4& second = Vectors().at(inst.Arg(1).Inst());
        Vec4 result;
        for (size_t i = 0; i < 4; ++i) {
            const u32 index = inst.Arg(2 + i).U32();
            result[i] = index < 4 ? first.at(index) : second.at(index - 4);
        }
        Vectors()[&inst] = result;
        return true;
    }
    default:
        return false;
    }
}

const bool added = AddOperations(&Convert);

} // namespace
} // namespace GcnTestEval
