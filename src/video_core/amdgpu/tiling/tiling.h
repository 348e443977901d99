#pragma once

#include <string_view>

#include "common/types.h"

// The GPU's tiling tables and the calculations built on them. Pure functions
// of constant data, callable from any thread. A value outside its table is a
// programming error and ends in the unreachable path.
namespace AmdGpu {

enum class TileMode : u32 {
    Depth2DThin64 = 0,
    Depth2DThin128 = 1,
    Depth2DThin256 = 2,
    Depth2DThin512 = 3,
    Depth2DThin1K = 4,
    Depth1DThin = 5,
    Depth2DThinPrt256 = 6,
    Depth2DThinPrt1K = 7,
    DisplayLinearAligned = 8,
    Display1DThin = 9,
    Display2DThin = 10,
    DisplayThinPrt = 11,
    Display2DThinPrt = 12,
    Thin1DThin = 13,
    Thin2DThin = 14,
    Thin3DThin = 15,
    ThinThinPrt = 16,
    Thin2DThinPrt = 17,
    Thin3DThinPrt = 18,
    Thick1DThick = 19,
    Thick2DThick = 20,
    Thick3DThick = 21,
    ThickThickPrt = 22,
    Thick2DThickPrt = 23,
    Thick3DThickPrt = 24,
    Thick2DXThick = 25,
    Thick3DXThick = 26,
    DisplayLinearGeneral = 31,
};

enum class ArrayMode : u32 {
    ArrayLinearGeneral = 0,
    ArrayLinearAligned = 1,
    Array1DTiledThin1 = 2,
    Array1DTiledThick = 3,
    Array2DTiledThin1 = 4,
    ArrayPrtTiledThin1 = 5,
    ArrayPrt2DTiledThin1 = 6,
    Array2DTiledThick = 7,
    Array2DTiledXThick = 8,
    ArrayPrtTiledThick = 9,
    ArrayPrt2DTiledThick = 10,
    ArrayPrt3DTiledThin1 = 11,
    Array3DTiledThin1 = 12,
    Array3DTiledThick = 13,
    Array3DTiledXThick = 14,
    ArrayPrt3DTiledThick = 15,
};

enum class MicroTileMode : u32 {
    Display = 0,
    Thin = 1,
    Depth = 2,
    Thick = 4,
};

// Index into the bank tables: 0 to 7 for tile footprints of 64 B to 8 KiB,
// 8 to 15 the same for the partially resident array modes.
enum class MacroTileMode : u32 {
    Mode0 = 0,
    Mode1,
    Mode2,
    Mode3,
    Mode4,
    Mode5,
    Mode6,
    Mode7,
    Mode8,
    Mode9,
    Mode10,
    Mode11,
    Mode12,
    Mode13,
    Mode14,
    Mode15,
};

enum class PipeConfig : u32 {
    P2 = 0,
    P8_32x32_8x16 = 10,
    P8_32x32_16x16 = 12,
    P16_32x32_8x16 = 16,
};

// Name of a tile mode; empty for a value that is not one.
std::string_view NameOf(TileMode mode);

ArrayMode GetArrayMode(TileMode mode);
MicroTileMode GetMicroTileMode(TileMode mode);
PipeConfig GetPipeConfig(TileMode mode);
PipeConfig GetAltPipeConfig(TileMode mode);
u32 GetSampleSplit(TileMode mode);
u32 GetTileSplitHw(TileMode mode);

u32 GetBankWidth(MacroTileMode mode);
u32 GetBankHeight(MacroTileMode mode);
u32 GetNumBanks(MacroTileMode mode);
u32 GetMacrotileAspect(MacroTileMode mode);
u32 GetAltBankHeight(MacroTileMode mode);
u32 GetAltNumBanks(MacroTileMode mode);
u32 GetAltMacrotileAspect(MacroTileMode mode);

bool IsMacroTiled(ArrayMode mode);
bool IsPrt(ArrayMode mode);
u32 GetMicroTileThickness(ArrayMode mode);

u32 GetPipeCount(PipeConfig config);

// Tile split in bytes.
u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                       u32 bits_per_element);

// Bank table index of a macro-tiled mode for an element size and sample count.
MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bits_per_element, u32 num_samples);

// Hands these rules to the descriptor accessors of the GPU library.
void InstallTilingRules();

} // namespace AmdGpu
