/*
 * Pins the tiling tables and the calculations built on them, from single table rows up to the bank
 * swizzle of a whole image descriptor. The middle tests follow the path an image takes: tile mode,
 * element bits and samples select a macro tile mode, whose bank figures then give the macro tile's
 * extent. Values outside the tables are tested twice, once with failed assertions turned into
 * exceptions and once for the exit code and message of a process that ends. The assertion switch
 * is shared by the whole process, so the test that sets it also clears it.
 */
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling/tiling.h"

namespace {

using namespace AmdGpu;

TEST(Tiling, TileModeTable) {
    EXPECT_EQ(NameOf(TileMode::DisplayLinearGeneral), "DisplayLinearGeneral");
    EXPECT_EQ(NameOf(TileMode::Thick3DXThick), "Thick3DXThick");
    // The name lookup accepts values without a row, both the gap at 27 to 30 and 40 beyond the
    // table, and answers with an empty string. The other lookups stop on such values.
    for (const u32 hole : {27u, 28u, 29u, 30u, 40u}) {
        EXPECT_EQ(NameOf(TileMode{hole}), "") << hole;
    }
    EXPECT_EQ(GetArrayMode(TileMode::DisplayLinearGeneral), ArrayMode::ArrayLinearGeneral);
    EXPECT_EQ(GetSampleSplit(TileMode::DisplayLinearGeneral), 1u);
    EXPECT_EQ(GetTileSplitHw(TileMode::DisplayLinearGeneral), 64u);
    EXPECT_EQ(GetPipeConfig(TileMode::DisplayLinearGeneral), PipeConfig::P2);
    EXPECT_EQ(GetArrayMode(TileMode::Thin3DThinPrt), ArrayMode::Array3DTiledThin1);
    // Despite its name, this tile mode maps to a plain 3D array mode, so code must ask the array
    // mode and not infer the answer from the name.
    EXPECT_FALSE(IsPrt(GetArrayMode(TileMode::Thin3DThinPrt)));
    EXPECT_EQ(GetMicroTileMode(TileMode::Thick2DXThick), MicroTileMode::Thick);
    EXPECT_EQ(GetPipeConfig(TileMode::Thick3DThickPrt), PipeConfig::P8_32x32_8x16);
    EXPECT_EQ(GetAltPipeConfig(TileMode::Depth2DThin64), PipeConfig::P16_32x32_8x16);
    EXPECT_EQ(GetTileSplitHw(TileMode::Depth2DThinPrt1K), 1024u);
}

TEST(Tiling, ArrayModeTable) {
    EXPECT_TRUE(IsMacroTiled(ArrayMode::ArrayPrtTiledThin1));
    EXPECT_TRUE(IsMacroTiled(ArrayMode::ArrayPrtTiledThick));
    EXPECT_FALSE(IsMacroTiled(ArrayMode::Array1DTiledThick));
    EXPECT_TRUE(IsPrt(ArrayMode::ArrayPrt3DTiledThick));
    EXPECT_FALSE(IsPrt(ArrayMode::Array3DTiledThick));
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::Array2DTiledXThick), 8u);
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::ArrayPrt2DTiledThick), 4u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P2), 2u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P8_32x32_16x16), 8u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P16_32x32_8x16), 16u);
}

TEST(Tiling, MacroTileModeTable) {
    EXPECT_EQ(GetBankWidth(MacroTileMode::Mode15), 1u);
    EXPECT_EQ(GetBankHeight(MacroTileMode::Mode8), 8u);
    EXPECT_EQ(GetNumBanks(MacroTileMode::Mode5), 4u);
    EXPECT_EQ(GetMacrotileAspect(MacroTileMode::Mode0), 4u);
    EXPECT_EQ(GetAltBankHeight(MacroTileMode::Mode2), 2u);
    EXPECT_EQ(GetAltNumBanks(MacroTileMode::Mode8), 16u);
    EXPECT_EQ(GetAltMacrotileAspect(MacroTileMode::Mode9), 2u);
}

TEST(Tiling, TileSplit) {
    // A depth tile mode carries its own fixed split, so the element size makes no difference.
    for (const u32 bits : {8u, 32u, 128u}) {
        EXPECT_EQ(CalculateTileSplit(TileMode::Depth2DThin1K, ArrayMode::Array2DTiledThin1,
                                     MicroTileMode::Depth, bits),
                  1024u);
    }
    const auto thin = [](u32 bits) {
        return CalculateTileSplit(TileMode::Thin2DThin, ArrayMode::Array2DTiledThin1,
                                  MicroTileMode::Thin, bits);
    };
    // An 8x8 thin tile takes 64, 256 and 1024 bytes at these sizes. The expected splits fit twice
    // that amount held between 256 and 1024: 128 rises to 256, 512 stays, and 2048 drops to 1024.
    EXPECT_EQ(thin(8), 256u);
    EXPECT_EQ(thin(32), 512u);
    EXPECT_EQ(thin(128), 1024u);
}

