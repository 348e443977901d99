/*
 * Checks the rewriting of SPIR-V vertex shaders so that their position output carries the
 * Invariant decoration, and the environment variable that turns it on. Small hand-written modules
 * cover the exact words inserted and the inputs that must be refused. Shaders compiled by external
 * tools from HLSL and GLSL then go through temporary files, the patch, the SPIR-V validator and a
 * real device. The compiled cases need glslangValidator, spirv-val and spirv-dis on the search
 * path.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "vk_test_device.h"

namespace {

namespace fs = std::filesystem;

// A SPIR-V instruction starts with a word holding its length in words in the upper half and its
// opcode in the lower one, so 4u << 16 | 71 is a four-word OpDecorate.
constexpr u32 kOpDecorate = 71;

// The process id keeps test processes running side by side off each other's files. Within one
// process the same name gives the same path, so a file must be done with before its name is used
// again.
fs::path TempPath(const std::string& name) {
    return fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
}

std::vector<u32> ReadWords(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    // Trailing bytes short of a word are dropped, and a file that cannot be opened gives an empty
    // vector.
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

void WriteWords(const fs::path& path, const std::vector<u32>& words) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(words.data()),
               static_cast<std::streamsize>(words.size() * 4));
}

// A vertex shader compiled by glslangValidator from GLSL (position as a
// member of the output block) or HLSL (position as a variable of its own).
std::vector<u32> CompileVertexShader(bool hlsl) {
    // The extension matters for GLSL, where the compiler takes the shader stage from .vert; for
    // HLSL the stage is given in the options.
    const fs::path source = TempPath("quarn-shader") += hlsl ? ".hlsl" : ".vert";
    const fs::path binary = TempPath("quarn-shader") += ".spv";
    if (hlsl) {
        // The stream is a temporary, closed at the end of the statement, so the source is complete
        // on disk before the compiler starts.
        std::ofstream(source) << "float4 main(float4 position : POSITION) : SV_Position {\n"
                                 "    return position * 2.0;\n"
                                 "}\n";
    } else {
        std::ofstream(source) << "#version 450\n"
                                 "layout(location = 0) in vec4 position;\n"
                                 "void main() { gl_Position = position * 2.0; }\n";
    }
    const std::string options = hlsl ? "-V -D -S vert -e main" : "-V";
    const std::string command = "glslangValidator " + options + " -o " + binary.string() + " " +
                                source.string() + " > /dev/null";
    // ASSERT cannot be used in a function that returns a value. After a failed compile the code
    // goes on and may return no words, which the caller has to check.
    EXPECT_EQ(std::system(command.c_str()), 0);
    auto words = ReadWords(binary);
    fs::remove(source);
    fs::remove(binary);
    return words;
}

// A minimal module with an output variable decorated as the position.
std::vector<u32> HandWrittenModule(bool already_invariant) {
    // The five header words of a module, magic number first. Instructions start at index 5.
    std::vector<u32> words{0x07230203, 0x00010000, 0, 10, 0};
    words.insert(words.end(), {4u << 16 | kOpDecorate, 5, 11, 0}); // BuiltIn Position
    if (already_invariant) {
        // Decoration 18 is Invariant, here already set on variable 5.
        words.insert(words.end(), {3u << 16 | kOpDecorate, 5, 18});
    }
    words.insert(words.end(), {4u << 16 | 59, 4, 5, 3}); // OpVariable %4 %5 Output
    return words;
}

TEST(InvariantPosition, InsertsOneDecorationAfterThePosition) {
    const std::vector<u32> input = HandWrittenModule(false);
    const auto patched = Vulkan::DecoratePositionInvariant(input);
    ASSERT_TRUE(patched);
    std::vector<u32> expected = input;
    // Five header words and the four of the position decoration put the new one at index 9. The
    // module grows from 13 to 16 words.
    expected.insert(expected.begin() + 9, {3u << 16 | kOpDecorate, 5, 18});
    EXPECT_EQ(*patched, expected);
}

TEST(InvariantPosition, LeavesOtherModulesAlone) {
    EXPECT_FALSE(Vulkan::DecoratePositionInvariant(HandWrittenModule(true)));
    std::vector<u32> header_only{0x07230203, 0x00010000, 0, 10, 0};
    EXPECT_FALSE(Vulkan::DecoratePositionInvariant(header_only));
    std::vector<u32> wrong_magic = HandWrittenModule(false);
    wrong_magic[0] = 0x12345678;
    EXPECT_FALSE(Vulkan::DecoratePositionInvariant(wrong_magic));
    std::vector<u32> overrun = HandWrittenModule(false);
    overrun.back() = 3;
    // The last instruction claims nine words where four remain, so a walk that trusted the length
    // would read past the end.
    overrun[overrun.size() - 4] = 9u << 16 | 59;
    EXPECT_FALSE(Vulkan::DecoratePositionInvariant(overrun));
    std::vector<u32> zero_count = HandWrittenModule(false);
    // The upper half is now zero, a length of no words. A walk that added it would stay on this
    // instruction forever.
    zero_count[5] = kOpDecorate;
    EXPECT_FALSE(Vulkan::DecoratePositionInvariant(zero_count));
}

TEST(InvariantPosition, CompiledShaderIsPatchedValidatedAndLoaded) {
    setenv("QUARN_INVARIANT_POSITION", "1", 1);
    const std::vector<u32> words = CompileVertexShader(true);
    // Stops here if the compiler failed and left less than a header plus one word.
    ASSERT_GT(words.size(), 5u);
    const auto patched = Vulkan::DecoratePositionInvariant(words);
    ASSERT_TRUE(patched);
    // One OpDecorate of three words, and nothing else, was added.
    EXPECT_EQ(patched->size(), words.size() + 3);

    const fs::path binary = TempPath("quarn-patched") += ".spv";
    WriteWords(binary, *patched);
    const std::string validate = "spirv-val " + binary.string();
    EXPECT_EQ(std::system(validate.c_str()), 0);
    // The exit status of the pipe is that of grep, zero only if the word was found.
    const std::string disassemble = "spirv-dis " + binary.string() + " | grep -q 'Invariant'";
    EXPECT_EQ(std::system(disassemble.c_str()), 0);
    fs::remove(binary);

    // Started before the instance and the modules are made, so the notice is caught whenever it is
    // printed.
    testing::internal::CaptureStdout();
    const auto instance_owner = VulkanTest::MakeInstance();
    const Vulkan::Instance& instance = *instance_owner;
    // Gets the original words, not the patched ones, so the notice has to come from the patching
    // CompileSPV does itself.
    const vk::ShaderModule module = Vulkan::CompileSPV(words, instance.GetDevice());
    // A position inside the output block is left as it is.
    const std::vector<u32> block_words = CompileVertexShader(false);
    EXPECT_FALSE(Vulkan::DecoratePositionInvariant(block_words));
    const vk::ShaderModule block_module = Vulkan::CompileSPV(block_words, instance.GetDevice());
    // Ends the capture before the checks, so that their failure messages reach the console.
    const std::string printed = ::Test::CapturedStdout();
    EXPECT_TRUE(module);
    EXPECT_TRUE(block_module);
    instance.GetDevice().destroyShaderModule(block_module);
    EXPECT_NE(printed.find("GPU: vertex positions computed invariantly (QUARN_INVARIANT_POSITION=1)\n"),
              std::string::npos);
    // The caller owns the modules and must destroy them while the instance, and with it the
    // device, still exists.
    instance.GetDevice().destroyShaderModule(module);
}

TEST(InvariantPosition, OnlyALeadingOneTurnsItOn) {
    // Begins with a letter and not with 1, so the patch stays off and no notice appears, while the
    // module must still load.
    setenv("QUARN_INVARIANT_POSITION", "true", 1);
    testing::internal::CaptureStdout();
    const auto instance_owner = VulkanTest::MakeInstance();
    const Vulkan::Instance& instance = *instance_owner;
    const vk::ShaderModule module = Vulkan::CompileSPV(CompileVertexShader(true), instance.GetDevice());
    const std::string printed = ::Test::CapturedStdout();
    EXPECT_TRUE(module);
    EXPECT_EQ(printed.find("invariantly"), std::string::npos);
    instance.GetDevice().destroyShaderModule(module);
}

} // namespace
