/*
 * Checks the effect of scalar instructions by translating them one at a time and evaluating the
 * block on a simulated wave. Each table row names an instruction by its assembly text, which is
 * looked up in one shared assembled program. The row's first function prepares registers, masks or
 * memory on a fresh Wave, the block runs, and its second function inspects the outcome. A separate
 * test passes an explicit address to the translator, as its result depends on where the
 * instruction sits.
 */
#include <functional>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/frontend/translate/translate_fixture.h"

namespace {

using GcnTestEval::Wave;
using TranslateTest::AssembledProgram;
using TranslateTest::Translation;

// The program is static because the tests keep references to instructions inside it while
// translating.
const AssembledProgram& ScalarOpsProgram() {
    static const AssembledProgram program{"scalar_ops"};
    return program;
}

struct ScalarCase {
    // Must match an instruction present in the assembled program, since Find searches by this
    // text. Several rows may share a text and differ only in their inputs.
    const char* text;
    // Runs on a newly made Wave before evaluation; it may be empty when the instruction takes only
    // constants.
    std::function<void(Wave&)> setup;
    // Sees the wave after evaluation. Its expectations are non-fatal, so one row can report a
    // wrong result and a wrong SCC together.
    std::function<void(const Wave&)> check;
};

// The two masks overlap only in part, so AND, XNOR and the EXEC operations give distinct results:
// kMaskA & kMaskB is 0x00F0'0000'00FF'0001. kMaskA has 8 + 16 + 1 = 25 bits set, the count the
// s_bcnt1_i32_b64 row expects.
constexpr u64 kMaskA = 0xF0F0'0000'FFFF'0001ull;
constexpr u64 kMaskB = 0x0FF0'1234'00FF'0003ull;

// A 64-bit operand s[n:n+1] keeps its low word in the lower register.
void SetSgprPair(Wave& w, u32 reg, u64 value) {
    w.SetS(reg, static_cast<u32>(value));
    w.SetS(reg + 1, static_cast<u32>(value >> 32));
}

u64 SgprPair(const Wave& w, u32 reg) {
    // The upper word is widened before the shift; shifting a 32-bit value by 32 would be
    // undefined.
    return w.S(reg) | (u64{w.S(reg + 1)} << 32);
}

// SCC is always written, so no row depends on its default. Passing true serves two purposes: it is
// the carry or borrow into s_addc_u32 and s_subb_u32, as in 9 - 5 - 1 = 3, and elsewhere it proves
// that an instruction really clears SCC instead of leaving it alone.
void Ab(Wave& w, u32 a, u32 b, bool scc = false) {
    w.SetS(0, a);
    w.SetS(1, b);
    w.scc = Wave::Splat(scc);
}

// SCC means carry or borrow for the unsigned sums but signed overflow for the _i32 ones:
// 0xFFFFFFFF + 1 sets it in s_add_u32 and clears it in s_add_i32. Shift counts and bit numbers
// wrap at the operand width, so 33 shifts a 32-bit value by 1, 64 + 40 shifts a 64-bit one by 40,
// and bit 35 means bit 3. Bit-field extracts take the offset from the low bits and the width from
// bit 16 up: (5 << 16) | 11 reads five bits from bit 11, so 0xF800 gives 0x1F, or -1 when signed.
const ScalarCase kScalarCases[] = {
    // Carries and SCC.
    {"s_add_u32 s2, s0, s1", [](Wave& w) { Ab(w, 0xFFFFFFFF, 1); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0u); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_add_u32 s2, s0, s1", [](Wave& w) { Ab(w, 5, 7, true); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 12u); EXPECT_EQ(w.scc[0], 0u); }},
    {"s_addc_u32 s2, s0, s1", [](Wave& w) { Ab(w, 0xFFFFFFFF, 0, true); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0u); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_addc_u32 s2, s0, s1", [](Wave& w) { Ab(w, 3, 4, true); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 8u); EXPECT_EQ(w.scc[0], 0u); }},
    {"s_sub_u32 s2, s0, s1", [](Wave& w) { Ab(w, 1, 2); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0xFFFFFFFFu); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_subb_u32 s2, s0, s1", [](Wave& w) { Ab(w, 5, 5, true); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0xFFFFFFFFu); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_subb_u32 s2, s0, s1", [](Wave& w) { Ab(w, 9, 5, true); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 3u); EXPECT_EQ(w.scc[0], 0u); }},
    {"s_add_i32 s2, s0, s1", [](Wave& w) { Ab(w, 0x7FFFFFFF, 1); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0x80000000u); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_add_i32 s2, s0, s1", [](Wave& w) { Ab(w, 0xFFFFFFFF, 1); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0u); EXPECT_EQ(w.scc[0], 0u); }},
    {"s_sub_i32 s2, s0, s1", [](Wave& w) { Ab(w, 0x80000000, 1); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0x7FFFFFFFu); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_min_u32 s2, s0, s1", [](Wave& w) { Ab(w, 6, 6); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 6u); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_max_i32 s2, s0, s1", [](Wave& w) { Ab(w, 0xFFFFFFFF, 2); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 2u); EXPECT_EQ(w.scc[0], 0u); }},
    // Inline constants and literals.
    {"s_mov_b32 s2, -16", [](Wave&) {}, [](const Wave& w) { EXPECT_EQ(w.S(2), 0xFFFFFFF0u); }},
    {"s_mov_b32 s2, 64", [](Wave&) {}, [](const Wave& w) { EXPECT_EQ(w.S(2), 64u); }},
    {"s_mov_b32 s2, 1.0", [](Wave&) {}, [](const Wave& w) { EXPECT_EQ(w.S(2), 0x3F800000u); }},
    {"s_mov_b32 s2, -4.0", [](Wave&) {}, [](const Wave& w) { EXPECT_EQ(w.S(2), 0xC0800000u); }},
    {"s_mov_b32 s2, 0x12345678", [](Wave&) {},
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0x12345678u); }},
    {"s_mov_b32 s2, src_scc", [](Wave& w) { w.scc = Wave::Splat(1); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 1u); }},
    {"s_mov_b32 s2, exec_hi", [](Wave& w) { w.SetExecMask(kMaskA); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0xF0F00000u); }},
    {"s_mov_b64 s[2:3], -1", [](Wave&) {},
     [](const Wave& w) { EXPECT_EQ(SgprPair(w, 2), ~u64{0}); }},
    {"s_mov_b64 s[2:3], 0.5", [](Wave&) {},
     [](const Wave& w) { EXPECT_EQ(SgprPair(w, 2), 0x3FE0000000000000ull); }},
    {"s_cselect_b64 s[2:3], s[4:5], s[6:7]",
     [](Wave& w) { SetSgprPair(w, 4, kMaskA); SetSgprPair(w, 6, kMaskB); w.scc = Wave::Splat(0); },
     [](const Wave& w) { EXPECT_EQ(SgprPair(w, 2), kMaskB); }},
    // Logic.
    {"s_and_b32 s2, s0, s1", [](Wave& w) { Ab(w, 0xF0, 0x0F, true); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0u); EXPECT_EQ(w.scc[0], 0u); }},
    {"s_andn2_b32 s2, s0, s1", [](Wave& w) { Ab(w, 0xFF, 0x0F); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0xF0u); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_nand_b32 s2, s0, s1", [](Wave& w) { Ab(w, 0xFFFFFFFF, 0xFFFFFFFF, true); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0u); EXPECT_EQ(w.scc[0], 0u); }},
    {"s_xor_b32 s2, s0, s1", [](Wave& w) { Ab(w, 0xFF, 0x0F); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0xF0u); EXPECT_EQ(w.scc[0], 1u); }},
    // SCC of a lane-mask operation is each invocation's own bit.
    {"s_and_b64 s[2:3], exec, vcc",
     [](Wave& w) {
         w.SetExecMask(kMaskA);
         // VCC is held as two words outside the SGPR array, so SetSgprPair cannot fill it; each
         // word is splatted to all lanes.
         w.vcc_lo = Wave::Splat(static_cast<u32>(kMaskB));
         w.vcc_hi = Wave::Splat(static_cast<u32>(kMaskB >> 32));
     },
     [](const Wave& w) {
         EXPECT_EQ(SgprPair(w, 2), kMaskA & kMaskB);
         // MaskOf gathers SCC across lanes. Bit 0 is set in both masks, so lane 0 gets 1; bit 1 is
         // set only in kMaskB, so lane 1 gets 0. Testing a single lane would miss an SCC computed
         // from the whole 64-bit result.
         EXPECT_EQ(Wave::MaskOf(w.scc), kMaskA & kMaskB);
     }},
    {"s_xnor_b64 s[2:3], s[4:5], s[6:7]",
     [](Wave& w) { SetSgprPair(w, 4, kMaskA); SetSgprPair(w, 6, kMaskB); },
     [](const Wave& w) {
         // Bits equal in both inputs become 1: bit 2 is clear in both and gives 1, while bit 1
         // differs and gives 0.
         EXPECT_EQ(SgprPair(w, 2), ~(kMaskA ^ kMaskB));
         EXPECT_EQ(Wave::MaskOf(w.scc), ~(kMaskA ^ kMaskB));
     }},
    {"s_not_b32 s2, s0", [](Wave& w) { Ab(w, 0xFFFFFFFF, 0, true); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0u); EXPECT_EQ(w.scc[0], 0u); }},
    // Shifts and bit fields.
    {"s_lshl_b32 s2, s0, s1", [](Wave& w) { Ab(w, 3, 33); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 6u); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_ashr_i32 s2, s0, s1", [](Wave& w) { Ab(w, 0x80000000, 4); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0xF8000000u); }},
    {"s_lshl_b64 s[2:3], s[4:5], s1", [](Wave& w) { SetSgprPair(w, 4, 1); w.SetS(1, 64 + 40); },
     [](const Wave& w) { EXPECT_EQ(SgprPair(w, 2), u64{1} << 40); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_ashr_i64 s[2:3], s[4:5], s1",
     [](Wave& w) { SetSgprPair(w, 4, 0x8000000000000000ull); w.SetS(1, 60); },
     [](const Wave& w) { EXPECT_EQ(SgprPair(w, 2), 0xFFFFFFFFFFFFFFF8ull); }},
    {"s_bfm_b32 s2, s0, s1", [](Wave& w) { Ab(w, 4, 8); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0xF00u); }},
    {"s_mul_i32 s2, s0, s1", [](Wave& w) { Ab(w, 0xFFFFFFFD, 7); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), static_cast<u32>(-21)); }},
    {"s_bfe_u32 s2, s0, s1", [](Wave& w) { Ab(w, 0x0000F800, (5u << 16) | 11); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0x1Fu); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_bfe_i32 s2, s0, s1", [](Wave& w) { Ab(w, 0x0000F800, (5u << 16) | 11); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0xFFFFFFFFu); }},
    {"s_absdiff_i32 s2, s0, s1", [](Wave& w) { Ab(w, 3, 10); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 7u); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_wqm_b64 s[2:3], s[4:5]", [](Wave& w) { SetSgprPair(w, 2, 77); SetSgprPair(w, 4, kMaskA); },
     [](const Wave& w) { EXPECT_EQ(SgprPair(w, 2), 77u); }},
    {"s_brev_b32 s2, s0", [](Wave& w) { Ab(w, 1, 0); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0x80000000u); }},
    {"s_bcnt1_i32_b64 s2, s[4:5]", [](Wave& w) { SetSgprPair(w, 4, kMaskA); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 25u); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_ff1_i32_b32 s2, s0", [](Wave& w) { Ab(w, 0x50, 0); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 4u); }},
    {"s_ff1_i32_b64 s2, s[4:5]", [](Wave& w) { SetSgprPair(w, 4, u64{1} << 50); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 50u); }},
    {"s_flbit_i32_b32 s2, s0", [](Wave& w) { Ab(w, 0x00010000, 0); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 15u); }},
    {"s_flbit_i32_b32 s2, s0", [](Wave& w) { Ab(w, 0, 0); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0xFFFFFFFFu); }},
    {"s_flbit_i32_b64 s2, s[4:5]", [](Wave& w) { SetSgprPair(w, 4, u64{1} << 40); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 23u); }},
    {"s_bitset1_b32 s2, s0", [](Wave& w) { w.SetS(2, 1); Ab(w, 35, 0); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0x9u); }},
    {"s_bitset0_b64 s[4:5], s0", [](Wave& w) { SetSgprPair(w, 4, ~u64{0}); Ab(w, 40, 0); },
     [](const Wave& w) { EXPECT_EQ(SgprPair(w, 4), ~(u64{1} << 40)); }},
    // Save EXEC: the destination, also the source, is read before it gets the old EXEC.
    {"s_and_saveexec_b64 s[4:5], s[4:5]",
     [](Wave& w) { w.SetExecMask(kMaskA); SetSgprPair(w, 4, kMaskB); },
     [](const Wave& w) {
         // The pair now holds the EXEC from before the instruction, replacing the source kMaskB.
         EXPECT_EQ(SgprPair(w, 4), kMaskA);
         // Shows that the source was read first: had the old EXEC been saved before that, the AND
         // would combine kMaskA with itself and leave EXEC unchanged.
         EXPECT_EQ(w.ExecMask(), kMaskA & kMaskB);
         EXPECT_EQ(Wave::MaskOf(w.scc), kMaskA & kMaskB);
     }},
    {"s_orn2_saveexec_b64 s[4:5], s[6:7]",
     [](Wave& w) { w.SetExecMask(kMaskA); SetSgprPair(w, 6, kMaskB); },
     [](const Wave& w) {
         EXPECT_EQ(SgprPair(w, 4), kMaskA);
         // The inverted operand is the old EXEC, not the source. Bit 2, clear in both masks,
         // therefore ends up set, while bit 24, set only in kMaskA, ends up clear.
         EXPECT_EQ(w.ExecMask(), kMaskB | ~kMaskA);
     }},
    {"s_abs_i32 s2, s0", [](Wave& w) { Ab(w, 0xFFFFFFF9, 0); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 7u); EXPECT_EQ(w.scc[0], 1u); }},
    // Compares.
    {"s_cmp_lt_i32 s0, s1", [](Wave& w) { Ab(w, 0xFFFFFFFF, 1); },
     [](const Wave& w) { EXPECT_EQ(w.scc[0], 1u); }},
    {"s_cmp_lt_u32 s0, s1", [](Wave& w) { Ab(w, 0xFFFFFFFF, 1); },
     [](const Wave& w) { EXPECT_EQ(w.scc[0], 0u); }},
    {"s_cmp_lg_u32 s0, s1", [](Wave& w) { Ab(w, 4, 4, true); },
     [](const Wave& w) { EXPECT_EQ(w.scc[0], 0u); }},
    {"s_bitcmp1_b32 s0, s1", [](Wave& w) { Ab(w, 0x8, 35); },
     [](const Wave& w) { EXPECT_EQ(w.scc[0], 1u); }},
    {"s_bitcmp0_b64 s[4:5], s1", [](Wave& w) { SetSgprPair(w, 4, u64{1} << 45); w.SetS(1, 45); },
     [](const Wave& w) { EXPECT_EQ(w.scc[0], 0u); }},
    // 16-bit immediates, sign-extended for the unsigned compares too.
    {"s_movk_i32 s2, 0x8000", [](Wave&) {},
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0xFFFF8000u); }},
    {"s_cmovk_i32 s2, 0x7fff", [](Wave& w) { w.SetS(2, 9); w.scc = Wave::Splat(0); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 9u); }},
    {"s_cmovk_i32 s2, 0x7fff", [](Wave& w) { w.SetS(2, 9); w.scc = Wave::Splat(1); },
     [](const Wave& w) { EXPECT_EQ(w.S(2), 0x7FFFu); }},
    {"s_cmpk_lt_u32 s0, 0xffff", [](Wave& w) { Ab(w, 0xFFFFFFFE, 0); },
     [](const Wave& w) { EXPECT_EQ(w.scc[0], 1u); }},
    {"s_cmpk_gt_i32 s0, 0xfffe", [](Wave& w) { Ab(w, 0xFFFFFFFF, 0); },
     [](const Wave& w) { EXPECT_EQ(w.scc[0], 1u); }},
    {"s_addk_i32 s0, 0x7fff", [](Wave& w) { Ab(w, 0x7FFFFFFF, 0); },
     [](const Wave& w) { EXPECT_EQ(w.S(0), 0x80007FFEu); EXPECT_EQ(w.scc[0], 1u); }},
    {"s_mulk_i32 s0, 0xfffd", [](Wave& w) { Ab(w, 5, 0); },
     [](const Wave& w) { EXPECT_EQ(w.S(0), static_cast<u32>(-15)); }},
    // Scalar memory.
    {"s_load_dwordx2 s[8:9], s[0:1], 0x3",
     [](Wave& w) { w.memory = {{3, 30}, {4, 40}}; },
     [](const Wave& w) { EXPECT_EQ(w.S(8), 30u); EXPECT_EQ(w.S(9), 40u); }},
    {"s_buffer_load_dwordx4 s[8:11], s[4:7], s2",
     [](Wave& w) {
         // An offset in a register counts bytes, whereas wave.memory is keyed by dword, so 12
         // selects key 3. The immediate offsets in the neighbouring rows, 0x3 and 0x1234, are
         // already dword indices.
         w.SetS(2, 12);
         w.memory = {{3, 3}, {4, 4}, {5, 5}, {6, 6}};
     },
     [](const Wave& w) {
         for (u32 i = 0; i < 4; ++i) {
             // Consecutive dwords land in consecutive registers: key 3 in s8 up to key 6 in s11.
             EXPECT_EQ(w.S(8 + i), 3 + i);
         }
     }},
    {"s_buffer_load_dword s8, s[4:7], 0x1234", [](Wave& w) { w.memory = {{0x1234, 11}}; },
     [](const Wave& w) { EXPECT_EQ(w.S(8), 11u); }},
};

