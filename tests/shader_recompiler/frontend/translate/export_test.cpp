/*
 * Checks how export instructions become attribute writes in fragment and vertex shaders. The tests
 * fill in the runtime info, such as colour buffers, depth formats or vertex output mappings, then
 * translate instructions found by their text and compare the dumped block. For fragment exports
 * that state decides which components are read, how they are converted and where they land, while
 * rt_mask records the colour targets. For vertex exports the outputs table routes the components
 * of Position1, and a component that can't be routed is logged and skipped.
 */
#include <gmock/gmock.h>

#include "shader_recompiler/frontend/translate/export.h"
#include "shader_recompiler/frontend/translate/translate_fixture.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace {

using AmdGpu::CompSwizzle;
using AmdGpu::ShaderExportFormat;
using Shader::HwStage;
using Shader::Output;
using Shader::IR::IrTest::FailureText;
using Shader::IR::IrTest::LoggedBy;
using TranslateTest::AssembledProgram;
using TranslateTest::DumpLines;
using TranslateTest::Translation;
using testing::ElementsAre;
using testing::HasSubstr;

// The function-local static is constructed on first use and shared by the fragment and vertex
// tests.
const AssembledProgram& ExportsProgram() {
    static const AssembledProgram program{"exports"};
    return program;
}

constexpr AmdGpu::CompMapping kIdentity{CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue,
                                        CompSwizzle::Alpha};

// The buffer is value-initialised, so fields not set here are zero. The data and number formats
// are fixed, leaving the export format, swizzle and conversion as the inputs that vary between
// tests.
Shader::PsColorBuffer Buffer(ShaderExportFormat format, AmdGpu::CompMapping swizzle = kIdentity,
                             u32 conversion = 0) {
    Shader::PsColorBuffer buffer{};
    buffer.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
    buffer.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    buffer.export_format = static_cast<u32>(format);
    buffer.num_conversion = conversion;
    buffer.swizzle = swizzle;
    return buffer;
}

// gtest builds a new fixture for each test, so the block, rt_mask and runtime info start fresh.
// The stage is set in both info and runtime_info so that the two agree. Tests fill in Fragment()
// before calling Export, which translates at once.
struct FragmentExport : testing::Test {
    Translation t;
    FragmentExport() {
        t.info.hw_stage = HwStage::Fragment;
        t.runtime_info.hw_stage = HwStage::Fragment;
    }
    std::vector<std::string> Export(const std::string& text) {
        const Shader::Gcn::GcnInst& inst = ExportsProgram().Find(text);
        t.Translate(std::span{&inst, 1});
        return DumpLines(*t.block);
    }
    Shader::HwFragmentRuntimeInfo& Fragment() {
        return t.runtime_info.hw_info.fragment;
    }
};

// With vm, lanes whose exec bit is clear are discarded before anything is written; exports without
// it, as in the swizzle test, have no discard lines. All four components are read and cast before
// the first attribute write.
TEST_F(FragmentExport, ValidMaskDiscardsOutsideExecAndWritesEveryComponent) {
    Fragment().targets[0] = Buffer(ShaderExportFormat::ABGR_32);
    EXPECT_THAT(Export("exp mrt0 v0, v1, v2, v3 vm"),
                ElementsAre("%1 = GetExec", "%2 = LogicalNot %1", "DiscardCond %2",
                            "%3 = GetVectorRegister VGPR0", "%4 = BitCastF32U32 %3",
                            "%5 = GetVectorRegister VGPR1", "%6 = BitCastF32U32 %5",
                            "%7 = GetVectorRegister VGPR2", "%8 = BitCastF32U32 %7",
                            "%9 = GetVectorRegister VGPR3", "%10 = BitCastF32U32 %9",
                            "SetAttribute RenderTarget0, %4, #0",
                            "SetAttribute RenderTarget0, %6, #1",
                            "SetAttribute RenderTarget0, %8, #2",
                            "SetAttribute RenderTarget0, %10, #3"));
    EXPECT_EQ(t.info.rt_mask, 1u);
}

// Target 2 has no Buffer set, so its export format stays at zero. No register is read, yet bit 2
// of rt_mask is set.
TEST_F(FragmentExport, ZeroFormatMarksTheTargetButWritesNothing) {
    EXPECT_THAT(Export("exp mrt2 v0, v1, v2, v3"), ElementsAre());
    EXPECT_EQ(t.info.rt_mask, 1u << 2);
}

