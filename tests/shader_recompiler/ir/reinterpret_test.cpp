// The number conversions evaluated over a wave: every lane converts its own
// input, so one run checks a whole table of values of one kind.

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gmock/gmock.h>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::IR {
namespace {

using AmdGpu::NumberConversion;
using GcnTestEval::Wave;
using IrTest::FailureText;
using IrTest::OpcodesOf;
using testing::HasSubstr;

VectorReg V(u32 index) {
    return static_cast<VectorReg>(index);
}
u32 B(f32 value) {
    return std::bit_cast<u32>(value);
}
// Takes 64 bits so that a wider register value can be passed directly; the upper half is
// discarded.
f32 F(u64 bits) {
    return std::bit_cast<f32>(static_cast<u32>(bits));
}

// Both sides are raw bits because a conversion may turn an integer into a float or the reverse.
struct Case {
    u32 input;    // bits in VGPR0
    u32 expected; // bits the conversion leaves in VGPR1
};

// Converts VGPR0 into VGPR1 in each lane, one case a lane.
template <typename Emit>
std::vector<u32> RunPerLane(const std::vector<Case>& cases, Emit&& emit) {
    IrTest::Pools pools;
    Block* block = pools.NewBlock();
    IREmitter ir{*block};
    // The emitter callback runs once and adds its instructions between the register read and the
    // write. The table then varies by lane, not by block, so it must not have more entries than
    // the wave has lanes.
    ir.SetVectorReg(V(1), emit(ir, ir.GetVectorReg<F32>(V(0))));
    Wave wave;
    for (size_t lane = 0; lane < cases.size(); ++lane) {
        wave.vgpr[0][lane] = cases[lane].input;
    }
    // The inputs have to be in place before this point, as the block reads VGPR0 while it runs.
    wave.Run(*block);
    std::vector<u32> results;
    for (size_t lane = 0; lane < cases.size(); ++lane) {
        results.push_back(static_cast<u32>(wave.vgpr[1][lane]));
    }
    return results;
}

// Compares bit patterns instead of floats. A NaN would fail a float comparison with itself, and
// 0.0 would pass for -0.0. The read flag picks the direction: guest data to shader value when
// true, shader value to guest data when false.
void ExpectExact(NumberConversion kind, const std::vector<Case>& cases, bool read) {
    const std::vector<u32> results = RunPerLane(cases, [&](IREmitter& ir, const F32& value) {
        return read ? ApplyReadNumberConversion(ir, value, kind)
                    : ApplyWriteNumberConversion(ir, value, kind);
    });
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i], cases[i].expected)
            << "kind " << static_cast<u32>(kind) << " input " << std::hex << cases[i].input
            << " gave " << F(results[i]) << ", expected " << F(cases[i].expected);
    }
}

TEST(ReadNumberConversion, EachKindGivesTheGuestsValue) {
    constexpr u32 kMinusOne = 0xFFFFFFFF;
    // The second case is a quiet NaN, whose bits must pass through untouched.
    ExpectExact(NumberConversion::None, {{B(0.25f), B(0.25f)}, {0x7FC00000, 0x7FC00000}}, true);
    ExpectExact(
        NumberConversion::UintAsUscaled,
        {{0, B(0.0f)}, {7, B(7.0f)}, {kMinusOne, B(4294967296.0f)}, {0x80000000, B(2147483648.0f)}},
        true);
    // 0x7FFFFFFF has more significant bits than a single-precision float can hold, so it rounds up
    // to 2^31. 0xFFFFFFFD is -3 in two's complement.
    ExpectExact(NumberConversion::SintAsSscaled,
                {{0, B(0.0f)},
                 {0xFFFFFFFD, B(-3.0f)},
                 {0x80000000, B(-2147483648.0f)},
                 {0x7FFFFFFF, B(2147483648.0f)}},
                true);
    // Reading maps x to 2x - 1, which stretches 0..1 to -1..1: 0.5 becomes 0.0 and 0.0 becomes
    // -1.0.
    ExpectExact(NumberConversion::UnormAsUbnorm,
                {{B(0.5f), B(0.0f)}, {B(0.0f), B(-1.0f)}, {B(1.0f), B(1.0f)}}, true);
    // 127 and -128 reach the ends of the range; no code reads as zero.
    ExpectExact(NumberConversion::Sint8AsSnormNz,
                {{0x7F, B(1.0f)},
                 {0xFFFFFF80, B(-1.0f)},
                 {0, B(1.0f / 255.0f)},
                 {kMinusOne, B(-1.0f / 255.0f)}},
                true);
    // The mapping is (2x + 1) / 65535. For 0x7FFF that is 65535 / 65535 = 1.0, for -32768 it is
    // -65535 / 65535 = -1.0, and zero lands on 1 / 65535.
    ExpectExact(NumberConversion::Sint16AsSnormNz,
                {{0x7FFF, B(1.0f)}, {0xFFFF8000, B(-1.0f)}, {0, B(1.0f / 65535.0f)}}, true);
    // The largest code rounds to 2^32 in single precision, so it reads as 1.0.
    ExpectExact(NumberConversion::Uint32AsUnorm,
                {{kMinusOne, B(1.0f)}, {0, B(0.0f)}, {0x80000000, B(0.5f)}}, true);
}

