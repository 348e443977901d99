/*
 * Checks how the v_interp instructions become IR, both by the text of the emitted instructions and
 * by the registers a simulated wave holds after running them. A test sets profile options and
 * input semantics on a translation, translates instructions looked up by their text in one
 * assembled program, then reads the recorded interpolation modes or runs the block. Options and
 * semantics have to be in place before translating, since they pick the path taken; attribute
 * values are needed only before the wave runs.
 */
#include <cmath>
#include <initializer_list>

#include <gmock/gmock.h>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/frontend/translate/translate_fixture.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace {

using GcnTestEval::BitsOf;
using GcnTestEval::F32Of;
using GcnTestEval::Wave;
using Shader::HwStage;
using Shader::IR::Attribute;
using Shader::IR::IrTest::FailureText;
using testing::ElementsAre;
using testing::HasSubstr;
using TranslateTest::AssembledProgram;
using TranslateTest::DumpLines;
using TranslateTest::Translation;

using Record = std::array<u8, 2>;

// The program is built on the first call and then shared by the tests, so instructions found in it
// must be copied before they are edited.
const AssembledProgram& InterpolationProgram() {
    static const AssembledProgram program{"vector_interpolation"};
    return program;
}

// Barycentric i and j of each lane.
f32 I(int lane) {
    // Runs from 0 to 63/64, for example 0.25 in lane 16; the power-of-two divisor keeps each value
    // exact.
    return static_cast<f32>(lane) / 64.0f;
}
f32 J(int lane) {
    // Falls as i rises, from 63/128 in lane 0 to 0 in lane 63. The sum i + j is (lane + 63) / 128,
    // which stays below 1, so every lane lies inside the triangle.
    return static_cast<f32>(63 - lane) / 128.0f;
}

// A fragment shader's translation and the wave that runs it.
struct FragmentRun {
    Translation t;
    Wave wave;

    FragmentRun() {
        t.info.hw_stage = HwStage::Fragment;
        t.info.sw_stage = Shader::SwStage::Fragment;
        t.runtime_info.hw_stage = HwStage::Fragment;
        // Smooth centre barycentrics in v0 and v1, no-perspective centroid
        // ones in v2 and v3.
        t.runtime_info.hw_info.fragment.input_address = (1u << 1) | (1u << 6);
        // Only the first pair gets values; tests that name v2 and v3 as sources check the recorded
        // mode and do not run them.
        for (int lane = 0; lane < GcnTestEval::kLanes; ++lane) {
            wave.vgpr[0][lane] = BitsOf(I(lane));
            wave.vgpr[1][lane] = BitsOf(J(lane));
        }
    }

    // Packs the default bit at 8, the flat bit at 16 and the default row from bit 24, so Input(3,
    // true, false, 2) stores 0x02000100. The whole word is replaced, so a later call also clears
    // flags set earlier.
    void Input(u32 index, bool is_default, bool flat, u32 default_index = 0) {
        t.runtime_info.hw_info.fragment.input_semantics[index] =
            (u32{is_default} << 8) | (u32{flat} << 16) | (default_index << 24);
    }
    // Stores one value per vertex, for reads that name a vertex. Host-interpolated and flat reads
    // use the key without a vertex instead.
    void Vertices(Attribute attribute, u32 channel, f32 p0, f32 p1, f32 p2) {
        wave.attributes[Wave::AttributeKey(attribute, channel, 0)] = BitsOf(p0);
        wave.attributes[Wave::AttributeKey(attribute, channel, 1)] = BitsOf(p1);
        wave.attributes[Wave::AttributeKey(attribute, channel, 2)] = BitsOf(p2);
    }
    void Translate(std::initializer_list<const char*> texts) {
        std::vector<Shader::Gcn::GcnInst> insts;
        for (const char* text : texts) {
            insts.push_back(InterpolationProgram().Find(text));
        }
        t.Translate(insts);
    }
    void Manual() {
        t.profile.needs_manual_interpolation = 1;
    }
};

// A new fixture is built for each test, so translation and wave start fresh. Loops that need a
// clean state per case create a FragmentRun of their own.
struct Interpolation : testing::Test, FragmentRun {};

// P1 emits nothing here: the attribute arrives already interpolated, and P2 copies it to the
// destination as raw bits.
TEST_F(Interpolation, HostInterpolationReadsTheAttributeOnceInP2) {
    Translate({"v_interp_p1_f32 v2, v0, attr0.x", "v_interp_p2_f32 v2, v1, attr0.x"});
    EXPECT_THAT(DumpLines(*t.block),
                ElementsAre("%1 = GetAttribute Param0, #0, #0", "%2 = BitCastU32F32 %1",
                            "SetVectorRegister VGPR2, %2"));
    EXPECT_EQ(t.info.interp_modes[0], (Record{1, 0}));
    wave.attributes[Wave::AttributeKey(Attribute::Param0, 0)] = BitsOf(0.75f);
    wave.Run(*t.block);
    EXPECT_EQ(wave.vgpr[2][17], BitsOf(0.75f));
}

// The mode comes from which enabled input owns the j register, so the same instruction gives a
// different record for each address bit.
TEST_F(Interpolation, HostInterpolationRecordsTheBarycentricsItWasGiven) {
    struct Case {
        u32 address_bit;
        Record record;
    };
    // Each input alone: its barycentrics start at v0, so v1 is its j.
    for (const Case& c : {Case{0, {1, 6}}, Case{1, {1, 0}}, Case{2, {1, 5}}, Case{3, {1, 0}},
                          Case{4, {2, 6}}, Case{5, {2, 0}}, Case{6, {2, 5}}}) {
        Translation one;
        one.info.hw_stage = one.runtime_info.hw_stage = HwStage::Fragment;
        one.runtime_info.hw_info.fragment.input_address = 1u << c.address_bit;
        // The first byte, 4, differs from that of each expected record, so a match proves the
        // translation wrote it.
        one.info.interp_modes[0] = {4, 6};
        const Shader::Gcn::GcnInst& inst =
            InterpolationProgram().Find("v_interp_p2_f32 v2, v1, attr0.x");
        one.Translate(std::span{&inst, 1});
        EXPECT_EQ(one.info.interp_modes[0], c.record) << "input address bit " << c.address_bit;
    }
    // The second input's pair in v2 and v3: no perspective, centroid.
    Translate({"v_interp_p1_f32 v4, v2, attr2.z", "v_interp_p2_f32 v4, v3, attr2.z"});
    // Matches the record of address bit 6 in the table above, now found behind the pair of bit 1.
    EXPECT_EQ(t.info.interp_modes[2], (Record{2, 5}));
}

TEST_F(Interpolation, HostInterpolationNeedsABarycentricSource) {
    // v5 is past the prologue's barycentrics; v20 past every slot.
    EXPECT_THAT(FailureText([&] { Translate({"v_interp_p2_f32 v7, v5, attr0.x"}); }),
                HasSubstr("Unhandled barycentric attribute RenderTarget0"));
    EXPECT_THAT(FailureText([&] { Translate({"v_interp_p2_f32 v7, v20, attr0.x"}); }),
                HasSubstr("Unhandled barycentric attribute RenderTarget0"));
}

// The result is p0 + i * (p1 - p0) + j * (p2 - p0). In lane 16, i is 0.25 and j is 47/128, giving
// 0.5 + 0.375 - 0.734375 = 0.140625.
TEST_F(Interpolation, ManualInterpolationComputesTheGcnFormula) {
    Manual();
    t.info.interp_modes[0] = {1, 6};
    Translate({"v_interp_p1_f32 v2, v0, attr0.x", "v_interp_p2_f32 v2, v1, attr0.x"});
    // Per vertex, the sampling byte left as it was.
    EXPECT_EQ(t.info.interp_modes[0], (Record{3, 6}));
    const f32 p0 = 0.5f, p1 = 2.0f, p2 = -1.5f;
    Vertices(Attribute::Param0, 0, p0, p1, p2);
    wave.Run(*t.block);
    for (int lane = 0; lane < GcnTestEval::kLanes; ++lane) {
        // The differences are taken in f64, and the tolerance leaves the IR free to round in
        // another order.
        const f64 expected = p0 + I(lane) * (f64{p1} - p0) + J(lane) * (f64{p2} - p0);
        EXPECT_NEAR(F32Of(wave.vgpr[2][lane]), expected, 1e-6) << "lane " << lane;
    }
}

TEST_F(Interpolation, DefaultInputsGiveTheirConstant) {
    struct Case {
        u32 row;
        f32 w;
    };
    // Odd rows hold 1 in w and even rows 0; the result must not depend on how the host
    // interpolates.
    for (const Case& c : {Case{0, 0.0f}, Case{1, 1.0f}, Case{2, 0.0f}, Case{3, 1.0f}}) {
        for (const bool manual : {false, true}) {
            FragmentRun run;
            run.t.profile.needs_manual_interpolation = manual;
            run.Input(3, true, false, c.row);
            run.Translate({"v_interp_p1_f32 v5, v0, attr3.w", "v_interp_p2_f32 v5, v1, attr3.w"});
            // P1 adds nothing; P2 writes the row's w without reading the input.
            for (const std::string& line : DumpLines(*run.t.block)) {
                EXPECT_THAT(line, testing::Not(HasSubstr("Attribute")));
            }
            run.wave.Run(*run.t.block);
            EXPECT_EQ(run.wave.vgpr[5][3], BitsOf(c.w)) << "row " << c.row;
            EXPECT_EQ(run.t.info.interp_modes[3], (Record{0, 0}));
        }
    }
}

// The flat bit stops P2 in all four combinations, even for a default input whose constant would
// need no interpolation.
TEST_F(Interpolation, FlatInputsCannotBeInterpolated) {
    for (const bool manual : {false, true}) {
        for (const bool is_default : {false, true}) {
            FragmentRun run;
            run.t.profile.needs_manual_interpolation = manual;
            run.Input(0, is_default, true);
            EXPECT_THAT(FailureText([&] { run.Translate({"v_interp_p2_f32 v2, v1, attr0.x"}); }),
                        HasSubstr("Assertion Failed!"));
        }
    }
}

TEST_F(Interpolation, MovWithPerVertexAccessReadsVerticesAndDifferences) {
    // Two profile options give access to single vertices: this one on the fixture, explicit vertex
    // parameters on the translations in the loop.
    t.profile.support_fragment_barycentric = 1;
    Vertices(Attribute::Param1, 1, 0.5f, 2.0f, -1.5f);
    struct Case {
        const char* text;
        f32 expected;
    };
    // P10 and P20 are differences from vertex 0: 2.0 - 0.5 = 1.5 and -1.5 - 0.5 = -2.0, exact in
    // F32.
    for (const Case& c : {Case{"v_interp_mov_f32 v6, p0, attr1.y", 0.5f},
                          Case{"v_interp_mov_f32 v6, p10, attr1.y", 1.5f},
                          Case{"v_interp_mov_f32 v6, p20, attr1.y", -2.0f}}) {
        Translation one;
        one.profile.support_explicit_vertex_parameter = 1;
        one.info.interp_modes[1] = {1, 5};
        const Shader::Gcn::GcnInst& inst = InterpolationProgram().Find(c.text);
        one.Translate(std::span{&inst, 1});
        // Only the first byte changes, from 1 to 3; the second keeps the 5 set before.
        EXPECT_EQ(one.info.interp_modes[1], (Record{3, 5})) << c.text;
        wave.Run(*one.block);
        EXPECT_EQ(wave.vgpr[6][0], BitsOf(c.expected)) << c.text;
    }
    // P0 is a plain read of vertex 0.
    Translate({"v_interp_mov_f32 v6, p0, attr1.y"});
    EXPECT_THAT(DumpLines(*t.block),
                ElementsAre("%1 = GetAttribute Param1, #1, #0", "%2 = BitCastU32F32 %1",
                            "SetVectorRegister VGPR6, %2"));
}

TEST_F(Interpolation, MovWithoutPerVertexAccessReadsTheFlatValue) {
    // With neither profile option set, the move reads the attribute without a vertex and records
    // mode 4.
    wave.attributes[Wave::AttributeKey(Attribute::Param1, 1)] = BitsOf(4.0f);
    Translate({"v_interp_mov_f32 v6, p0, attr1.y"});
    EXPECT_EQ(t.info.interp_modes[1], (Record{4, 0}));
    // P10 of a flat input is its value too.
    Input(1, false, true);
    Translate({"v_interp_mov_f32 v6, p10, attr1.y"});
    EXPECT_EQ(t.info.interp_modes[1], (Record{4, 0}));
    wave.Run(*t.block);
    EXPECT_EQ(wave.vgpr[6][0], BitsOf(4.0f));
    // A difference of vertices cannot be had without them.
    Input(1, false, false);
    EXPECT_THAT(FailureText([&] { Translate({"v_interp_mov_f32 v6, p20, attr1.y"}); }),
                HasSubstr("Assertion Failed!"));
}

TEST_F(Interpolation, InvalidOperandsStop) {
    Shader::Gcn::GcnInst mov = InterpolationProgram().Find("v_interp_mov_f32 v6, p0, attr1.y");
    // The selectors p0, p10 and p20 leave 3 without a meaning. The edit touches a local copy, not
    // the shared program.
    mov.sources[0].raw = 3;
    EXPECT_THAT(FailureText([&] {
                    t.Translate(std::span{&mov, 1});
                }),
                HasSubstr("Invalid V_INTERP_MOV_F32 selector 3"));
    // The source v1 is a valid barycentric, so it is the attribute number that stops the
    // translation.
    EXPECT_THAT(FailureText([&] { Translate({"v_interp_p2_f32 v7, v1, attr32.x"}); }),
                HasSubstr("Overflow on register arithmetic"));
}

TEST_F(Interpolation, OtherOpcodesOfTheCategoryAreMissing) {
    Shader::Gcn::GcnInst inst = InterpolationProgram().Find("v_interp_p1_f32 v2, v0, attr0.x");
    // The category stays that of interpolation while the opcode is foreign to it, which reaches
    // the report for missing opcodes. That path logs and marks the shader instead of stopping.
    inst.opcode = Shader::Gcn::Opcode::V_ADD_F32;
    const std::string log = Shader::IR::IrTest::LoggedBy([&] { t.Translate(std::span{&inst, 1}); });
    EXPECT_THAT(log, HasSubstr("Unknown opcode V_ADD_F32"));
    EXPECT_THAT(log, HasSubstr("category = VectorInterpolation"));
    EXPECT_TRUE(t.info.untranslated);
}

} // namespace
