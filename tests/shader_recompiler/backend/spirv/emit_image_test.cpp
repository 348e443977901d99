/*
 * Builds small compute programs by hand with the IR emitter, runs EmitSPIRV on them and matches
 * the disassembled SPIR-V, the log or the failure text against what is expected; nothing is
 * dispatched. The fixture's program, block and emitter are shared state: a test first adds image
 * and sampler records to the info, then writes instructions that name those records by handle, and
 * last calls an emit helper. That helper closes the program with a Return node, so it is called
 * once per fixture. Tests that need a second program build it locally in the same order.
 */
#include <array>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "lavapipe_profile.h"
#include "spirv_check.h"
#include "test_images.h"
#include "test_program.h"

// The image emitters' operand rules, on modules of hand-written IR whose
// image records stand where the resource passes leave them.
namespace Shader::Backend::SPIRV {
namespace {

using IR::IrTest::FailureText;
using IR::IrTest::LoggedBy;
using SpirvTest::kColor2D;
using SpirvTest::kColor2DArray;
using SpirvTest::TestProgram;

constexpr u32 kColor2DMsaa = 14;

// A T# of the type with 32-bit float RGBA texels, 8x8, four layers, levels
// 0 to last_level (the log2 of the sample count for multisampled types).
std::array<u32, 8> FloatTSharp(u32 type, u32 last_level = 0) {
    // Three bits per channel, holding 4 to 7, so red reads X, green Y, blue Z and alpha W: 4 + 40
    // + 384 + 3584 = 0xFAC.
    const u32 selects = 4u | (5u << 3) | (6u << 6) | (7u << 9);
    // Sizes and the layer count are stored less one: 7 stands for 8 texels and 3 for four layers.
    // The first word is the base address shifted right by 8, so 0x100 means 0x10000.
    return {0x100,        (14u << 20) | (7u << 26), 7u | (7u << 14),
            selects | (last_level << 16) | (8u << 20) | (type << 28),
            3u | (7u << 13), 3u << 13, 0, 0};
}

// Each test gets a fresh program with one block. The records go straight into test.info in the
// form the emitter expects, so no translation or pass has to run first.
class EmitImageTest : public SpirvTest::LavapipeSuite {
protected:
    // The block already exists when ir binds to it, because members are initialised in declaration
    // order. It must also be added to the program here.
    EmitImageTest() : test{SwStage::Compute, HwStage::Compute}, ir{*block} {
        test.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
        test.AddBlock(block);
    }

    // An image record; a written one is a storage image.
    IR::Value AddImage(const std::array<u32, 8>& sharp, bool written = false,
                       bool arrayed = false) {
        // The T# is kept inline in the record, so no user data or flat buffer is needed to find
        // it.
        ImageResource resource{};
        resource.inline_dwords = sharp;
        resource.written = written ? 1 : 0;
        resource.arrayed = arrayed ? 1 : 0;
        // The flag belongs to the whole program, hence the OR: adding a read-only image after a
        // written one must not clear it.
        test.info.image_write |= written ? 1 : 0;
        return IR::Value{test.info.AddImage(resource)};
    }
    // A sampled image with a point sampler, as a handle.
    IR::Value AddSampledImage(u32 type = kColor2D) {
        // A sampled handle packs two indices into one word, the image in the low 16 bits and the
        // sampler above them. Image 0 with sampler 1 would be 0x10000; the image index has to stay
        // below 65536 or it would run into the sampler's bits.
        const u32 image = AddImage(FloatTSharp(type)).U32();
        SamplerResource sampler{};
        // The same words as a point sampler with clamp mode 0 in all three directions and the
        // whole level range.
        sampler.inline_dwords = {0, 0xF00u << 12, 1u << 26, 0};
        return IR::Value{image | (test.info.AddSampler(sampler) << 16)};
    }

    IR::Value Coords2D() {
        return ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f));
    }

    // Returns the text without validating the module, for tests that change the profile and look
    // at the instructions alone.
    std::string Emit(const Profile& with_profile) {
        test.Node(TestProgram::NodeType::Return);
        Bindings bindings;
        return SpirvTest::Disassemble(
            EmitSPIRV(with_profile, test.runtime_info, test.program, bindings));
    }
    // The module's text; it must be valid for Vulkan 1.3.
    std::string EmitValid() {
        // A validation error is a non-fatal failure, so the text is still returned and the test's
        // own checks can print it.
        test.Node(TestProgram::NodeType::Return);
        Bindings bindings;
        const std::vector<u32> words =
            EmitSPIRV(profile, test.runtime_info, test.program, bindings);
        EXPECT_EQ(SpirvTest::Validate(words), "");
        return SpirvTest::Disassemble(words);
    }
    // For programs the emitter must refuse: returns the text of the failure instead of a module.
    std::string EmitFailure(const Profile& with_profile) {
        test.Node(TestProgram::NodeType::Return);
        Bindings bindings;
        return FailureText(
            [&] { EmitSPIRV(with_profile, test.runtime_info, test.program, bindings); });
    }

    // Searches anywhere in the module. A pattern that ends in \n therefore also proves that no
    // further operand follows on that line, and \n\s* between two instructions demands that they
    // are neighbours.
    static bool Has(const std::string& text, const std::string& pattern) {
        return std::regex_search(text, std::regex{pattern});
    }

    // The order of these three matters: block is made by test, and ir is constructed on block.
    TestProgram test;
    IR::Block* block = test.NewBlock();
    IR::IREmitter ir;
};

TEST_F(EmitImageTest, ConstantOffsetsBecomeSignedConstOffsets) {
    const IR::Value handle = AddSampledImage();
    // The IR holds offsets as unsigned words, so 0xFFFFFFFF has to come out as the signed constant
    // -1, and the pair as (1, -1).
    const IR::Value offset = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(0xFFFFFFFFu));
    (void)ir.ImageSampleExplicitLod(handle, Coords2D(), ir.Imm32(0.0f), offset, {});
    const std::string text = EmitValid();
    // The match holds iterators into text, which outlives it, so returning it from the lambda is
    // sound. Group 1 is the composite's id, groups 2 and 3 are its x and y constants.
    const std::smatch match = [&] {
        std::smatch m;
        std::regex_search(text, m, std::regex{R"((%\w+) = OpConstantComposite %i32vec2_id (%\w+) (%\w+))"});
        return m;
    }();
    ASSERT_FALSE(match.empty()) << text;
    // The word boundary keeps the 1 from also matching 10 or 16.
    EXPECT_TRUE(Has(text, match[2].str() + " = OpConstant %i32_id 1\\b")) << text;
    EXPECT_TRUE(Has(text, match[3].str() + " = OpConstant %i32_id -1\\b")) << text;
    // Operands follow the order of their mask bits, so the level comes first and the offset
    // composite found above comes second.
    EXPECT_TRUE(Has(text, "OpImageSampleExplicitLod %f32vec4_id %\\w+ %\\w+ Lod\\|ConstOffset %\\w+ " +
                              match[1].str()))
        << text;
}

// A run-time offset: dropped with a warning from a sample, passed as Offset
// to a gather.
TEST_F(EmitImageTest, RuntimeOffsetsReachGathersOnly) {
    const IR::Value handle = AddSampledImage();
    // SPIR-V allows a run-time Offset on a gather only with the ImageGatherExtended capability.
    // The gather test below uses no offset and leaves this flag unset.
    test.info.image_gather = 1;
    // The sum stays an instruction, so the x offset is not an immediate although it can only be 2.
    // That is enough to make the whole offset a run-time one.
    const IR::Value offset =
        ir.CompositeConstruct(ir.IAdd(ir.Imm32(1u), ir.Imm32(1u)), ir.Imm32(0u));
    (void)ir.ImageSampleExplicitLod(handle, Coords2D(), ir.Imm32(0.0f), offset, {});
    (void)ir.ImageGather(handle, Coords2D(), offset, {});
    std::string text;
    const std::string log = LoggedBy([&] { text = EmitValid(); });
    EXPECT_NE(log.find("Runtime offset provided to unsupported image sample instruction"),
              std::string::npos)
        << log;
    // The line break straight after the level's id shows that the offset was dropped and not
    // passed in another form.
    EXPECT_TRUE(Has(text, R"(OpImageSampleExplicitLod %f32vec4_id %\w+ %\w+ Lod %f32_id_0\n)"))
        << text;
    EXPECT_TRUE(Has(text, R"(OpImageGather %f32vec4_id %\w+ %\w+ %u32_id_0 Offset %\w+)")) << text;
}

TEST_F(EmitImageTest, GathersTakeTheirComponentFromTheFlags) {
    const IR::Value handle = AddSampledImage();
    IR::TextureInstInfo flags{};
    // Component 2 must appear as the constant operand %u32_id_2. The immediate 0 given as the
    // offset must add no operand, which the line break in the pattern checks.
    flags.gather_comp = 2;
    (void)ir.ImageGather(handle, Coords2D(), IR::Value{0u}, flags);
    EXPECT_TRUE(Has(EmitValid(), R"(OpImageGather %f32vec4_id %\w+ %\w+ %u32_id_2\n)"));
}

TEST_F(EmitImageTest, DepthComparisonsFillTheFirstComponent) {
    const IR::Value handle = AddSampledImage();
    // SPIR-V returns one float from a depth comparison, while the IR value has four components.
    // The emitter widens it with zeros, so that the extraction of component 0 below finds the
    // comparison's result.
    const IR::Value result = ir.ImageSampleDrefExplicitLod(handle, Coords2D(), ir.Imm32(0.5f),
                                                           ir.Imm32(0.0f), IR::Value{0u}, {});
    (void)ir.CompositeExtract(result, 0);
    const std::string text = EmitValid();
    EXPECT_TRUE(Has(text, R"((%\w+) = OpImageSampleDrefExplicitLod %f32_id %\w+ %\w+ %f32_id_0_5 Lod %f32_id_0\n\s*%\w+ = OpCompositeConstruct %f32vec4_id \1 %f32_id_0 %f32_id_0 %f32_id_0)"))
        << text;
}

// A 4-sample image read with sample index 5 reads sample 5 mod 4.
TEST_F(EmitImageTest, MultisampledReadsWrapTheSampleIndex) {
    // A last level of 2 means 1 << 2 = 4 samples for this type.
    const IR::Value handle = AddImage(FloatTSharp(kColor2DMsaa, 2));
    const IR::Value coords = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u));
    (void)ir.ImageRead(handle, coords, ir.Imm32(0u), ir.Imm32(5u), {});
    const std::string text = EmitValid();
    // The count is queried from the image and the modulo is done in the module, so index 5 becomes
    // 1 at run time. The back references tie the query and the fetch to one image, and the
    // modulo's result to the Sample operand.
    EXPECT_TRUE(Has(text, R"((%\w+) = OpImageQuerySamples %u32_id (%\w+)\n\s*(%\w+) = OpUMod %u32_id %u32_id_5 \1\n\s*%\w+ = OpImageFetch %f32vec4_id \2 %\w+ Sample \3)"))
        << text;
}

// A sample index given to a single-sampled image's read (the passes give
// none) is logged, and the fetch must not carry it (a Sample operand needs a
// multisampled image).
TEST_F(EmitImageTest, SingleSampledReadsDropTheSampleIndex) {
    const IR::Value handle = AddImage(FloatTSharp(kColor2D));
    const IR::Value coords = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u));
    (void)ir.ImageRead(handle, coords, ir.Imm32(0u), ir.Imm32(0u), {});
    std::string text;
    const std::string log = LoggedBy([&] { text = EmitValid(); });
    EXPECT_NE(log.find("image is not MS but ms operand is provided"), std::string::npos) << log;
    EXPECT_TRUE(Has(text, R"(OpImageFetch %f32vec4_id %\w+ %\w+ Lod %u32_id_0\n)")) << text;
    EXPECT_FALSE(Has(text, "Sample %")) << text;
}

TEST_F(EmitImageTest, WritesWithLodAccessPassLodThenSample) {
    // Marking the image written makes it a storage image, which is what OpImageWrite needs.
    const IR::Value handle = AddImage(FloatTSharp(kColor2DMsaa, 2), true);
    const IR::Value coords = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u));
    const IR::Value texel =
        ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(2.0f), ir.Imm32(3.0f), ir.Imm32(4.0f));
    ir.ImageWrite(handle, coords, ir.Imm32(3u), ir.Imm32(1u), texel, {});
    // A copy, so that the fixture's own profile keeps its lack of lod access.
    Profile lod_access = profile;
    lod_access.support_image_load_store_lod = 1;
    const std::string text = Emit(lod_access);
    // Level 3 and sample 1 differ so that swapped operands would show. Lod has the lower mask bit,
    // so its value must come first.
    EXPECT_TRUE(Has(text, R"(OpImageWrite %\w+ %\w+ %\w+ Lod\|Sample %u32_id_3 %u32_id_1)"))
        << text;
    EXPECT_TRUE(Has(text, "OpExtension \"SPV_AMD_shader_image_load_store_lod\"")) << text;
}

TEST_F(EmitImageTest, LevelsOfStorageImagesWithoutLodAccessStop) {
    struct Case {
        const char* name;
        bool write;
        const char* message;
    };
    for (const Case& c : {Case{"read", false, "Unsupported ImageRead with Lod"},
                          Case{"write", true, "Assertion Failed!"}}) {
        SCOPED_TRACE(c.name);
        // A program of its own for each case, because a refused emission ends that program's use
        // and its Return node is already in place.
        TestProgram program{SwStage::Compute, HwStage::Compute};
        program.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
        IR::Block* const body = program.NewBlock();
        program.AddBlock(body);
        IR::IREmitter emitter{*body};
        ImageResource resource{};
        resource.inline_dwords = FloatTSharp(kColor2D, 3);
        // Set for the read as well: an image that is not written would be sampled, and its read
        // would become a fetch, which may name a level.
        resource.written = 1;
        program.info.image_write = 1;
        const IR::Value handle{program.info.AddImage(resource)};
        const IR::Value coords = emitter.CompositeConstruct(emitter.Imm32(1u), emitter.Imm32(2u));
        if (c.write) {
            const IR::Value texel = emitter.CompositeConstruct(
                emitter.Imm32(1.0f), emitter.Imm32(2.0f), emitter.Imm32(3.0f), emitter.Imm32(4.0f));
            emitter.ImageWrite(handle, coords, emitter.Imm32(2u), emitter.Imm32(0u), texel, {});
        } else {
            (void)emitter.ImageRead(handle, coords, emitter.Imm32(2u), emitter.Imm32(0u), {});
        }
        program.Node(TestProgram::NodeType::Return);
        // The premise of both cases: with lod access the level would be a legal operand and
        // nothing would stop.
        ASSERT_EQ(profile.support_image_load_store_lod, 0);
        Bindings bindings;
        const std::string log = FailureText(
            [&] { EmitSPIRV(profile, program.runtime_info, program.program, bindings); });
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

TEST_F(EmitImageTest, StorageSizeQueriesWithoutLevels) {
    const IR::Value handle = AddImage(FloatTSharp(kColor2DArray), true, true);
    (void)ir.ImageQueryDimension(handle, ir.Imm32(0u), ir.Imm1(false), {});
    const std::string text = EmitValid();
    // The query for a storage image takes no level operand. Its three components are width, height
    // and layers; the fourth, which carries the level count for a sampled image, is filled with 0.
    EXPECT_TRUE(Has(text, R"(OpImageQuerySize %u32vec3_id)")) << text;
    EXPECT_FALSE(Has(text, "OpImageQueryLevels")) << text;
    EXPECT_TRUE(Has(text, R"(OpCompositeConstruct %u32vec4_id %\w+ %\w+ %\w+ %u32_id_0)")) << text;
}

TEST_F(EmitImageTest, CubeFaceIndexNeedsTheNativeInstruction) {
    (void)ir.CubeFaceIndex(ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)));
    Profile native = profile;
    native.support_gcn_shader = 1;
    const std::string text = Emit(native);
    EXPECT_TRUE(Has(text, R"(OpExtInst %f32_id %\w+ CubeFaceIndexAMD)")) << text;

    Profile plain = profile;
    plain.support_gcn_shader = 0;
    // The fixture's program was closed and emitted above, so the refusal without the native
    // instruction is tried on a second one.
    TestProgram other{SwStage::Compute, HwStage::Compute};
    other.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
    IR::Block* const body = other.NewBlock();
    other.AddBlock(body);
    IR::IREmitter emitter{*body};
    (void)emitter.CubeFaceIndex(
        emitter.CompositeConstruct(emitter.Imm32(1.0f), emitter.Imm32(0.0f), emitter.Imm32(0.0f)));
    other.Node(TestProgram::NodeType::Return);
    Bindings bindings;
    EXPECT_NE(FailureText([&] { EmitSPIRV(plain, other.runtime_info, other.program, bindings); })
                  .find("SPIR-V Instruction"),
              std::string::npos);
}

TEST_F(EmitImageTest, HandlesAndRawSamplesAreGoneBeforeEmission) {
    // Four words are half of a T#, so two of them make up the eight words of a handle. Such a
    // handle has to be replaced by a record index before emission; one that remains stops the
    // emitter.
    const IR::Value half = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u),
                                                 ir.Imm32(0u));
    (void)ir.ImageHandle(half, half);
    EXPECT_NE(EmitFailure(profile).find("Unreachable instruction"), std::string::npos);
}

} // namespace
} // namespace Shader::Backend::SPIRV