class ScalarSemantics : public testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarSemantics, MatchesTheInstruction) {
    const ScalarCase& c = GetParam();
    Translation t;
    const Shader::Gcn::GcnInst& inst = ScalarOpsProgram().Find(c.text);
    // Translates just this instruction, so every register it reads comes from the row's setup or
    // the Wave's initial state.
    t.Translate(std::span{&inst, 1});
    // Fatal on purpose: if the translator gave up on the instruction, checking the wave would only
    // produce misleading mismatches.
    ASSERT_FALSE(t.info.untranslated);
    Wave wave;
    // Setup has to finish before Run, and the check has to follow it, because both work on this
    // same wave.
    c.setup(wave);
    wave.Run(*t.block);
    c.check(wave);
}

INSTANTIATE_TEST_SUITE_P(Scalar, ScalarSemantics, testing::ValuesIn(kScalarCases),
                         [](const testing::TestParamInfo<ScalarCase>& info) {
                             // The index is passed along because rows can repeat a text, such as
                             // the two s_add_u32 ones, and GoogleTest requires unique parameter
                             // names.
                             return TranslateTest::CaseName(info.param.text, info.index);
                         });

// The program counter a GETPC sees is the address just past it.
TEST(ScalarFlow, GetPcReadsTheFollowingAddress) {
    Translation t;
    const Shader::Gcn::GcnInst& inst = ScalarOpsProgram().Find("s_getpc_b64 s[2:3]");
    // Uses the translator directly so that the test can choose the starting address.
    Shader::Gcn::Translator translator = t.MakeTranslator();
    // The instruction starts at 0x40 and takes four bytes, so the address after it is 0x44.
    translator.Translate(t.block, 0x40, Shader::IR::Condition::True, std::span{&inst, 1});
    Wave wave;
    wave.Run(*t.block);
    EXPECT_EQ(wave.S(2), 0x44u);
    // The result is a 64-bit address in s[2:3]; its upper word must be written as zero for such a
    // small address.
    EXPECT_EQ(wave.S(3), 0u);
}

} // namespace
