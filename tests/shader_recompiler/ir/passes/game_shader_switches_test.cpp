/*
 * Checks how environment switches change the cache tags, the gate functions and the rewriting of
 * one cloth loop. A case lists the variables to set and everything expected from them; the test
 * body sets them, queries the gates, then builds a counted loop with the cloth hash, runs
 * EffectLoopClampPass and compares the loop's bound and the printed text. The environment has to
 * be filled before the first query, since a switch keeps the value it was first read with.
 */
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"

// The game-fix switches away from their defaults. Each is read once per
// process, so every case runs in a process of its own with its switches set
// before anything reads them.
namespace PassTest {
namespace {

using namespace Shader::Optimization;

constexpr u64 kCloth = 0x809864d3;
constexpr u64 kEffect = 0x7d7e7206;
constexpr u64 kShadowFilter = 0x689d1af9;

struct SwitchCase {
    const char* name;
    // Variable names with their text values; a switch that is not listed keeps whatever the
    // process was started with, so the expectations assume a clean environment.
    std::vector<std::pair<const char*, const char*>> environment;
    bool safe_cloth;
    std::string cloth_tag;
    bool effect_clamp;
    bool shadow_clamp;
    // The cloth loop's bound after the pass: its opcode and immediate
    // operand, or nothing when it stays the loaded count; and the line.
    std::optional<std::pair<Opcode, u32>> bound;
    // The complete expected output including its newline, or empty when the pass must stay silent.
    std::string line;

    // googletest finds this through argument-dependent lookup and prints the case name instead of
    // the raw bytes of the struct.
    friend void PrintTo(const SwitchCase& c, std::ostream* os) {
        *os << c.name;
    }
};

class GameShaderSwitches : public testing::TestWithParam<SwitchCase> {};

TEST_P(GameShaderSwitches, TagsGatesAndTheClothLoop) {
    const SwitchCase& c = GetParam();
    for (const auto& [name, value] : c.environment) {
        ASSERT_EQ(setenv(name, value, 1), 0);
    }
    EXPECT_EQ(SafeCloth(kCloth), c.safe_cloth);
    EXPECT_EQ(SafeClothCacheTag(kCloth), c.cloth_tag);
    EXPECT_EQ(SafeClothCacheTag(0x1234), "");
    EXPECT_EQ(EffectLoopClamp(kEffect), c.effect_clamp);
    // Queried apart from kEffect because the two can differ: a test count with the clamp off turns
    // the gate on for the effect shader but not for the shadow filter.
    EXPECT_EQ(EffectLoopClamp(kShadowFilter), c.shadow_clamp);

    // entry -> header (counter phi; counter < loaded count) -> exit.
    TestProgram t;
    t.info.program_hash = kCloth;
    t.info.sw_stage = Shader::SwStage::Compute;
    std::vector<Block*> b = t.NewBlocks(3);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    Inst* const phi =
        &*b[1]->PrependNewInst(b[1]->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    IREmitter ir{*b[1]};
    const U32 count = ir.ReadConstBuffer(ir.Imm32(2u), ir.Imm32(3u), {});
    const U1 test = ir.ILessThan(U32{Value{phi}}, count, false);
    phi->AddPhiOperand(b[0], Value{0u});
    phi->AddPhiOperand(b[1], ir.IAdd(U32{Value{phi}}, ir.Imm32(1u)));
    t.Finish();
    testing::internal::CaptureStdout();
    EffectLoopClampPass(t.program);
    const std::string out = testing::internal::GetCapturedStdout();
    // Read from the comparison after the pass, since the pass swaps this operand and leaves the
    // comparison in place.
    const Value bound = test.Inst()->Arg(1);
    if (!c.bound) {
        EXPECT_EQ(bound, Value{count});
    } else {
        ASSERT_FALSE(bound.IsImmediate());
        EXPECT_EQ(bound.Inst()->GetOpcode(), c.bound->first);
        EXPECT_EQ(bound.Inst()->Arg(0), Value{count});
        EXPECT_EQ(bound.Inst()->Arg(1), Value{c.bound->second});
    }
    EXPECT_EQ(out, c.line);
}

// The numbers show how values are read and used. A cap of 0x40 is parsed as hexadecimal and
// appears in decimal as _cap64, while the default 4096 adds nothing to the tag. A test bound of 5
// with the cap off uses a maximum, so a loaded count of 2 is raised to 5 and a count of 9 stays 9.
// The effect switches leave the cloth result alone. Case names become test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, GameShaderSwitches,
    testing::Values(
        SwitchCase{"ClothOff", {{"QUARN_SAFE_CLOTH", "0"}}, false, "", true, true,
                   std::nullopt, ""},
        SwitchCase{"ClothOffWithATestBound",
                   {{"QUARN_SAFE_CLOTH", "0"}, {"QUARN_TEST_CLOTH_BOUND", "5"}},
                   false,
                   "_tb5",
                   true,
                   true,
                   std::pair{Opcode::UMax32, 5u},
                   "GPU: cloth solver 0x809864d3: 1 loop count(s) NOT capped [test count "
                   "forced] (QUARN_SAFE_CLOTH)\n"},
        SwitchCase{"ClothCapOf0x40", {{"QUARN_SAFE_CLOTH_CAP", "0x40"}}, true, "_sc3_cap64",
                   true, true, std::pair{Opcode::UMin32, 64u},
                   "GPU: cloth solver 0x809864d3: 1 loop count(s) capped (QUARN_SAFE_CLOTH)\n"},
        SwitchCase{"ClothExitAndDivergeTests",
                   {{"QUARN_SAFE_CLOTH_EXIT", "1"}, {"QUARN_TEST_CLOTH_DIVERGE", "0x1"}},
                   true,
                   "_sc3_td_ue",
                   true,
                   true,
                   std::pair{Opcode::UMin32, 4096u},
                   "GPU: cloth solver 0x809864d3: 1 loop count(s) capped (QUARN_SAFE_CLOTH)\n"},
        SwitchCase{"EffectClampOff", {{"QUARN_EFFECT_LOOP_CLAMP", "0"}}, true, "_sc3", false,
                   false, std::pair{Opcode::UMin32, 4096u},
                   "GPU: cloth solver 0x809864d3: 1 loop count(s) capped (QUARN_SAFE_CLOTH)\n"},
        SwitchCase{"EffectClampOffWithATestCount",
                   {{"QUARN_EFFECT_LOOP_CLAMP", "0"}, {"QUARN_TEST_EFFECT_LOOP_COUNT", "3"}},
                   true,
                   "_sc3",
                   true,
                   false,
                   std::pair{Opcode::UMin32, 4096u},
                   "GPU: cloth solver 0x809864d3: 1 loop count(s) capped (QUARN_SAFE_CLOTH)\n"}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return std::string{info.param.name}; });

} // namespace
} // namespace PassTest
