// The evaluator's 64-bit integer, three-operand, lane-count and float compare
// operations, with the GCN meaning of each.

#include <algorithm>
#include <bit>
#include <cmath>

#include "shader_recompiler/eval/gcn_eval.h"

namespace GcnTestEval {
namespace {

using Shader::IR::Opcode;

// The 32-bit readers look at the low word of the lane only; the upper half is ignored.
s32 S32(u64 v) {
    return static_cast<s32>(Lo(v));
}
s64 S64(u64 v) {
    return static_cast<s64>(v);
}
f32 F32(u64 v) {
    return std::bit_cast<f32>(Lo(v));
}
f64 F64(u64 v) {
    return std::bit_cast<f64>(v);
}

// The middle of three without sorting. For 5, 1, 3 the inner terms are min(5, 1) = 1 and
// min(max(5, 1), 3) = 3, and the larger of them is 3.
u32 Median(u32 a, u32 b, u32 c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}
// Signed twin, picked by overload from the argument type, so callers must convert with `S32`
// before the call to get signed ordering.
s32 Median(s32 a, s32 b, s32 c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The class numbering of V_CMP_CLASS: bit 0 signalling NaN, 1 quiet NaN,
// 2 -inf, 3 -normal, 4 -denormal, 5 -0, 6 +0, 7 +denormal, 8 +normal, 9 +inf.
u32 ClassBit(u32 bits) {
    const bool negative = (bits >> 31) != 0;
    const f32 value = std::bit_cast<f32>(bits);
    // NaN has to be sorted out before the switch, whose default case would otherwise report it as
    // a zero.
    if (std::isnan(value)) {
        // The top mantissa bit marks a quiet NaN: 0x7FC00000 gives 1 and 0x7F800001 gives 0. The
        // sign plays no part here.
        return (bits & 0x00400000u) != 0 ? 1 : 0;
    }
    switch (std::fpclassify(value)) {
    case FP_INFINITE:
        return negative ? 2 : 9;
    case FP_NORMAL:
        return negative ? 3 : 8;
    case FP_SUBNORMAL:
        return negative ? 4 : 7;
    default:
        // Only zeros are left at this point, and the sign bit tells -0 from +0, which compare
        // equal as floats.
        return negative ? 5 : 6;
    }
}

// Bits of the mask below the lane, within the mask's own half of the wave.
u32 MaskedBitCount(int lane, u32 mask, u32 base, bool high_half) {
    // Ones for the lanes before this one, with the lane itself excluded. Lane 40 gives 0xFFFFFFFF
    // in the low half and 0xFF in the high half; lane 5 gives 0x1F and 0. The shift needs a lane
    // below 64.
    const u64 below = (u64{1} << lane) - 1;
    const u32 half = high_half ? static_cast<u32>(below >> 32) : static_cast<u32>(below);
    return std::popcount(mask & half) + base;
}

// Runs `fn` on every lane, active or not. Arguments beyond `count` reach `fn` as zero, and `count`
// may be at most 3. It returns true so that a case can both compute and report the opcode as
// handled in one statement.
template <typename Fn>
bool Map(const ArgReader& arg, size_t count, Lanes& out, Fn fn) {
    Lanes a[3]{};
    for (size_t i = 0; i < count; ++i) {
        a[i] = arg(i);
    }
    for (int l = 0; l < kLanes; ++l) {
        out[l] = fn(a[0][l], a[1][l], a[2][l]);
    }
    return true;
}

// `is64` selects how the lane bits are decoded, and `ordered` alone decides the result when an
// operand is NaN. The result is 0 or 1 in each lane.
template <typename Compare>
bool FloatCompare(const ArgReader& arg, Lanes& out, bool is64, bool ordered, Compare compare) {
    return Map(arg, 2, out, [&](u64 a, u64 b, u64) -> u64 {
        const bool unordered = is64 ? std::isnan(F64(a)) || std::isnan(F64(b))
                                    : std::isnan(F32(a)) || std::isnan(F32(b));
        // NaN is settled before `compare` runs, because the C++ operators do not match both
        // families: `!=` is true on NaN, yet an ordered not-equal must give 0, and `<` is false on
        // NaN, yet an unordered less-than must give 1.
        if (unordered) {
            return ordered ? 0 : 1;
        }
        return is64 ? compare(F64(a), F64(b)) : compare(F32(a), F32(b));
    });
}

// Translates an opcode into the two flags of `FloatCompare` (64-bit first, then ordered) and a
// relation. It is the last stop of `IntegerOperations`, so false here means that the whole group
// does not handle the opcode.
bool FloatCompares(Opcode op, const ArgReader& arg, Lanes& out) {
    // The relations are generic because `FloatCompare` instantiates each of them for both f32 and
    // f64.
    const auto eq = [](auto a, auto b) { return a == b; };
    const auto ne = [](auto a, auto b) { return a != b; };
    const auto lt = [](auto a, auto b) { return a < b; };
    const auto gt = [](auto a, auto b) { return a > b; };
    const auto le = [](auto a, auto b) { return a <= b; };
    const auto ge = [](auto a, auto b) { return a >= b; };
    switch (op) {
    case Opcode::FPOrdEqual64:
        return FloatCompare(arg, out, true, true, eq);
    case Opcode::FPUnordEqual32:
        return FloatCompare(arg, out, false, false, eq);
    case Opcode::FPUnordEqual64:
        return FloatCompare(arg, out, true, false, eq);
    case Opcode::FPOrdNotEqual32:
        return FloatCompare(arg, out, false, true, ne);
    case Opcode::FPOrdNotEqual64:
        return FloatCompare(arg, out, true, true, ne);
    case Opcode::FPUnordNotEqual32:
        return FloatCompare(arg, out, false, false, ne);
    case Opcode::FPUnordNotEqual64:
        return FloatCompare(arg, out, true, false, ne);
    case Opcode::FPOrdLessThan64:
        return FloatCompare(arg, out, true, true, lt);
    case Opcode::FPUnordLessThan32:
        return FloatCompare(arg, out, false, false, lt);
    case Opcode::FPUnordLessThan64:
        return FloatCompare(arg, out, true, false, lt);
    case Opcode::FPOrdGreaterThan32:
        return FloatCompare(arg, out, false, true, gt);
    case Opcode::FPOrdGreaterThan64:
        return FloatCompare(arg, out, true, true, gt);
    case Opcode::FPUnordGreaterThan32:
        return FloatCompare(arg, out, false, false, gt);
    case Opcode::FPUnordGreaterThan64:
        return FloatCompare(arg, out, true, false, gt);
    case Opcode::FPOrdLessThanEqual32:
        return FloatCompare(arg, out, false, true, le);
    case Opcode::FPOrdLessThanEqual64:
        return FloatCompare(arg, out, true, true, le);
    case Opcode::FPUnordLessThanEqual32:
        return FloatCompare(arg, out, false, false, le);
    case Opcode::FPUnordLessThanEqual64:
        return FloatCompare(arg, out, true, false, le);
    case Opcode::FPOrdGreaterThanEqual64:
        return FloatCompare(arg, out, true, true, ge);
    case Opcode::FPUnordGreaterThanEqual32:
        return FloatCompare(arg, out, false, false, ge);
    case Opcode::FPUnordGreaterThanEqual64:
        return FloatCompare(arg, out, true, false, ge);
    default:
        return false;
    }
}

bool IntegerOperations(Wave&, const Shader::IR::Inst& inst, const ArgReader& arg, Lanes& out) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::IAdd64:
        // Unsigned arithmetic wraps modulo 2^64, which gives the right bits for signed operands
        // too; the same holds for the subtraction and the low-half product below.
        return Map(arg, 2, out, [](u64 a, u64 b, u64) { return a + b; });
    case Opcode::ISub64:
        return Map(arg, 2, out, [](u64 a, u64 b, u64) { return a - b; });
    case Opcode::IMul64:
        return Map(arg, 2, out, [](u64 a, u64 b, u64) { return a * b; });
    case Opcode::ConvertU64U32:
        // Clears whatever the upper half of the lane held.
        return Map(arg, 1, out, [](u64 a, u64, u64) -> u64 { return Lo(a); });
    case Opcode::UMulHi:
        return Map(arg, 2, out, [](u64 a, u64 b, u64) -> u64 {
            // One factor is widened before multiplying, otherwise the high half would be lost.
            // 0xFFFFFFFF squared is 0xFFFFFFFE00000001, so the result is 0xFFFFFFFE.
            return (u64{Lo(a)} * Lo(b)) >> 32;
        });
    case Opcode::SMulHi:
        return Map(arg, 2, out, [](u64 a, u64 b, u64) -> u64 {
            // Sign extension makes this differ from the unsigned form: -1 times 1 has the high
            // word 0xFFFFFFFF, not 0. `Lo` then strips the extended sign, so the 32-bit result
            // leaves the upper half of the lane zero.
            return Lo(static_cast<u64>((s64{S32(a)} * S32(b)) >> 32));
        });
    case Opcode::UMinTri32:
        return Map(arg, 3, out, [](u64 a, u64 b, u64 c) -> u64 {
            return std::min({Lo(a), Lo(b), Lo(c)});
        });
    case Opcode::SMinTri32:
        return Map(arg, 3, out, [](u64 a, u64 b, u64 c) -> u64 {
            // Converting a negative s32 to u64 fills the upper half with ones; `Lo` removes them.
            // The other signed three-operand cases do the same.
            return Lo(static_cast<u64>(std::min({S32(a), S32(b), S32(c)})));
        });
    case Opcode::UMaxTri32:
        return Map(arg, 3, out, [](u64 a, u64 b, u64 c) -> u64 {
            return std::max({Lo(a), Lo(b), Lo(c)});
        });
    case Opcode::SMaxTri32:
        return Map(arg, 3, out, [](u64 a, u64 b, u64 c) -> u64 {
            return Lo(static_cast<u64>(std::max({S32(a), S32(b), S32(c)})));
        });
    case Opcode::UMedTri32:
        return Map(arg, 3, out, [](u64 a, u64 b, u64 c) -> u64 {
            return Median(Lo(a), Lo(b), Lo(c));
        });
    case Opcode::SMedTri32:
        return Map(arg, 3, out, [](u64 a, u64 b, u64 c) -> u64 {
            return Lo(static_cast<u64>(Median(S32(a), S32(b), S32(c))));
        });
    case Opcode::FindSMsb32:
        // The highest bit that differs from the sign bit.
        return Map(arg, 1, out, [](u64 a, u64, u64) -> u64 {
            // Inverting a negative value turns its leading sign bits into zeros, so one
            // leading-zero count serves both signs. 0xFFFFFFF0 becomes 0xF, which has 28 leading
            // zeros, and the answer is 31 - 28 = 3. Both 0 and -1 end up as 0 here and return all
            // ones.
            const u32 v = S32(a) < 0 ? ~Lo(a) : Lo(a);
            return v == 0 ? 0xFFFFFFFFu : 31 - std::countl_zero(v);
        });
    case Opcode::MaskedBitCount32: {
        // Written out instead of going through `Map`, because the result depends on the lane
        // number, which `Map` does not pass on. The half selector is read once from the
        // instruction and holds for all lanes.
        const Lanes mask = arg(0);
        const Lanes base = arg(1);
        const bool high_half = inst.Arg(2).U1();
        for (int l = 0; l < kLanes; ++l) {
            out[l] = MaskedBitCount(l, Lo(mask[l]), Lo(base[l]), high_half);
        }
        return true;
    }
    case Opcode::ULessThan64:
        return Map(arg, 2, out, [](u64 a, u64 b, u64) -> u64 { return a < b; });
    case Opcode::ULessThanEqual64:
        return Map(arg, 2, out, [](u64 a, u64 b, u64) -> u64 { return a <= b; });
    case Opcode::UGreaterThan64:
        return Map(arg, 2, out, [](u64 a, u64 b, u64) -> u64 { return a > b; });
    case Opcode::UGreaterThanEqual64:
        return Map(arg, 2, out, [](u64 a, u64 b, u64) -> u64 { return a >= b; });
    case Opcode::SLessThan64:
        // The signed and unsigned forms part when bit 63 is set: all ones is -1 and less than 0
        // here, but the largest value in the unsigned comparisons above.
        return Map(arg, 2, out, [](u64 a, u64 b, u64) -> u64 { return S64(a) < S64(b); });
    case Opcode::SLessThanEqual64:
        return Map(arg, 2, out, [](u64 a, u64 b, u64) -> u64 { return S64(a) <= S64(b); });
    case Opcode::SGreaterThan64:
        return Map(arg, 2, out, [](u64 a, u64 b, u64) -> u64 { return S64(a) > S64(b); });
    case Opcode::SGreaterThanEqual64:
        return Map(arg, 2, out, [](u64 a, u64 b, u64) -> u64 { return S64(a) >= S64(b); });
    case Opcode::FPIsNan64:
        return Map(arg, 1, out, [](u64 a, u64, u64) -> u64 { return std::isnan(F64(a)); });
    case Opcode::FPCmpClass32:
        return Map(arg, 2, out, [](u64 a, u64 mask, u64) -> u64 {
            // Picks the mask bit numbered by the value's class. 1.0 is a positive normal, class 8,
            // so the mask 0x100 gives 1 and 0x80 gives 0. Classes stop at 9, so higher mask bits
            // have no effect.
            return (Lo(mask) >> ClassBit(Lo(a))) & 1;
        });
    default:
        return FloatCompares(op, arg, out);
    }
}

// The initializer is there for its side effect: it registers the handler during static
// initialization.
const bool integer_operations_added = AddOperations(&IntegerOperations);

} // namespace
} // namespace GcnTestEval