TEST(ReadNumberConversion, SrgbFollowsTheDecodingCurve) {
    // The boundary between the linear and the power segment of the curve. The inputs include this
    // value and the next float above it, so that both branches are tested right where they meet.
    const f32 limit = std::bit_cast<f32>(0x3D25AEE6u);
    const std::vector<f32> inputs{0.0f, 0.01f, limit, std::nextafter(limit, 1.0f), 0.5f, 1.0f};
    std::vector<Case> cases;
    for (const f32 input : inputs) {
        // The expected field is unused here, since the results are compared with a tolerance
        // further down.
        cases.push_back({B(input), 0});
    }
    const std::vector<u32> results = RunPerLane(cases, [](IREmitter& ir, const F32& value) {
        return ApplyReadNumberConversion(ir, value, NumberConversion::SrgbAsLinear);
    });
    for (size_t i = 0; i < inputs.size(); ++i) {
        const f64 x = inputs[i];
        const f64 expected = x > limit ? std::pow((x + 0.055) / 1.055, 2.4) : x / 12.92;
        // The absolute term carries the check near zero, where the relative one vanishes; at 1.0
        // the tolerance is about 1.1e-5. The reference is computed in double precision to keep its
        // own rounding out of the result.
        EXPECT_NEAR(F(results[i]), expected, 1e-6 + expected * 1e-5) << "input " << x;
    }
    // At the limit itself the linear segment applies, with its exact constant.
    EXPECT_EQ(results[2], B(limit * std::bit_cast<f32>(0x3D9E8391u)));
    EXPECT_EQ(results[0], B(0.0f));

    // Comparisons with NaN are false, so a NaN input takes whichever branch a failed comparison
    // selects. Either way it has to come out as NaN and not as a number.
    const std::vector<u32> nan = RunPerLane(
        {{0x7FC00000, 0}}, [](IREmitter& ir, const F32& v) { return ApplyGammaToLinear(ir, v); });
    EXPECT_TRUE(std::isnan(F(nan[0])));
}

// The tables run the read formulas backwards. For the 8-bit signed kind that is (255x - 1) / 2, so
// 1.0 gives 127 and -1.0 gives -128. For the 32-bit unorm kind, the float just below 1.0 is 1 -
// 2^-24, and scaling it by 2^32 gives 2^32 - 256, which is 0xFFFFFF00.
TEST(WriteNumberConversion, EachKindEncodesTheGuestsValue) {
    ExpectExact(NumberConversion::None, {{B(-2.5f), B(-2.5f)}}, false);
    // The conversion to integer truncates: 7.9 becomes 7, not 8.
    ExpectExact(NumberConversion::UintAsUscaled, {{B(7.0f), 7}, {B(0.0f), 0}, {B(7.9f), 7}}, false);
    ExpectExact(NumberConversion::SintAsSscaled, {{B(-3.0f), 0xFFFFFFFD}, {B(5.0f), 5}}, false);
    // The inverse of 2x - 1 is (x + 1) / 2, so -1.0 returns to 0.0 and 0.0 to 0.5.
    ExpectExact(NumberConversion::UnormAsUbnorm,
                {{B(-1.0f), B(0.0f)}, {B(0.0f), B(0.5f)}, {B(1.0f), B(1.0f)}}, false);
    // The inverse of the read side: the ends of the range and the smallest
    // positive value; out-of-range values clamp first.
    ExpectExact(NumberConversion::Sint8AsSnormNz,
                {{B(1.0f), 127},
                 {B(-1.0f), 0xFFFFFF80},
                 {B(1.0f / 255.0f), 0},
                 {B(-1.0f / 255.0f), 0xFFFFFFFF},
                 {B(3.0f), 127},
                 {B(-3.0f), 0xFFFFFF80}},
                false);
    // Here (65535x - 1) / 2 applies: 1.0 gives 32767, -1.0 gives -32768, and 1 / 65535 gives
    // exactly 0.
    ExpectExact(NumberConversion::Sint16AsSnormNz,
                {{B(1.0f), 0x7FFF}, {B(-1.0f), 0xFFFF8000}, {B(1.0f / 65535.0f), 0}}, false);
    // 1.0 (and all above it) saturates to the largest code instead of wrapping to 0.
    ExpectExact(NumberConversion::Uint32AsUnorm,
                {{B(1.0f), 0xFFFFFFFF},
                 {B(2.0f), 0xFFFFFFFF},
                 {B(0.0f), 0},
                 {B(-1.0f), 0},
                 {B(0.5f), 0x80000000},
                 {B(std::nextafter(1.0f, 0.0f)), 0xFFFFFF00}},
                false);
}

// SrgbAsLinear is accepted when reading but has no write form, so asking for one must stop. The
// value 8 matches no kind handled by the read side, and the report has to name the function that
// refused it.
TEST(WriteNumberConversion, SrgbAndUnknownKindsStop) {
    IrTest::Pools pools;
    IREmitter ir{*pools.NewBlock()};
    const F32 value = ir.Imm32(0.5f);
    EXPECT_THAT(FailureText([&] {
                    (void)ApplyWriteNumberConversion(ir, value, NumberConversion::SrgbAsLinear);
                }),
                HasSubstr("Unreachable code!"));
    const std::string log = FailureText(
        [&] { (void)ApplyReadNumberConversion(ir, value, static_cast<NumberConversion>(8)); });
    EXPECT_THAT(log, HasSubstr("Unreachable code!"));
    EXPECT_THAT(log, HasSubstr("ApplyReadNumberConversion"));
}

// Four components in VGPR0 to VGPR3, converted into VGPR4 to VGPR7.
struct Vec4Run {
    // The declaration order matters: members are initialised from top to bottom, the block comes
    // from the pools and the emitter is bound to the block.
    IrTest::Pools pools;
    Block* block = pools.NewBlock();
    IREmitter ir{*block};
    Value input;
    Wave wave;

    // The register reads and the composite are emitted on construction. Tests that look at emitted
    // code therefore note the block size first and consider what comes after it.
    Vec4Run() {
        input = ir.CompositeConstruct(ir.GetVectorReg<F32>(V(0)), ir.GetVectorReg<F32>(V(1)),
                                      ir.GetVectorReg<F32>(V(2)), ir.GetVectorReg<F32>(V(3)));
    }
    // Finishes the block by splitting the result into VGPR4 to VGPR7, then evaluates it. The
    // component values may be supplied this late because the earlier code only describes register
    // reads. The same input goes to the whole wave, so lane 0 is enough to read back. A further
    // call would append the register writes again.
    std::array<u32, 4> Run(const Value& result, const std::array<f32, 4>& components) {
        for (u32 i = 0; i < 4; ++i) {
            ir.SetVectorReg(V(4 + i), F32{ir.CompositeExtract(result, i)});
            wave.vgpr[i] = Wave::Splat(B(components[i]));
        }
        wave.Run(*block);
        return {static_cast<u32>(wave.vgpr[4][0]), static_cast<u32>(wave.vgpr[5][0]),
                static_cast<u32>(wave.vgpr[6][0]), static_cast<u32>(wave.vgpr[7][0])};
    }
};

