// A vertex program's fetch-shader call, expanded from an assembled fetch
// shader and descriptors in memory, then run per lane.

#include <bit>
#include <cstdint>

#include <gmock/gmock.h>

#include "shader_recompiler/frontend/translate/fetch_fixture.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using GcnTestEval::BitsOf;
using Shader::HwStage;
using Shader::IR::IrTest::FailureText;
using testing::HasSubstr;
using TranslateTest::Call;
using TranslateTest::DumpLines;
using TranslateTest::Dwords;
using TranslateTest::FetchRun;
using TranslateTest::Sharp;

// Deriving from FetchRun gives each test a freshly built run; tests that need several translations
// create further FetchRun objects.
struct VertexFetch : testing::Test, FetchRun {};

TEST_F(VertexFetch, FormatsConvertAndSelectorsPickComponents) {
    constexpr u32 kOne = 0x3F800000;
    struct Case {
        const char* name;
        AmdGpu::Buffer sharp;
        // The words the host's vertex input returns, so already widened to 32 bits per component:
        // -3 in an 8-bit sscaled format arrives as 0xFFFFFFFD.
        Dwords raw;
        // The bits left in v4 to v7 after conversion and selection.
        Dwords expected;
    };
    // SnormNz maps an integer n to (2n + 1) / (2^bits - 1). For 8 bits, 0x7F gives 255/255 = 1,
    // -128 gives -255/255 = -1, and 0 gives 1/255 rather than zero. A 32-bit unorm is divided by
    // 0xFFFFFFFF, so 0x80000000 rounds to 0.5f. In the uscaled case the raw 9s must not show up,
    // since selectors 0 and 1 replace them with constants. The packed formats change which
    // component a selector reaches: with 4, 5, 6, 7, 10_10_10_2 yields w, z, y, x.
    const Case cases[] = {
        {"float",
         Sharp(DataFormat::Format32_32_32_32, NumberFormat::Float),
         {BitsOf(1.5f), BitsOf(-2.5f), BitsOf(3.5f), BitsOf(4.5f)},
         {BitsOf(1.5f), BitsOf(-2.5f), BitsOf(3.5f), BitsOf(4.5f)}},
        {"32-bit unorm",
         Sharp(DataFormat::Format32_32_32_32, NumberFormat::Unorm),
         {0xFFFFFFFF, 0x80000000, 0, 0x40000000},
         {kOne, BitsOf(0.5f), 0, BitsOf(0.25f)}},
        {"8-bit unorm is the host's own",
         Sharp(DataFormat::Format8_8_8_8, NumberFormat::Unorm),
         {BitsOf(0.25f), BitsOf(1.0f), 0, BitsOf(0.5f)},
         {BitsOf(0.25f), kOne, 0, BitsOf(0.5f)}},
        {"uscaled",
         Sharp(DataFormat::Format16_16, NumberFormat::Uscaled, {4, 5, 0, 1}),
         {7, 65535, 9, 9},
         {BitsOf(7.0f), BitsOf(65535.0f), 0, kOne}},
        {"sscaled",
         Sharp(DataFormat::Format8_8_8_8, NumberFormat::Sscaled),
         {0xFFFFFFFD, 3, 0xFFFFFF80, 0},
         {BitsOf(-3.0f), BitsOf(3.0f), BitsOf(-128.0f), 0}},
        {"8-bit snorm without zero",
         Sharp(DataFormat::Format8_8_8_8, NumberFormat::SnormNz),
         {0x7F, 0xFFFFFF80, 0, 1},
         {kOne, BitsOf(-1.0f), BitsOf(1.0f / 255.0f), BitsOf(3.0f / 255.0f)}},
        {"16-bit snorm without zero",
         Sharp(DataFormat::Format16_16_16_16, NumberFormat::SnormNz),
         {0x7FFF, 0xFFFF8000, 0, 0x7FFF},
         {kOne, BitsOf(-1.0f), BitsOf(1.0f / 65535.0f), kOne}},
        {"32-bit snorm without zero is left alone, w reads x",
         Sharp(DataFormat::Format32, NumberFormat::SnormNz, {4, 7, 0, 1}),
         {BitsOf(0.5f), BitsOf(2.0f), BitsOf(3.0f), BitsOf(4.0f)},
         {BitsOf(0.5f), BitsOf(0.5f), 0, kOne}},
        {"10_10_10_2 selects in reverse",
         Sharp(DataFormat::Format10_10_10_2, NumberFormat::Float),
         {BitsOf(1.0f), BitsOf(2.0f), BitsOf(3.0f), BitsOf(4.0f)},
         {BitsOf(4.0f), BitsOf(3.0f), BitsOf(2.0f), BitsOf(1.0f)}},
        {"11_11_10 swaps x and z",
         Sharp(DataFormat::Format11_11_10, NumberFormat::Float),
         {BitsOf(1.0f), BitsOf(2.0f), BitsOf(3.0f), BitsOf(4.0f)},
         {BitsOf(3.0f), BitsOf(2.0f), BitsOf(1.0f), BitsOf(4.0f)}},
        {"constant selectors",
         Sharp(DataFormat::Format32_32_32_32, NumberFormat::Float, {1, 0, 5, 4}),
         {BitsOf(1.0f), BitsOf(2.0f), BitsOf(3.0f), BitsOf(4.0f)},
         {kOne, 0, BitsOf(2.0f), BitsOf(1.0f)}},
    };
    for (const Case& c : cases) {
        // A new run per case keeps the block, registers and attributes of one case out of the
        // next.
        FetchRun run;
        // Only the first V# varies. It has to be written before FetchAndRun, because the
        // descriptor's format decides which conversions are emitted.
        run.table[0] = c.sharp;
        run.Input(0, c.raw);
        // The fetch shader loads all four attributes, and evaluation throws on a missing one, so
        // the unused three get zeros.
        for (u32 index = 1; index < 4; ++index) {
            run.Input(index, {});
        }
        run.FetchAndRun();
        EXPECT_EQ(run.Vgprs(4), c.expected) << c.name;
    }
}

