/*
 * Turns small hand-built shader programs into SPIR-V and checks the result: the control flow, the
 * interface variables and their locations, the resource bindings, the capabilities and the
 * failures for input the back end refuses. A test fills the info and runtime info of a
 * TestProgram, adds blocks and nodes, emits, and matches the disassembly. Emission advances the
 * Bindings it is given, which some tests read back. Modules go through the SPIR-V validator and
 * lavapipe where the unchanged device profile is used through EmitValid; a second fixture links
 * several stages into graphics pipelines. Two switches are global to the process, the loop limit
 * and the workgroup split, and the tests that set them must reset them.
 */
#include <bit>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_context.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/switches.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "lavapipe_profile.h"
#include "spirv_check.h"
#include "test_program.h"

namespace Shader::Backend::SPIRV {
namespace {

using Shader::IR::IrTest::FailureText;
using Shader::IR::IrTest::LoggedBy;
using SpirvTest::TestProgram;

// EmitValid is for programs that must pass under the suite's own profile. Tests that change the
// profile, expect a failure or check less than full validity call EmitSPIRV directly.
class EmitSpirvTest : public SpirvTest::LavapipeSuite {
protected:

    // The module of a program, valid for Vulkan 1.3 and accepted by lavapipe.
    std::vector<u32> EmitValid(TestProgram& test, Bindings& bindings) {
        // Bindings is taken by reference and moved on by the emitter, so the caller can see the
        // next free slots afterwards. The overload without it starts from default bindings and
        // throws the result away.
        std::vector<u32> words = EmitSPIRV(profile, test.runtime_info, test.program, bindings);
        // An EXPECT and not an ASSERT, so the words are still returned and the test can print the
        // text of a module that failed.
        EXPECT_EQ(SpirvTest::Validate(words), "");
        const vk::Device device = instance->GetDevice();
        const vk::ShaderModule module = Vulkan::CompileSPV(words, device);
        EXPECT_TRUE(module);
        device.destroyShaderModule(module);
        return words;
    }
    std::vector<u32> EmitValid(TestProgram& test) {
        Bindings bindings;
        return EmitValid(test, bindings);
    }
    static std::string Text(const std::vector<u32>& words) {
        return SpirvTest::Disassemble(words);
    }
    static bool Has(const std::string& text, const std::string& pattern) {
        return std::regex_search(text, std::regex{pattern});
    }

};

// Bit c of the mask stands for component c: 0xF is a full vec4, and 0x3F below covers six clip
// distances. The mask is assigned, not merged, so a second call for the same attribute replaces
// the first.
void MarkWritten(Info& info, IR::Attribute attribute, u8 mask = 0xF) {
    info.attr_writes[static_cast<std::size_t>(attribute)] = mask;
}

// name becomes the suffix of the test's name, and model is the execution model that the entry
// point must carry. The software stage decides the model; the hardware stage may differ from it,
// as for a vertex shader on the Local stage.
struct StageCase {
    const char* name;
    SwStage sw;
    HwStage hw;
    const char* model;
};

class EmitSpirvStageTest : public EmitSpirvTest, public testing::WithParamInterface<StageCase> {};

// Every node kind and every scalar phi type, in every software stage.
TEST_P(EmitSpirvStageTest, ControlFlowOfEveryNodeKindValidates) {
    const StageCase& stage = GetParam();
    TestProgram test{stage.sw, stage.hw};
    RuntimeInfo& runtime = test.runtime_info;
    // Gives a stage the register state its declarations are built from, such as control point
    // counts or primitive types. Vertex and fragment programs need none for this test and take the
    // default branch.
    switch (stage.sw) {
    case SwStage::TessellationControl:
        runtime.sw_info.tess_control.num_input_cp = 3;
        runtime.sw_info.tess_control.output_cp_count = 4;
        // Strides are in bytes and become vec4 counts: 32 gives two attributes per input control
        // point, and the 16 of the output stride gives one.
        runtime.sw_info.tess_control.input_cp_stride = 32;
        runtime.sw_info.tess_control.output_cp_stride = 16;
        runtime.sw_info.tess_control.output_base = 64;
        break;
    case SwStage::TessellationEval:
        runtime.sw_info.tess_eval = {1, 3, 0, 32};
        break;
    case SwStage::Geometry:
        runtime.hw_info.geometry.in_primitive = 4;
        runtime.hw_info.geometry.out_primitive = {2, 0, 0, 0};
        runtime.hw_info.geometry.output_vertices = 3;
        runtime.hw_info.geometry.num_invocations = 1;
        // 12 dwords are three vec4: the position and two attributes.
        runtime.hw_info.geometry.in_vertex_data_size = 12;
        break;
    case SwStage::Compute:
        runtime.hw_info.compute.workgroup_size = {64, 1, 1};
        break;
    default:
        break;
    }
    test.BuildControlFlow();
    const std::string text = Text(EmitValid(test));
    // The entry point has to be called main, because the pipelines below ask for it by this name.
    EXPECT_TRUE(Has(text, std::string{"OpEntryPoint "} + stage.model + " %\\w+ \"main\""))
        << text;
    EXPECT_TRUE(Has(text, "OpLoopMerge")) << text;
    EXPECT_TRUE(Has(text, "OpSelectionMerge")) << text;
    EXPECT_TRUE(Has(text, "OpPhi %bool_id")) << text;
    EXPECT_TRUE(Has(text, "OpPhi %u64_id")) << text;
    EXPECT_TRUE(Has(text, "OpPhi %f32_id")) << text;
    // The counter belongs to the loop limit switch, which is unset here. A test that sets the
    // variable and leaves it set would make this fail.
    EXPECT_FALSE(Has(text, "diagnostic_loop_counter"));
}

// Test names must be unique, so they come from the name field: the software stage and the model
// both occur twice for the vertex shaders.
INSTANTIATE_TEST_SUITE_P(
    Stages, EmitSpirvStageTest,
    testing::Values(StageCase{"Fragment", SwStage::Fragment, HwStage::Fragment, "Fragment"},
                    StageCase{"Vertex", SwStage::Vertex, HwStage::Vertex, "Vertex"},
                    StageCase{"Local", SwStage::Vertex, HwStage::Local, "Vertex"},
                    StageCase{"Hull", SwStage::TessellationControl, HwStage::Hull,
                              "TessellationControl"},
                    StageCase{"Domain", SwStage::TessellationEval, HwStage::Vertex,
                              "TessellationEvaluation"},
                    StageCase{"Geometry", SwStage::Geometry, HwStage::Geometry, "Geometry"},
                    StageCase{"Compute", SwStage::Compute, HwStage::Compute, "GLCompute"}),
    [](const auto& info) { return std::string{info.param.name}; });

// Graphics pipelines of the stages' modules: lavapipe translates each stage
// when the pipeline is made.
class EmitSpirvPipelineTest : public EmitSpirvTest {
protected:
    // Builds one stage so that it fits its neighbours in ExpectPipeline. The hull stage puts out
    // three control points, the patch size used there, and a geometry input vertex of 4 dwords is
    // a position alone, so that stage asks the vertex stage for no parameters.
    std::vector<u32> StageWords(SwStage sw, HwStage hw) {
        TestProgram test{sw, hw};
        RuntimeInfo& runtime = test.runtime_info;
        if (sw == SwStage::TessellationControl) {
            runtime.sw_info.tess_control.num_input_cp = 3;
            runtime.sw_info.tess_control.output_cp_count = 3;
            runtime.sw_info.tess_control.output_base = 64;
        } else if (sw == SwStage::TessellationEval) {
            runtime.sw_info.tess_eval = {1, 3, 0, 0};
        } else if (sw == SwStage::Geometry) {
            runtime.hw_info.geometry.in_primitive = 4;
            runtime.hw_info.geometry.out_primitive = {2, 0, 0, 0};
            runtime.hw_info.geometry.output_vertices = 3;
            runtime.hw_info.geometry.num_invocations = 1;
            runtime.hw_info.geometry.in_vertex_data_size = 4;
        }
        test.BuildControlFlow();
        return EmitValid(test);
    }