TEST(Tiling, MacroTileMode) {
    struct Case {
        TileMode tile_mode;
        u32 bits;
        u32 samples;
        MacroTileMode expected;
    };
    // The expected row is the base-2 logarithm of the tile's bytes over 64, after the tile split
    // has limited them, plus 8 for the PRT modes. Display2DThin at 32 bits takes 64 x 4 = 256
    // bytes, hence row 2. The 64-byte split of Depth2DThin64 cuts the same tile down to row 0.
    // Sixteen samples in Depth2DThin1K would take 4096 bytes, but the 1024-byte split gives row 4.
    const Case cases[]{
        {TileMode::Display2DThin, 32, 1, MacroTileMode::Mode2},
        {TileMode::Depth2DThin64, 32, 1, MacroTileMode::Mode0},
        {TileMode::Display2DThinPrt, 8, 1, MacroTileMode::Mode8},
        {TileMode::Display2DThin, 32, 4, MacroTileMode::Mode3},
        {TileMode::Thick2DXThick, 32, 1, MacroTileMode::Mode4},
        {TileMode::Depth2DThin1K, 32, 16, MacroTileMode::Mode4},
        // Four-bit elements of single-sampled thin tiles fill less than the
        // smallest footprint and use its row.
        {TileMode::Display2DThin, 4, 1, MacroTileMode::Mode0},
        {TileMode::Display2DThinPrt, 4, 1, MacroTileMode::Mode8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << NameOf(c.tile_mode) << " " << c.bits << "x" << c.samples);
        EXPECT_EQ(CalculateMacrotileMode(c.tile_mode, c.bits, c.samples), c.expected);
    }
}

// Macro tile width and height in elements, as image sizing derives them.
std::pair<u32, u32> MacroTileExtent(TileMode tile_mode, u32 bits, bool alternate) {
    // The sample count is fixed at 1, so the extents tested below cover single-sampled images
    // only.
    const MacroTileMode m = CalculateMacrotileMode(tile_mode, bits, 1);
    const u32 pipes =
        GetPipeCount(alternate ? GetAltPipeConfig(tile_mode) : GetPipeConfig(tile_mode));
    // Pipes, aspect, bank height and banks must all come from the same set, regular or alternate;
    // mixing them would give an extent that matches neither. Bank width has one table for both.
    const u32 aspect = alternate ? GetAltMacrotileAspect(m) : GetMacrotileAspect(m);
    const u32 bank_height = alternate ? GetAltBankHeight(m) : GetBankHeight(m);
    const u32 banks = alternate ? GetAltNumBanks(m) : GetNumBanks(m);
    // The aspect trades height for width and leaves the area alone. Row 0 has aspect 4, so a
    // 256-wide macro tile leaves 256 / (8 x 4) = 8 for bank width times pipes. Multiplying before
    // the division keeps the integer result from being cut short.
    return {8 * GetBankWidth(m) * pipes * aspect, 8 * bank_height * banks / aspect};
}

TEST(Tiling, MacroTileExtentsOfTellingRows) {
    using Extent = std::pair<u32, u32>;
    struct Row {
        TileMode tile_mode;
        bool alternate;
        Extent by_bits[5];
    };
    // Depth2DThin64 never changes because its split holds it at row 0. Thick tiles are four
    // elements deep, so they start at the extent that thin display tiles reach at 32 bits and
    // arrive at 64x64 by 32 bits instead of 128.
    const Row rows[]{
        {TileMode::Display2DThin, false, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}},
        {TileMode::Depth2DThin64, false, {{256, 128}, {256, 128}, {256, 128}, {256, 128}, {256, 128}}},
        {TileMode::Thick2DThick, false, {{128, 64}, {128, 64}, {64, 64}, {64, 64}, {64, 64}}},
        {TileMode::Display2DThin, true, {{256, 128}, {256, 128}, {128, 128}, {128, 128}, {128, 64}}},
    };
    for (const Row& row : rows) {
        for (u32 column = 0; column < 5; ++column) {
            // The columns stand for 8, 16, 32, 64 and 128 bits.
            const u32 bits = 8u << column;
            SCOPED_TRACE(testing::Message() << NameOf(row.tile_mode) << " alt " << row.alternate
                                            << " " << bits << " bits");
            EXPECT_EQ(MacroTileExtent(row.tile_mode, bits, row.alternate), row.by_bits[column]);
        }
    }
}

