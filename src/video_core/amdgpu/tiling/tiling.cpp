/*
 * Answers tiling questions from two constant tables, one indexed by tile mode and one by macro
 * tile mode, and derives the macro tile mode from element size and sample count. Accessors reach
 * the tables through InfoOf or ArrayModeIndex, which check the range before indexing; NameOf
 * instead answers an unknown mode with an empty name. The derivation runs from tile mode to array
 * mode, then to tile bytes, tile split and finally a bank table row. InstallTilingRules publishes
 * four of these functions as callbacks on raw integer codes.
 */
#include "video_core/amdgpu/tiling/tiling.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/assert.h"
#include "video_core/amdgpu/tiling_services.h"

namespace AmdGpu {

namespace {

// The two split fields have different units. sample_split is a factor applied to the one-sample
// tile size of non-depth modes, while tile_split_hw is a byte count that CalculateTileSplit takes
// as it stands for depth modes.
struct TileModeInfo {
    std::string_view name;
    ArrayMode array_mode;
    MicroTileMode micro_tile_mode;
    PipeConfig pipe_config;
    PipeConfig alt_pipe_config;
    u32 sample_split;
    u32 tile_split_hw;
};

using AM = ArrayMode;
using MT = MicroTileMode;
using PC = PipeConfig;

constexpr u32 kNumTileModeRows = 32;
// The default-constructed name is empty, which is how IsTileMode tells a gap in the table from a
// real mode.
constexpr TileModeInfo kNoTileMode{};

// A row's position is its TileMode value, so rows must not be reordered or dropped. The four
// kNoTileMode rows fill 27 to 30 and keep DisplayLinearGeneral at 31.
constexpr std::array<TileModeInfo, kNumTileModeRows> kTileModes{{
    {"Depth2DThin64", AM::Array2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {"Depth2DThin128", AM::Array2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 128},
    {"Depth2DThin256", AM::Array2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 256},
    {"Depth2DThin512", AM::Array2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 512},
    {"Depth2DThin1K", AM::Array2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 1024},
    {"Depth1DThin", AM::Array1DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {"Depth2DThinPrt256", AM::ArrayPrt2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 256},
    {"Depth2DThinPrt1K", AM::ArrayPrt2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 1024},
    {"DisplayLinearAligned", AM::ArrayLinearAligned, MT::Display, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {"Display1DThin", AM::Array1DTiledThin1, MT::Display, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {"Display2DThin", AM::Array2DTiledThin1, MT::Display, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 2, 64},
    {"DisplayThinPrt", AM::ArrayPrtTiledThin1, MT::Display, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 2, 64},
    {"Display2DThinPrt", AM::ArrayPrt2DTiledThin1, MT::Display, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 2, 64},
    {"Thin1DThin", AM::Array1DTiledThin1, MT::Thin, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {"Thin2DThin", AM::Array2DTiledThin1, MT::Thin, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 2, 64},
    {"Thin3DThin", AM::Array3DTiledThin1, MT::Thin, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 2, 64},
    {"ThinThinPrt", AM::ArrayPrtTiledThin1, MT::Thin, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 2, 64},
    {"Thin2DThinPrt", AM::ArrayPrt2DTiledThin1, MT::Thin, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 2, 64},
    // Named partially resident, but the hardware table gives it a plain 3D array mode.
    {"Thin3DThinPrt", AM::Array3DTiledThin1, MT::Thin, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 2, 64},
    {"Thick1DThick", AM::Array1DTiledThick, MT::Thick, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {"Thick2DThick", AM::Array2DTiledThick, MT::Thick, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {"Thick3DThick", AM::Array3DTiledThick, MT::Thick, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 1, 64},
    {"ThickThickPrt", AM::ArrayPrtTiledThick, MT::Thick, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 1, 64},
    {"Thick2DThickPrt", AM::ArrayPrt2DTiledThick, MT::Thick, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {"Thick3DThickPrt", AM::ArrayPrt3DTiledThick, MT::Thick, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 1, 64},
    {"Thick2DXThick", AM::Array2DTiledXThick, MT::Thick, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {"Thick3DXThick", AM::Array3DTiledXThick, MT::Thick, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 1, 64},
    kNoTileMode, kNoTileMode, kNoTileMode, kNoTileMode,
    {"DisplayLinearGeneral", AM::ArrayLinearGeneral, MT::Display, PC::P2, PC::P2, 1, 64},
}};

struct MacroTileModeInfo {
    u32 bank_height;
    u32 num_banks;
    u32 aspect;
    u32 alt_bank_height;
    u32 alt_num_banks;
    u32 alt_aspect;
};

// Bank width is 1 for every macro tile mode.
constexpr u32 kBankWidth = 1;

// Within each half of eight rows the tile footprint doubles from row to row: 64 bytes for row 0,
// 128 for row 1, 1024 for row 4. The second half must start at row 8, because
// CalculateMacrotileMode adds 8 for partially resident array modes.
constexpr std::array<MacroTileModeInfo, 16> kMacroTileModes{{
    {4, 16, 4, 4, 8, 2},
    {2, 16, 2, 4, 8, 2},
    {1, 16, 2, 2, 8, 1},
    {1, 16, 2, 2, 8, 1},
    {1, 8, 1, 1, 8, 1},
    {1, 4, 1, 1, 8, 1},
    {1, 2, 1, 1, 4, 1},
    {1, 2, 1, 1, 2, 1},
    {8, 16, 4, 4, 16, 2},
    {4, 16, 4, 4, 8, 2},
    {2, 16, 2, 2, 8, 1},
    {1, 16, 2, 1, 8, 1},
    {1, 8, 1, 1, 4, 1},
    {1, 4, 1, 1, 4, 1},
    {1, 2, 1, 1, 2, 1},
    {1, 2, 1, 1, 2, 1},
}};

constexpr u32 kNumArrayModes = 16;
// Bit n stands for array mode n. Bits 4 to 15 are set, which leaves out the two linear and the two
// 1D modes.
constexpr u32 kMacroTiledModes = 0xFFF0;
// Bits 5, 6, 9, 10, 11 and 15, the ArrayPrt modes. This mask, the one above and kThickness must
// agree with the numbering of ArrayMode.
constexpr u32 kPrtModes = 0x8E60;
constexpr std::array<u32, kNumArrayModes> kThickness{1, 1, 1, 4, 1, 1, 1, 4, 8, 4, 4, 1, 1, 4, 8, 4};

// The smallest tile footprint the bank tables know.
constexpr u32 kMinTileBytes = 64;
// Bounds in bytes for the split of non-depth modes. Depth modes bypass them, so their split can be
// as low as 64.
constexpr u32 kMinTileSplit = 256;
constexpr u32 kMaxTileSplit = 1024;

// The range test has to come first, as it guards the array read. Both the gap values 27 to 30 and
// anything from 32 up give false.
bool IsTileMode(TileMode mode) {
    const auto index = static_cast<u32>(mode);
    return index < kNumTileModeRows && !kTileModes[index].name.empty();
}

const TileModeInfo& InfoOf(TileMode mode) {
    if (!IsTileMode(mode)) {
        UNREACHABLE_MSG("Unknown tile mode = {}", static_cast<u32>(mode));
    }
    return kTileModes[static_cast<u32>(mode)];
}

const MacroTileModeInfo& InfoOf(MacroTileMode mode) {
    const auto index = static_cast<u32>(mode);
    if (index >= kMacroTileModes.size()) {
        UNREACHABLE_MSG("Unknown macro tile mode = {}", index);
    }
    return kMacroTileModes[index];
}

u32 ArrayModeIndex(ArrayMode mode) {
    const auto index = static_cast<u32>(mode);
    if (index >= kNumArrayModes) {
        UNREACHABLE_MSG("Unknown array mode = {}", index);
    }
    return index;
}

// Bytes of one micro tile at one sample: 64 elements per layer times the layers of the array mode.
// A 32-bit thin tile takes 32 * 64 * 1 / 8 = 256 bytes, a thick one with four layers 1024.
u32 TileBytes1x(ArrayMode array_mode, u32 bits_per_element) {
    return bits_per_element * 64 * GetMicroTileThickness(array_mode) / 8;
}

// The entries are matched to the TilingServices fields by position. The first and the last have
// the same signature, so swapping them would still compile. Being a namespace-scope constant, the
// object meets the lifetime that InstallTilingServices asks for.
constexpr TilingServices kServices{
    [](u32 tile_mode) { return static_cast<u32>(GetArrayMode(static_cast<TileMode>(tile_mode))); },
    [](u32 array_mode) { return IsMacroTiled(static_cast<ArrayMode>(array_mode)); },
    [](u32 tile_mode, u32 bits_per_element, u32 num_samples) {
        return static_cast<u32>(
            CalculateMacrotileMode(static_cast<TileMode>(tile_mode), bits_per_element, num_samples));
    },
    [](u32 macro_tile_mode) { return GetAltNumBanks(static_cast<MacroTileMode>(macro_tile_mode)); },
};

} // namespace

std::string_view NameOf(TileMode mode) {
    return IsTileMode(mode) ? kTileModes[static_cast<u32>(mode)].name : std::string_view{};
}

ArrayMode GetArrayMode(TileMode mode) {
    return InfoOf(mode).array_mode;
}

MicroTileMode GetMicroTileMode(TileMode mode) {
    return InfoOf(mode).micro_tile_mode;
}

PipeConfig GetPipeConfig(TileMode mode) {
    return InfoOf(mode).pipe_config;
}

PipeConfig GetAltPipeConfig(TileMode mode) {
    return InfoOf(mode).alt_pipe_config;
}

u32 GetSampleSplit(TileMode mode) {
    return InfoOf(mode).sample_split;
}

u32 GetTileSplitHw(TileMode mode) {
    return InfoOf(mode).tile_split_hw;
}

u32 GetBankWidth(MacroTileMode mode) {
    // Called just for its range check, so that a bad mode is caught here as in the other getters,
    // although the width is the same for each row.
    InfoOf(mode);
    return kBankWidth;
}

u32 GetBankHeight(MacroTileMode mode) {
    return InfoOf(mode).bank_height;
}

u32 GetNumBanks(MacroTileMode mode) {
    return InfoOf(mode).num_banks;
}

u32 GetMacrotileAspect(MacroTileMode mode) {
    return InfoOf(mode).aspect;
}

u32 GetAltBankHeight(MacroTileMode mode) {
    return InfoOf(mode).alt_bank_height;
}

u32 GetAltNumBanks(MacroTileMode mode) {
    return InfoOf(mode).alt_num_banks;
}

u32 GetAltMacrotileAspect(MacroTileMode mode) {
    return InfoOf(mode).alt_aspect;
}

// ArrayModeIndex keeps the shift amount below 16. Mode 4 shifts 0xFFF0 to 0xFFF, whose low bit is
// set; mode 3 gives 0x1FFE, whose low bit is clear.
bool IsMacroTiled(ArrayMode mode) {
    return (kMacroTiledModes >> ArrayModeIndex(mode)) & 1u;
}

// Decides by array mode and not by tile mode name, so Thin3DThinPrt, with array mode 12, counts as
// not partially resident and uses bank rows 0 to 7.
bool IsPrt(ArrayMode mode) {
    return (kPrtModes >> ArrayModeIndex(mode)) & 1u;
}

u32 GetMicroTileThickness(ArrayMode mode) {
    return kThickness[ArrayModeIndex(mode)];
}

u32 GetPipeCount(PipeConfig config) {
    switch (config) {
    case PipeConfig::P2:
        return 2;
    case PipeConfig::P8_32x32_8x16:
    case PipeConfig::P8_32x32_16x16:
        return 8;
    case PipeConfig::P16_32x32_8x16:
        return 16;
    }
    UNREACHABLE_MSG("Unknown pipe config = {}", static_cast<u32>(config));
}

u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                       u32 bits_per_element) {
    if (micro_tile_mode == MicroTileMode::Depth) {
        return GetTileSplitHw(tile_mode);
    }
    // For Thin2DThin with a sample split of 2, 32 bits give 256 * 2 = 512 bytes and stay as they
    // are; 8 bits give 128 and rise to 256; 128 bits give 2048 and fall to 1024.
    const u32 split = TileBytes1x(array_mode, bits_per_element) * GetSampleSplit(tile_mode);
    return std::clamp(split, kMinTileSplit, kMaxTileSplit);
}

MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bits_per_element, u32 num_samples) {
    // Zero is refused too, since has_single_bit(0) is false. That leaves 1, 2, 4, 8 and 16
    // samples.
    ASSERT_MSG(num_samples <= 16 && std::has_single_bit(num_samples), "Invalid sample count {}",
               num_samples);
    ASSERT_MSG(bits_per_element >= 1 && bits_per_element <= 128, "Invalid bpp {}",
               bits_per_element);
    const ArrayMode array_mode = GetArrayMode(tile_mode);
    ASSERT_MSG(IsMacroTiled(array_mode), "Tile mode not macro tiled");

    const u32 tile_bytes_1x = TileBytes1x(array_mode, bits_per_element);
    const u32 split =
        CalculateTileSplit(tile_mode, array_mode, GetMicroTileMode(tile_mode), bits_per_element);
    // Elements below 8 bits per sample (4-bit block formats) give less than one
    // smallest footprint; they use the smallest bank table row.
    const u32 tile_bytes = std::max(std::min(tile_bytes_1x * num_samples, split), kMinTileBytes);
    // Rounded-down base-2 logarithm of the footprint in units of 64 bytes. Thin2DThin at 32 bits
    // and 4 samples has min(1024, 512) = 512 bytes, so 512 / 64 = 8 and the index is 3. The
    // maximum above keeps the quotient at 1 or more; with zero the subtraction would wrap around.
    // As no split exceeds 1024, the index is at most 4 before the offset of 8.
    const u32 index = std::bit_width(tile_bytes / kMinTileBytes) - 1;
    return static_cast<MacroTileMode>(IsPrt(array_mode) ? index + 8 : index);
}

void InstallTilingRules() {
    AmdGpu::InstallTilingServices(&kServices);
}

} // namespace AmdGpu