    // Makes one graphics pipeline from the given stages, expects success and destroys everything
    // again. The fixed state is the least Vulkan accepts for such a pipeline: no vertex buffers,
    // no descriptor sets and no attachments, so the modules passed in must not need any of them.
    void ExpectPipeline(const std::vector<std::pair<vk::ShaderStageFlagBits, std::vector<u32>>>&
                            stages) {
        const vk::Device device = instance->GetDevice();
        std::vector<vk::ShaderModule> modules;
        std::vector<vk::PipelineShaderStageCreateInfo> stage_infos;
        bool tessellation = false;
        for (const auto& [stage, words] : stages) {
            modules.push_back(Vulkan::CompileSPV(words, device));
            stage_infos.push_back({.stage = stage, .module = modules.back(), .pName = "main"});
            // The presence of a hull stage decides two things further down that Vulkan wants
            // together: the patch list topology and a tessellation state. Without it the topology
            // is a triangle list and the tessellation pointer is null.
            tessellation |= stage == vk::ShaderStageFlagBits::eTessellationControl;
        }
        // One range visible to all graphics stages, so each module finds its push constants
        // whatever part it uses. 128 bytes is the size that Vulkan guarantees on every device.
        const vk::PushConstantRange push_range{.stageFlags = vk::ShaderStageFlagBits::eAllGraphics,
                                               .offset = 0,
                                               .size = 128};
        const vk::PipelineLayout layout =
            device.createPipelineLayout({.pushConstantRangeCount = 1, .pPushConstantRanges = &push_range})
                .value;
        const vk::PipelineVertexInputStateCreateInfo vertex_input{};
        const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
            .topology = tessellation ? vk::PrimitiveTopology::ePatchList
                                     : vk::PrimitiveTopology::eTriangleList};
        const vk::PipelineTessellationStateCreateInfo tessellation_state{.patchControlPoints = 3};
        // The counts are given without arrays because viewport and scissor are dynamic states;
        // were they not listed below, the null pointers would be invalid.
        const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1, .scissorCount = 1};
        const vk::PipelineRasterizationStateCreateInfo rasterization{.lineWidth = 1.0f};
        const vk::PipelineMultisampleStateCreateInfo multisample{
            .rasterizationSamples = vk::SampleCountFlagBits::e1};
        const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
        const vk::PipelineDynamicStateCreateInfo dynamic{
            .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
            .pDynamicStates = dynamic_states.data()};
        // Chained into the pipeline info in place of a render pass, for dynamic rendering. It
        // names no attachment formats, so the pipeline needs no colour blend state either.
        const vk::PipelineRenderingCreateInfo rendering{};
        const vk::GraphicsPipelineCreateInfo info{
            .pNext = &rendering,
            .stageCount = static_cast<u32>(stage_infos.size()),
            .pStages = stage_infos.data(),
            .pVertexInputState = &vertex_input,
            .pInputAssemblyState = &input_assembly,
            .pTessellationState = tessellation ? &tessellation_state : nullptr,
            .pViewportState = &viewport,
            .pRasterizationState = &rasterization,
            .pMultisampleState = &multisample,
            .pDynamicState = &dynamic,
            .layout = layout};
        // The empty first argument means no pipeline cache, so the stages are translated anew.
        const auto [result, pipeline] = device.createGraphicsPipeline({}, info);
        EXPECT_EQ(result, vk::Result::eSuccess);
        // Also correct after a failure: the handle is null then, and Vulkan ignores the
        // destruction of a null pipeline.
        device.destroyPipeline(pipeline);
        device.destroyPipelineLayout(layout);
        // The modules are kept until here because creating the pipeline reads them; once it exists
        // they are no longer needed.
        for (const vk::ShaderModule module : modules) {
            device.destroyShaderModule(module);
        }
    }
};

TEST_F(EmitSpirvPipelineTest, StagesMakeGraphicsPipelines) {
    using Stage = vk::ShaderStageFlagBits;
    // Vertex and fragment modules are emitted once and shared by the pipelines.
    const std::vector<u32> vertex = StageWords(SwStage::Vertex, HwStage::Vertex);
    const std::vector<u32> fragment = StageWords(SwStage::Fragment, HwStage::Fragment);
    ExpectPipeline({{Stage::eVertex, vertex}, {Stage::eFragment, fragment}});
    // With tessellation the vertex shader runs on the Local hardware stage and the evaluation
    // shader takes over the hardware Vertex stage, so this vertex module is emitted separately
    // instead of reusing the one above.
    ExpectPipeline({{Stage::eVertex, StageWords(SwStage::Vertex, HwStage::Local)},
                    {Stage::eTessellationControl,
                     StageWords(SwStage::TessellationControl, HwStage::Hull)},
                    {Stage::eTessellationEvaluation,
                     StageWords(SwStage::TessellationEval, HwStage::Vertex)},
                    {Stage::eFragment, fragment}});
    ExpectPipeline({{Stage::eVertex, vertex},
                    {Stage::eGeometry, StageWords(SwStage::Geometry, HwStage::Geometry)},
                    {Stage::eFragment, fragment}});
}