TEST(Tiling, OutOfTableValuesStop) {
    // Without this switch the first failed assertion would end the test process.
    quarn_assert_throws = true;
    EXPECT_THROW(GetArrayMode(TileMode{27}), std::runtime_error);
    EXPECT_THROW(GetTileSplitHw(TileMode{32}), std::runtime_error);
    EXPECT_THROW(GetNumBanks(MacroTileMode{16}), std::runtime_error);
    EXPECT_THROW(GetBankWidth(MacroTileMode{16}), std::runtime_error);
    EXPECT_THROW(IsMacroTiled(ArrayMode{16}), std::runtime_error);
    EXPECT_THROW(GetPipeCount(PipeConfig{3}), std::runtime_error);
    // Sample counts must be powers of two from 1 to 16, element sizes must lie within 1 to 128
    // bits, and the tile mode must be macro-tiled. Each call from here on breaks one of these
    // rules.
    EXPECT_THROW(CalculateMacrotileMode(TileMode::Display2DThin, 32, 3), std::runtime_error);
    EXPECT_THROW(CalculateMacrotileMode(TileMode::Display2DThin, 32, 0), std::runtime_error);
    EXPECT_THROW(CalculateMacrotileMode(TileMode::Display2DThin, 32, 32), std::runtime_error);
    EXPECT_THROW(CalculateMacrotileMode(TileMode::Display2DThin, 0, 1), std::runtime_error);
    EXPECT_THROW(CalculateMacrotileMode(TileMode::Display2DThin, 129, 1), std::runtime_error);
    EXPECT_THROW(CalculateMacrotileMode(TileMode::Display1DThin, 32, 1), std::runtime_error);
    // The expectations above do not return early on failure, so this reset is reached and later
    // tests get the ending behaviour back.
    quarn_assert_throws = false;
}

TEST(TilingDeathTest, UnknownTileModeMessage) {
    // The call runs in a child process, which must exit with code 23 and print the message to
    // stderr. This works only while failed assertions do not throw.
    EXPECT_EXIT(GetArrayMode(TileMode{29}), testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown tile mode = 29");
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Display2DThin, 200, 1),
                testing::ExitedWithCode(23), "Assertion Failed!\nInvalid bpp 200");
}

TEST(Tiling, BankSwizzleOfDescriptors) {
    // The descriptor finds its tiling rules through what was installed, so this must come before
    // the first query.
    InstallTilingRules();
    Image image{};
    // With all address bits set, the swizzle equals the bank count less one: 7 shows eight banks
    // and 0xF shows sixteen.
    image.base_address = 0xFFF;
    image.alt_tile_mode = 1;
    image.type = static_cast<u64>(ImageType::Color2D);
    image.tiling_index = static_cast<u64>(TileMode::Display2DThin);
    image.data_format = static_cast<u64>(DataFormat::Format8_8_8_8);
    // 32-bit single-sampled: macro tile mode 2, eight alternate banks.
    EXPECT_EQ(image.GetBankSwizzle(), 0x7u);
    image.data_format = static_cast<u64>(DataFormat::Format32_32_32_32);
    // 128-bit: mode 4, eight banks.
    EXPECT_EQ(image.GetBankSwizzle(), 0x7u);
    image.data_format = static_cast<u64>(DataFormat::Format11_11_10);
    EXPECT_EQ(image.GetBankSwizzle(), 0x7u);
    // Four-bit block elements no longer end the process.
    image.data_format = static_cast<u64>(DataFormat::FormatBc1);
    EXPECT_EQ(image.GetBankSwizzle(), 0x7u);
    image.tiling_index = static_cast<u64>(TileMode::Display2DThinPrt);
    image.data_format = static_cast<u64>(DataFormat::Format8);
    // A PRT mode at 8 bits selects macro tile mode 8, which has sixteen alternate banks.
    EXPECT_EQ(image.GetBankSwizzle(), 0xFu);
    image.tiling_index = static_cast<u64>(TileMode::Display1DThin);
    // 1D tiling has no banks to swizzle, so the result is zero even with the alternate bit set.
    EXPECT_EQ(image.GetBankSwizzle(), 0u);
}

} // namespace