TEST_F(VertexFetch, EveryAttributeFillsItsRegistersWithoutOverwritingAnother) {
    for (u32 index = 0; index < 4; ++index) {
        // Makes each value name its source: parameter 2, component 1 reads as 0x301, so a
        // misplaced register shows where its value came from.
        const u32 base = 0x100 * (index + 1);
        Input(index, {base, base + 1, base + 2, base + 3});
    }
    FetchAndRun();
    EXPECT_EQ(t.info.calls_fetch_shader, 1u);
    // Register 4 is where Load stores the address of the fetch code.
    EXPECT_EQ(t.info.fetch_shader_reg, 4u);
    EXPECT_FALSE(t.info.untranslated);
    // Param0 occupies v4 to v7. In the next group, v8 and v9 hold Param2 while v10 and v11 hold
    // Param1, so a four-register write for Param2 would destroy the latter.
    EXPECT_EQ(Vgprs(4), (Dwords{0x100, 0x101, 0x102, 0x103}));
    // The third attribute's padding leaves the second one's registers alone.
    EXPECT_EQ(Vgprs(8), (Dwords{0x300, 0x301, 0x200, 0x201}));
    // A single component still fills four registers where nothing else loads.
    EXPECT_EQ(Vgprs(12), (Dwords{0x400, 0x401, 0x402, 0x403}));
    // The reads come from the parameters in list order, four components each.
    std::vector<std::string> reads;
    for (const std::string& line : DumpLines(*t.block)) {
        if (line.find("GetAttribute") != std::string::npos) {
            // Cutting the line at "Param" drops the instruction's own numbering, leaving only the
            // parameter, component and last argument to compare.
            reads.push_back(line.substr(line.find("Param")));
        }
    }
    // Four parameters times four components, so narrower loads also read the whole input.
    EXPECT_EQ(reads.size(), 16u);
    EXPECT_EQ(reads.front(), "Param0, #0, #0");
    EXPECT_EQ(reads.back(), "Param3, #3, #0");
}

TEST_F(VertexFetch, TheVertexOffsetTheFetchShaderAddsKeepsTheIndexUnadjusted) {
    Load("fetch_vertex_offset");
    // The indirect draw writes its base vertex to s6, which the fetch shader adds.
    t.runtime_info.sw_info.vertex.base_vertex_offset = 0x4C + 6;
    // The translator is driven by hand because EmitPrologue has to run after Translate: its base
    // vertex check depends on what the fetch shader was found to add.
    Shader::Gcn::Translator translator = t.MakeTranslator();
    translator.Translate(t.block, 0, Shader::IR::Condition::True, std::span{&Call(), 1});
    translator.EmitPrologue(t.block);
    for (const std::string& line : DumpLines(*t.block)) {
        // A subtraction anywhere in the block would mean that the vertex index had been adjusted.
        EXPECT_THAT(line, testing::Not(HasSubstr("ISub")));
    }

    // The same fetch shader with the base vertex placed one register further on, at s7, no longer
    // matches the s6 it adds. A separate run is needed as the first one's block is already filled.
    FetchRun other;
    other.Load("fetch_vertex_offset");
    other.t.runtime_info.sw_info.vertex.base_vertex_offset = 0x4C + 7;
    Shader::Gcn::Translator mismatched = other.t.MakeTranslator();
    mismatched.Translate(other.t.block, 0, Shader::IR::Condition::True, std::span{&Call(), 1});
    // Only the prologue is inside FailureText, so the mismatch must be reported there and not
    // during Translate.
    EXPECT_THAT(FailureText([&] { mismatched.EmitPrologue(other.t.block); }),
                HasSubstr("Fetch shader in indirect draw uses wrong base vertex"));
}

TEST_F(VertexFetch, OnlyStagesThatRunVertexProgramsCallFetchShaders) {
    for (const HwStage stage : {HwStage::Export, HwStage::Local}) {
        FetchRun run;
        // Only info.hw_stage changes; the software stage remains Vertex, so the hardware stage
        // alone decides whether the call is accepted.
        run.t.info.hw_stage = stage;
        run.t.Translate(std::span{&Call(), 1});
        EXPECT_TRUE(run.t.info.calls_fetch_shader);
    }
    // The fixture's own run serves for the rejected stage, as its translation stops at the
    // assertion.
    t.info.hw_stage = HwStage::Fragment;
    const std::string log = FailureText([&] { t.Translate(std::span{&Call(), 1}); });
    EXPECT_THAT(log, HasSubstr("Assertion Failed!"));
}

} // namespace
