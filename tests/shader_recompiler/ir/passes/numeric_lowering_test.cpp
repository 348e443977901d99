/*
 * Tests the passes that rewrite numeric operations: doubles to F32, float class tests, ancillary
 * field extracts, masked bit counts and truncations of interpolated parameters. Each test builds a
 * single block by hand and applies a pass or helper to it. Where the result is a number, the block
 * then runs in the evaluator with a different input in each lane and is compared with a value
 * computed on the host. Where the shape of the code matters, the test walks the arguments back
 * from the final register writes instead, so those checks depend on instruction and argument
 * order.
 */
#include <bit>
#include <cfenv>
#include <cmath>

#include <gtest/gtest.h>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/ir/float_class.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"

namespace PassTest {
namespace {

using GcnTestEval::kLanes;
using GcnTestEval::Wave;
using Shader::Optimization::LowerFp64ToFp32;
using Shader::Optimization::LowerHardwareIntrinsics;

// The F32 a double becomes on a device without doubles: the nearest toward
// zero, infinities beyond the range, NaNs as NaNs.
u32 ExpectedF32(f64 value) {
    if (std::isnan(value)) {
        return 0; // compared by class below
    }
    const u64 bits = std::bit_cast<u64>(value);
    const u32 exponent = static_cast<u32>(bits >> 52) & 0x7FF;
    const u32 sign = static_cast<u32>(bits >> 63) << 31;
    // 1151 is the bias 1023 plus 128, so this takes magnitudes from 2^128 up, infinities included.
    // Values between the largest F32 and 2^128 go on to the conversion and truncate to the largest
    // F32.
    if (exponent >= 1151) {
        return sign | 0x7F800000u;
    }
    const int mode = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    // The volatile read keeps the compiler from converting at build time, where the rounding mode
    // set above would have no effect. The old mode is restored before returning, since it would
    // otherwise affect later tests.
    const volatile f64 source = value;
    const u32 result = std::bit_cast<u32>(static_cast<f32>(source));
    std::fesetround(mode);
    return result;
}

TEST(LowerFp64, PackedDoublesBecomeTheirF32IncludingOutOfRangeAndSpecialValues) {
    // The small values tell truncation from rounding: 1.4e-45 lies just under 2^-149, the smallest
    // F32 denormal, so it must become 0, while rounding to nearest would give 0x00000001. Likewise
    // 3.5e38 lies above 2^128 and must become infinity.
    const std::vector<f64> values{1.0,
                                  -2.5,
                                  0.0,
                                  -0.0,
                                  1e300,
                                  -1e300,
                                  1e-300,
                                  -1e-300,
                                  3.5e38,
                                  1e-39,
                                  -1e-40,
                                  1.4e-45,
                                  7e-46,
                                  std::ldexp(1.0, -149),
                                  std::ldexp(1.0, -150),
                                  std::numeric_limits<f64>::infinity(),
                                  -std::numeric_limits<f64>::infinity(),
                                  std::numeric_limits<f64>::quiet_NaN(),
                                  std::bit_cast<f64>(u64{0x7FF0000000000001}),
                                  std::numeric_limits<f64>::denorm_min(),
                                  3.0000001192092896};
    TestProgram t;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    const Value packed = ir.CompositeConstruct(ir.GetVectorReg(VectorReg{0}), ir.GetVectorReg(VectorReg{1}));
    // Inserting at the block's end appends, so these instructions follow the register reads they
    // use. v0 holds the low dword of the double and v1 the high one.
    const Value as_double{&*b->PrependNewInst(b->end(), Opcode::PackDouble2x32, {packed})};
    const Value narrowed{&*b->PrependNewInst(b->end(), Opcode::ConvertF32F64, {as_double})};
    ir.SetVectorReg(VectorReg{2}, ir.BitCast<U32, F32>(F32{narrowed}));
    t.Finish();
    LowerFp64ToFp32(t.program);
    EXPECT_EQ(t.Count(Opcode::PackDouble2x32), 0u);

    Wave wave;
    // Lanes beyond the list repeat it from the start. The checks read one lane per value, so the
    // list must not grow past kLanes.
    for (int l = 0; l < kLanes; ++l) {
        const u64 bits = std::bit_cast<u64>(values[l % values.size()]);
        wave.vgpr[0][l] = static_cast<u32>(bits);
        wave.vgpr[1][l] = static_cast<u32>(bits >> 32);
    }
    wave.Run(*b);
    for (size_t i = 0; i < values.size(); ++i) {
        const u32 got = static_cast<u32>(wave.vgpr[2][i]);
        if (std::isnan(values[i])) {
            EXPECT_TRUE(std::isnan(std::bit_cast<f32>(got))) << values[i];
        } else {
            EXPECT_EQ(got, ExpectedF32(values[i])) << values[i];
        }
    }
}

TEST(LowerFp64, F32PacksToItsDoubleBits) {
    // Denormals are the hard inputs, because a double holds them as normal numbers: 0x00000001 is
    // 2^-149, whose biased exponent is 1023 - 149 = 0x36A, so its high dword must be 0x36A00000.
    const std::vector<u32> values{0x3F800000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00001,
                                  0x40490FDB, 0x00000001, 0x807FFFFF, 0x00400000, 0x00000000,
                                  0x00800000};
    TestProgram t;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    const Value packed = Shader::Optimization::F32ToPackedF64(ir, ir.BitCast<F32, U32>(ir.GetVectorReg(VectorReg{0})));
    ir.SetVectorReg(VectorReg{1}, U32{ir.CompositeExtract(packed, 0)});
    ir.SetVectorReg(VectorReg{2}, U32{ir.CompositeExtract(packed, 1)});
    Wave wave;
    for (int l = 0; l < kLanes; ++l) {
        wave.vgpr[0][l] = values[l % values.size()];
    }
    wave.Run(*b);
    for (size_t i = 0; i < values.size(); ++i) {
        const f64 expected = static_cast<f64>(std::bit_cast<f32>(values[i]));
        // Joins the halves written to v1 and v2; the shift relies on lane elements being wider
        // than 32 bits.
        const u64 got = wave.vgpr[1][i] | (wave.vgpr[2][i] << 32);
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(std::bit_cast<f64>(got)));
        } else {
            EXPECT_EQ(got, std::bit_cast<u64>(expected)) << std::hex << values[i];
        }
    }
    // Checks 1.0 against literal dwords as well, independent of the host's conversion.
    EXPECT_EQ(wave.vgpr[2][0], 0x3FF00000u);
    EXPECT_EQ(wave.vgpr[1][0], 0u);
}

TEST(LowerFp64, OperationsNarrowAndConversionsDisappear) {
    TestProgram t;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    const F64 x{ir.Imm64(2.0)};
    const Value sum = ir.FPAdd(x, x);
    const Value narrowed{&*b->PrependNewInst(b->end(), Opcode::ConvertF32F64, {sum})};
    ir.SetVectorReg(VectorReg{0}, ir.BitCast<U32, F32>(F32{narrowed}));
    LowerFp64ToFp32(t.program);
    // The addition is changed in place, so `sum` still names it. The bit cast feeding the register
    // write must now take it directly, with the conversion between them gone.
    EXPECT_EQ(sum.Inst()->GetOpcode(), Opcode::FPAdd32);
    EXPECT_EQ(b->back().Arg(1).Inst()->Arg(0), sum);
}

// The class of a float as the GCN class bits name it.
u32 ClassBit(u32 bits) {
    const bool negative = (bits >> 31) != 0;
    const u32 exponent = (bits >> 23) & 0xFF;
    const u32 mantissa = bits & 0x7FFFFF;
    if (exponent == 0xFF) {
        if (mantissa == 0) {
            return negative ? FloatClass::NegativeInfinity : FloatClass::PositiveInfinity;
        }
        // The top mantissa bit marks a quiet NaN, and the sign plays no part: 0xFFC00001 is quiet,
        // 0xFFBFFFFF signaling.
        return (mantissa & 0x400000) != 0 ? FloatClass::QuietNan : FloatClass::SignalingNan;
    }
    if (exponent == 0) {
        if (mantissa == 0) {
            return negative ? FloatClass::NegativeZero : FloatClass::PositiveZero;
        }
        return negative ? FloatClass::NegativeDenormal : FloatClass::PositiveDenormal;
    }
    return negative ? FloatClass::NegativeNormal : FloatClass::PositiveNormal;
}

