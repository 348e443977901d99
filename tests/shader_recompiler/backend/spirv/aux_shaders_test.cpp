// The stand-alone stages built without guest code: the clip-distance discard
// stage and the quad/rect list tessellation stages, as modules.

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "spirv_check.h"

namespace SpirvTest {
namespace {

using Shader::Output;
using Shader::Backend::SPIRV::AuxShaderType;
using Shader::Backend::SPIRV::EmitAuxilaryTessShader;
using Shader::Backend::SPIRV::EmitDiscardFragmentShader;

// Counts on the clip distance enumerators being consecutive: ClipDistance(2) is the value two
// after ClipDist0.
Output ClipDistance(u32 index) {
    return static_cast<Output>(static_cast<u32>(Output::ClipDist0) + index);
}

// Each search restarts one character after the last match began, so overlapping matches count too.
// It matches plain text, not whole words: a search that must not also hit longer names or numbers
// has to carry its own end, as "Location 3\n" does below to keep out a location such as 31.
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST(DiscardShader, WithoutClipDistancesOnlyReturns) {
    const auto words = EmitDiscardFragmentShader(Shader::OutputMap{});
    ASSERT_EQ(Validate(words), "");
    const std::string text = Disassemble(words);
    // The line break straight after the name shows that the entry point lists no interface
    // variables.
    EXPECT_NE(text.find("\"main\"\nOpExecutionMode"), std::string::npos) << text;
    EXPECT_EQ(Count(text, "OpVariable"), 0u) << text;
    EXPECT_EQ(Count(text, "OpDemoteToHelperInvocation"), 0u) << text;
    // The label, the return and the function's end follow one another, so the body is a single
    // block that does nothing.
    EXPECT_NE(text.find("OpLabel\nOpReturn\nOpFunctionEnd"), std::string::npos) << text;
}

TEST(DiscardShader, ClipDistancesOfOneVectorShareOneInput) {
    Shader::OutputMap outputs{};
    // The first index is the output vector, which becomes the input's location, and the second its
    // component. Two clip distances share vector 2, while the cull distance in vector 1 must give
    // no input.
    outputs[2][1] = Output::ClipDist0;
    outputs[2][3] = Output::ClipDist7;
    outputs[1][0] = Output::CullDist0;
    const auto words = EmitDiscardFragmentShader(outputs);
    ASSERT_EQ(Validate(words), "");
    const std::string text = Disassemble(words);
    EXPECT_NE(text.find("OpDecorate %ccdist0_in Location 2"), std::string::npos) << text;
    EXPECT_EQ(Count(text, "OpVariable"), 1u) << text;
    // The plane's number is the vector times four plus the component: 2 * 4 + 1 = 9 here, and 2 *
    // 4 + 3 = 11 for the other.
    EXPECT_NE(text.find("%plane9 = OpCompositeExtract %float %ccdist0 1"), std::string::npos)
        << text;
    EXPECT_NE(text.find("%plane11 = OpCompositeExtract %float %ccdist0 3"), std::string::npos)
        << text;
    EXPECT_EQ(Count(text, "OpFOrdLessThan"), 2u) << text;
    EXPECT_EQ(Count(text, "OpDemoteToHelperInvocation"), 2u) << text;
}

// The limit is on the vectors that hold clip distances, not on the distances: three are too many
// here because each lies in a vector of its own.
TEST(DiscardShaderDeathTest, ClipDistancesOverThreeVectorsStop) {
    Shader::OutputMap outputs{};
    outputs[0][0] = Output::ClipDist0;
    outputs[1][0] = ClipDistance(1);
    outputs[2][0] = ClipDistance(2);
    EXPECT_DEATH(EmitDiscardFragmentShader(outputs), "more than 2 clip planes locations");
}

// Inputs: parameter 3 read, parameter 5 a default value (left out), parameter
// 7 a flat default value (forwarded).
Shader::HwFragmentRuntimeInfo ThreeInputs() {
    // The parameter number sits in the low bits, with bit 8 marking a default value and bit 16 a
    // flat one, so the last entry is 0x10107. The count must cover the entries filled in.
    Shader::HwFragmentRuntimeInfo info{};
    info.input_count = 3;
    info.input_semantics[0] = 3;
    info.input_semantics[1] = 5 | (1u << 8);
    info.input_semantics[2] = 7 | (1u << 8) | (1u << 16);
    return info;
}

TEST(AuxTessShaders, EachStageIsValidAndForwardsWhatThePixelStageReads) {
    const struct {
        AuxShaderType type;
        const char* model;
    } cases[] = {
        {AuxShaderType::RectListTCS, "OpEntryPoint TessellationControl"},
        {AuxShaderType::QuadListTCS, "OpEntryPoint TessellationControl"},
        {AuxShaderType::PassthroughTES, "OpEntryPoint TessellationEvaluation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.type));
        const auto words = EmitAuxilaryTessShader(c.type, ThreeInputs());
        ASSERT_EQ(Validate(words), "");
        const std::string text = Disassemble(words);
        EXPECT_NE(text.find(c.model), std::string::npos) << text;
        // One input and one output at each forwarded location.
        EXPECT_EQ(Count(text, "Location 3\n"), 2u) << text;
        // Locations follow the parameter number, not the place in the list, so leaving out
        // parameter 5 does not move parameter 7.
        EXPECT_EQ(Count(text, "Location 5\n"), 0u) << text;
        EXPECT_EQ(Count(text, "Location 7\n"), 2u) << text;
        EXPECT_EQ(Count(text, "OpName"), 0u) << text;
    }
}

// An unknown type would give a module with types and no entry point, which
// fails only when a pipeline is made of it.
TEST(AuxTessShadersDeathTest, AnUnknownTypeStops) {
    // The value 3 must stay outside the enumeration; a type added with that value needs another
    // number here.
    EXPECT_DEATH(EmitAuxilaryTessShader(static_cast<AuxShaderType>(3), ThreeInputs()),
                 "Unknown auxiliary shader type 3");
}

} // namespace
} // namespace SpirvTest