// Alpha stays in component 3 instead of moving up next to red, and VGPR1 and VGPR2 aren't read at
// all.
TEST_F(FragmentExport, AlphaRedFormatKeepsXAndWOnly) {
    Fragment().targets[0] = Buffer(ShaderExportFormat::AR_32);
    EXPECT_THAT(Export("exp mrt0 v0, v1, v2, v3 vm"),
                ElementsAre("%1 = GetExec", "%2 = LogicalNot %1", "DiscardCond %2",
                            "%3 = GetVectorRegister VGPR0", "%4 = BitCastF32U32 %3",
                            "%5 = GetVectorRegister VGPR3", "%6 = BitCastF32U32 %5",
                            "SetAttribute RenderTarget0, %4, #0",
                            "SetAttribute RenderTarget0, %6, #3"));
}

// With second source blending, mrt1 takes its format and swizzle from targets[0]. targets[1] is
// left unset, and a zero format would have written nothing. The swizzle sends x (VGPR0, %2) to
// component 2 and z (VGPR2, %6) to component 0, while rt_mask still names target 1, the one in the
// instruction.
TEST_F(FragmentExport, SwizzleAndSecondSourceBlendUseTargetZerosBuffer) {
    Fragment().second_source_blend = 1;
    Fragment().targets[0] = Buffer(ShaderExportFormat::ABGR_32,
                                   {CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red,
                                    CompSwizzle::Alpha});
    EXPECT_THAT(Export("exp mrt1 v0, v1, v2, v3"),
                ElementsAre("%1 = GetVectorRegister VGPR0", "%2 = BitCastF32U32 %1",
                            "%3 = GetVectorRegister VGPR1", "%4 = BitCastF32U32 %3",
                            "%5 = GetVectorRegister VGPR2", "%6 = BitCastF32U32 %5",
                            "%7 = GetVectorRegister VGPR3", "%8 = BitCastF32U32 %7",
                            "SetAttribute RenderTarget1, %6, #0",
                            "SetAttribute RenderTarget1, %4, #1",
                            "SetAttribute RenderTarget1, %2, #2",
                            "SetAttribute RenderTarget1, %8, #3"));
    EXPECT_EQ(t.info.rt_mask, 1u << 1);
}

TEST_F(FragmentExport, CompressedHalvesWithUnormConversionSaturating) {
    // 4294967295 has no exact 32-bit float, so the scale is 2^32, which prints as 4294967300. An
    // input of 0.5 gives 2147483648, but 1.0 would give 2^32, one past the u32 range, hence the
    // select after the conversion. The integer is then bit-cast, because attributes are written as
    // floats.
    Fragment().targets[0] =
        Buffer(ShaderExportFormat::ABGR_FP16, kIdentity,
               static_cast<u32>(AmdGpu::NumberConversion::Uint32AsUnorm));
    // Each register carries two halves, which is why the text names it twice: v0 gives components
    // 0 and 1, v1 gives 2 and 3. Unpacking both takes the first eight lines, so the first
    // component's conversion starts at index 8.
    const std::vector<std::string> lines = Export("exp mrt0 v0, v0, v1, v1 compr");
    EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 4),
                ElementsAre("%1 = GetVectorRegister VGPR0", "%2 = UnpackHalf2x16 %1",
                            "%3 = CompositeExtractF32x2 %2, #0",
                            "%4 = CompositeExtractF32x2 %2, #1"));
    // The first component: clamp, scale, and 1.0 saturating to the top value.
    EXPECT_THAT(std::vector(lines.begin() + 8, lines.begin() + 15),
                ElementsAre("%9 = FPClamp32 %3, #0, #1", "%10 = FPMul32 %9, #4294967300",
                            "%11 = ConvertU32F32 %10", "%12 = FPOrdGreaterThanEqual32 %9, #1",
                            "%13 = SelectU32 %12, #4294967295, %11", "%14 = BitCastF32U32 %13",
                            "SetAttribute RenderTarget0, %14, #0"));
}

// Halves 0, 1 and 2 become depth, stencil reference and sample mask, each in component 0 of its
// own attribute. The high half of VGPR1 has no destination, so it isn't extracted.
TEST_F(FragmentExport, CompressedDepthDropsTheLastHalf) {
    Fragment().depth_export_format = static_cast<u32>(ShaderExportFormat::ABGR_FP16);
    EXPECT_THAT(Export("exp mrtz v0, v0, v1, v1 compr"),
                ElementsAre("%1 = GetVectorRegister VGPR0", "%2 = UnpackHalf2x16 %1",
                            "%3 = CompositeExtractF32x2 %2, #0",
                            "%4 = CompositeExtractF32x2 %2, #1", "%5 = GetVectorRegister VGPR1",
                            "%6 = UnpackHalf2x16 %5", "%7 = CompositeExtractF32x2 %6, #0",
                            "SetAttribute Depth, %3, #0", "SetAttribute StencilRef, %4, #0",
                            "SetAttribute SampleMask, %7, #0"));
}

