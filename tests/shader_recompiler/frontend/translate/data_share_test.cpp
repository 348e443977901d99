/*
 * Checks how data share and lane instructions turn into IR. Instructions are looked up by their
 * assembly text in a shared assembled program, run through a Translation, and the resulting block
 * is compared as dumped text lines. A table covers compute shaders with exact listings, and
 * separate tests cover quad permutes, pixel shaders, where registers stand in for shared memory,
 * and an opcode without a translation. The stage and runtime info have to be set before
 * translating, because the output depends on them.
 */
#include <gmock/gmock.h>

#include "shader_recompiler/frontend/translate/translate_fixture.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace {

using Shader::HwStage;
using Shader::IR::IrTest::FailureText;
using Shader::IR::IrTest::LoggedBy;
using TranslateTest::AssembledProgram;
using TranslateTest::DumpLines;
using TranslateTest::Translation;
using testing::ElementsAreArray;
using testing::HasSubstr;

// Built on the first call and then reused, so the tests look up instructions in one program.
const AssembledProgram& DataShareProgram() {
    static const AssembledProgram program{"data_share"};
    return program;
}

// Translates the instructions in one call and in the given order, so they share one block and one
// run of value numbers. Flags such as info.untranslated stay in t for the caller to check.
std::vector<std::string> Translate(Translation& t, const std::vector<std::string>& texts) {
    std::vector<Shader::Gcn::GcnInst> insts;
    for (const std::string& text : texts) {
        insts.push_back(DataShareProgram().Find(text));
    }
    t.Translate(insts);
    return DumpLines(*t.block);
}

// The text is both the lookup key and the source of the test name. The lines must be the full dump
// in order, because they are matched element by element.
struct DsCase {
    std::string text;
    std::vector<std::string> lines;
};

class DataShareShapes : public testing::TestWithParam<DsCase> {};

std::string CaseName(const testing::TestParamInfo<DsCase>& info) {
    return TranslateTest::CaseName(info.param.text, info.index);
}

TEST_P(DataShareShapes, Translates) {
    Translation t;
    t.info.hw_stage = HwStage::Compute;
    EXPECT_THAT(Translate(t, {GetParam().text}), ElementsAreArray(GetParam().lines));
    EXPECT_FALSE(t.info.untranslated);
}

// Paired offsets count elements and are scaled to bytes: with stride 64, offset0:1 gives 1 * 64 *
// 4 = 256, and for plain 64-bit pairs offset1:2 gives 2 * 8 = 16. A single offset such as 772 is
// used as it stands, and a zero offset still emits the IAdd32. Shared writes and register sets
// have no result, so they take no value number. ds_append takes its base from the upper 16 bits of
// M0, adds 8 and shifts right by 2 to turn bytes into a dword index.
INSTANTIATE_TEST_SUITE_P(
    DataShare, DataShareShapes,
    testing::Values(
        // Stride 64: element offsets count groups of 64 dwords.
        DsCase{"ds_write2st64_b32 v0, v1, v2 offset0:1 offset1:2",
               {"%1 = GetVectorRegister VGPR0", "%2 = IAdd32 %1, #256",
                "%3 = GetVectorRegister VGPR1", "WriteSharedU32 %2, %3", "%4 = IAdd32 %1, #512",
                "%5 = GetVectorRegister VGPR2", "WriteSharedU32 %4, %5"}},
        DsCase{"ds_write2_b64 v0, v[2:3], v[4:5] offset0:1 offset1:2",
               {"%1 = GetVectorRegister VGPR0", "%2 = IAdd32 %1, #8",
                "%3 = GetVectorRegister VGPR2", "%4 = GetVectorRegister VGPR3",
                "%5 = CompositeConstructU32x2 %3, %4", "%6 = PackUint2x32 %5",
                "WriteSharedU64 %2, %6", "%7 = IAdd32 %1, #16", "%8 = GetVectorRegister VGPR4",
                "%9 = GetVectorRegister VGPR5", "%10 = CompositeConstructU32x2 %8, %9",
                "%11 = PackUint2x32 %10", "WriteSharedU64 %7, %11"}},
        DsCase{"ds_write_b32 v0, v1 offset:772",
               {"%1 = GetVectorRegister VGPR0", "%2 = IAdd32 %1, #772",
                "%3 = GetVectorRegister VGPR1", "WriteSharedU32 %2, %3"}},
        DsCase{"ds_read2_b64 v[4:7], v0 offset0:1 offset1:2",
               {"%1 = GetVectorRegister VGPR0", "%2 = IAdd32 %1, #8", "%3 = LoadSharedU64 %2",
                "%4 = UnpackUint2x32 %3", "%5 = CompositeExtractU32x2 %4, #0",
                "SetVectorRegister VGPR4, %5", "%6 = CompositeExtractU32x2 %4, #1",
                "SetVectorRegister VGPR5, %6", "%7 = IAdd32 %1, #16", "%8 = LoadSharedU64 %7",
                "%9 = UnpackUint2x32 %8", "%10 = CompositeExtractU32x2 %9, #0",
                "SetVectorRegister VGPR6, %10", "%11 = CompositeExtractU32x2 %9, #1",
                "SetVectorRegister VGPR7, %11"}},
        DsCase{"ds_swizzle_b32 v5, v1 offset:swizzle(SWAP,1)",
               {"%1 = GetVectorRegister VGPR1", "%2 = LaneId", "%3 = ShuffleXor %1, #1",
                "SetVectorRegister VGPR5, %3"}},
        DsCase{"ds_swizzle_b32 v5, v1 offset:swizzle(QUAD_PERM,0,0,0,0)",
               {"%1 = GetVectorRegister VGPR1", "%2 = LaneId", "%3 = QuadBroadcast %1, #0",
                "SetVectorRegister VGPR5, %3"}},
        DsCase{"ds_inc_u32 v0, v1 offset:4",
               {"%1 = GetVectorRegister VGPR0", "%2 = IAdd32 %1, #4",
                "%3 = GetVectorRegister VGPR1", "%4 = SharedAtomicInc32 %2, %3"}},
        // The returning forms wrap at the data operand too, and give the
        // old value to the destination.
        DsCase{"ds_inc_rtn_u32 v5, v0, v1 offset:8",
               {"%1 = GetVectorRegister VGPR0", "%2 = IAdd32 %1, #8",
                "%3 = GetVectorRegister VGPR1", "%4 = SharedAtomicInc32 %2, %3",
                "SetVectorRegister VGPR5, %4"}},
        DsCase{"ds_dec_rtn_u32 v5, v0, v1",
               {"%1 = GetVectorRegister VGPR0", "%2 = IAdd32 %1, #0",
                "%3 = GetVectorRegister VGPR1", "%4 = SharedAtomicDec32 %2, %3",
                "SetVectorRegister VGPR5, %4"}},
        DsCase{"ds_min_i32 v0, v1",
               {"%1 = GetVectorRegister VGPR0", "%2 = IAdd32 %1, #0",
                "%3 = GetVectorRegister VGPR1", "%4 = SharedAtomicSMin32 %2, %3"}},
        DsCase{"ds_append v5 offset:8",
               {"%1 = GetM0", "%2 = BitFieldUExtract %1, #16, #16", "%3 = IAdd32 %2, #8",
                "%4 = ShiftRightLogical32 %3, #2", "%5 = GetExec", "%6 = DataAppend %4, %5",
                "SetVectorRegister VGPR5, %6"}},
        DsCase{"v_readlane_b32 s2, v1, s3",
               {"%1 = GetVectorRegister VGPR1", "%2 = GetScalarRegister SGPR3",
                "%3 = ReadLane %1, %2", "SetScalarRegister SGPR2, %3"}},
        DsCase{"v_writelane_b32 v1, s2, 3",
               {"%1 = GetVectorRegister VGPR1", "%2 = GetScalarRegister SGPR2",
                "%3 = WriteLane %1, %2, #3", "SetVectorRegister VGPR1, %3"}},
        DsCase{"v_readfirstlane_b32 s2, v1",
               {"%1 = GetVectorRegister VGPR1", "%2 = GetExec", "%3 = ReadFirstLane %1, %2",
                "SetScalarRegister SGPR2, %3"}}),
    CaseName);

