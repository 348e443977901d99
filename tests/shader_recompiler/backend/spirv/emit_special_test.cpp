// The stage prologue and epilogue and the instructions that are not
// computations, checked as modules: valid for Vulkan, accepted by lavapipe,
// and shaped as the stage needs. What they compute on the device is the
// graphics test bed's (tests/shader_recompiler/backend/graphics_testbed_test).

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "lavapipe_profile.h"
#include "spirv_check.h"
#include "test_program.h"

namespace Shader::Backend::SPIRV {
namespace {

using Shader::IR::IrTest::FailureText;
using SpirvTest::ScopedMotionAddresses;
using SpirvTest::TestProgram;

// A test sets up the info and runtime info of a TestProgram, lets Build add its one block, then
// emits the module and matches regular expressions against the disassembly. The profile is passed
// by value of a changed copy where device support matters, so the suite's shared one stays as it
// is.
class EmitSpecialTest : public SpirvTest::LavapipeSuite {
protected:
    // One block: the prologue, what `body` adds, the epilogue; then return.
    static void Build(TestProgram& test, const std::function<void(IR::IREmitter&)>& body = {}) {
        IR::Block* block = test.NewBlock();
        IR::IREmitter ir{*block};
        ir.Prologue();
        if (body) {
            body(ir);
        }
        ir.Epilogue();
        test.AddBlock(block);
        test.Node(TestProgram::NodeType::Return);
    }