TEST(NumberConversionVec4, NoneEmitsNothingAndReturnsTheValueItself) {
    Vec4Run run;
    const size_t before = run.block->size();
    // The comparison is on the IR value, so a rebuilt composite with equal components would fail
    // even though it computes the same thing.
    EXPECT_EQ(ApplyReadNumberConversionVec4(run.ir, run.input, NumberConversion::None), run.input);
    EXPECT_EQ(ApplyWriteNumberConversionVec4(run.ir, run.input, NumberConversion::None), run.input);
    // Not even a vector is looked at.
    const Value scalar{run.ir.Imm32(2.0f)};
    // A scalar would be a wrong argument for a real conversion; it gets through because None
    // returns before taking components out.
    EXPECT_EQ(ApplyReadNumberConversionVec4(run.ir, scalar, NumberConversion::None), scalar);
    EXPECT_EQ(run.block->size(), before);
}

TEST(NumberConversionVec4, ComponentsAreConvertedInOrderIntoFour) {
    Vec4Run run;
    const size_t before = run.block->size();
    const Value result =
        ApplyReadNumberConversionVec4(run.ir, run.input, NumberConversion::UnormAsUbnorm);
    std::vector<Opcode> emitted = OpcodesOf(*run.block);
    // Removes what the constructor emitted, leaving the instructions of the conversion alone.
    emitted.erase(emitted.begin(), emitted.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<Opcode> expected;
    for (int i = 0; i < 4; ++i) {
        // Each component is extracted and converted before the next one is touched. The multiply
        // and subtract are 2x - 1, and their constants are immediates that add no instructions.
        expected.insert(expected.end(),
                        {Opcode::CompositeExtractF32x4, Opcode::FPMul32, Opcode::FPSub32});
    }
    expected.push_back(Opcode::CompositeConstructF32x4);
    EXPECT_EQ(emitted, expected);
    // Four different inputs make a swapped component visible; 0.75 becomes 2 * 0.75 - 1 = 0.5.
    EXPECT_EQ(run.Run(result, {0.0f, 0.5f, 1.0f, 0.75f}),
              (std::array<u32, 4>{B(-1.0f), B(0.0f), B(1.0f), B(0.5f)}));
}

TEST(NumberConversionVec4, WriteFormEncodesEachComponent) {
    Vec4Run run;
    const Value result =
        ApplyWriteNumberConversionVec4(run.ir, run.input, NumberConversion::Sint8AsSnormNz);
    // Two inputs share code 0: 1 / 255 gives (1 - 1) / 2 = 0 exactly, while 0.0 gives (0 - 1) / 2
    // = -0.5, which truncates to 0.
    EXPECT_EQ(run.Run(result, {1.0f, -1.0f, 1.0f / 255.0f, 0.0f}),
              (std::array<u32, 4>{127, 0xFFFFFF80, 0, 0}));
}

TEST(NumberConversionVec4, ForceDegammaKeepsAlpha) {
    Vec4Run run;
    const Value result = ApplyForceDegamma(run.ir, run.input);
    // Green and alpha both start at 0.5. Green must be decoded to about 0.214 while alpha keeps
    // its exact bits, which shows that the fourth component bypasses the curve.
    const std::array<u32, 4> out = run.Run(result, {1.0f, 0.5f, 0.0f, 0.5f});
    EXPECT_NEAR(F(out[0]), 1.0f, 1e-6);
    EXPECT_NEAR(F(out[1]), std::pow((0.5 + 0.055) / 1.055, 2.4), 1e-6);
    EXPECT_EQ(out[2], B(0.0f));
    EXPECT_EQ(out[3], B(0.5f));
}

TEST(NumberConversionVec4, ComponentsMustBeFloats) {
    IrTest::Pools pools;
    IREmitter ir{*pools.NewBlock()};
    // Even for a kind whose source data is an integer, the components must be typed as F32. The
    // conversion reinterprets the bits itself, so a composite of U32 is refused.
    const Value integers =
        ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(3u), ir.Imm32(4u));
    EXPECT_THAT(FailureText([&] {
                    (void)ApplyReadNumberConversionVec4(ir, integers,
                                                        NumberConversion::UintAsUscaled);
                }),
                HasSubstr("Incompatible types"));
}

} // namespace
} // namespace Shader::IR