// Quad mode with distinct selectors: each lane picks within its quad, so
// selectors 0, 1, 2, 3 leave every lane reading itself.
TEST(DataShare, QuadPermuteShufflesWithinTheQuad) {
    Translation t;
    const auto lines = Translate(t, {"ds_swizzle_b32 v5, v1 offset:swizzle(QUAD_PERM,0,1,2,3)"});
    // 228 is 0b11100100, the four selectors packed two bits each: 0 | 1 << 2 | 2 << 4 | 3 << 6.
    // With %4 at 4 the extract gives 2, the third selector.
    EXPECT_THAT(lines, testing::Contains("%5 = BitFieldUExtract #228, %4, #2"));
    EXPECT_THAT(lines, testing::Contains(HasSubstr("= Shuffle %1,")));
}

TEST(DataShare, PixelShadersKeepSharedMemoryInScratchRegisters) {
    Translation t;
    t.info.hw_stage = HwStage::Fragment;
    t.runtime_info.vgpr_alloc = 12;
    // Offset 512 resolves to the register numbered by vgpr_alloc, 12. The write and the read must
    // agree on it for the value to come back, and the address in v0 is not read at all.
    EXPECT_THAT(Translate(t, {"ds_write_b32 v0, v1 offset:512", "ds_read_b32 v5, v0 offset:512"}),
                ElementsAreArray({"%1 = GetVectorRegister VGPR1", "SetVectorRegister VGPR12, %1",
                                  "%2 = GetVectorRegister VGPR12", "SetVectorRegister VGPR5, %2"}));
    Translation misaligned;
    misaligned.info.hw_stage = HwStage::Fragment;
    // 516 is one dword past the offset accepted above, and it stops translation instead of being
    // rounded to a register.
    EXPECT_THAT(FailureText([&] { (void)Translate(misaligned, {"ds_write_b32 v0, v1 offset:516"}); }),
                HasSubstr("Unexpected shared memory offset alignment: 516"));
}

// Unlike ds_min_i32 in the table, the returning form is logged and flagged as untranslated.
// Translation does not stop, so t.info can still be read afterwards.
TEST(DataShare, ReturningSignedMinimumIsMissing) {
    Translation t;
    const std::string log = LoggedBy([&] { (void)Translate(t, {"ds_min_rtn_i32 v5, v0, v1"}); });
    EXPECT_THAT(log, HasSubstr("Unknown opcode DS_MIN_RTN_I32"));
    EXPECT_TRUE(t.info.untranslated);
}

} // namespace
