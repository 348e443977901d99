// Floating-point and conversion instructions of the vector ALU, translated
// from assembled code and run on all 64 lanes against IEEE references.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>

#include <gtest/gtest.h>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/frontend/translate/translate_fixture.h"
#include "shader_recompiler/switches.h"

namespace {

using GcnTestEval::BitsOf;
using GcnTestEval::F32Of;
using GcnTestEval::F64Of;
using GcnTestEval::kLanes;
using GcnTestEval::Wave;
using Shader::Gcn::GcnInst;
using TranslateTest::AssembledProgram;
using TranslateTest::Translation;

// Rows find their instruction here by its listing text, so the text in a table must equal the
// trimmed listing line, spaces and modifiers included.
const AssembledProgram& VectorFloatProgram() {
    static const AssembledProgram program{"vector_float"};
    return program;
}

// Instructions here are picked by position, so adding or moving one in the assembled program
// shifts the indices used in kPackedCases.
const AssembledProgram& PackedProgram() {
    static const AssembledProgram program{"vector_packed"};
    return program;
}


constexpr f32 kInf = std::numeric_limits<f32>::infinity();
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kMax = std::numeric_limits<f32>::max();
// Below the smallest normal float, about 1.18e-38. A row with zero tolerance therefore fails if
// the result is flushed to zero.
constexpr f32 kDenormal = 1e-40f;

// Eight operands covering the IEEE special cases: the lanes of a two-operand
// row see every pair of them.
constexpr std::array<f32, 8> kSpecials{0.0f, -0.0f, 1.5f, -2.75f, kInf, kNaN, kDenormal, -3.0e38f};

// The operands of one-operand rows: the specials, edges and ordinary numbers.
const std::array<f32, kLanes>& UnaryValues() {
    // The 8 specials and 18 edges fill lanes 0 to 25, and the loop at the end fills the other 38.
    // The halves among the edges test ties: rounding to even takes 2.5 to 2 and 3.5 to 4.
    static const std::array<f32, kLanes> values = [] {
        std::array<f32, kLanes> v{};
        const f32 edges[] = {-kInf, kMax, std::numeric_limits<f32>::min(), -kDenormal, 0.25f,
                             0.5f, 1.0f, 2.0f, 4.0f, -0.5f, 2.5f, 3.5f, -2.5f, 0.1f, 1e10f,
                             -1e-3f, 100.75f, -7.5f};
        size_t n = 0;
        for (const f32 value : kSpecials) {
            v[n++] = value;
        }
        for (const f32 value : edges) {
            v[n++] = value;
        }
        for (int i = 0; n < v.size(); ++i) {
            // Runs from about -11.58 to 10.99. The added 0.013 keeps the middle value, where i is
            // 19, away from zero.
            v[n++] = static_cast<f32>(i - 19) * 0.61f + 0.013f;
        }
        return v;
    }();
    return values;
}

// Operand i of a lane: every pair of specials for the first two, a third
// walking them at another pace.
f32 LaneOperand(int lane, int i, int arity) {
    // The index i is ignored for one operand, so v0, v1 and v2 hold the same number in such a row.
    if (arity == 1) {
        return UnaryValues()[lane];
    }
    // Lane 10 gets 1.5 from 10 % 8 = 2, -0.0 from 10 / 8 = 1, and -2.75 from 35 % 8 = 3. Since 3
    // and 8 share no factor, the third operand meets all eight specials within each run of eight
    // lanes.
    switch (i) {
    case 0:
        return kSpecials[lane % 8];
    case 1:
        return kSpecials[lane / 8];
    default:
        return kSpecials[(lane * 3 + 5) % 8];
    }
}

f32 Saturate(f32 x) {
    // std::clamp hands a NaN back unchanged because both of its comparisons are false, so NaN is
    // turned into zero first. A negative zero is not below 0.0f and keeps its sign.
    return std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
}

// How far a lane may stray from its reference.
struct Tolerance {
    // A lane passes when it meets either bound. With both left at zero only the same value passes.
    f64 relative = 0.0;
    f64 absolute = 0.0;
    // Minimum and maximum may pick either zero of a +0/-0 pair.
    bool any_zero_sign = false;
    // The result is an integer: compare the bits, no NaN matching.
    bool integer = false;
};

// The order of the checks matters: NaN, equal bits, zeros of different sign and infinities are
// settled before the numeric comparison, which would misjudge some of them.
template <typename Float>
bool Matches(Float expected, Float actual, const Tolerance& tol) {
    // NaN matches NaN whatever its sign or payload.
    if (std::isnan(expected)) {
        return std::isnan(actual);
    }
    if (std::bit_cast<std::conditional_t<sizeof(Float) == 4, u32, u64>>(expected) ==
        std::bit_cast<std::conditional_t<sizeof(Float) == 4, u32, u64>>(actual)) {
        return true;
    }
    // Equal bits were accepted above, so these are zeros of opposite sign. Their difference is 0
    // and would pass the error test, so the sign has to be judged here.
    if (expected == 0 && actual == 0) {
        return tol.any_zero_sign;
    }
    // An infinite expected value makes the relative bound infinite as well, and a finite result
    // would then pass under kUlps.
    if (std::isinf(expected) || std::isnan(actual)) {
        return false;
    }
    // Taken in double precision, so the difference of two large floats of opposite sign does not
    // overflow. Under kUlps an expected 2.0 allows an error of 8e-7. An infinite result for a
    // finite reference gives an infinite error and fails.
    const f64 error = std::abs(static_cast<f64>(expected) - static_cast<f64>(actual));
    return error <= tol.absolute || error <= tol.relative * std::abs(static_cast<f64>(expected));
}

using Reference = std::function<f32(f32, f32, f32)>;
using Domain = std::function<bool(f32, f32, f32)>;

// One instruction with its reference. The arity selects how LaneOperand fills the lanes, and the
// reference takes three operands whatever the arity, ignoring those it does not need. An empty
// domain means that each lane is checked.
struct FloatRow {
    const char* text;
    int arity;
    Reference reference;
    Tolerance tolerance{};
    // Lanes outside it are not checked: their result belongs to the back end.
    Domain domain{};
};

// Used where the reference relies on ordering its operands, as a sort or the choice of a major
// axis does.
bool NoNaN(f32 a, f32 b, f32 c) {
    return !std::isnan(a) && !std::isnan(b) && !std::isnan(c);
}
// Guards the legacy multiply-adds. Their product treats zero times infinity as zero, while the
// plain a * b in the reference gives NaN.
bool AllFinite(f32 a, f32 b, f32 c) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}

