// The evaluator's 16-bit packing, half-precision and clamp operations.

#include <algorithm>
#include <bit>

#include "shader_recompiler/eval/gcn_eval.h"

namespace GcnTestEval {
namespace {

using Shader::IR::Opcode;

// Second element of a two-element value carried in one lane: element 0 sits in the low 32 bits,
// element 1 in the high 32.
u64 Hi(u64 pair) {
    return pair >> 32;
}

// Returns false for an opcode it does not handle and then leaves `out` untouched. Lanes are
// computed whether active or not, since these operations have no side effects.
bool HalfOperations(Wave&, const Shader::IR::Inst& inst, const ArgReader& arg, Lanes& out) {
    const auto map = [&](size_t count, auto fn) {
        Lanes a[4];
        for (size_t i = 0; i < count; ++i) {
            a[i] = arg(i);
        }
        for (int l = 0; l < kLanes; ++l) {
            out[l] = fn(a[0][l], a[1][l], a[2][l], a[3][l]);
        }
    };
    switch (inst.GetOpcode()) {
    case Opcode::UnpackUint2x16:
        // 0xABCD1234 becomes the pair (0x1234, 0xABCD): the low half is element 0.
        map(1, [](u64 v, u64, u64, u64) { return Pair(v & 0xFFFF, (v >> 16) & 0xFFFF); });
        return true;
    case Opcode::UnpackHalf2x16:
        map(1, [](u64 v, u64, u64, u64) {
            return Pair(BitsOf(HalfToF32(v & 0xFFFF)), BitsOf(HalfToF32((v >> 16) & 0xFFFF)));
        });
        return true;
    case Opcode::PackUint2x16:
        // Each element is cut to 16 bits first, so an oversized element 0 such as 0x12345 cannot
        // spill into element 1.
        map(1, [](u64 p, u64, u64, u64) -> u64 { return (Lo(p) & 0xFFFF) | ((Hi(p) & 0xFFFF) << 16); });
        return true;
    case Opcode::PackHalf2x16:
        map(1, [](u64 p, u64, u64, u64) -> u64 {
            return F32ToHalf(F32Of(Lo(p))) | (u64{F32ToHalf(F32Of(Hi(p)))} << 16);
        });
        return true;
    case Opcode::CompositeConstructF32x2:
        map(2, [](u64 a, u64 b, u64, u64) { return Pair(a, b); });
        return true;
    case Opcode::CompositeExtractF32x2:
        map(2, [](u64 p, u64 i, u64, u64) { return i == 0 ? Lo(p) : Hi(p); });
        return true;
    case Opcode::BitCastU32F32:
    case Opcode::BitCastF32U32:
    case Opcode::BitCastU16F16:
        // Lanes already hold raw bit patterns, so a bit cast has nothing to change.
        map(1, [](u64 v, u64, u64, u64) { return v; });
        return true;
    case Opcode::ConvertF16F32:
        map(1, [](u64 v, u64, u64, u64) -> u64 { return F32ToHalf(F32Of(v)); });
        return true;
    case Opcode::ConvertU32U16:
        map(1, [](u64 v, u64, u64, u64) { return v & 0xFFFF; });
        return true;
    case Opcode::BitFieldInsert32:
        map(4, [](u64 base, u64 insert, u64 offset, u64 count) -> u64 {
            // A count of 32 is handled apart because shifting a 32-bit one by 32 is undefined; the
            // offset must be below 32 for the same reason. Offset 8 and count 4 give the mask
            // 0xF00, so inserting 5 into 0xFFFFFFFF yields 0xFFFFF5FF.
            const u32 mask = count >= 32 ? ~0u : ((1u << count) - 1u) << offset;
            return (static_cast<u32>(base) & ~mask) | ((static_cast<u32>(insert) << offset) & mask);
        });
        return true;
    case Opcode::SClamp32:
        map(3, [](u64 v, u64 lo, u64 hi, u64) -> u64 {
            // The comparison must be signed: 0xFFFFFFFF clamped to 0..10 is -1 and gives 0, where
            // an unsigned clamp would give 10. `std::clamp` needs lo <= hi.
            const auto s = [](u64 x) { return static_cast<s32>(static_cast<u32>(x)); };
            return static_cast<u32>(std::clamp(s(v), s(lo), s(hi)));
        });
        return true;
    case Opcode::UClamp32:
        map(3, [](u64 v, u64 lo, u64 hi, u64) -> u64 {
            return std::clamp(static_cast<u32>(v), static_cast<u32>(lo), static_cast<u32>(hi));
        });
        return true;
    case Opcode::INeg32:
        // Unsigned subtraction wraps, so 0x80000000 maps to itself without signed overflow.
        map(1, [](u64 v, u64, u64, u64) -> u64 { return static_cast<u32>(0u - static_cast<u32>(v)); });
        return true;
    case Opcode::FPAbs32:
        map(1, [](u64 v, u64, u64, u64) { return v & 0x7FFFFFFFu; });
        return true;
    case Opcode::FPNeg32:
        map(1, [](u64 v, u64, u64, u64) { return (v ^ 0x80000000u) & 0xFFFFFFFFu; });
        return true;
    case Opcode::FPMul32:
        map(2, [](u64 a, u64 b, u64, u64) { return BitsOf(F32Of(a) * F32Of(b)); });
        return true;
    case Opcode::FPSaturate32:
        map(1, [](u64 v, u64, u64, u64) {
            const f32 x = F32Of(v);
            // NaN is caught first because `std::clamp` would hand it back: both of its comparisons
            // are false for NaN.
            return BitsOf(x != x ? 0.0f : std::clamp(x, 0.0f, 1.0f));
        });
        return true;
    default:
        return false;
    }
}

const bool half_operations_added = AddOperations(&HalfOperations);

} // namespace
} // namespace GcnTestEval
