// The operations of number conversions, interpolation and vertex fetch:
// single-precision arithmetic as IEEE computes it, integer-float conversions,
// four-component float composites and attribute reads. Multiplication and
// bit casts come with the 16-bit operations, compares with the integer ones.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "shader_recompiler/eval/gcn_eval.h"

namespace GcnTestEval {
namespace {

using Shader::IR::Opcode;

// Reads just the low word, so whatever sits in the high half of the lane can't change the float.
f32 F(u64 lane) {
    return std::bit_cast<f32>(static_cast<u32>(lane));
}
// Widening from u32 leaves the high word zero, which keeps a single-precision result from leaving
// stray bits in the 64-bit lane.
u64 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

bool Convert(Wave& wave, const Shader::IR::Inst& inst, const ArgReader& arg, Lanes& out) {
    // Reads each operand once for all lanes, then applies fn lane by lane, running or not.
    // Operands past count stay zero.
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
    case Opcode::FPDiv32:
        map(2, [](u64 a, u64 b, u64) { return Bits(F(a) / F(b)); });
        return true;
    case Opcode::FPPow:
        map(2, [](u64 a, u64 b, u64) { return Bits(std::pow(F(a), F(b))); });
        return true;
    case Opcode::GetAttribute: {
        // The key packs attribute, component and vertex, so a test must fill the wave's maps with
        // the same three values to be found here.
        const u32 key =
            Wave::AttributeKey(inst.Arg(0).Attribute(), inst.Arg(1).U32(), inst.Arg(2).U32());
        if (const auto lanes = wave.lane_attributes.find(key);
            lanes != wave.lane_attributes.end()) {
            out = lanes->second;
            return true;
        }
        // Reached when no per-lane entry exists; a missing attribute throws rather than reading as
        // zero, so a test can't pass on an input it forgot to set.
        const auto it = wave.attributes.find(key);
        if (it == wave.attributes.end()) {
            throw std::runtime_error("the wave has no attribute " +
                                     Shader::IR::NameOf(inst.Arg(0).Attribute()));
        }
        out = Wave::Splat(it->second);
        return true;
    }
    case Opcode::CompositeConstructF32x4:
        // Read element by element through `ElementOf`.
        return true;
    case Opcode::CompositeExtractF32x4:
        out = wave.ElementOf(inst.Arg(0), inst.Arg(1).U32());
        return true;
    // Indices 0 to 3 pick from the first vector and 4 to 7 from the second: index 5 reads element
    // 1 of the second.
    case Opcode::CompositeShuffleF32x4: {
        Wave::Vector result;
        for (size_t i = 0; i < 4; ++i) {
            const u32 index = inst.Arg(2 + i).U32();
            result[i] = index < 4 ? wave.ElementOf(inst.Arg(0), index)
                                  : wave.ElementOf(inst.Arg(1), index - 4);
        }
        // Four words don't fit a lane, so the result is stored under this instruction's address
        // and `out` is left untouched.
        wave.vectors[&inst] = result;
        return true;
    }
    default:
        return false;
    }
}

const bool conversions_added = AddOperations(&Convert);

} // namespace
} // namespace GcnTestEval