// A little over three steps of a float just above 1.0, where neighbours lie 1.19e-7 apart.
constexpr Tolerance kUlps{.relative = 4e-7};
constexpr Tolerance kAnyZero{.any_zero_sign = true};
constexpr Tolerance kInteger{.integer = true};

// Carries an integer result through a reference that returns f32: the exponent 2 travels as the
// bits 0x00000002. Some negative integers look like NaN in this form, so such a row needs kInteger
// to be compared by bits.
f32 AsFloat(s32 value) {
    return std::bit_cast<f32>(value);
}

// std::sort needs a consistent order, which NaN breaks, so the row using this has NoNaN as its
// domain.
f32 Median(f32 a, f32 b, f32 c) {
    std::array<f32, 3> v{a, b, c};
    std::sort(v.begin(), v.end());
    return v[1];
}

// For 1.5 the mantissa is 0.75 and the exponent 1. Infinities and NaN come back as they are.
f32 FrexpMantissa(f32 x) {
    int exponent = 0;
    return std::isfinite(x) ? std::frexp(x, &exponent) : x;
}

f32 FrexpExponent(f32 x) {
    int exponent = 0;
    // std::frexp leaves the exponent unspecified for infinities and NaN, so it is called only for
    // finite input and the others report 0.
    if (std::isfinite(x)) {
        std::frexp(x, &exponent);
    }
    return AsFloat(exponent);
}

// Worked out in double precision and narrowed once at the end. A negative zero gives minus
// infinity, and other negative input gives NaN.
f32 Rsq(f32 x) {
    return static_cast<f32>(1.0 / std::sqrt(static_cast<f64>(x)));
}

// An infinite quotient becomes a zero of the same sign, so -0.0 gives -0.0. This also covers
// denormals: 1 / 1e-40 overflows a float and ends up as zero.
f32 RcpLegacy(f32 x) {
    const f32 r = 1.0f / x;
    return std::isinf(r) ? std::copysign(0.0f, r) : r;
}

// The operand counts whole turns, not radians: 0.25 is a quarter turn and gives 1.
f32 TurnsSine(f32 x) {
    return static_cast<f32>(std::sin(2.0 * std::numbers::pi * x));
}

f32 TurnsCosine(f32 x) {
    return static_cast<f32>(std::cos(2.0 * std::numbers::pi * x));
}

// The GPU's cube-map rules: the major axis wins ties in the order z, y, x.
enum class CubeOp { Id, Sc, Tc, Ma };

// For (1.5, -2.75, 0.0) the y axis is largest and negative, so the face is 3, Sc is 1.5, Tc is -z
// and Ma is -5.5. Ma is twice the signed major coordinate.
f32 Cube(CubeOp op, f32 x, f32 y, f32 z) {
    const f32 ax = std::abs(x), ay = std::abs(y), az = std::abs(z);
    // Using >= against both others lets z win ties. A zero z of either sign counts as positive,
    // because -0.0 < 0 is false.
    if (az >= ax && az >= ay) {
        switch (op) {
        case CubeOp::Id:
            return z < 0 ? 5.0f : 4.0f;
        case CubeOp::Sc:
            return z < 0 ? -x : x;
        case CubeOp::Tc:
            return -y;
        case CubeOp::Ma:
            return 2.0f * z;
        }
    }
    // One comparison is enough: z has already lost to x or y, so when y is at least as large as x
    // it is larger than z too.
    if (ay >= ax) {
        switch (op) {
        case CubeOp::Id:
            return y < 0 ? 3.0f : 2.0f;
        case CubeOp::Sc:
            return x;
        case CubeOp::Tc:
            return y < 0 ? -z : z;
        case CubeOp::Ma:
            return 2.0f * y;
        }
    }
    switch (op) {
    case CubeOp::Id:
        return x < 0 ? 1.0f : 0.0f;
    case CubeOp::Sc:
        return x < 0 ? z : -z;
    case CubeOp::Tc:
        return -y;
    case CubeOp::Ma:
        return 2.0f * x;
    }
    // Each CubeOp value has returned by now; the line gives the function a result on its last
    // path.
    return kNaN;
}

Reference CubeReference(CubeOp op) {
    // The operation is captured by value, since the returned function lives on in the table after
    // this call has ended.
    return [op](f32 x, f32 y, f32 z) { return Cube(op, x, y, z); };
}

// The fractional part of a tiny negative number rounds to one; whether the
// back end keeps it below one is its own business.
bool FractDomain(f32 a, f32, f32) {
    // For -1e-40 the floor is -1, and -1e-40 + 1 rounds to exactly 1.0, so negative values closer
    // to zero than -1e-6 are left out. Infinities are left out too.
    return std::isfinite(a) && (a >= 0.0f || a <= -1e-6f);
}

bool SmallTurns(f32 a, f32, f32) {
    // NaN and infinities fail this comparison, so their lanes are skipped along with large numbers
    // such as 1e10.
    return std::abs(a) <= 16.0f;
}

