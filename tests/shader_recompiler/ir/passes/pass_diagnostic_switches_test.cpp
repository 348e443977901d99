#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "host/scoped_env.h"
#include "shader_recompiler/ir/passes/resource_patching_fixture.h"

// Diagnostic switches of the passes that are read on every call: each case
// sets its switch for the call alone.
namespace PassTest {
namespace {

constexpr u64 kExtentDebugShader = 0x8f067540;

// Two loads of one V# (stride 4, base 0x2000, data and number format 4):
// the first at scalar offset 8 and instruction offset 12, the second at an
// unknown scalar offset. Returns what patching printed.
std::string PatchTwoLoads(u64 hash) {
    TestProgram t;
    t.info.program_hash = hash;
    SetUserData(t, {0x2000, 4u << 16, 0, BufferDword3(4, 4, 0, 0, false)});
    IREmitter ir{*t.NewBlock()};
    const Value vsharp = Sharp4(ir, 0);
    BufferInstInfo flags{};
    flags.offset = 12;
    const Value known = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(8u));
    const Value unknown = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), Ud(ir, 5));
    (void)ir.LoadBufferU32(1, vsharp, known, flags);
    (void)ir.LoadBufferU32(1, vsharp, unknown, BufferInstInfo{});
    testing::internal::CaptureStdout();
    DiscoverAndPatch(t);
    return testing::internal::GetCapturedStdout();
}

TEST(PassDiagnosticSwitches, ExtentDebugTracesTheOneShadersBufferExtents) {
    const u32 opcode = static_cast<u32>(Opcode::LoadBufferU32);
    char expected[512];
    std::snprintf(expected, sizeof(expected),
                  "Extent debug: binding 0 opcode %u bytes 4 voffset_en 0 soffset_imm 1 known 1 "
                  "inst_offset 12 extent before 0; typed 0 inst fmt 0, V# raw dfmt 4 nfmt 4 fmt 4 "
                  "stride 4 base 0x2000\n"
                  "Extent debug: binding 0 opcode %u bytes 4 voffset_en 0 soffset_imm 0 known 0 "
                  "inst_offset 0 extent before 0x18; typed 0 inst fmt 0, V# raw dfmt 4 nfmt 4 "
                  "fmt 4 stride 4 base 0x2000\n",
                  opcode, opcode);
    {
        ::Test::ScopedEnv on{"QUARN_EXTENT_DEBUG", "1"};
        EXPECT_EQ(PatchTwoLoads(kExtentDebugShader), expected);
        EXPECT_EQ(PatchTwoLoads(0x1234), "");
    }
    ::Test::ScopedEnv off{"QUARN_EXTENT_DEBUG", nullptr};
    EXPECT_EQ(PatchTwoLoads(kExtentDebugShader), "");
}

} // namespace
} // namespace PassTest