    // The checks are EXPECTs, so a module that fails validation is still disassembled and
    // returned, and the caller's matches can print its text. The shader module is destroyed at
    // once: creating it is the whole test of the driver here, and the text comes from the words.
    std::string EmitValidText(TestProgram& test, const Profile& stage_profile) {
        Bindings bindings;
        const std::vector<u32> words =
            EmitSPIRV(stage_profile, test.runtime_info, test.program, bindings);
        EXPECT_EQ(SpirvTest::Validate(words), "");
        const vk::Device device = instance->GetDevice();
        const vk::ShaderModule module = Vulkan::CompileSPV(words, device);
        EXPECT_TRUE(module);
        device.destroyShaderModule(module);
        return SpirvTest::Disassemble(words);
    }
    std::string EmitValidText(TestProgram& test) {
        return EmitValidText(test, profile);
    }
    static bool Has(const std::string& text, const std::string& pattern) {
        return std::regex_search(text, std::regex{pattern});
    }
};

TEST_F(EmitSpecialTest, DiscardsDemoteToHelpersTheConditionalOneInItsOwnConstruct) {
    TestProgram test{SwStage::Fragment, HwStage::Fragment};
    // Set by hand next to the instructions, since the demote capability follows this flag.
    test.info.discard = 1;
    Build(test, [](IR::IREmitter& ir) {
        ir.Discard(ir.ConditionRef(ir.Imm1(true)));
        ir.Discard();
    });
    const std::string text = EmitValidText(test);
    EXPECT_TRUE(Has(text, "OpCapability DemoteToHelperInvocation")) << text;
    // The conditional one: a selection whose true block demotes and falls
    // into the merge block, where the unconditional one follows.
    EXPECT_TRUE(Has(text, "OpSelectionMerge (%\\d+) None\\s+OpBranchConditional %\\w+ (%\\d+) \\1\\s+"
                          "\\2 = OpLabel\\s+OpDemoteToHelperInvocation\\s+OpBranch \\1\\s+"
                          "\\1 = OpLabel\\s+OpDemoteToHelperInvocation\\s+OpReturn"))
        << text;
}

// Without device support the program must still give a valid module, just one with no clock read.
// The result of Memtime is dropped on purpose: with support, the read has to appear even though
// nothing uses it.
TEST_F(EmitSpecialTest, MemtimeReadsTheSubgroupClockOnlyWhereTheDeviceHasOne) {
    for (const bool clock : {false, true}) {
        TestProgram test{SwStage::Compute, HwStage::Compute};
        test.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
        test.info.shader_clock = 1;
        Build(test, [](IR::IREmitter& ir) { static_cast<void>(ir.Memtime()); });
        Profile stage_profile = profile;
        stage_profile.support_subgroup_clock = clock;
        const std::string text = EmitValidText(test, stage_profile);
        // Scope Subgroup is the constant 3.
        EXPECT_EQ(Has(text, "OpReadClockKHR %u64_id %u32_id_3"), clock) << text;
        // The broader pattern matters when the clock is off, where it also rules out a read with
        // another type or scope.
        EXPECT_EQ(Has(text, "OpReadClockKHR"), clock) << text;
    }
}

TEST_F(EmitSpecialTest, GeometryEmissionAndDebugPrint) {
    TestProgram test{SwStage::Geometry, HwStage::Geometry};
    auto& geometry = test.runtime_info.hw_info.geometry;
    geometry.in_primitive = 4;
    geometry.out_primitive = {2, 0, 0, 0};
    geometry.output_vertices = 3;
    geometry.num_invocations = 1;
    // Counted in dwords: 4 make one vec4, the position, so the stage has no input attributes.
    geometry.in_vertex_data_size = 4;
    Build(test, [](IR::IREmitter& ir) {
        ir.EmitVertex();
        ir.EmitPrimitive();
        ir.DebugPrint("value %u and %f", {ir.Imm32(7u), ir.Imm32(1.5f)});
    });
    const std::string text = EmitValidText(test);
    EXPECT_TRUE(Has(text, "OpEmitVertex\\s+OpEndPrimitive")) << text;
    // The format and exactly the two arguments given.
    EXPECT_TRUE(Has(text, "OpExtInstImport \"NonSemantic.DebugPrintf\"")) << text;
    // The line break straight after the second argument makes the match fail if further operands
    // follow. The 1 is the number of the DebugPrintf instruction in its set.
    EXPECT_TRUE(Has(text, "OpExtInst %void_id %\\d+ 1 %\\d+ %u32_id_7 %f32_id_1_5\\n")) << text;
}

// Depth from [-1, 1] to [0, 1], and screen-space positions back to clip
// space with half the device's viewport (limited to 8192) as divisor.
TEST_F(EmitSpecialTest, VertexEpilogueConvertsDepthAndScreenPositions) {
    // divisor is the constant's text as the disassembly names it, or null where no division may
    // appear at all.
    struct Case {
        u8 depth;
        u8 clip;
        u32 max_width;
        const char* divisor;
    };
    // A width of 16384 halves to 8192 and one of 8192 to 4096. With clip at 0 the viewport size
    // has no effect, so the 32768 of the last case leaves no trace.
    for (const Case& c : {Case{1, 0, 16384, nullptr}, Case{0, 1, 16384, "8192"},
                          Case{1, 1, 8192, "4096"}, Case{0, 0, 32768, nullptr}}) {
        TestProgram test{SwStage::Vertex, HwStage::Vertex};
        test.runtime_info.hw_info.vertex.flags = {c.depth, c.clip};
        Build(test);
        Profile stage_profile = profile;
        stage_profile.max_viewport_width = c.max_width;
        stage_profile.max_viewport_height = c.max_width;
        const std::string text = EmitValidText(test, stage_profile);
        // Multiplying by 0.5 is the mark of the depth conversion; the cases with depth 0 show that
        // nothing else in the module does it.
        EXPECT_EQ(Has(text, "OpFMul %f32_id %\\d+ %f32_id_0_5"), c.depth != 0) << text;
        if (c.divisor != nullptr) {
            EXPECT_TRUE(Has(text, std::string{"OpFDiv %f32_id %\\d+ %f32_id_"} + c.divisor)) << text;
        } else {
            EXPECT_FALSE(Has(text, "OpFDiv")) << text;
        }
    }
}

TEST_F(EmitSpecialTest, ClipSpaceConversionRefusesAWrittenViewportIndex) {
    TestProgram test{SwStage::Vertex, HwStage::Vertex};
    test.runtime_info.hw_info.vertex.flags = {0, 1};
    // The attribute is merely marked as written. The block holds no instruction that sets it, so
    // the refusal comes from the info and not from the code.
    test.info.attr_writes[static_cast<std::size_t>(IR::Attribute::ViewportIndex)] = 1;
    Build(test);
    Bindings bindings;
    EXPECT_NE(FailureText([&] { EmitSPIRV(profile, test.runtime_info, test.program, bindings); })
                  .find("Multi-viewport with shader clip space conversion not yet implemented."),
              std::string::npos);
}

// Object motion needs the vertex stage's flag and a history buffer; without
// either the module has no motion variables and no device addresses.
TEST_F(EmitSpecialTest, VertexMotionOnlyWithItsFlagAndAHistoryBuffer) {
    struct Case {
        u8 flag;
        u64 positions;
        bool motion;
    };
    // The last two cases each drop one condition: the second has the flag but a null history
    // address, the third an address but no flag.
    for (const Case& c : {Case{1, 0x1234'5678'9000, true}, Case{1, 0, false},
                          Case{0, 0x1234'5678'9000, false}}) {
        // This has to live until the module is emitted, because the addresses are read then and
        // become constants. The low half of 0x1234'5678'9000 is 0x56789000, which is 1450741760,
        // the constant matched below.
        const ScopedMotionAddresses addresses{c.positions, 0x40'0000'0000};
        TestProgram test{SwStage::Vertex, HwStage::Vertex};
        test.runtime_info.hw_info.vertex.extra_flag = c.flag;
        Build(test);
        const std::string text = EmitValidText(test);
        EXPECT_EQ(Has(text, "OpMemoryModel PhysicalStorageBuffer64 GLSL450"), c.motion) << text;
        EXPECT_EQ(Has(text, "OpName %\\w+ \"motion_cur\""), c.motion);
        EXPECT_EQ(Has(text, "OpDecorate %motion_prev Location 31"), c.motion);
        // Four relaxed exchanges at device scope, then the history's phi.
        EXPECT_EQ(Has(text, "(OpAtomicExchange %u32_id %\\d+ %u32_id_1 %u32_id_0 %\\d+[^]*){4}OpPhi"),
                  c.motion);
        // The addresses are the constants of the time of compilation.
        EXPECT_EQ(Has(text, "%u32_id_1450741760 = OpConstant %u32_id 1450741760"), c.motion);
    }
}

// The motion vector goes out at location 7, the place of render target 7. A shader that writes
// this target itself needs the location, so its module must lose the output, the input at location
// 30 and the threshold comparison together.
TEST_F(EmitSpecialTest, FragmentMotionVectorUnlessTheShaderWritesTarget7) {
    for (const bool writes_target7 : {false, true}) {
        TestProgram test{SwStage::Fragment, HwStage::Fragment};
        test.runtime_info.hw_info.fragment.selection_flag = 1;
        if (writes_target7) {
            test.info.attr_writes[static_cast<std::size_t>(IR::Attribute::RenderTarget7)] = 0xF;
        }
        Build(test);
        const std::string text = EmitValidText(test);
        EXPECT_EQ(Has(text, "OpDecorate %motion_vector Location 7"), !writes_target7) << text;
        EXPECT_EQ(Has(text, "OpDecorate %\\d+ Location 30"), !writes_target7) << text;
        // The name spells the float nearest to 0.00001, 9.99999975e-06, with the point as an
        // underscore and the minus sign as n.
        EXPECT_EQ(Has(text, "OpFOrdGreaterThan %bool_id %\\d+ %f32_id_9_99999975en06"),
                  !writes_target7)
            << text;
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV
