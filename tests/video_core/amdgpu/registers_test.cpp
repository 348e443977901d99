/*
 * Checks the register file: its defaults, the typed views that decode raw registers, and the bulk
 * write path that tracks dirty blocks. Most tests put raw values in the register array, or fill a
 * view struct directly, and compare decoded fields and derived sizes. Bulk writes go through
 * WriteRegisters, which clips to the file and marks the blocks it touches. Out-of-range indices
 * and invalid formats are expected to assert, so those checks set a global flag that makes asserts
 * throw and clear it again.
 */
#include <bit>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "video_core/amdgpu/registers.h"

namespace {

using namespace AmdGpu;
using Sw = CompSwizzle;

// The register array is too large to be put on the stack lightly. Tests also rely on registers
// they have not written reading as zero.
std::unique_ptr<Regs> MakeRegs() {
    return std::make_unique<Regs>();
}

TEST(Registers, ClearStateDefaults) {
    auto regs = MakeRegs();
    // Stale values in registers whose default is zero: SetDefaults has to reset the whole file,
    // not just store the non-zero defaults.
    regs->reg_array[0x1234] = 7;
    regs->reg_array[0xA318] = 7;
    regs->SetDefaults();
    const std::pair<u32, u32> cases[]{
        {0xA080, 0},          {0xA081, 0x80000000}, {0xA08C, 0xAA99AAAA}, {0xA0B5, 0x3F800000},
        {0xA0D4, 0x2A00161A}, {0xA0D5, 0},          {0xA00D, 0x40004000}, {0xA204, 0x00090000},
        {0xA2FD, 0x3F800000}, {0xA316, 0xE},        {0xA317, 0x10},       {0x1234, 0},
        {0xA318, 0},
    };
    for (const auto& [reg, value] : cases) {
        SCOPED_TRACE(reg);
        EXPECT_EQ(regs->reg_array[reg], value);
    }
}

TEST(Registers, ViewsReadTheirRegisters) {
    auto regs = MakeRegs();
    auto& r = regs->reg_array;
    // Color targets are 15 registers apart from 0xA318, so 15 * 3 reaches target 3; info is its
    // register 4 and attrib its register 5.
    r[0xA318 + 15 * 3 + 4] = (10u << 2) | (1u << 7) | (6u << 8) | (2u << 11) | (1u << 31);
    // The sample count is stored as a power of two: 3 at bit 15 gives 8 samples.
    r[0xA318 + 15 * 3 + 5] = 14u | (3u << 15);
    r[0xA318 + 15 * 3 + 11] = 0x11111111;
    r[0xA318 + 15 * 3 + 12] = 0x22222222;
    r[0xA010] = 3u | (1u << 2) | (5u << 20) | (1u << 29);
    r[0xA014] = 0x123;
    // Pitch and height are stored in 8-pixel tiles minus one: (15 + 1) * 8 = 128 and (7 + 1) * 8 =
    // 64.
    r[0xA016] = 15u | (7u << 11);
    r[0xA200] = 1u << 2;
    // The program address is stored shifted right by 8, so low 0x12345678 and high 0xAB give
    // 0xAB'1234'5678'00. User data begins 64 registers into the compute block.
    r[0x2E00 + 12] = 0x12345678;
    r[0x2E00 + 13] = 0xAB;
    r[0x2E00 + 64 + 15] = 99;
    // Graphics stages are 0x40 registers apart, and their user data starts 4 registers after the
    // program address.
    r[0x2C08 + 0x40 * 4 + 4 + 2] = 77;

    const ColorBuffer cb = regs->GetColorBuffer(3);
    EXPECT_EQ(cb.GetDataFmt(), DataFormat::Format8_8_8_8);
    EXPECT_EQ(cb.info.linear_general, 1u);
    EXPECT_EQ(cb.GetNumberFmt(), NumberFormat::Srgb);
    EXPECT_EQ(cb.info.comp_swap, 2u);
    EXPECT_EQ(cb.info.alt_tile_mode, 1u);
    EXPECT_EQ(cb.attrib.tile_mode_index, 14u);
    EXPECT_EQ(cb.NumSamples(), 8u);
    EXPECT_EQ(cb.clear_word0, 0x11111111u);
    EXPECT_EQ(cb.clear_word1, 0x22222222u);

    const DepthBuffer db = regs->GetDepthBuffer();
    EXPECT_EQ(db.z_info.format, DepthBuffer::ZFormat::Z32Float);
    EXPECT_EQ(db.NumSamples(), 2u);
    EXPECT_EQ(db.z_info.tile_mode_index, 5u);
    EXPECT_EQ(db.z_info.tile_surface_enable, 1u);
    EXPECT_EQ(db.ZWriteAddress(), 0x12300u);
    EXPECT_EQ(db.Pitch(), 128u);
    EXPECT_EQ(db.Height(), 64u);
    EXPECT_EQ(regs->GetDepthControl().depth_write_enable, 1u);

    const ComputeProgram compute = regs->GetComputeProgram();
    EXPECT_EQ(compute.Address(), 0xAB'1234'5678'00ull);
    EXPECT_EQ(compute.user_data[15], 99u);
    EXPECT_EQ(regs->ProgramFor(4).user_data[2], 77u);
}

// Each view reads the registers it lays over, and a read after a write sees
// the new value whichever way the register was written.
TEST(Registers, EveryViewFollowsTheWritesToItsRegisters) {
    auto regs = MakeRegs();
    // All ones shows that a view keeps every bit of its register, including those without a
    // meaning here.
    for (const u32 value : {0x1u, 0x00C0FFEEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        auto& r = regs->reg_array;
        r[Reg::DbDepthView] = value;
        r[Reg::DbDepthControl] = value;
        r[Reg::CbColorControl] = value;
        r[Reg::VgtGsOutPrimType] = value;
        WriteRegisters(*regs, Reg::VgtShaderStagesEn, std::vector<u32>{value}, nullptr);
        WriteRegisters(*regs, Reg::CbBlend0Control + 7, std::vector<u32>{value}, nullptr);
        // Register 14 is the last one of target 7, so this checks both the stride and the full
        // length of the view.
        WriteRegisters(*regs, Reg::CbColor0Base + 15 * 7 + 14, std::vector<u32>{value}, nullptr);
        r[Reg::ComputeDispatchInitiator + 79] = value;
        r[Reg::SpiShaderPgmLoPs + 0x40 * 5 + 19] = value;

        EXPECT_EQ(std::bit_cast<u32>(regs->GetDepthView()), value);
        EXPECT_EQ(std::bit_cast<u32>(regs->GetDepthControl()), value);
        EXPECT_EQ(std::bit_cast<u32>(regs->GetColorControl()), value);
        EXPECT_EQ(regs->GetGsOutPrimitiveType().raw, value);
        EXPECT_EQ(regs->GetStageEnable().raw, value);
        EXPECT_EQ(std::bit_cast<u32>(regs->GetBlendControl(7)), value);
        EXPECT_EQ(regs->GetColorBuffer(7).reserved, value);
        EXPECT_EQ(regs->GetComputeProgram().user_data[15], value);
        EXPECT_EQ(regs->ProgramFor(5).user_data[15], value);
    }
    quarn_assert_throws = true;
    // Eight color targets and six program stages exist, so 8 and 6 are the first indices past the
    // end.
    EXPECT_THROW(regs->GetColorBuffer(8), std::runtime_error);
    EXPECT_THROW(regs->GetBlendControl(8), std::runtime_error);
    EXPECT_THROW(regs->ProgramFor(6), std::runtime_error);
    quarn_assert_throws = false;
}

TEST(Registers, ProgramAddressKeepsBits8To47) {
    auto regs = MakeRegs();
    // Only 8 bits of the high register count: the low one supplies bits 8 to 39, the high one bits
    // 40 to 47. Stage 0 still reads 0, so the write to stage 1 did not reach its neighbour.
    regs->reg_array[0x2C08 + 0x40] = 0xFFFFFFFF;
    regs->reg_array[0x2C09 + 0x40] = 0xFFFFFFFF;
    EXPECT_EQ(regs->ProgramFor(1).Address(), 0xFFFF'FFFF'FF00ull);
    EXPECT_EQ(regs->ProgramFor(0).Address(), 0u);
}

TEST(Registers, ShaderSettings) {
    auto regs = MakeRegs();
    // VGPRs are allocated in groups of four, stored minus one: (3 + 1) * 4 = 16. The two rounding
    // modes are separate fields at bits 12 and 14, given different values so that a swap would
    // show.
    regs->reg_array[0x2C0A] = 3u | (2u << 12) | (1u << 14) | (3u << 16) | (2u << 24);
    regs->reg_array[0x2C0B] = 9u << 1;
    const ShaderSettings settings = regs->ProgramFor(0).settings;
    EXPECT_EQ(settings.NumVgprs(), 16u);
    EXPECT_EQ(settings.fp_round_mode32, FpRoundMode::MinInf);
    EXPECT_EQ(settings.fp_round_mode64, FpRoundMode::PlusInf);
    EXPECT_EQ(settings.fp_denorm_mode32, FpDenormMode::InOutAllow);
    EXPECT_EQ(settings.vgpr_comp_cnt, 2u);
    EXPECT_EQ(settings.num_user_regs, 9u);
}

TEST(Registers, DepthSliceSize) {
    DepthBuffer db{};
    db.z_info.format = DepthBuffer::ZFormat::Z32Float;
    db.z_info.num_samples = 1;
    // The field holds the last tile index: 16 tiles of 64 pixels are 1024 pixels. At 4 bytes and 2
    // samples that is 8192 bytes; as Z16 with one sample, 2048.
    db.depth_slice.slice_tile_max = 15;
    EXPECT_EQ(db.GetDepthSliceSize(), 8192u);
    db.z_info.format = DepthBuffer::ZFormat::Z16;
    db.z_info.num_samples = 0;
    EXPECT_EQ(db.GetDepthSliceSize(), 2048u);
    db.z_info.format = DepthBuffer::ZFormat::Invalid;
    quarn_assert_throws = true;
    EXPECT_THROW(db.GetDepthSliceSize(), std::runtime_error);
    quarn_assert_throws = false;
}

TEST(Registers, StageEnable) {
    struct Case {
        u32 raw;
        u32 stage;
        bool enabled;
    };
    // Stages 0 and 1 count as enabled whatever the register holds. Stages 3 and 5 have two bits
    // each and either one enables them; the last case sets all bits except those of stage 5.
    const Case cases[]{
        {0, 0, true},        {0, 1, true},   {0, 2, false},       {1u << 5, 2, true},
        {1u << 3, 3, true},  {1u << 4, 3, true}, {0, 3, false},   {1u << 2, 4, true},
        {1u << 1, 5, true},  {1u << 0, 5, true}, {~(3u), 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.raw << " stage " << c.stage);
        EXPECT_EQ(ShaderStageEnable{c.raw}.IsStageEnabled(c.stage), c.enabled);
    }
    quarn_assert_throws = true;
    EXPECT_THROW(ShaderStageEnable{0}.IsStageEnabled(6), std::runtime_error);
    quarn_assert_throws = false;
}

TEST(Registers, GsOutputPrimitiveType) {
    // One 6-bit field per stream, holding 1, 2, 0 and 3. Unless bit 27 is set, all four streams
    // take the type of stream 0.
    const u32 per_stream = 1u | (2u << 6) | (0u << 12) | (3u << 18);
    for (u32 stream = 0; stream < 4; ++stream) {
        EXPECT_EQ(GsOutPrimitiveType{per_stream}.GetPrimitiveType(stream), 1u);
    }
    const GsOutPrimitiveType unique{per_stream | (1u << 27)};
    EXPECT_EQ(unique.GetPrimitiveType(1), 2u);
    EXPECT_EQ(unique.GetPrimitiveType(2), 0u);
    EXPECT_EQ(unique.GetPrimitiveType(3), 3u);
    quarn_assert_throws = true;
    EXPECT_THROW(unique.GetPrimitiveType(4), std::runtime_error);
    quarn_assert_throws = false;
}

// The other fields stay zero; the swizzle cases vary just the format and the swap.
ColorBuffer TargetOf(DataFormat format, u32 comp_swap) {
    ColorBuffer cb{};
    cb.info.format = static_cast<u32>(format);
    cb.info.comp_swap = comp_swap;
    return cb;
}

TEST(Registers, ColorTargetSwizzle) {
    struct Case {
        DataFormat format;
        u32 comp_swap;
        CompMapping expected;
    };
    // The four swaps of 8_8_8_8 show the plain orders. Packed formats such as 5_6_5 or 10_10_10_2
    // differ from them even at swap 0, because their own component order is combined with the
    // swap. Components the format lacks read as zero.
    const Case cases[]{
        {DataFormat::Format8_8_8_8, 0, {Sw::Red, Sw::Green, Sw::Blue, Sw::Alpha}},
        {DataFormat::Format8_8_8_8, 1, {Sw::Blue, Sw::Green, Sw::Red, Sw::Alpha}},
        {DataFormat::Format8_8_8_8, 2, {Sw::Alpha, Sw::Blue, Sw::Green, Sw::Red}},
        {DataFormat::Format8_8_8_8, 3, {Sw::Alpha, Sw::Red, Sw::Green, Sw::Blue}},
        {DataFormat::Format5_6_5, 0, {Sw::Blue, Sw::Green, Sw::Red, Sw::Zero}},
        {DataFormat::Format8_8, 1, {Sw::Red, Sw::Alpha, Sw::Zero, Sw::Zero}},
        // A one-component target whose swap selects w reads x.
        {DataFormat::Format8, 3, {Sw::Red, Sw::Zero, Sw::Zero, Sw::Zero}},
        {DataFormat::Format32, 1, {Sw::Green, Sw::Zero, Sw::Zero, Sw::Zero}},
        {DataFormat::Format10_10_10_2, 0, {Sw::Alpha, Sw::Blue, Sw::Green, Sw::Red}},
        {DataFormat::Format4_4_4_4, 0, {Sw::Green, Sw::Blue, Sw::Alpha, Sw::Red}},
        // No components: nothing to select.
        {DataFormat::FormatInvalid, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<u32>(c.format) << " swap " << c.comp_swap);
        EXPECT_EQ(TargetOf(c.format, c.comp_swap).Swizzle(), c.expected);
    }
}

TEST(Registers, WritesMarkTheirBlocksAndStayInsideTheFile) {
    auto regs = MakeRegs();
    RegDirty dirty;
    const std::vector<u32> values(40, 5);
    // Blocks cover 32 registers. Forty values from 0xA01F end at 0xA046, touching the blocks at
    // 0xA000, 0xA020 and 0xA040, so a write can dirty a block through a single register.
    EXPECT_EQ(WriteRegisters(*regs, 0xA01F, values, &dirty), 40u);
    EXPECT_EQ(regs->reg_array[0xA01F + 39], 5u);
    EXPECT_TRUE(dirty.IsDirty(0xA000));
    EXPECT_TRUE(dirty.IsDirty(0xA020));
    EXPECT_TRUE(dirty.IsDirty(0xA046));
    EXPECT_FALSE(dirty.IsDirty(0xA060));
    EXPECT_EQ(dirty.blocks.count(), 3u);

    dirty.Clear();
    // A write that runs over the end is cut, not rejected: the three registers that fit are
    // written and the return value says so.
    EXPECT_EQ(WriteRegisters(*regs, kNumRegs - 3, values, &dirty), 3u);
    EXPECT_EQ(regs->reg_array[kNumRegs - 1], 5u);
    EXPECT_TRUE(dirty.blocks.test(RegDirty::kNumBlocks - 1));
    EXPECT_EQ(WriteRegisters(*regs, kNumRegs, values, &dirty), 0u);
    // Start plus length wraps around 32 bits here, to 0x18; the bounds check must not take that
    // for a valid end.
    EXPECT_EQ(WriteRegisters(*regs, 0xFFFFFFF0u, values, nullptr), 0u);

    // The dirty set still holds the last block from the clipped write. A count of one shows that
    // this huge range is cut to that same block.
    dirty.MarkRange(0xCFFF, 0xFFFFFFFFu);
    EXPECT_EQ(dirty.blocks.count(), 1u);
}

} // namespace
