// Packing of typed buffer data: unorm, snorm and integer fields of 4x8,
// 2x16 and 2_10_10_10 layouts, and the unsigned 11/11/10-bit floats.
// Integer fields travel as their bit patterns (signed ones sign-extended).
#include <cmath>

#include "shader_recompiler/eval/gcn_eval.h"

namespace GcnTestEval {

using Shader::IR::Inst;
using Shader::IR::Opcode;

namespace {

// Unorm and Snorm values travel through a lane as f32 bit patterns, Uint and Sint values as plain
// integers.
enum class Kind { Unorm, Snorm, Uint, Sint };

// Widths run from the lowest bit upwards, and entries past count are not read. A count of 2 also
// selects the lane form: both components share one 64-bit lane value instead of going through the
// wave's vectors.
struct Layout {
    u32 count;
    std::array<u32, 4> widths;
};

constexpr Layout k4x8{4, {8, 8, 8, 8}};
constexpr Layout k2x16{2, {16, 16, 0, 0}};
// The three 10-bit fields come first, so the 2-bit field ends up in bits 30 and 31.
constexpr Layout k2_10_10_10{4, {10, 10, 10, 2}};

// Expects bits already cut to width, since Uint returns them as they are and Unorm divides them
// directly. Snorm has one more negative code than positive ones: at width 8, 0x80 gives -128/127,
// which the max lifts to -1.0, the same result as 0x81.
u32 DecodeField(Kind kind, u32 bits, u32 width) {
    const u32 max = (1u << width) - 1;
    // Moves the field's sign bit to bit 31 and shifts it back arithmetically: at width 10, 0x3FF
    // becomes 0xFFC00000 and then -1.
    const s32 signed_bits = static_cast<s32>(bits << (32 - width)) >> (32 - width);
    switch (kind) {
    case Kind::Unorm:
        return BitsOf(static_cast<f32>(bits) / static_cast<f32>(max));
    case Kind::Snorm:
        return BitsOf(std::max(static_cast<f32>(signed_bits) / static_cast<f32>(max >> 1), -1.0f));
    case Kind::Uint:
        return bits;
    case Kind::Sint:
        return static_cast<u32>(signed_bits);
    }
    return 0;
}

// The result is masked to width because the caller ORs fields together, and a negative value would
// otherwise overwrite its neighbours: Snorm -1.0 at width 8 is -127, or 0xFFFFFF81, and leaves as
// 0x81.
u32 EncodeField(Kind kind, u32 value, u32 width) {
    const u32 mask = (1u << width) - 1;
    switch (kind) {
    // Scaled values round to the nearest integer, ties to even.
    case Kind::Unorm:
        // At width 8, 0.5 scales to 127.5 and the tie goes to 128.
        return static_cast<u32>(std::nearbyint(std::clamp(F32Of(value), 0.0f, 1.0f) * mask)) & mask;
    case Kind::Snorm:
        return static_cast<u32>(static_cast<s32>(
                   std::nearbyint(std::clamp(F32Of(value), -1.0f, 1.0f) * (mask >> 1)))) &
               mask;
    default:
        // Integers wrap instead of saturating: 300 in an 8-bit field becomes 44.
        return value & mask;
    }
}

// Unsigned small floats: 11 bits (6 mantissa) or 10 bits (5 mantissa), the
// top of a half's bits without its sign.
f32 SmallFloatToF32(u32 bits, u32 width) {
    // Lines the exponent up with a half's: 1.0 in 11 bits is 0x3C0, and shifted left by 4 it is
    // 0x3C00, a half's 1.0.
    return HalfToF32(bits << (15 - width));
}
u32 F32ToSmallFloat(f32 value, u32 width) {
    // Written as a negated comparison so that NaN is caught along with zero and negative values;
    // all of them encode as 0.
    if (!(value > 0.0f)) {
        return 0;
    }
    // The shift drops the half's lowest mantissa bits, four for width 11 and five for width 10,
    // without rounding.
    return (F32ToHalf(value) & 0x7FFF) >> (15 - width);
}

struct PackOp {
    Opcode op;
    Kind kind;
    const Layout* layout;
    bool pack;
};

constexpr PackOp kOps[] = {
    {Opcode::PackUnorm2x16, Kind::Unorm, &k2x16, true},
    {Opcode::UnpackUnorm2x16, Kind::Unorm, &k2x16, false},
    {Opcode::PackSnorm2x16, Kind::Snorm, &k2x16, true},
    {Opcode::UnpackSnorm2x16, Kind::Snorm, &k2x16, false},
    {Opcode::PackSint2x16, Kind::Sint, &k2x16, true},
    {Opcode::UnpackSint2x16, Kind::Sint, &k2x16, false},
    {Opcode::PackUnorm4x8, Kind::Unorm, &k4x8, true},
    {Opcode::UnpackUnorm4x8, Kind::Unorm, &k4x8, false},
    {Opcode::PackSnorm4x8, Kind::Snorm, &k4x8, true},
    {Opcode::UnpackSnorm4x8, Kind::Snorm, &k4x8, false},
    {Opcode::PackUint4x8, Kind::Uint, &k4x8, true},
    {Opcode::UnpackUint4x8, Kind::Uint, &k4x8, false},
    {Opcode::PackSint4x8, Kind::Sint, &k4x8, true},
    {Opcode::UnpackSint4x8, Kind::Sint, &k4x8, false},
    {Opcode::PackUnorm2_10_10_10, Kind::Unorm, &k2_10_10_10, true},
    {Opcode::UnpackUnorm2_10_10_10, Kind::Unorm, &k2_10_10_10, false},
    {Opcode::PackSnorm2_10_10_10, Kind::Snorm, &k2_10_10_10, true},
    {Opcode::UnpackSnorm2_10_10_10, Kind::Snorm, &k2_10_10_10, false},
    {Opcode::PackUint2_10_10_10, Kind::Uint, &k2_10_10_10, true},
    {Opcode::UnpackUint2_10_10_10, Kind::Uint, &k2_10_10_10, false},
    {Opcode::PackSint2_10_10_10, Kind::Sint, &k2_10_10_10, true},
    {Opcode::UnpackSint2_10_10_10, Kind::Sint, &k2_10_10_10, false},
};

// Component k of a pack's vector operand: a 2-wide vector sits in one lane
// value (low word first), wider ones are read element by element.
u32 PackInput(const Wave& wave, const Inst& inst, u32 count, u32 k, int lane) {
    if (count == 2) {
        return static_cast<u32>(wave.ValueOf(inst.Arg(0))[lane] >> (32 * k));
    }
    return static_cast<u32>(wave.ElementOf(inst.Arg(0), k)[lane]);
}

// Returns false for an opcode it does not handle. Unpacked results with more than two components
// are stored in wave.vectors under the instruction's address, with component 0 also in out.
bool PackOperations(Wave& wave, const Inst& inst, const ArgReader& arg, Lanes& out) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::CompositeConstructF32x3) {
        return true; // read element by element
    }
    if (op == Opcode::CompositeExtractF32x3) {
        out = wave.ElementOf(inst.Arg(0), inst.Arg(1).U32());
        return true;
    }
    if (op == Opcode::UnpackUfloat10_11_11) {
        const Lanes packed = arg(0);
        Wave::Vector vector{};
        for (int l = 0; l < kLanes; ++l) {
            const u32 v = static_cast<u32>(packed[l]);
            vector[0][l] = BitsOf(SmallFloatToF32(v & 0x7FF, 11));
            vector[1][l] = BitsOf(SmallFloatToF32((v >> 11) & 0x7FF, 11));
            // The top field needs no mask, as a shift by 22 leaves just 10 bits.
            vector[2][l] = BitsOf(SmallFloatToF32(v >> 22, 10));
        }
        out = vector[0];
        wave.vectors[&inst] = vector;
        return true;
    }
    if (op == Opcode::PackUfloat10_11_11) {
        for (int l = 0; l < kLanes; ++l) {
            out[l] = F32ToSmallFloat(F32Of(wave.ElementOf(inst.Arg(0), 0)[l]), 11) |
                     (F32ToSmallFloat(F32Of(wave.ElementOf(inst.Arg(0), 1)[l]), 11) << 11) |
                     (F32ToSmallFloat(F32Of(wave.ElementOf(inst.Arg(0), 2)[l]), 10) << 22);
        }
        return true;
    }
    const PackOp* found = nullptr;
    // The scan does not stop at a match, so if an opcode had two rows the later one would win.
    for (const PackOp& candidate : kOps) {
        found = candidate.op == op ? &candidate : found;
    }
    if (found == nullptr) {
        return false;
    }
    const Layout& layout = *found->layout;
    if (found->pack) {
        for (int l = 0; l < kLanes; ++l) {
            u32 packed = 0;
            u32 shift = 0;
            for (u32 k = 0; k < layout.count; ++k) {
                const u32 width = layout.widths[k];
                packed |= EncodeField(found->kind, PackInput(wave, inst, layout.count, k, l), width)
                          << shift;
                shift += width;
            }
            out[l] = packed;
        }
        return true;
    }
    const Lanes packed = arg(0);
    Wave::Vector vector{};
    for (int l = 0; l < kLanes; ++l) {
        u32 shift = 0;
        for (u32 k = 0; k < layout.count; ++k) {
            const u32 width = layout.widths[k];
            const u32 bits = (static_cast<u32>(packed[l]) >> shift) & ((1u << width) - 1);
            vector[k][l] = DecodeField(found->kind, bits, width);
            shift += width;
        }
        if (layout.count == 2) {
            // Each component was stored from a u32, so a sign-extended negative component 0 cannot
            // spill into the high word.
            out[l] = vector[0][l] | (vector[1][l] << 32);
        }
    }
    if (layout.count == 2) {
        return true;
    }
    out = vector[0];
    wave.vectors[&inst] = vector;
    return true;
}

// The constant exists for its initializer, which registers the handler during static
// initialization.
const bool pack_operations_added = AddOperations(&PackOperations);

} // namespace

} // namespace GcnTestEval