TEST(LowerHardwareIntrinsics, EveryClassMaskTestsExactlyItsClasses) {
    // Holds at least one value of each class ClassBit can return, with both sides of the denormal
    // border: 0x807FFFFF is the largest denormal magnitude and 0x00800000 the smallest normal.
    const std::vector<u32> values{0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x00800000,
                                  0x3F800000, 0xBF800000, 0x7F7FFFFF, 0x7F800000, 0xFF800000,
                                  0x7FC00000, 0xFFC00001, 0x7F800001, 0xFFBFFFFF};
    // The mask is an immediate in the instruction, so each one needs a program of its own. Mask 0
    // must be false for every value.
    for (u32 mask = 0; mask <= FloatClass::All; ++mask) {
        TestProgram t;
        Block* const b = t.NewBlock();
        IREmitter ir{*b};
        const F32 value = ir.BitCast<F32, U32>(ir.GetVectorReg(VectorReg{0}));
        const Value test{&*b->PrependNewInst(b->end(), Opcode::FPCmpClass32, {value, Value{mask}})};
        ir.SetVectorReg(VectorReg{1}, U32{ir.Select(U1{test}, ir.Imm32(1u), ir.Imm32(0u))});
        LowerHardwareIntrinsics(t.program);
        ASSERT_EQ(t.Count(Opcode::FPCmpClass32), 0u);
        Wave wave;
        for (int l = 0; l < kLanes; ++l) {
            wave.vgpr[0][l] = values[l % values.size()];
        }
        wave.Run(*b);
        for (size_t i = 0; i < values.size(); ++i) {
            const bool expected = (mask & ClassBit(values[i])) != 0;
            ASSERT_EQ(wave.vgpr[1][i], expected ? 1u : 0u)
                << std::hex << "mask " << mask << " value " << values[i];
        }
    }
}

TEST(LowerHardwareIntrinsics, AClassTestWithARegisterMaskStops) {
    TestProgram t;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    const Value test{&*b->PrependNewInst(
        b->end(), Opcode::FPCmpClass32, {ir.Imm32(1.0f), ir.GetVectorReg(VectorReg{0})})};
    ir.SetVectorReg(VectorReg{1}, U32{ir.Select(U1{test}, ir.Imm32(1u), ir.Imm32(0u))});
    // Makes a failed assertion throw so the test can observe it. The flag is global and has to be
    // reset, or assertions in later tests would throw too.
    quarn_assert_throws = true;
    EXPECT_THROW(LowerHardwareIntrinsics(t.program), std::runtime_error);
    quarn_assert_throws = false;
}

