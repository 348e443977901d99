// Geometry copy shaders assembled by llvm-mc, read for their ring layout.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_code.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader {
namespace {

using IR::Attribute;
using IR::IrTest::FailureText;

// Word indices in copy_shader.s.
constexpr size_t kShiftWord = 6;
constexpr size_t kFirstLoadHigh = 9;
constexpr size_t kPositionExportHigh = 19;

using SlotMap = std::map<u32, std::pair<Attribute, u32>>;

TEST(CopyShader, RingOffsetsMapToTheirExports) {
    const CopyShaderData data = ParseCopyShader(GcnTestData::LoadGcnCode("copy_shader"));
    // Offsets from a constant 0, s_movk plus s_addk with the load's own 4,
    // a literal move, a shift and a bit-field mask.
    const SlotMap expected{
        {0x0, {Attribute::Position0, 0}},   {0x144, {Attribute::Position0, 1}},
        {0x200, {Attribute::Position0, 2}}, {0x100, {Attribute::Position0, 3}},
        {0xF00, {Attribute::Param3, 0}},
    };
    EXPECT_EQ(data.slot_map, expected);
    EXPECT_EQ(data.param_count, 4u);
    EXPECT_EQ(data.slot_vertices, 0x100u >> 6);
    EXPECT_EQ(data.vertex_dwords, 5u);
}

TEST(CopyShader, PositionOnlyCopyShader) {
    const CopyShaderData data =
        ParseCopyShader(GcnTestData::LoadGcnCode("copy_shader_position"));
    EXPECT_EQ(data.slot_map, (SlotMap{{0x0, {Attribute::Position0, 0}}}));
    EXPECT_EQ(data.param_count, 0u);
    EXPECT_EQ(data.slot_vertices, 0u);
    EXPECT_EQ(data.vertex_dwords, 1u);
}

TEST(CopyShader, ExportFromAHighRegisterIsNotMapped) {
    std::vector<u32> words = GcnTestData::LoadGcnCode("copy_shader");
    // exp pos0 v70, v2, v3, v4: v70 is no ring value.
    words[kPositionExportHigh] = (words[kPositionExportHigh] & ~0xFFu) | 70u;
    const CopyShaderData data = ParseCopyShader(words);
    EXPECT_FALSE(data.slot_map.contains(0x0));
    EXPECT_EQ(data.slot_map.size(), 4u);
}

TEST(CopyShader, MalformedCopyShadersStop) {
    const std::vector<u32> good = GcnTestData::LoadGcnCode("copy_shader");
    const auto patched = [&good](size_t index, u32 mask, u32 bits) {
        std::vector<u32> words = good;
        words[index] = (words[index] & ~mask) | bits;
        return words;
    };
    const struct {
        const char* name;
        std::vector<u32> words;
        const char* message;
    } cases[] = {
        {"no marker", patched(0, 0xFFFFFFFF, 0xBE8003FF),
         "Assertion Failed!\nFirst instruction is not s_mov_b32 vcc_hi, #imm"},
        {"empty", {}, "First instruction is not s_mov_b32 vcc_hi, #imm"},
        // buffer_load_dword v64: past the ring offsets kept per VGPR.
        {"load into v64", patched(kFirstLoadHigh, 0xFF00, 64u << 8),
         "Assertion Failed!\noffsets array for geometry shaders is too short"},
        // The offset register s9 was never given a value.
        {"unknown offset", patched(kFirstLoadHigh, 0xFF000000, 9u << 24), "Assertion Failed!"},
        // s_lshl_b32 s6, s1, 6: a shift of a register.
        {"shift of a register", patched(kShiftWord, 0xFF, 1), "Assertion Failed!"},
    };
    for (const auto& test : cases) {
        const std::string log = FailureText([&] { ParseCopyShader(test.words); });
        EXPECT_NE(log.find(test.message), std::string::npos) << test.name << ": " << log;
    }
}

} // namespace
} // namespace Shader