// Sources are v0, v1 and v2 and the result is v3; RunFloatRow relies on this, so a new row must
// use the same registers. The literal 0x40400000 is 3.0f: v_madmk multiplies by it and v_madak
// adds it. Rows without a tolerance must match to the bit, apart from NaN.
const FloatRow kFloatRows[] = {
    {"v_add_f32_e32 v3, v0, v1", 2, [](f32 a, f32 b, f32) { return a + b; }},
    {"v_sub_f32_e32 v3, v0, v1", 2, [](f32 a, f32 b, f32) { return a - b; }},
    {"v_subrev_f32_e32 v3, v0, v1", 2, [](f32 a, f32 b, f32) { return b - a; }},
    {"v_mul_f32_e32 v3, v0, v1", 2, [](f32 a, f32 b, f32) { return a * b; }},
    // Input and output modifiers.
    {"v_add_f32_e64 v3, -v0, |v1|", 2, [](f32 a, f32 b, f32) { return -a + std::abs(b); }},
    {"v_add_f32_e64 v3, v0, v1 clamp", 2, [](f32 a, f32 b, f32) { return Saturate(a + b); }},
    {"v_mul_f32_e64 v3, v0, v1 mul:2", 2, [](f32 a, f32 b, f32) { return a * b * 2.0f; }},
    {"v_mul_f32_e64 v3, v0, v1 div:2", 2, [](f32 a, f32 b, f32) { return a * b * 0.5f; }},
    {"v_mul_f32_e64 v3, v0, v1 clamp mul:4", 2,
     [](f32 a, f32 b, f32) { return Saturate(a * b * 4.0f); }},
    // Multiply-add: v3 holds the third operand before the instruction.
    {"v_mac_f32_e32 v3, v0, v1", 3, [](f32 a, f32 b, f32 c) { return a * b + c; }},
    {"v_mac_legacy_f32_e32 v3, v0, v1", 3, [](f32 a, f32 b, f32 c) { return a * b + c; }, {},
     AllFinite},
    {"v_mad_f32 v3, v0, v1, v2", 3, [](f32 a, f32 b, f32 c) { return a * b + c; }},
    {"v_mad_legacy_f32 v3, v0, v1, v2", 3, [](f32 a, f32 b, f32 c) { return a * b + c; }, {},
     AllFinite},
    {"v_madmk_f32 v3, v0, 0x40400000, v1", 2, [](f32 a, f32 b, f32) { return a * 3.0f + b; }},
    {"v_madak_f32 v3, v0, v1, 0x40400000", 2,
     [](f32 a, f32 b, f32) { return std::fma(a, b, 3.0f); }},
    {"v_fma_f32 v3, v0, v1, v2", 3, [](f32 a, f32 b, f32 c) { return std::fma(a, b, c); }},
    {"v_fma_f32 v3, -v0, v1, |v2|", 3,
     [](f32 a, f32 b, f32 c) { return std::fma(-a, b, std::abs(c)); }},
    // Minimum and maximum return the number of a NaN/number pair; the legacy
    // forms are plain compares, so a NaN anywhere picks the second operand.
    {"v_min_f32_e32 v3, v0, v1", 2, [](f32 a, f32 b, f32) { return std::fmin(a, b); }, kAnyZero},
    {"v_max_f32_e32 v3, v0, v1", 2, [](f32 a, f32 b, f32) { return std::fmax(a, b); }, kAnyZero},
    {"v_min_legacy_f32_e32 v3, v0, v1", 2, [](f32 a, f32 b, f32) { return a < b ? a : b; },
     kAnyZero},
    {"v_max_legacy_f32_e32 v3, v0, v1", 2, [](f32 a, f32 b, f32) { return a >= b ? a : b; },
     kAnyZero},
    {"v_mul_legacy_f32_e32 v3, v0, v1", 2,
     [](f32 a, f32 b, f32) { return a == 0.0f || b == 0.0f ? 0.0f : a * b; }},
    {"v_min3_f32 v3, v0, v1, v2", 3,
     [](f32 a, f32 b, f32 c) { return std::fmin(std::fmin(a, b), c); }, kAnyZero},
    {"v_max3_f32 v3, v0, v1, v2", 3,
     [](f32 a, f32 b, f32 c) { return std::fmax(std::fmax(a, b), c); }, kAnyZero},
    {"v_med3_f32 v3, v0, v1, v2", 3, Median, kAnyZero, NoNaN},
    // One operand.
    {"v_fract_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return a - std::floor(a); }, {},
     FractDomain},
    {"v_trunc_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return std::trunc(a); }},
    {"v_ceil_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return std::ceil(a); }},
    {"v_rndne_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return std::nearbyint(a); }},
    {"v_floor_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return std::floor(a); }},
    {"v_exp_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return static_cast<f32>(std::exp2(f64{a})); },
     kUlps},
    {"v_log_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return static_cast<f32>(std::log2(f64{a})); },
     kUlps},
    {"v_rcp_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return 1.0f / a; }},
    {"v_rcp_iflag_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return 1.0f / a; }},
    {"v_rsq_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return Rsq(a); }, kUlps},
    {"v_sqrt_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return std::sqrt(a); }},
    {"v_sin_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return TurnsSine(a); },
     Tolerance{.absolute = 2e-5}, SmallTurns},
    {"v_cos_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return TurnsCosine(a); },
     Tolerance{.absolute = 2e-5}, SmallTurns},
    {"v_frexp_mant_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return FrexpMantissa(a); }},
    {"v_frexp_exp_i32_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return FrexpExponent(a); },
     kInteger},
    // The legacy reciprocal always keeps its rule: a zero gives a zero.
    {"v_rcp_legacy_f32_e32 v3, v0", 1, [](f32 a, f32, f32) { return RcpLegacy(a); }},
    // Cube maps.
    {"v_cubeid_f32 v3, v0, v1, v2", 3, CubeReference(CubeOp::Id), {}, NoNaN},
    {"v_cubesc_f32 v3, v0, v1, v2", 3, CubeReference(CubeOp::Sc), {}, NoNaN},
    {"v_cubetc_f32 v3, v0, v1, v2", 3, CubeReference(CubeOp::Tc), {}, NoNaN},
    {"v_cubema_f32 v3, v0, v1, v2", 3, CubeReference(CubeOp::Ma), {}, NoNaN},
};

// Lanes hold every combination of operands; the result register is v3.
Wave RunFloatRow(const FloatRow& row, Translation& t, const GcnInst& inst) {
    // The caller owns the translation, so it can look at the untranslated flag after the run. The
    // block has to be filled before the wave runs it.
    t.Translate(std::span{&inst, 1});
    Wave wave;
    for (int lane = 0; lane < kLanes; ++lane) {
        for (int i = 0; i < 3; ++i) {
            wave.vgpr[i][lane] = BitsOf(LaneOperand(lane, i, row.arity));
        }
        // v_mac reads its destination as the addend, so v3 starts with the third operand. The
        // other rows simply overwrite it.
        wave.vgpr[3][lane] = wave.vgpr[2][lane];
    }
    wave.Run(*t.block);
    return wave;
}

// googletest finds this overload by argument type and prints the instruction text instead of the
// raw bytes of the row.
void PrintTo(const FloatRow& row, std::ostream* os) {
    *os << row.text;
}

class FloatRows : public testing::TestWithParam<FloatRow> {};

TEST_P(FloatRows, EveryLaneMatchesTheReference) {
    const FloatRow& row = GetParam();
    Translation t;
    const Wave wave = RunFloatRow(row, t, VectorFloatProgram().Find(row.text));
    // An opcode that was not translated leaves v3 as it was, which would otherwise show up as a
    // mismatch on lane after lane.
    ASSERT_FALSE(t.info.untranslated);
    for (int lane = 0; lane < kLanes; ++lane) {
        const f32 a = LaneOperand(lane, 0, row.arity);
        const f32 b = LaneOperand(lane, 1, row.arity);
        const f32 c = LaneOperand(lane, 2, row.arity);
        // A default-constructed std::function is false here and must not be called, so the test
        // for an empty domain comes first.
        if (row.domain && !row.domain(a, b, c)) {
            continue;
        }
        const f32 expected = row.reference(a, b, c);
        // Lanes are wider than 32 bits, and a float result occupies the low word.
        const u32 actual = static_cast<u32>(wave.vgpr[3][lane]);
        // Exponents are compared by bits because Matches would accept any two integers that happen
        // to look like NaN.
        if (row.tolerance.integer) {
            EXPECT_EQ(actual, BitsOf(expected)) << "lane " << lane << " of " << a;
        } else {
            EXPECT_TRUE(Matches(expected, F32Of(actual), row.tolerance))
                << row.text << " of (" << a << ", " << b << ", " << c << "): expected "
                << expected << ", got " << F32Of(actual) << std::hex << " (0x" << actual << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Vector, FloatRows, testing::ValuesIn(kFloatRows),
                         [](const testing::TestParamInfo<FloatRow>& info) {
                             return TranslateTest::CaseName(info.param.text, info.index);
                         });

// The cases cover an ordinary scale up to 12 and down to 0.375, overflow to infinity, the smallest
// denormal 2^-149, and NaN. Each takes one lane, and the remaining lanes are not checked.
TEST(VectorFloat, LdexpScalesByASignedExponent) {
    Translation t;
    t.Translate(std::span{&VectorFloatProgram().Find("v_ldexp_f32_e32 v3, v0, v1"), 1});
    Wave wave;
    const std::pair<f32, s32> cases[] = {{1.5f, 3}, {1.5f, -2}, {kMax, 1}, {1.0f, -149}, {kNaN, 4}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        wave.vgpr[0][i] = BitsOf(cases[i].first);
        // Going through u32 keeps the sign of -2 out of the upper half of the lane: it is stored
        // as 0xFFFFFFFE.
        wave.vgpr[1][i] = static_cast<u32>(cases[i].second);
    }
    wave.Run(*t.block);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const f32 expected = std::ldexp(cases[i].first, cases[i].second);
        EXPECT_TRUE(Matches(expected, F32Of(wave.vgpr[3][i]), {})) << i;
    }
}

// ---------------------------------------------------------------------------
// Double precision

constexpr f64 kInf64 = std::numeric_limits<f64>::infinity();
// Same order and purpose as kSpecials. 1e-310 is a denormal double, and -1.7e308 lies close enough
// to the limit that adding it to itself overflows.
constexpr std::array<f64, 8> kSpecials64{0.0,    -0.0, 1.5,    -2.75, kInf64,
                                         std::numeric_limits<f64>::quiet_NaN(), 1e-310,
                                         -1.7e308};

// Unlike a FloatRow it has no arity and no domain: each row gets all three operand pairs and has
// each lane checked.
struct DoubleRow {
    const char* text;
    std::function<f64(f64, f64, f64)> reference;
    Tolerance tolerance{};
    // The single-word result of the exponent row.
    bool integer_result = false;
};

// As in Saturate, NaN has to be handled before std::clamp, which would return it.
f64 Saturate64(f64 x) {
    return std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
}

// Operands sit in v[0:1], v[2:3] and v[4:5], and results in v[6:7]. The exponent row writes v6
// alone and sets integer_result, so that its reference is read as a number and not as the bits of
// a double.
const DoubleRow kDoubleRows[] = {
    {"v_add_f64 v[6:7], v[0:1], v[2:3]", [](f64 a, f64 b, f64) { return a + b; }},
    {"v_add_f64 v[6:7], -v[0:1], |v[2:3]|", [](f64 a, f64 b, f64) { return -a + std::abs(b); }},
    {"v_add_f64 v[6:7], v[0:1], v[2:3] clamp",
     [](f64 a, f64 b, f64) { return Saturate64(a + b); }},
    {"v_mul_f64 v[6:7], v[0:1], v[2:3]", [](f64 a, f64 b, f64) { return a * b; }},
    {"v_mul_f64 v[6:7], v[0:1], v[2:3] mul:4", [](f64 a, f64 b, f64) { return a * b * 4.0; }},
    {"v_max_f64 v[6:7], v[0:1], v[2:3]", [](f64 a, f64 b, f64) { return std::fmax(a, b); },
     kAnyZero},
    {"v_fma_f64 v[6:7], v[0:1], v[2:3], v[4:5]",
     [](f64 a, f64 b, f64 c) { return std::fma(a, b, c); }},
    {"v_floor_f64_e32 v[6:7], v[0:1]", [](f64 a, f64, f64) { return std::floor(a); }},
    {"v_fract_f64_e32 v[6:7], v[0:1]",
     [](f64 a, f64, f64) { return std::isfinite(a) ? a - std::floor(a) : std::nan(""); }},
    {"v_rcp_f64_e32 v[6:7], v[0:1]", [](f64 a, f64, f64) { return 1.0 / a; }},
    {"v_frexp_mant_f64_e32 v[6:7], v[0:1]",
     [](f64 a, f64, f64) {
         int e = 0;
         return std::isfinite(a) ? std::frexp(a, &e) : a;
     }},
    {"v_frexp_exp_i32_f64_e32 v6, v[0:1]",
     [](f64 a, f64, f64) {
         int e = 0;
         // The exponent stays 0 for infinities and NaN, for which std::frexp does not specify one.
         if (std::isfinite(a)) {
             std::frexp(a, &e);
         }
         return static_cast<f64>(e);
     },
     {}, true},
};

// The low word goes to reg and the high word to reg + 1: 1.5 is 0x3FF8000000000000, so reg gets 0
// and reg + 1 gets 0x3FF80000.
void SetVgprPair(Wave& wave, u32 reg, int lane, u64 value) {
    wave.vgpr[reg][lane] = static_cast<u32>(value);
    wave.vgpr[reg + 1][lane] = value >> 32;
}

void PrintTo(const DoubleRow& row, std::ostream* os) {
    *os << row.text;
}

class DoubleRows : public testing::TestWithParam<DoubleRow> {};

TEST_P(DoubleRows, EveryLaneMatchesTheReference) {
    const DoubleRow& row = GetParam();
    Translation t;
    t.Translate(std::span{&VectorFloatProgram().Find(row.text), 1});
    ASSERT_FALSE(t.info.untranslated);
    Wave wave;
    const auto operand = [](int lane, int i) {
        // The same walk as in LaneOperand: the first two operands form each pair of specials over
        // the 64 lanes.
        return kSpecials64[i == 0 ? lane % 8 : i == 1 ? lane / 8 : (lane * 3 + 5) % 8];
    };
    for (int lane = 0; lane < kLanes; ++lane) {
        for (int i = 0; i < 3; ++i) {
            SetVgprPair(wave, 2 * i, lane, BitsOf(operand(lane, i)));
        }
    }
    wave.Run(*t.block);
    for (int lane = 0; lane < kLanes; ++lane) {
        const f64 a = operand(lane, 0);
        const f64 expected = row.reference(a, operand(lane, 1), operand(lane, 2));
        if (row.integer_result) {
            // The exponent can be negative, so the low word is read as signed. An f64 holds each
            // s32 exactly, so the reference loses nothing on the way.
            EXPECT_EQ(static_cast<s32>(wave.vgpr[6][lane]), static_cast<s32>(expected)) << a;
            continue;
        }
        // Joins the pair again. The low register is not masked, so it must hold nothing above bit
        // 31.
        const u64 actual = wave.vgpr[6][lane] | (wave.vgpr[7][lane] << 32);
        EXPECT_TRUE(Matches(expected, F64Of(actual), row.tolerance))
            << row.text << " lane " << lane << ": expected " << expected << ", got " << F64Of(actual);
    }
}

INSTANTIATE_TEST_SUITE_P(Vector, DoubleRows, testing::ValuesIn(kDoubleRows),
                         [](const testing::TestParamInfo<DoubleRow>& info) {
                             return TranslateTest::CaseName(info.param.text, info.index);
                         });

// ---------------------------------------------------------------------------
// Conversions: one input per case, the same on every lane.

struct ConversionCase {
    const char* text;
    // Wide enough for a double. Rows reading v[0:1] take their whole input from here, and its
    // upper half replaces the v1 field.
    u64 v0;
    u32 v1;
    u32 v2;
    // A 64-bit value, since the rows converting to a double are compared over both result
    // registers.
    u64 expected;
    // Native 16-bit floats on the device.
    bool float16 = false;
};

// Four different bytes, so the result shows which one was replaced: 0x11FF3344 means that byte 2
// became 255.
constexpr u32 kOld = 0x11223344;

// For v_cvt_rpi, 2.5 gives 3, -2.5 gives -2 and 1.49 gives 1, which is the floor of the input plus
// one half. Packed forms put the second operand in the high half: 0.5 as unsigned 16-bit is
// 32767.5, rounded to 0x8000, and 2.0 is limited to 0xFFFF. For v_cvt_pk_u8, 300.7 is limited to
// 255, NaN and -3.0 give 0, and selector 6 picks byte 6 & 3 = 2. An offset of 23 keeps its low
// four bits, 7, hence 7 / 16 = 0.4375.
const ConversionCase kConversions[] = {
    {"v_cvt_i32_f32_e32 v3, v0", BitsOf(-2.75f), 0, 0, 0xFFFFFFFEu},
    {"v_cvt_u32_f32_e32 v3, v0", BitsOf(3.99f), 0, 0, 3},
    {"v_cvt_f32_i32_e32 v3, v0", 0xFFFFFFFBu, 0, 0, BitsOf(-5.0f)},
    {"v_cvt_f32_u32_e32 v3, v0", 0xFFFFFFFFu, 0, 0, BitsOf(4294967296.0f)},
    {"v_cvt_i32_f64_e32 v3, v[0:1]", BitsOf(-7.9), 0, 0, static_cast<u32>(-7)},
    {"v_cvt_f64_i32_e32 v[6:7], v0", 0xFFFFFFFBu, 0, 0, BitsOf(-5.0)},
    {"v_cvt_f64_u32_e32 v[6:7], v0", 0xFFFFFFFFu, 0, 0, BitsOf(4294967295.0)},
    {"v_cvt_f32_f64_e32 v3, v[0:1]", BitsOf(1.0 / 3.0), 0, 0, BitsOf(1.0f / 3.0f)},
    {"v_cvt_f64_f32_e32 v[6:7], v0", BitsOf(1.5f), 0, 0, BitsOf(1.5)},
    {"v_cvt_f64_f32_e64 v[6:7], -v0", BitsOf(1.5f), 0, 0, BitsOf(-1.5)},
    {"v_cvt_flr_i32_f32_e32 v3, v0", BitsOf(-2.5f), 0, 0, static_cast<u32>(-3)},
    {"v_cvt_flr_i32_f32_e32 v3, v0", BitsOf(2.5f), 0, 0, 2},
    {"v_cvt_rpi_i32_f32_e32 v3, v0", BitsOf(-2.5f), 0, 0, static_cast<u32>(-2)},
    {"v_cvt_rpi_i32_f32_e32 v3, v0", BitsOf(2.5f), 0, 0, 3},
    {"v_cvt_rpi_i32_f32_e32 v3, v0", BitsOf(1.49f), 0, 0, 1},
    {"v_cvt_f32_ubyte0_e32 v3, v0", 0xAB00CD12u, 0, 0, BitsOf(18.0f)},
    {"v_cvt_f32_ubyte1_e32 v3, v0", 0xAB00CD12u, 0, 0, BitsOf(205.0f)},
    {"v_cvt_f32_ubyte2_e32 v3, v0", 0xAB0000u, 0, 0, BitsOf(171.0f)},
    {"v_cvt_f32_ubyte3_e32 v3, v0", 0xAB00CD12u, 0, 0, BitsOf(171.0f)},
    {"v_cvt_pknorm_u16_f32_e32 v3, v0, v1", BitsOf(0.5f), BitsOf(2.0f), 0, 0xFFFF8000u},
    {"v_cvt_pknorm_i16_f32_e32 v3, v0, v1", BitsOf(-1.0f), BitsOf(0.5f), 0, 0x40008001u},
    {"v_cvt_pkrtz_f16_f32_e32 v3, v0, v1", BitsOf(1.0f), BitsOf(-2.0f), 0, 0xC0003C00u},
    {"v_cvt_pk_u16_u32_e32 v3, v0, v1", 0x1234, 0xABCD, 0, 0xABCD1234u},
    {"v_cvt_pk_i16_i32_e32 v3, v0, v1", 0xFFFFFFFEu, 5, 0, 0x0005FFFEu},
    {"v_cvt_f16_f32_e32 v3, v0", BitsOf(1.0f), 0, 0, 0x3C00},
    {"v_cvt_f16_f32_e32 v3, v0", BitsOf(-0.5f), 0, 0, 0xB800, true},
    {"v_cvt_f32_f16_e32 v3, v0", 0xFFFF3C00u, 0, 0, BitsOf(1.0f)},
    {"v_cvt_f32_f16_e32 v3, v0", 0x1234B800u, 0, 0, BitsOf(-0.5f), true},
    // One byte of the third operand, chosen by the low two bits of the second.
    {"v_cvt_pk_u8_f32 v3, v0, v1, v2", BitsOf(300.7f), 2, kOld, 0x11FF3344u},
    {"v_cvt_pk_u8_f32 v3, v0, v1, v2", BitsOf(300.7f), 6, kOld, 0x11FF3344u},
    {"v_cvt_pk_u8_f32 v3, v0, v1, v2", BitsOf(kNaN), 1, kOld, 0x11220044u},
    {"v_cvt_pk_u8_f32 v3, v0, v1, v2", BitsOf(2.5f), 0, kOld, 0x11223302u},
    {"v_cvt_pk_u8_f32 v3, v0, v1, v2", BitsOf(-3.0f), 3, kOld, 0x00223344u},
    // Only the low four bits count, as a signed number of sixteenths.
    {"v_cvt_off_f32_i4_e32 v3, 15", 0, 0, 0, BitsOf(-0.0625f)},
    {"v_cvt_off_f32_i4_e32 v3, 8", 0, 0, 0, BitsOf(-0.5f)},
    {"v_cvt_off_f32_i4_e32 v3, 23", 0, 0, 0, BitsOf(0.4375f)},
    {"v_cvt_off_f32_i4_e32 v3, 0", 0, 0, 0, BitsOf(0.0f)},
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
    *os << c.text << " of 0x" << std::hex << c.v0;
}

class Conversions : public testing::TestWithParam<ConversionCase> {};

TEST_P(Conversions, MatchTheInstruction) {
    const ConversionCase& c = GetParam();
    Translation t;
    // Set before Translate, because the block is built according to the profile.
    t.profile.support_float16 = c.float16;
    t.Translate(std::span{&VectorFloatProgram().Find(c.text), 1});
    ASSERT_FALSE(t.info.untranslated);
    Wave wave;
    wave.vgpr[0] = Wave::Splat(static_cast<u32>(c.v0));
    wave.vgpr[1] = Wave::Splat(c.v1);
    // A double source needs its high word in v1, so this overwrites the value set just above.
    if (std::string_view{c.text}.find("v[0:1]") != std::string_view::npos) {
        wave.vgpr[1] = Wave::Splat(c.v0 >> 32);
    }
    wave.vgpr[2] = Wave::Splat(c.v2);
    wave.Run(*t.block);
    // The prefix names the destination type, so it selects just the rows that write the pair
    // v[6:7]. v_cvt_i32_f64 and v_cvt_f32_f64 read a double but write v3.
    if (std::string_view{c.text}.starts_with("v_cvt_f64")) {
        // The input is the same on each lane, so reading one is enough; the last one also shows
        // that the run reached the end of the wave.
        EXPECT_EQ(wave.vgpr[6][63] | (wave.vgpr[7][63] << 32), c.expected);
    } else {
        EXPECT_EQ(wave.vgpr[3][63], c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Vector, Conversions, testing::ValuesIn(kConversions),
                         [](const testing::TestParamInfo<ConversionCase>& info) {
                             return TranslateTest::CaseName(info.param.text, info.index);
                         });

// A register operand converts per lane, its upper bits ignored.
TEST(VectorFloat, OffsetConversionOfARegisterConvertsEachLane) {
    Translation t;
    t.Translate(std::span{&VectorFloatProgram().Find("v_cvt_off_f32_i4_e32 v3, v0"), 1});
    ASSERT_FALSE(t.info.untranslated);
    Wave wave;
    for (int lane = 0; lane < kLanes; ++lane) {
        // The low four bits count from 0 to 15 and start over every 16 lanes. The bits above them
        // are set, so a conversion that fails to mask them gives a wrong number.
        wave.vgpr[0][lane] = 0xABCD1230u + static_cast<u32>(lane);
    }
    wave.Run(*t.block);
    for (int lane = 0; lane < kLanes; ++lane) {
        // Reads four bits as a signed number, with bit 3 worth -8: lane 9 gives 1 - 8 = -7, and so
        // -0.4375.
        const s32 nibble = (lane & 7) - (lane & 8);
        EXPECT_EQ(wave.vgpr[3][lane], BitsOf(static_cast<f32>(nibble) / 16.0f)) << lane;
    }
}

// ---------------------------------------------------------------------------
// Packed and mixed-precision halves

struct PackedCase {
    // Becomes the test name as it stands, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* name;
    // Position of the instruction in the assembled packed program, not in this table.
    size_t index;
    u32 v0, v1, v2;
    u32 expected;
};

// Halves: v0 = (2.0, 1.5), v1 = (-1.0, 3.0), v2 = (0.25, 0.5), high first.
constexpr u32 kV0 = 0x40003E00, kV1 = 0xBC004200, kV2 = 0x34003800;
// The starting value of v3. Its two halves differ, so a write to one half shows that the other was
// kept.
constexpr u32 kOldDst = 0xDEAD1234;

// In pk_fma the high half is 2.0 * -1.0 + 0.25 = -1.75, or 0xBF00, and the low half is 1.5 * 3.0 +
// 0.5 = 5.0, or 0x4500. The mixlo and mixhi rows compute that same 5.0 and write one half only,
// leaving 0xDEAD above or 0x1234 below.
const PackedCase kPackedCases[] = {
    {"pk_add", 0, kV0, kV1, kV2, 0x3C004480},
    {"pk_mul", 1, kV0, kV1, kV2, 0xC0004480},
    {"pk_min", 2, kV0, kV1, kV2, 0xBC003E00},
    {"pk_max", 3, kV0, kV1, kV2, 0x40004200},
    {"pk_fma", 4, kV0, kV1, kV2, 0xBF004500},
    // Low: 2.0 + -3.0 clamped to 0; high: 1.5 + -1.0.
    {"pk_add_swizzled_negated_clamped", 5, kV0, kV1, kV2, 0x38000000},
    {"mad_mix_f32", 6, BitsOf(2.0f), BitsOf(3.0f), BitsOf(0.5f), BitsOf(6.5f)},
    // 1.5 (low half) times -1.0 (high half) plus 0.5 (single precision).
    {"mad_mix_f32_halves", 7, kV0, kV1, BitsOf(0.5f), BitsOf(-1.0f)},
    {"mad_mixlo_f16", 8, kV0, kV1, kV2, 0xDEAD4500},
    {"mad_mixhi_f16", 9, kV0, kV1, kV2, 0x45001234},
};

void PrintTo(const PackedCase& c, std::ostream* os) {
    *os << c.name;
}

class PackedHalves : public testing::TestWithParam<PackedCase> {};

TEST_P(PackedHalves, MatchTheInstruction) {
    const PackedCase& c = GetParam();
    Translation t;
    // at() throws when the index lies past the end of the program, so a table that has outgrown it
    // fails at once.
    t.Translate(std::span{&PackedProgram().insts.at(c.index), 1});
    ASSERT_FALSE(t.info.untranslated);
    Wave wave;
    wave.vgpr[0] = Wave::Splat(c.v0);
    wave.vgpr[1] = Wave::Splat(c.v1);
    wave.vgpr[2] = Wave::Splat(c.v2);
    // Needed by the two rows that write half a register; without it the half they keep would not
    // be known.
    wave.vgpr[3] = Wave::Splat(kOldDst);
    wave.Run(*t.block);
    EXPECT_EQ(wave.vgpr[3][0], c.expected) << std::hex << wave.vgpr[3][0];
}

INSTANTIATE_TEST_SUITE_P(Vector, PackedHalves, testing::ValuesIn(kPackedCases),
                         [](const testing::TestParamInfo<PackedCase>& info) {
                             return std::string{info.param.name};
                         });

// ---------------------------------------------------------------------------
// The switch

TEST(VectorFloat, NopEmitsNothingAndUnknownOpcodesFailTheShader) {
    // Both translations leave an empty block, so the untranslated flag alone tells a deliberate
    // no-op from an unknown opcode.
    Translation nop;
    nop.Translate(std::span{&VectorFloatProgram().Find("v_nop"), 1});
    EXPECT_TRUE(nop.block->empty());
    EXPECT_FALSE(nop.info.untranslated);

    Translation missing;
    missing.Translate(std::span{&VectorFloatProgram().Find("v_exp_legacy_f32_e32 v3, v0"), 1});
    EXPECT_TRUE(missing.block->empty());
    EXPECT_TRUE(missing.info.untranslated);
}

// With the AMD extension the face index is the device's own computation.
TEST(VectorFloat, CubeFaceIndexUsesTheExtensionWhenPresent) {
    Translation t;
    // Must be set before Translate, which then emits a single CubeFaceIndex in place of a chain of
    // selects.
    t.profile.support_gcn_shader = 1;
    t.Translate(std::span{&VectorFloatProgram().Find("v_cubeid_f32 v3, v0, v1, v2"), 1});
    const Shader::IR::Inst* face = nullptr;
    for (const Shader::IR::Inst& inst : *t.block) {
        EXPECT_NE(inst.GetOpcode(), Shader::IR::Opcode::SelectF32);
        if (inst.GetOpcode() == Shader::IR::Opcode::CubeFaceIndex) {
            face = &inst;
        }
    }
    ASSERT_NE(face, nullptr);
    // Walks back from the face index to its inputs: a vector of three floats, each cast from a
    // register read. The loop checks that components 0, 1 and 2 come from v0, v1 and v2 in that
    // order, as a swapped axis would still give a valid face.
    const Shader::IR::Inst* coords = face->Arg(0).Inst();
    ASSERT_EQ(coords->GetOpcode(), Shader::IR::Opcode::CompositeConstructF32x3);
    for (size_t i = 0; i < 3; ++i) {
        const Shader::IR::Inst* cast = coords->Arg(i).Inst();
        ASSERT_EQ(cast->GetOpcode(), Shader::IR::Opcode::BitCastF32U32);
        const Shader::IR::Inst* read = cast->Arg(0).Inst();
        ASSERT_EQ(read->GetOpcode(), Shader::IR::Opcode::GetVectorRegister);
        EXPECT_EQ(read->Arg(0).VectorReg(), static_cast<Shader::IR::VectorReg>(i));
    }
}

// ---------------------------------------------------------------------------
// Legacy math: the switch is read once per process, so each setting runs in a
// child of its own.

TEST(VectorFloat, LegacyMathSwitchIsOnOnlyForALeadingOne) {
    // Only the first character counts, so "10" turns the switch on while "true" does not. A null
    // pointer, as getenv returns for an unset variable, means off.
    EXPECT_FALSE(Shader::OnWhenOne(nullptr));
    EXPECT_FALSE(Shader::OnWhenOne(""));
    EXPECT_FALSE(Shader::OnWhenOne("0"));
    EXPECT_FALSE(Shader::OnWhenOne("true"));
    EXPECT_TRUE(Shader::OnWhenOne("1"));
    EXPECT_TRUE(Shader::OnWhenOne("10"));
}

// v0 of lane l is kLegacyInputs[l].
constexpr std::array<f32, 4> kLegacyInputs{0.0f, -0.0f, 4.0f, 0.25f};

// Returns the raw result bits of the four lanes. An untranslated opcode gives nullopt, which
// equals no expected value, so it fails the comparison instead of passing on leftover register
// contents.
std::optional<std::array<u32, 4>> RunLegacy(const char* text) {
    Translation t;
    t.Translate(std::span{&VectorFloatProgram().Find(text), 1});
    if (t.info.untranslated) {
        return std::nullopt;
    }
    Wave wave;
    for (size_t lane = 0; lane < kLegacyInputs.size(); ++lane) {
        wave.vgpr[0][lane] = BitsOf(kLegacyInputs[lane]);
    }
    wave.Run(*t.block);
    std::array<u32, 4> results{};
    for (size_t lane = 0; lane < results.size(); ++lane) {
        results[lane] = static_cast<u32>(wave.vgpr[3][lane]);
    }
    return results;
}

// Wrapped in an optional so it compares directly with what RunLegacy returns. Comparing bits keeps
// 0.0 apart from -0.0.
std::optional<std::array<u32, 4>> Expect(f32 a, f32 b, f32 c, f32 d) {
    return std::array<u32, 4>{BitsOf(a), BitsOf(b), BitsOf(c), BitsOf(d)};
}

// Whether every clamped and legacy form behaves as the setting says.
bool LegacyFormsFollowTheSwitch(bool on) {
    const auto rcp = RunLegacy("v_rcp_clamp_f32_e32 v3, v0");
    const auto rsq = RunLegacy("v_rsq_clamp_f32_e32 v3, v0");
    const auto rsq_legacy = RunLegacy("v_rsq_legacy_f32_e32 v3, v0");
    const auto log = RunLegacy("v_log_clamp_f32_e32 v3, v0");
    // The legacy reciprocal keeps its rule either way.
    if (RunLegacy("v_rcp_legacy_f32_e32 v3, v0") != Expect(0.0f, -0.0f, 0.25f, 4.0f)) {
        return false;
    }
    if (on) {
        // With the switch on, infinities become the largest finite float of the same sign, so 1 /
        // -0.0 gives -kMax and the logarithm of either zero gives -kMax. The legacy square root
        // form returns +0.0 for both zeros instead.
        return rcp == Expect(kMax, -kMax, 0.25f, 4.0f) && rsq == Expect(kMax, -kMax, 0.5f, 2.0f) &&
               rsq_legacy == Expect(0.0f, 0.0f, 0.5f, 2.0f) &&
               log == Expect(-kMax, -kMax, 2.0f, -2.0f);
    }
    // With the switch off the clamped forms keep their infinities, and the legacy square root form
    // equals the clamped one. That rsq holds a value at all is settled by the comparison before
    // it.
    return rcp == Expect(kInf, -kInf, 0.25f, 4.0f) && rsq == Expect(kInf, -kInf, 0.5f, 2.0f) &&
           rsq_legacy == rsq && log == Expect(-kInf, -kInf, 2.0f, -2.0f);
}

class LegacyMathSwitch : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // In this style the child starts the test program afresh instead of continuing a copy of
        // the parent. The switch is read once per process, so a copied process could already hold
        // the value read for an earlier test.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_P(LegacyMathSwitch, SelectsTheClampedAndLegacyForms) {
    const char* value = GetParam();
    // Worked out from the parameter itself rather than through OnWhenOne, so the expected setting
    // does not depend on the function being tested.
    const bool on = value != nullptr && value[0] == '1';
    // The block runs in the child and reports through its exit code, so its change to the
    // environment never reaches the parent. The variable has to be set before the first
    // translation there, which may read the switch.
    EXPECT_EXIT(
        {
            if (value != nullptr) {
                setenv("QUARN_CLAMP_LEGACY_MATH", value, 1);
            } else {
                // The child inherits the environment of the parent, so the unset case has to clear
                // a value that may already be there.
                unsetenv("QUARN_CLAMP_LEGACY_MATH");
            }
            std::exit(LegacyFormsFollowTheSwitch(on) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Vector, LegacyMathSwitch,
                         testing::Values(nullptr, "0", "true", "1"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // The null case is settled first, because a std::string must not be
                             // built from a null pointer.
                             return info.param == nullptr ? std::string{"unset"}
                                                          : "value_" + std::string{info.param};
                         });

} // namespace