TEST(LowerHardwareIntrinsics, AncillaryExtractsReadTheirFieldAndLeaveTheReadToItsOtherUsers) {
    struct Case {
        u32 offset;
        u32 count;
        Attribute attribute;
        bool plain;
    };
    // `plain` marks extracts that become the bare attribute read. The others start inside the
    // field and keep an extract with a rebased offset: 9 becomes 9 - 8 = 1 for the sample index,
    // 20 becomes 20 - 16 = 4 for the render target index.
    const Case cases[] = {
        {8, 4, Attribute::SampleIndex, true},
        {9, 2, Attribute::SampleIndex, false},
        {16, 11, Attribute::RenderTargetIndex, true},
        {20, 3, Attribute::RenderTargetIndex, false},
    };
    for (const Case& c : cases) {
        TestProgram t;
        Block* const b = t.NewBlock();
        IREmitter ir{*b};
        const U32 ancillary = ir.GetAttributeU32(Attribute::PackedAncillary, 0);
        const U32 field = ir.BitFieldExtract(ancillary, ir.Imm32(c.offset), ir.Imm32(c.count));
        ir.SetVectorReg(VectorReg{0}, field);
        ir.SetVectorReg(VectorReg{1}, ancillary);
        LowerHardwareIntrinsics(t.program);
        const Inst& store = b->back();
        EXPECT_EQ(store.Arg(1), Value{ancillary}) << c.offset;
        EXPECT_EQ(ancillary.Inst()->GetOpcode(), Opcode::GetAttributeU32);
        // Steps back from the end to the write of v0, which holds as long as the pass inserts
        // nothing after it.
        const Inst* read = std::prev(std::prev(b->end()))->Arg(1).Inst();
        if (!c.plain) {
            ASSERT_EQ(read->GetOpcode(), Opcode::BitFieldUExtract);
            EXPECT_EQ(read->Arg(1), Value{c.offset - (c.attribute == Attribute::SampleIndex ? 8 : 16)});
            read = read->Arg(0).Inst();
        }
        EXPECT_EQ(read->GetOpcode(), Opcode::GetAttributeU32);
        EXPECT_EQ(read->Arg(0).Attribute(), c.attribute);
    }
}

TEST(LowerHardwareIntrinsics, MaskedBitCountOfTheHighHalfReadsTheHighLaneMask) {
    TestProgram t;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    ir.SetVectorReg(VectorReg{0}, ir.MaskedBitCount(ir.GetVectorReg(VectorReg{1}), ir.Imm32(4u), true));
    LowerHardwareIntrinsics(t.program);
    EXPECT_EQ(t.Count(Opcode::MaskedBitCount32), 0u);
    const Inst* const sum = b->back().Arg(1).Inst();
    ASSERT_EQ(sum->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(sum->Arg(1), Value{4u});
    // Walks from the sum through the bit count and the masking to the mask operand. Component 1
    // covers lanes 32 to 63: for lane 35 it has the low three bits set, so only lanes 32 to 34 are
    // counted.
    const Inst* const lane_mask = sum->Arg(0).Inst()->Arg(0).Inst()->Arg(1).Inst();
    EXPECT_EQ(lane_mask->Arg(0).Attribute(), Attribute::SubgroupLtMask);
    EXPECT_EQ(lane_mask->Arg(1), Value{1u});
}

TEST(InterpolatedInteger, OnlyDirectTruncationsOfAParameterAreNudged) {
    TestProgram t;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    const F32 param = ir.GetAttribute(Attribute::Param0 + 3, 0);
    const F32 direct = ir.FPFloor(param);
    // The absolute value stands between the parameter and the floor, so this one must stay as it
    // is.
    const F32 indirect = ir.FPFloor(ir.FPAbs(param));
    ir.SetVectorReg(VectorReg{0}, direct);
    ir.SetVectorReg(VectorReg{1}, indirect);
    testing::internal::CaptureStdout();
    Shader::Optimization::InterpolatedIntegerPass(t.program);
    const std::string out = testing::internal::GetCapturedStdout();
    const Inst* const scaled = direct.Inst()->Arg(0).Inst();
    ASSERT_EQ(scaled->GetOpcode(), Opcode::FPMul32);
    // This is 1 + 2^-16. An interpolated 2.99999 that was meant to be 3 becomes about 3.00004, and
    // the floor then gives 3 instead of 2.
    EXPECT_EQ(std::bit_cast<u32>(scaled->Arg(1).F32()), 0x3F800080u);
    EXPECT_EQ(indirect.Inst()->Arg(0).Inst()->GetOpcode(), Opcode::FPAbs32);
    EXPECT_EQ(out.find("Shader: interpolated integer fix, 1 truncations in "), 0u) << out;
}

} // namespace
} // namespace PassTest
