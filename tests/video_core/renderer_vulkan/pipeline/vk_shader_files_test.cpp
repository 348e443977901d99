// Stage keys, shader dumps and replacement files in the shader user folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_folder.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"

namespace Vulkan {
namespace {

// Opened in binary mode so no byte is translated. A file that can't be opened gives an empty
// vector, which then fails the caller's size assertion.
std::vector<char> ReadShaderFile(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, because an ofstream doesn't. An existing file is truncated, so
// writing the same path again replaces its whole contents.
void WriteShaderFile(const std::filesystem::path& path, const std::vector<char>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file{path, std::ios::binary};
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Resolved on each call, since every test that uses it first points the user paths at its own
// temporary folder.
std::filesystem::path ShaderFolder() {
    return Common::FS::GetUserPath(Common::FS::PathType::ShaderDir);
}

TEST(StageKey, MixesHashAndPermutation) {
    // With hash and permutation both zero the shifts and the xor drop out and only the constant is
    // left. The static_assert also requires StageKey to be usable at compile time.
    static_assert(StageKey(0, 0) == 0x9E3779B9);
    EXPECT_EQ(StageKey(0, 3), 0x9E3779BCu);
    const u64 hash = 0x1234;
    // For 0x1234 the sum is 0x123 + 0x1234000 + 0x9E3779B9 + 1 = 0x9F5ABADD, and the xor with the
    // hash gives 0x9F5AA8E9.
    EXPECT_EQ(StageKey(hash, 1), (((hash >> 4) + (hash << 12) + 0x9E3779B9 + 1) ^ hash));
    // Wraps in 64 bits.
    const u64 high = ~u64{0};
    EXPECT_EQ(StageKey(high, 0), (((high >> 4) + (high << 12) + 0x9E3779B9) ^ high));
}

TEST(ShaderFiles, DumpsWhileTheSwitchIsOn) {
    const ::Test::TempFolder root{"shader_files_dump"};
    Common::FS::InitUserPaths(root.Path());
    // The variable stays set for the rest of the process, so the test of the off state has to
    // clear it itself.
    setenv("QUARN_DUMP_SHADERS", "1", 1);
    const std::filesystem::path dumps = ShaderFolder() / "dumps";
    std::filesystem::remove_all(dumps);

    const std::vector<u32> code{0xBF810000, 0x12345678};
    DumpShader(code, 0xABC, Shader::HwStage::Compute, 2, "bin");
    DumpShader(code, 0x1234, Shader::HwStage::Vertex, 0, "spv");

    // The name is built from stage prefix, hash padded to sixteen hex digits, permutation and
    // extension.
    const std::vector<char> bytes = ReadShaderFile(dumps / "cs_0x0000000000000abc_2.bin");
    ASSERT_EQ(bytes.size(), 8u);
    // The second word, 0x12345678, must lie in the file in little-endian order.
    EXPECT_EQ(std::vector<char>(bytes.begin() + 4, bytes.end()),
              (std::vector<char>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_TRUE(std::filesystem::exists(dumps / "vs_0x0000000000001234_0.spv"));
}

TEST(ShaderFiles, NothingIsDumpedWhileTheSwitchIsOff) {
    const ::Test::TempFolder root{"shader_files_nodump"};
    Common::FS::InitUserPaths(root.Path());
    unsetenv("QUARN_DUMP_SHADERS");
    const std::filesystem::path dumps = ShaderFolder() / "dumps";
    std::filesystem::remove_all(dumps);
    DumpShader(std::vector<u32>{1, 2}, 0xABC, Shader::HwStage::Compute, 0, "bin");
    EXPECT_FALSE(std::filesystem::exists(dumps / "cs_0x0000000000000abc_0.bin"));
}

TEST(ShaderFiles, PatchesAreWholeWords) {
    const ::Test::TempFolder root{"shader_files_patch"};
    Common::FS::InitUserPaths(root.Path());
    const std::filesystem::path patch = ShaderFolder() / "patch";
    std::filesystem::remove_all(patch);

    // The folder is made by the first look-up, which finds no file.
    EXPECT_FALSE(GetShaderPatch(0x1234, Shader::HwStage::Vertex, 0, "spv").has_value());
    EXPECT_TRUE(std::filesystem::is_directory(patch));

    struct Case {
        std::size_t bytes;
        std::size_t words;
    };
    // Trailing bytes that don't fill a word are dropped: 10 bytes give 2 words and 3 bytes give
    // none, yet a file that exists still yields a value, if an empty one.
    for (const Case c : {Case{10, 2}, Case{3, 0}, Case{8, 2}}) {
        SCOPED_TRACE(c.bytes);
        std::vector<char> bytes(c.bytes);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Bytes count up from 1, so the first word reads 01 02 03 04, which is 0x04030201.
            bytes[i] = static_cast<char>(i + 1);
        }
        WriteShaderFile(patch / "vs_0x0000000000001234_0.spv", bytes);
        const auto words = GetShaderPatch(0x1234, Shader::HwStage::Vertex, 0, "spv");
        ASSERT_TRUE(words.has_value());
        ASSERT_EQ(words->size(), c.words);
        if (c.words > 0) {
            EXPECT_EQ((*words)[0], 0x04030201u);
            EXPECT_EQ((*words)[1], 0x08070605u);
        }
    }
    // The file for permutation 0 is still there, so this shows that the permutation takes part in
    // the look-up.
    EXPECT_FALSE(GetShaderPatch(0x1234, Shader::HwStage::Vertex, 1, "spv").has_value());
}

} // namespace
} // namespace Vulkan