// A hardware vertex stage that writes its position, six clip distances and
// parameter 0; and the fragment stage that discards by the clip distances
// itself, its inputs parameter 0 and the clip distances the pipeline cache
// appended.
TEST_F(EmitSpirvPipelineTest, ClipDistancesTravelAsAnAttributeWhenTheProfileAsks) {
    using Stage = vk::ShaderStageFlagBits;
    // Emits the same vertex program for the profile it is given, so the two results differ just by
    // how the clip distances leave the stage.
    const auto vertex_words = [](const Profile& stage_profile) {
        TestProgram test{SwStage::Vertex, HwStage::Vertex};
        IR::Block* const block = test.NewBlock();
        IR::IREmitter ir{*block};
        for (u32 c = 0; c < 4; ++c) {
            // The position comes out as (0, 0, 0, 1), and parameter 0 as 0.25 in its four
            // components.
            ir.SetAttribute(IR::Attribute::Position0, ir.Imm32(c == 3 ? 1.0f : 0.0f), c);
            ir.SetAttribute(IR::Attribute::Param0, ir.Imm32(0.25f), c);
        }
        // The component index runs to 5, past the end of a vec4: the clip distances are addressed
        // as one attribute with more than four components.
        for (u32 c = 0; c < 6; ++c) {
            ir.SetAttribute(IR::Attribute::ClipDistance, ir.Imm32(1.0f), c);
        }
        MarkWritten(test.info, IR::Attribute::Position0);
        MarkWritten(test.info, IR::Attribute::Param0);
        MarkWritten(test.info, IR::Attribute::ClipDistance, 0x3F);
        test.AddBlock(block);
        test.Node(TestProgram::NodeType::Return);
        Bindings bindings;
        std::vector<u32> words =
            EmitSPIRV(stage_profile, test.runtime_info, test.program, bindings);
        EXPECT_EQ(SpirvTest::Validate(words), "");
        return words;
    };
    TestProgram fragment{SwStage::Fragment, HwStage::Fragment};
    auto& inputs = fragment.runtime_info.hw_info.fragment;
    // The clip distances take location 0 here and push the first input, whose semantic is 0, on to
    // location 1. The vertex module has to shift its parameters in the same way, or the stages
    // would read each other's values from the wrong location.
    inputs.emulate_clip_distances = 1;
    inputs.input_count = 2;
    inputs.input_semantics[0] = 0;
    inputs.input_semantics[1] = 1;
    fragment.BuildReturnOnly();
    const std::vector<u32> fragment_words = EmitValid(fragment);
    const std::string fragment_text = Text(fragment_words);
    EXPECT_TRUE(Has(fragment_text, "OpDecorate %cldist_attr0 Location 0")) << fragment_text;
    EXPECT_TRUE(Has(fragment_text, "OpDecorate %fs_in_attr0 Location 1")) << fragment_text;

    // The setting is forced in both directions, so neither half of the test depends on what the
    // profile of lavapipe says.
    Profile as_attribute = profile;
    as_attribute.clip_distance_attribute = 1;
    const std::vector<u32> vertex = vertex_words(as_attribute);
    const std::string text = Text(vertex);
    EXPECT_TRUE(Has(text, "OpDecorate %cldist_attr0 Location 0")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %out_attr0 Location 1")) << text;
    EXPECT_FALSE(Has(text, "BuiltIn ClipDistance")) << text;
    // Linking the two modules shows that their locations agree, beyond the names matched in the
    // text.
    ExpectPipeline({{Stage::eVertex, vertex}, {Stage::eFragment, fragment_words}});

    Profile as_built_in = profile;
    as_built_in.clip_distance_attribute = 0;
    const std::string built_in = Text(vertex_words(as_built_in));
    EXPECT_TRUE(Has(built_in, "BuiltIn ClipDistance")) << built_in;
    // With the built-in there is no extra attribute, so parameter 0 is back at location 0. This
    // module is not linked to the fragment stage above, which expects the shifted layout.
    EXPECT_TRUE(Has(built_in, "OpDecorate %out_attr0 Location 0")) << built_in;
    EXPECT_FALSE(Has(built_in, "cldist_attr0")) << built_in;
}

// A profile that asks for it gives the fragment stage a lower-left origin.
// Vulkan allows only the upper-left one, so the module is not validated
// for Vulkan here.
TEST_F(EmitSpirvTest, FragmentOriginFollowsTheProfile) {
    TestProgram test{SwStage::Fragment, HwStage::Fragment};
    test.BuildReturnOnly();
    Profile lower_left = profile;
    lower_left.lower_left_origin = 1;
    Bindings bindings;
    const std::string text =
        Text(EmitSPIRV(lower_left, test.runtime_info, test.program, bindings));
    EXPECT_TRUE(Has(text, "OpExecutionMode %\\w+ OriginLowerLeft")) << text;
    // The two origin modes exclude each other, so the default one has to disappear and not merely
    // be joined by the other.
    EXPECT_FALSE(Has(text, "OriginUpperLeft")) << text;
}

// A phi must name the label that the branch really comes from, and an IR block can end in another
// SPIR-V block than it began in. The patterns leave the labels open; it is the validator inside
// EmitValid that rejects a parent which is not a predecessor.
TEST_F(EmitSpirvTest, PhiOperandsNameTheBlockThatEndsEachPredecessor) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
    test.BuildControlFlow();
    const std::string text = Text(EmitValid(test));
    // The merge phi takes the entry's program-counter value and 7 from the
    // body; the header phi takes itself from the continue block.
    EXPECT_TRUE(Has(text, R"((%\w+) = OpPhi %u32_id %\w+ %\w+ \1 %\w+)")) << text;
    // The constants 5 and 7 are the two incoming values, one for each way into the merge block.
    EXPECT_TRUE(Has(text, R"(OpPhi %u32_id %u32_id_5 %\w+ %u32_id_7 %\w+)")) << text;
}

// The body ends in a return, so its block already has a terminator when EndIf is reached. A branch
// to the merge block added there would be a second terminator; the pattern therefore wants the
// label of the merge block directly after OpReturn.
TEST_F(EmitSpirvTest, ReturnInsideIfLeavesEndIfSilentAndUnreachableEnds) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
    IR::Block *entry = test.NewBlock(), *body = test.NewBlock(), *merge = test.NewBlock();
    IR::IREmitter ir{*entry};
    const IR::U1 cond = ir.ConditionRef(ir.Imm1(true));
    test.AddBlock(entry);
    test.If(cond, body, merge);
    test.AddBlock(body);
    test.Node(TestProgram::NodeType::Return);
    test.EndIf(merge);
    test.AddBlock(merge);
    test.Node(TestProgram::NodeType::Unreachable);
    const std::string text = Text(EmitValid(test));
    EXPECT_TRUE(Has(text, "OpReturn\\s+%\\w+ = OpLabel\\s+OpUnreachable")) << text;
}

// The same program is emitted twice with different values of the variable, which works because the
// switch is read anew for each emission. A value that is not a number, here "ten", counts as no
// limit.
TEST_F(EmitSpirvTest, LoopLimitCountsBackEdgesWhenTheSwitchIsSet) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
    test.BuildControlFlow();
    setenv("QUARN_SHADER_LOOP_LIMIT", "10", 1);
    const std::string text = Text(EmitValid(test));
    setenv("QUARN_SHADER_LOOP_LIMIT", "ten", 1);
    const std::string unparsed = Text(EmitValid(test));
    // Cleared before the checks, since the environment belongs to the process and later tests
    // expect modules without the counter.
    unsetenv("QUARN_SHADER_LOOP_LIMIT");
    EXPECT_TRUE(Has(text, "OpName %diagnostic_loop_counter")) << text;
    EXPECT_TRUE(Has(text, "OpULessThan %bool_id %\\w+ %u32_id_10")) << text;
    // The limit is joined to the loop's own condition, so the loop ends at whichever comes first.
    EXPECT_TRUE(Has(text, "OpLogicalAnd")) << text;
    EXPECT_FALSE(Has(unparsed, "diagnostic_loop_counter"));
}

TEST_F(EmitSpirvTest, UnsupportedPhiTypesAndOpcodesStop) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    IR::Block* block = test.NewBlock();
    test.AddBlock(block);
    // The phi has no operands: its type alone is enough to stop the emitter.
    TestProgram::Phi(block, IR::Type::F32x2, {});
    test.Node(TestProgram::NodeType::Return);
    Bindings bindings;
    EXPECT_NE(FailureText([&] { EmitSPIRV(profile, test.runtime_info, test.program, bindings); })
                  .find("Phi node type F32x2"),
              std::string::npos);

    // Every opcode has its emitter now: one that the passes remove before
    // emission stands for an opcode the back end cannot emit.
    TestProgram removed{SwStage::Compute, HwStage::Compute};
    IR::Block* scc_block = removed.NewBlock();
    IR::IREmitter ir{*scc_block};
    (void)ir.GetScc();
    // No return node follows, because emission stops at the instruction in this block.
    removed.AddBlock(scc_block);
    EXPECT_NE(FailureText([&] {
                  EmitSPIRV(profile, removed.runtime_info, removed.program, bindings);
              }).find("Unreachable code!\nUnreachable instruction"),
              std::string::npos);
}

// Works on an EmitContext alone, without emitting a module. Common immediates must resolve to the
// ids the context already holds, while strings get an id by their content.
TEST_F(EmitSpirvTest, DefOfImmediates) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Bindings bindings;
    EmitContext ctx{profile, test.runtime_info, test.program, bindings};
    EXPECT_EQ(ctx.Def(IR::Value{true}), ctx.true_value);
    EXPECT_EQ(ctx.Def(IR::Value{false}), ctx.false_value);
    EXPECT_EQ(ctx.Def(IR::Value{0u}), ctx.u32_zero_value);
    EXPECT_EQ(ctx.Def(IR::Value{u64{1}}), ctx.u64_one_value);
    const Id string = ctx.Def(IR::Value{"x"});
    EXPECT_TRUE(string.IsValid());
    EXPECT_NE(string, ctx.Def(IR::Value{"y"}));
    // The program uses no 16-bit or 64-bit floats, so their types and the struct that goes with
    // them stay undefined. An invalid id is how the context shows this.
    EXPECT_FALSE(ctx.f16_id[0].IsValid());
    EXPECT_FALSE(ctx.f64_id[3].IsValid());
    EXPECT_FALSE(ctx.frexp_result_f64.IsValid());
    EXPECT_NE(FailureText([&] { ctx.Def(IR::Value{u16{1}}); }).find("Immediate type U16"),
              std::string::npos);
}

// Two guest buffers used as u32 and f32, then one used as u8; a never-written
// buffer, a written one of memory type 3 and one of memory type 0.
TEST_F(EmitSpirvTest, BuffersTakeBindingsInOrderWithTheirViewsAndDecorations) {
    // Three buffers start at unified binding 5, so they take 5, 6 and 7 and leave the counter at
    // 8. The separate buffer counter goes from 0 to 3.
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
    const auto buffer = [](u32 access, bool written, u32 mtype) {
        BufferResource resource;
        // A valid V#: some address, stride 0, a record count, memory type.
        resource.inline_dwords = {0x1000, 0, 64, (mtype & 7) << 27};
        // A mask in which IR types are bits, so one buffer can ask for several views by combining
        // them.
        resource.access_types = access;
        resource.written = written;
        return resource;
    };
    const u32 u32_type = static_cast<u32>(IR::Type::U32);
    const u32 f32_type = static_cast<u32>(IR::Type::F32);
    const u32 u8_type = static_cast<u32>(IR::Type::U8);
    // Two access types make two variables over the same memory. They share a name and binding 5,
    // and the disassembler tells them apart by adding _0 to the second.
    test.info.buffers.push_back(buffer(u32_type | f32_type, true, 3));
    test.info.buffers.push_back(buffer(u8_type, false, 0));
    test.info.buffers.push_back(buffer(u32_type, true, 0));
    test.BuildReturnOnly();
    Bindings bindings{.unified = 5, .buffer = 0, .user_data = 0};
    const std::string text = Text(EmitValid(test, bindings));
    EXPECT_EQ(bindings.unified, 8u);
    EXPECT_EQ(bindings.buffer, 3u);
    EXPECT_TRUE(Has(text, "OpDecorate %ssbo_1 Binding 5")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %ssbo_1_0 Binding 5")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %ssbo_2 Binding 6")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %ssbo_3 Binding 7")) << text;
    // The decorations follow use and memory type: the first buffer is written and of type 3, hence
    // Coherent; the second is not written, hence NonWritable; the third is written but of type 0
    // and gets neither.
    EXPECT_TRUE(Has(text, "OpDecorate %ssbo_1 Coherent")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %ssbo_2 NonWritable")) << text;
    EXPECT_FALSE(Has(text, "OpDecorate %ssbo_3 (Coherent|NonWritable)")) << text;
    // One stride decoration for the u32 array that two buffers share.
    const std::regex strides{"ArrayStride 4"};
    // Counts the matches in the whole text. The u32 array of buffers 1 and 3 is one type and must
    // be decorated once, the f32 array once more, which makes 2; the u8 array has a different
    // stride.
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), strides),
                            std::sregex_iterator()),
              2)
        << text; // the u32 and the f32 arrays
}

// The bindings add up from 2: the first image takes one, the per-level image takes one for each of
// its levels 2 to 5, so 3 to 6, and the sampler lands on 7. That leaves 8 as the next free
// binding.
TEST_F(EmitSpirvTest, ImagesAndSamplersFollowTheBuffers) {
    TestProgram test{SwStage::Fragment, HwStage::Fragment};
    const auto image = [](u32 type, u32 base_level, u32 last_level, bool arrayed, u16 bind_mode) {
        ImageResource resource;
        // data format 10 (8_8_8_8), number format 0 (unorm)
        resource.inline_dwords[1] = 10u << 20;
        resource.inline_dwords[3] = (base_level << 12) | (last_level << 16) | (type << 28);
        resource.arrayed = arrayed;
        // Here a bind mode other than 0 also means that the image is a storage image the shader
        // writes.
        resource.written = bind_mode != 0;
        resource.bind_mode = bind_mode;
        return resource;
    };
    // A 2D array used as one layer, then a per-level storage image with
    // levels 2 to 5.
    test.info.images.push_back(image(13, 0, 0, false, 0));
    test.info.images.push_back(image(9, 2, 5, false, kBindMipLevels));
    test.info.samplers.push_back(SamplerResource{});
    test.BuildReturnOnly();
    Bindings bindings{.unified = 2, .buffer = 0, .user_data = 0};
    std::vector<u32> words = EmitSPIRV(profile, test.runtime_info, test.program, bindings);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = Text(words);
    EXPECT_TRUE(Has(text, "OpDecorate %fs_img0 Binding 2")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %fs_img1 Binding 3")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %fs_samp0 Binding 7")) << text;
    EXPECT_EQ(bindings.unified, 8u);
    // The third digit group tells what matters: the arrayed operand is 0 although the descriptor
    // is a 2D array, because the resource says the shader uses a single layer.
    EXPECT_TRUE(Has(text, "OpTypeImage %f32_id 2D 0 0 0 1 Unknown")) << text;
    EXPECT_TRUE(Has(text, "OpTypeArray %\\w+ %u32_id_4")) << text;
}

TEST_F(EmitSpirvTest, FragmentOutputsAndInputsTakeTheirLocations) {
    TestProgram test{SwStage::Fragment, HwStage::Fragment};
    auto& fragment = test.runtime_info.hw_info.fragment;
    // Input 0 takes location 4 from its semantic, not from its index. Input 1 has a default value
    // and gets no variable at all, while input 2 has the same default bit together with the flat
    // bit and keeps its variable at location 2.
    fragment.input_count = 3;
    fragment.input_semantics[0] = 4;                    // parameter 4
    fragment.input_semantics[1] = 1 | (1u << 8);        // default-valued, not flat
    fragment.input_semantics[2] = 2 | (1u << 8) | (1u << 16); // default-valued and flat
    // The first mode shows up as Flat, the second as NoPerspective with Centroid. They are indexed
    // by input, like the semantics.
    test.info.interp_modes[0] = {4, 0};
    test.info.interp_modes[2] = {2, 5};
    // With dual source blending the two colour outputs are the two sources of one target: both sit
    // at location 0 and differ by their index, 0 and 1.
    fragment.second_source_blend = 1;
    MarkWritten(test.info, IR::Attribute::RenderTarget0);
    MarkWritten(test.info, IR::Attribute::RenderTarget1);
    MarkWritten(test.info, IR::Attribute::Depth);
    // No discard instruction is in the program; the capability follows from this flag.
    test.info.discard = 1;
    test.BuildReturnOnly();
    const std::string text = Text(EmitValid(test));
    EXPECT_TRUE(Has(text, "OpDecorate %frag_color0 Location 0")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %frag_color0 Index 0")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %frag_color1 Location 0")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %frag_color1 Index 1")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr0 Location 4")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr0 Flat")) << text;
    EXPECT_FALSE(Has(text, "fs_in_attr1")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr2 Location 2")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr2 NoPerspective")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr2 Centroid")) << text;
    EXPECT_TRUE(Has(text, "OpExecutionMode %\\w+ DepthReplacing")) << text;
    EXPECT_TRUE(Has(text, "OpExecutionMode %\\w+ OriginUpperLeft")) << text;
    EXPECT_TRUE(Has(text, "OpCapability DemoteToHelperInvocation")) << text;

    // A third colour output has no place in that scheme, since there are just two indices, so the
    // same program must now be refused.
    MarkWritten(test.info, IR::Attribute::RenderTarget2);
    Bindings bindings;
    EXPECT_NE(FailureText([&] {
                  EmitSPIRV(profile, test.runtime_info, test.program, bindings);
              }).find("Dual source blending enabled, there must be at most two MRT exports"),
              std::string::npos);
}

TEST_F(EmitSpirvTest, InputsNamingOneParameterShareItsVariable) {
    // The power-on registers list two inputs, both at parameter 0; a third
    // input names parameter 0 too and is the one the shader reads.
    TestProgram test{SwStage::Fragment, HwStage::Fragment};
    auto& fragment = test.runtime_info.hw_info.fragment;
    // The semantics not set here stay 0, so inputs 0, 1 and 2 name parameter 0 and input 3 names
    // parameter 1. Separate variables for the first three would collide at location 0.
    fragment.input_count = 4;
    fragment.input_semantics[3] = 1;
    test.info.interp_modes[2] = {1, 5};
    // Reads are recorded by input number, so Param0 + 2 means the third input, whatever parameter
    // it names. Being the one that is read, it supplies the variable and the interpolation mode;
    // input 3 gets its variable without being read.
    test.info.attr_reads[static_cast<std::size_t>(IR::Attribute::Param0) + 2] = 0xF;
    test.BuildReturnOnly();
    const std::string text = Text(EmitValid(test));
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr2 Location 0")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr2 Centroid")) << text;
    EXPECT_FALSE(Has(text, "fs_in_attr[01] ")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr3 Location 1")) << text;
}

TEST_F(EmitSpirvTest, VertexFetchAttributesTakeTheirSemanticsAsLocations) {
    TestProgram test{SwStage::Vertex, HwStage::Vertex};
    // Packs a buffer descriptor by hand: the number format starts at bit 12 of the last dword and
    // the data format at bit 15.
    const auto sharp = [](u32 data_format, u32 number_format) {
        const std::array<u32, 4> dwords{0x1000, 0, 16, (number_format << 12) | (data_format << 15)};
        return std::bit_cast<AmdGpu::Buffer>(dwords);
    };
    // Carries the decoded fetch shader to the emitter from outside the program. It points at this
    // test's info, which ties it to the program being emitted, and the scope object below must
    // still be alive when EmitValid runs.
    Gcn::FetchShaderSnapshot snapshot;
    snapshot.info = &test.info;
    snapshot.data.emplace();
    // Format32 Unorm per vertex; Format32_32_32_32 Float per instance;
    // Format8_8_8_8 Sint per vertex.
    snapshot.data->attributes = {{0, 4, 4, 0, 0, 0, 0, 0, 0},
                                 {3, 8, 4, 0, 4, 3, 0, 0, 0},
                                 {5, 12, 4, 0, 8, 0, 0, 0, 0}};
    // In the same order as the attributes, one descriptor for each. The first number of an
    // attribute is its semantic, which gives locations 0, 3 and 5.
    snapshot.sharps = {sharp(4, 0), sharp(14, 7), sharp(10, 5)};
    const Gcn::ScopedFetchShaderSnapshot scope{snapshot};
    test.BuildReturnOnly();
    const std::string text = Text(EmitValid(test));
    EXPECT_TRUE(Has(text, "OpDecorate %vs_in_attr0 Location 0")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %vs_instance_attr3 Location 3")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %vs_in_attr5 Location 5")) << text;
    // The input type follows the number format: Float gives f32 and Sint gives i32. The 32-bit
    // Unorm attribute comes in as u32, since Vulkan has no such normalized format to fetch it
    // with.
    EXPECT_TRUE(Has(text, "%vs_in_attr0 = OpVariable %_ptr_Input_u32vec4_id Input")) << text;
    EXPECT_TRUE(Has(text, "%vs_instance_attr3 = OpVariable %_ptr_Input_f32vec4_id Input")) << text;
    EXPECT_TRUE(Has(text, "%vs_in_attr5 = OpVariable %_ptr_Input_i32vec4_id Input")) << text;
}

TEST_F(EmitSpirvTest, TessellationStridesSetArraySizesAndPatchLocations) {
    TestProgram test{SwStage::TessellationControl, HwStage::Hull};
    auto& tcs = test.runtime_info.sw_info.tess_control;
    tcs.num_input_cp = 3;
    tcs.output_cp_count = 4;
    // 20 bytes do not fill two vec4 but need two, so the stride rounds up: the attribute arrays
    // have 2 elements.
    tcs.input_cp_stride = 20;
    tcs.output_cp_stride = 20;
    tcs.output_base = 16;
    // Patch constants 0 and 2 are in use. Their locations come after the two per-vertex attributes
    // and keep the gap: 2 + 0 = 2 and 2 + 2 = 4.
    test.info.patch_constants_used = 0b101;
    test.BuildReturnOnly();
    std::string text = Text(EmitValid(test));
    EXPECT_TRUE(Has(text, "OpExecutionMode %\\w+ OutputVertices 4")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %patch_out0 Location 2")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %patch_out2 Location 4")) << text;
    EXPECT_TRUE(Has(text, "OpTypeArray %f32vec4_id %u32_id_2")) << text;

    // A pass-through hull stage outputs its input control points.
    tcs.output_cp_count = 1;
    // tcs refers to the runtime info inside the test program, so the second emission sees these
    // changes. The result must be the 3 input control points, not the 1 that is set as output
    // count.
    tcs.output_base = 0;
    text = Text(EmitValid(test));
    EXPECT_TRUE(Has(text, "OpExecutionMode %\\w+ OutputVertices 3")) << text;
}

TEST_F(EmitSpirvTest, TessellationEvaluationModes) {
    TestProgram test{SwStage::TessellationEval, HwStage::Vertex};
    test.runtime_info.sw_info.tess_eval = {1, 1, 1, 16};
    test.BuildReturnOnly();
    std::string text;
    // The lambda also stores the text, so one emission gives both the warning and the module. The
    // partitioning without an equivalent is not an error: the stage goes on with equal spacing.
    const std::string log = LoggedBy([&] { text = Text(EmitValid(test)); });
    EXPECT_NE(log.find("Tessellation partitioning Pow2 has no Vulkan equivalent"),
              std::string::npos);
    EXPECT_TRUE(Has(text, "OpExecutionMode %\\w+ SpacingEqual")) << text;
    EXPECT_TRUE(Has(text, "OpExecutionMode %\\w+ VertexOrderCw")) << text;
    EXPECT_TRUE(Has(text, "OpExecutionMode %\\w+ Triangles")) << text;
}

TEST_F(EmitSpirvTest, GeometryPrimitivesAndInputAttributes) {
    TestProgram test{SwStage::Geometry, HwStage::Geometry};
    auto& geometry = test.runtime_info.hw_info.geometry;
    geometry.in_primitive = 17;
    geometry.out_primitive = {0, 0, 0, 0};
    geometry.output_vertices = 4;
    geometry.num_invocations = 2;
    // 12 dwords are the position and the attributes 0 and 1, so gs_in_attr1 must exist and
    // gs_in_attr2 must not.
    geometry.in_vertex_data_size = 12;
    test.BuildReturnOnly();
    std::string text = Text(EmitValid(test));
    EXPECT_TRUE(Has(text, "OpExecutionMode %\\w+ Triangles")) << text;
    EXPECT_TRUE(Has(text, "OpExecutionMode %\\w+ OutputPoints")) << text;
    EXPECT_TRUE(Has(text, "OpExecutionMode %\\w+ Invocations 2")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %gs_in_attr1 Location 1")) << text;
    EXPECT_FALSE(Has(text, "gs_in_attr2")) << text;

    // The rest of the setup was accepted a moment ago, so the failure is due to this input
    // primitive alone.
    geometry.in_primitive = 5; // triangle fan
    Bindings bindings;
    EXPECT_NE(FailureText([&] {
                  EmitSPIRV(profile, test.runtime_info, test.program, bindings);
              }).find("Unreachable code!"),
              std::string::npos);
}

// A vertex without room for its position, or with more attributes than the
// tables hold, stops instead of indexing past them.
TEST_F(EmitSpirvTest, GeometryInputVertexSizeIsBounded) {
    // 0 and 3 dwords are less than the 4 of a position; 4 * 34 is a position with 33 attributes,
    // one more than fits.
    for (const u32 dwords : {0u, 3u, 4u * 34}) {
        TestProgram test{SwStage::Geometry, HwStage::Geometry};
        auto& geometry = test.runtime_info.hw_info.geometry;
        geometry.in_primitive = 4;
        geometry.output_vertices = 3;
        geometry.num_invocations = 1;
        geometry.in_vertex_data_size = dwords;
        test.BuildReturnOnly();
        Bindings bindings;
        EXPECT_NE(FailureText([&] {
                      EmitSPIRV(profile, test.runtime_info, test.program, bindings);
                  }).find("Geometry input vertex of"),
                  std::string::npos)
            << dwords;
    }
    // 33 vec4 per vertex: the position and 32 attributes still fit.
    TestProgram test{SwStage::Geometry, HwStage::Geometry};
    test.runtime_info.hw_info.geometry.in_primitive = 1;
    // The largest accepted size: 4 * 33 = 132 dwords.
    test.runtime_info.hw_info.geometry.in_vertex_data_size = 4 * 33;
    test.runtime_info.hw_info.geometry.output_vertices = 1;
    test.runtime_info.hw_info.geometry.num_invocations = 1;
    test.BuildReturnOnly();
    Bindings bindings;
    EXPECT_EQ(SpirvTest::Validate(
                  EmitSPIRV(profile, test.runtime_info, test.program, bindings)),
              "");
}

TEST_F(EmitSpirvTest, WorkgroupSplitKeepsWorkgroupsThatShareData) {
    // The split is a switch for the whole process. It stays on for both emissions and is turned
    // off before the last checks, so other tests see it off.
    SetWorkgroupSplit(true);
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.info.program_hash = 0x8f067540;
    test.runtime_info.hw_info.compute.workgroup_size = {1024, 1, 1};
    test.BuildReturnOnly();
    std::string text = Text(EmitValid(test));
    // The workgroup of 1024 is split down to 256 invocations, which is correct as long as they
    // share nothing.
    EXPECT_TRUE(Has(text, "LocalSize 256 1 1")) << text;

    // Now the program uses workgroup memory. Invocations in different parts of a split workgroup
    // would no longer see the same data, so the original size has to stay, and the log names the
    // shader by its hash.
    test.info.workgroup_types = static_cast<u32>(IR::Type::U32);
    test.runtime_info.hw_info.compute.lds_bytes = 4096;
    const std::string log = LoggedBy([&] { text = Text(EmitValid(test)); });
    SetWorkgroupSplit(false);
    EXPECT_NE(log.find("GPU: compute shader 0x8f067540 shares data within its workgroup: listed "
                       "for WorkgroupSplit by mistake"),
              std::string::npos);
    EXPECT_TRUE(Has(text, "LocalSize 1024 1 1")) << text;
}

TEST_F(EmitSpirvTest, SharedMemoryViewsAliasWhenMixed) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.runtime_info.hw_info.compute.workgroup_size = {64, 1, 1};
    // Each view covers the whole 1000 bytes: 1000 / 4 = 250 elements of u32 and 1000 / 8 = 125 of
    // u64. Since the two variables overlap, both need the Aliased decoration.
    test.runtime_info.hw_info.compute.lds_bytes = 1000;
    test.info.workgroup_types = static_cast<u32>(IR::Type::U32) | static_cast<u32>(IR::Type::U64);
    test.BuildReturnOnly();
    Bindings bindings;
    const std::vector<u32> words = EmitSPIRV(profile, test.runtime_info, test.program, bindings);
    const std::string text = Text(words);
    EXPECT_TRUE(Has(text, "OpTypeArray %u32_id %u32_id_250")) << text;
    EXPECT_TRUE(Has(text, "OpTypeArray %u64_id %u32_id_125")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %shared_mem_u32 Aliased")) << text;
    EXPECT_TRUE(Has(text, "OpDecorate %shared_mem_u64 Aliased")) << text;
}

TEST_F(EmitSpirvTest, CapabilitiesFollowTheProgramAndTheProfile) {
    TestProgram test{SwStage::Vertex, HwStage::Vertex};
    // Three bits are set, so three user data registers are used and the counter moves from 4 to 7.
    // The bits need not be adjacent; the gap does not count.
    test.info.user_data_used = 0b100011;
    MarkWritten(test.info, IR::Attribute::RenderTargetIndex);
    test.BuildReturnOnly();
    Bindings bindings{.unified = 0, .buffer = 0, .user_data = 4};
    const std::string text = Text(EmitValid(test, bindings));
    EXPECT_EQ(bindings.user_data, 7u);
    for (const char* capability : {"Image1D", "Sampled1D", "ImageQuery", "Int8", "Int16", "Int64",
                                   "StorageBuffer8BitAccess", "StorageBuffer16BitAccess",
                                   "DrawParameters", "ShaderLayer"}) {
        // The line break ends the name, so that Int64 is not found inside a longer one such as
        // Int64Atomics.
        EXPECT_TRUE(Has(text, std::string{"OpCapability "} + capability + "\n")) << capability;
    }
    EXPECT_TRUE(Has(text, "OpExtension \"SPV_KHR_float_controls\"")) << text;
    EXPECT_FALSE(Has(text, "OpCapability Float16")) << text;
    EXPECT_FALSE(Has(text, "(DenormFlushToZero|DenormPreserve|RoundingModeRTZ|"
                           "SignedZeroInfNanPreserve) (16|64)"))
        << text;
    // These modes depend on the device the suite runs on, so they are demanded just where the
    // profile reports support.
    if (profile.support_fp32_signed_zero_inf_nan_preserve) {
        EXPECT_TRUE(Has(text, "SignedZeroInfNanPreserve 32")) << text;
    }
    if (profile.support_fp32_denorm_flush) {
        EXPECT_TRUE(Has(text, "DenormFlushToZero 32")) << text;
    }
}

// Capability and extension sets by stage, program use and device support.
TEST_F(EmitSpirvTest, CapabilitySetsByStageUseAndProfile) {
    // setup changes the info and a copy of the profile before emission. present and absent are
    // plain substrings, not patterns, so a name that begins longer names needs its line break, as
    // in GroupNonUniform.
    struct Case {
        const char* name;
        SwStage sw;
        HwStage hw;
        std::function<void(Info&, Profile&)> setup;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases{
        {"geometry", SwStage::Geometry, HwStage::Geometry,
         [](Info& info, Profile&) { MarkWritten(info, IR::Attribute::ViewportIndex); },
         {"OpCapability Geometry", "OpCapability MultiViewport"},
         {"DrawParameters", "OpCapability Tessellation"}},
        {"tessellation", SwStage::TessellationEval, HwStage::Vertex,
         [](Info& info, Profile&) { MarkWritten(info, IR::Attribute::ViewportIndex); },
         {"OpCapability Tessellation", "OpCapability ShaderViewportIndex"},
         {"OpCapability Geometry"}},
        {"storage images with lod", SwStage::Compute, HwStage::Compute,
         [](Info& info, Profile& profile) {
             info.image_write = 1;
             profile.support_image_load_store_lod = 1;
         },
         {"StorageImageWriteWithoutFormat", "StorageImageReadWithoutFormat",
          "StorageImageExtendedFormats", "SPV_AMD_shader_image_load_store_lod",
          "ImageReadWriteLodAMD"},
         {}},
        {"storage images without lod", SwStage::Compute, HwStage::Compute,
         [](Info& info, Profile& profile) {
             info.image_write = 1;
             profile.support_image_load_store_lod = 0;
         },
         {"StorageImageWriteWithoutFormat"},
         {"ImageReadWriteLodAMD"}},
        {"float min max on buffers", SwStage::Compute, HwStage::Compute,
         [](Info& info, Profile& profile) {
             info.buffer_float_minmax = 1;
             profile.support_buffer_fp32_atomic_min_max = 1;
         },
         {"SPV_EXT_shader_atomic_float_min_max", "AtomicFloat32MinMaxEXT"},
         {}},
        {"float min max unsupported", SwStage::Compute, HwStage::Compute,
         [](Info& info, Profile& profile) {
             info.image_float_minmax = 1;
             profile.support_image_fp32_atomic_min_max = 0;
         },
         {},
         {"AtomicFloat32MinMaxEXT"}},
        {"subgroups", SwStage::Compute, HwStage::Compute,
         [](Info& info, Profile&) {
             info.lane_id = info.quad_broadcast = info.group_shuffle = info.group_ballot = 1;
         },
         {"OpCapability GroupNonUniform\n", "GroupNonUniformQuad", "GroupNonUniformShuffle",
          "GroupNonUniformBallot"},
         {}},
        {"mixed shared memory", SwStage::Compute, HwStage::Compute,
         [](Info& info, Profile& profile) {
             info.workgroup_types = static_cast<u32>(IR::Type::U16) |
                                    static_cast<u32>(IR::Type::U32);
             profile.support_workgroup_explicit_layout_16bit = 1;
         },
         {"SPV_KHR_workgroup_memory_explicit_layout", "WorkgroupMemoryExplicitLayoutKHR",
          "WorkgroupMemoryExplicitLayout16BitAccessKHR"},
         {}},
        {"one shared width", SwStage::Compute, HwStage::Compute,
         [](Info& info, Profile& profile) {
             // A single type needs no overlapping views, so the explicit layout stays out even
             // though the device supports it. The case before differs by a second type.
             info.workgroup_types = static_cast<u32>(IR::Type::U32);
             profile.support_workgroup_explicit_layout_16bit = 1;
         },
         {},
         {"WorkgroupMemoryExplicitLayoutKHR"}},
        {"sample shading", SwStage::Fragment, HwStage::Fragment,
         [](Info&, Profile&) {},
         {"OpCapability SampleRateShading"},
         {"StencilExportEXT"}},
        {"clock unsupported", SwStage::Compute, HwStage::Compute,
         [](Info& info, Profile& profile) {
             info.shader_clock = 1;
             profile.support_subgroup_clock = 0;
         },
         {},
         {"ShaderClockKHR"}},
    };
    for (const Case& c : cases) {
        TestProgram test{c.sw, c.hw};
        test.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
        test.runtime_info.hw_info.geometry.in_primitive = 4;
        test.runtime_info.hw_info.geometry.output_vertices = 3;
        test.runtime_info.hw_info.geometry.num_invocations = 1;
        test.runtime_info.hw_info.geometry.in_vertex_data_size = 4;
        test.runtime_info.sw_info.tess_eval = {1, 3, 0, 0};
        // Perspective at sample in the guest's input address.
        test.runtime_info.hw_info.fragment.input_address = 1;
        // A fresh copy for each case, so support that one case turns on or off does not carry over
        // to the next.
        Profile case_profile = profile;
        c.setup(test.info, case_profile);
        test.BuildReturnOnly();
        Bindings bindings;
        std::string text;
        // The cases claim device support freely, so the modules are matched as text and not handed
        // to the driver. The captured log is dropped.
        LoggedBy([&] {
            text = Text(EmitSPIRV(case_profile, test.runtime_info, test.program, bindings));
        });
        for (const std::string& present : c.present) {
            EXPECT_NE(text.find(present), std::string::npos) << c.name << ": " << present;
        }
        for (const std::string& absent : c.absent) {
            EXPECT_EQ(text.find(absent), std::string::npos) << c.name << ": " << absent;
        }
    }
}

// Unlike a missing clock or float min and max, which merely leave the capability out, missing
// 64-bit atomics stop the emission.
TEST_F(EmitSpirvTest, SixtyFourBitAtomicsNeedDeviceSupport) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
    test.info.buffer_atomics64 = 1;
    test.BuildReturnOnly();
    Profile unsupported = profile;
    unsupported.support_buffer_int64_atomics = 0;
    Bindings bindings;
    EXPECT_NE(FailureText([&] {
                  EmitSPIRV(unsupported, test.runtime_info, test.program, bindings);
              }).find("Shader requires support for atomic Int64 buffer operations"),
              std::string::npos);
    Profile supported = profile;
    supported.support_buffer_int64_atomics = 1;
    EXPECT_NE(Text(EmitSPIRV(supported, test.runtime_info, test.program, bindings))
                  .find("OpCapability Int64Atomics"),
              std::string::npos);
}

TEST_F(EmitSpirvTest, StorageFormatsOfImageDescriptors) {
    // Packs the two format fields into the second dword, at bits 20 and 26, and leaves the rest of
    // the descriptor zero.
    const auto image = [](u32 data_format, u32 number_format) {
        std::array<u32, 8> dwords{};
        dwords[1] = (data_format << 20) | (number_format << 26);
        return std::bit_cast<AmdGpu::Image>(dwords);
    };
    EXPECT_EQ(GetFormat(image(10, 0)), spv::ImageFormatRgba8);
    EXPECT_EQ(GetFormat(image(4, 7)), spv::ImageFormatR32f);
    EXPECT_EQ(GetFormat(image(4, 5)), spv::ImageFormatR32i);
    EXPECT_EQ(GetFormat(image(14, 4)), spv::ImageFormatRgba32ui);
    EXPECT_EQ(GetFormat(image(6, 7)), spv::ImageFormatR11fG11fB10f);
    spv::ImageFormat format{};
    // A pair of formats without a storage format is logged and answered with R32ui instead of
    // stopping. Its texel has 32 bits, the same as 8_8_8_8.
    const std::string log = LoggedBy([&] { format = GetFormat(image(10, 9)); });
    EXPECT_EQ(format, spv::ImageFormatR32ui);
    EXPECT_NE(log.find("Unknown storage format data_format=Format8_8_8_8"), std::string::npos)
        << log;
}

TEST_F(EmitSpirvTest, FloatControlsOfSixtyFourBitFloats) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
    test.info.f64_ops = 1;
    test.BuildReturnOnly();
    Profile full = profile;
    // Turned on by hand, so the expected modes do not depend on the device. For the same reason
    // the module is validated but not given to lavapipe.
    full.support_fp16_denorm_flush = full.support_fp32_denorm_flush =
        full.support_fp64_denorm_flush = 1;
    Bindings bindings;
    const std::vector<u32> words = EmitSPIRV(full, test.runtime_info, test.program, bindings);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = Text(words);
    for (const char* width : {"32", "16", "64"}) {
        EXPECT_TRUE(Has(text, std::string{"DenormFlushToZero "} + width)) << text;
    }
    EXPECT_TRUE(Has(text, "OpCapability Float64")) << text;
}

TEST_F(EmitSpirvTest, UnknownDenormModeWarnsEveryTime) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
    test.runtime_info.denorm32 = 3;
    test.BuildReturnOnly();
    // The second round is the point: a warning given once per process would pass the first and
    // fail here.
    for (int i = 0; i < 2; ++i) {
        Bindings bindings;
        const std::string log = LoggedBy(
            [&] { EmitSPIRV(profile, test.runtime_info, test.program, bindings); });
        EXPECT_NE(log.find("Unknown FP denorm mode 3"), std::string::npos);
    }
}

// The 10_11_11 helpers follow the program's instructions, not the Info flags
// that another pass may leave stale.
TEST_F(EmitSpirvTest, UfloatHelpersAreDefinedForTheInstructionsThatCallThem) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.info.ufloat_pack = 1;
    Bindings bindings;
    {
        // The flag claims a pack instruction, but the program has no blocks, so no helper may be
        // defined. The context is closed before the program changes, since it holds the state of
        // the program it was built for.
        EmitContext ctx{profile, test.runtime_info, test.program, bindings};
        EXPECT_FALSE(ctx.f32_to_uf11.IsValid());
        EXPECT_FALSE(ctx.uf11_to_f32.IsValid());
    }
    // The opposite case: the flag is off while the instruction is there. Packing needs the
    // conversions to 11 and 10 bits, and the unpacking helper must still be missing.
    test.info.ufloat_pack = 0;
    IR::Block* block = test.NewBlock();
    IR::IREmitter ir{*block};
    const IR::Value vector = ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(2.0f), ir.Imm32(3.0f));
    block->AppendNewInst(IR::Opcode::PackUfloat10_11_11, {vector});
    // The block has to be in the program before the context is built, because the helpers are
    // already checked on the finished context, with no emission in between.
    test.AddBlock(block);
    EmitContext ctx{profile, test.runtime_info, test.program, bindings};
    EXPECT_TRUE(ctx.f32_to_uf11.IsValid());
    EXPECT_TRUE(ctx.f32_to_uf10.IsValid());
    EXPECT_FALSE(ctx.uf11_to_f32.IsValid());
}

} // namespace
} // namespace Shader::Backend::SPIRV