// 0b0101 keeps bits 0 and 2, so x (VGPR4) becomes depth and z (VGPR6) the sample mask. Bit 1 is
// clear, so VGPR5, where the stencil reference would come from, isn't read.
TEST_F(FragmentExport, DepthKeepsOnlyTheComponentsThePipelineExports) {
    Fragment().depth_export_format = static_cast<u32>(ShaderExportFormat::ABGR_32);
    Fragment().depth_exports = 0b0101;
    EXPECT_THAT(Export("exp mrtz v4, v5, v6, v7"),
                ElementsAre("%1 = GetVectorRegister VGPR4", "%2 = BitCastF32U32 %1",
                            "%3 = GetVectorRegister VGPR6", "%4 = BitCastF32U32 %3",
                            "SetAttribute Depth, %2, #0", "SetAttribute SampleMask, %4, #0"));
}

// The 9 in the first message is the number of ABGR_32, a format with full 32-bit components and so
// no halves to unpack. The second case fails because of its destination; mrtz does take compressed
// data, as the compressed depth test shows.
TEST_F(FragmentExport, UnsupportedFormatsStop) {
    Fragment().targets[0] = Buffer(ShaderExportFormat::ABGR_32);
    EXPECT_THAT(FailureText([&] { (void)Export("exp mrt0 v0, v0, v1, v1 compr"); }),
                HasSubstr("Unimplemented compressed export format 9"));
    EXPECT_THAT(FailureText([&] { (void)Export("exp param3 v0, v0, v1, v1 compr"); }),
                HasSubstr("Compressed exports only supported for render targets"));
}

TEST(VertexExport, PositionsAndParameters) {
    Translation t;
    t.info.hw_stage = HwStage::Vertex;
    auto& outputs = t.runtime_info.hw_info.vertex.outputs;
    // Slot 0 describes Position1, since Position0 is written without a mapping. Output(18) comes
    // out as ClipDistance 3 and Output(8) as CullDistance 1, while None leaves y without a
    // destination.
    outputs[0] = {{Output::PointSize, Output::None, Output(18), Output(8)}};
    std::vector<Shader::Gcn::GcnInst> insts{
        ExportsProgram().Find("exp pos0 v0, off, off, off done"),
        ExportsProgram().Find("exp pos1 v0, v1, v2, v3"),
        ExportsProgram().Find("exp param3 v0, off, v2, off")};
    const std::string log = LoggedBy([&] { t.Translate(insts); });
    EXPECT_THAT(log, HasSubstr("The y component of Position1 isn't mapped, skipping"));
    // VGPR1 is still read and cast although y has no mapping, so %6 has no user; only the
    // attribute write is skipped. Parameters keep their component numbers, so v2 lands in
    // component 2 of Param3, and components marked off emit nothing.
    EXPECT_THAT(DumpLines(*t.block),
                ElementsAre("%1 = GetVectorRegister VGPR0", "%2 = BitCastF32U32 %1",
                            "SetAttribute Position0, %2, #0", "%3 = GetVectorRegister VGPR0",
                            "%4 = BitCastF32U32 %3", "SetAttribute PointSize, %4, #0",
                            "%5 = GetVectorRegister VGPR1", "%6 = BitCastF32U32 %5",
                            "%7 = GetVectorRegister VGPR2", "%8 = BitCastF32U32 %7",
                            "SetAttribute ClipDistance, %8, #3", "%9 = GetVectorRegister VGPR3",
                            "%10 = BitCastF32U32 %9", "SetAttribute CullDistance, %10, #1",
                            "%11 = GetVectorRegister VGPR0", "%12 = BitCastF32U32 %11",
                            "SetAttribute Param3, %12, #0", "%13 = GetVectorRegister VGPR2",
                            "%14 = BitCastF32U32 %13", "SetAttribute Param3, %14, #2"));
}

// When tess_emulated_primitive is set for the software vertex stage, a point size export is logged
// and dropped instead of stopping translation. x is mapped to PointSize as in the test above, so
// without the skip the dump would hold a PointSize write.
TEST(VertexExport, EmulatedPrimitivesSkipPointSize) {
    Translation t;
    t.info.hw_stage = HwStage::Vertex;
    t.info.sw_stage = Shader::SwStage::Vertex;
    t.runtime_info.sw_info.vertex.tess_emulated_primitive = 1;
    t.runtime_info.hw_info.vertex.outputs[0] = {{Output::PointSize, Output::ClipDist0,
                                                 Output(16), Output(17)}};
    const Shader::Gcn::GcnInst& inst = ExportsProgram().Find("exp pos1 v0, v1, v2, v3");
    const std::string log = LoggedBy([&] { t.Translate(std::span{&inst, 1}); });
    EXPECT_THAT(log, HasSubstr("PointSize is exported in vertex shader but tessellation-based "
                               "primitive emulation is active. Not implemented yet."));
    for (const std::string& line : DumpLines(*t.block)) {
        EXPECT_THAT(line, testing::Not(HasSubstr("PointSize")));
    }
}

} // namespace
