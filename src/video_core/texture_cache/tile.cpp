/*
 * Computes how large one mip of a guest surface is once its pitch and height are padded to what
 * its layout demands. Macro tile sizes come from tables built once for the tile modes, sample
 * counts and element widths, and the macro-tiled size function pads to them. Small mips of a
 * macro-tiled image fall back to the micro-tiled calculation. Sizes are returned in bytes for one
 * slice, so a caller multiplies by the slice count itself.
 */
#include "video_core/texture_cache/tile.h"

#include <array>
#include <bit>
#include <cmath>

#include "common/assert.h"

namespace VideoCore {

namespace {

using AmdGpu::TileMode;

constexpr u32 kSampleRows = 4;   // 1, 2, 4, 8 samples
constexpr u32 kTileModes = 27;   // the macro-tiled modes all lie below 27
constexpr u32 kBitColumns = 5;   // 8, 16, 32, 64, 128 bits

using ExtentsTable = std::array<std::array<std::array<MacroTileExtents, kBitColumns>, kTileModes>,
                                kSampleRows>;

// Width is 8 * bank width * pipes * aspect and height is 8 * bank height * banks / aspect. With
// bank width 1, 8 pipes, aspect 2, bank height 2 and 16 banks, that is 128 x 128 elements.
MacroTileExtents ComputeExtents(TileMode tile_mode, u32 bits, u32 samples, bool alt) {
    if (!AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(tile_mode))) {
        return {0, 0};
    }
    u32 mode = static_cast<u32>(AmdGpu::CalculateMacrotileMode(tile_mode, bits, samples));
    // The partially resident 3D thin mode uses the PRT rows of the bank tables.
    if (tile_mode == TileMode::Thin3DThinPrt && mode < 8) {
        mode += 8;
    }
    const auto macro = static_cast<AmdGpu::MacroTileMode>(mode);
    const u32 pipes = AmdGpu::GetPipeCount(alt ? AmdGpu::GetAltPipeConfig(tile_mode)
                                               : AmdGpu::GetPipeConfig(tile_mode));
    const u32 aspect = alt ? AmdGpu::GetAltMacrotileAspect(macro) : AmdGpu::GetMacrotileAspect(macro);
    const u32 bank_height = alt ? AmdGpu::GetAltBankHeight(macro) : AmdGpu::GetBankHeight(macro);
    const u32 banks = alt ? AmdGpu::GetAltNumBanks(macro) : AmdGpu::GetNumBanks(macro);
    return {8 * AmdGpu::GetBankWidth(macro) * pipes * aspect, 8 * bank_height * banks / aspect};
}

ExtentsTable BuildTable(bool alt) {
    ExtentsTable table{};
    for (u32 row = 0; row < kSampleRows; ++row) {
        for (u32 mode = 0; mode < kTileModes; ++mode) {
            for (u32 column = 0; column < kBitColumns; ++column) {
                table[row][mode][column] =
                    ComputeExtents(static_cast<TileMode>(mode), 8u << column, 1u << row, alt);
            }
        }
    }
    return table;
}

// The first call builds both tables, whichever is asked for; initialisation of function statics is
// thread-safe.
const ExtentsTable& Table(bool alt) {
    static const ExtentsTable base = BuildTable(false);
    static const ExtentsTable alternate = BuildTable(true);
    return alt ? alternate : base;
}

u32 AlignUp(u32 value, u32 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

MacroTileExtents GetMacroTileExtents(TileMode tile_mode, u32 bits, u32 samples, bool alt) {
    ASSERT(samples >= 1 && samples <= 8);
    ASSERT(bits >= 8 && bits <= 128 && static_cast<u32>(tile_mode) < kTileModes);
    const u32 row = static_cast<u32>(std::log2(samples));
    // Turns the width into a column: 32 has a bit width of 6, giving 6 - 1 - 3 = 2. A width
    // between powers of two takes the lower column, so 96 uses that of 64.
    const u32 column = static_cast<u32>(std::bit_width(bits)) - 1 - 3;
    return Table(alt)[row][static_cast<u32>(tile_mode)][column];
}

MipLayoutSize ImageSizeLinearAligned(u32 pitch, u32 height, u32 bits, u32 samples) {
    const u32 bytes = (bits + 7) / 8;
    const u32 pitch_align = std::max(8u, 64u / bytes);
    const u32 slice_align = std::max(64u, 256u / bytes);
    u32 padded = AlignUp(pitch, pitch_align);
    // Widens the pitch until the slice's element count is a multiple of slice_align. At 32 bits, a
    // pitch of 100 and height 1 first pad to 112; 112 is no multiple of 64, so the pitch becomes
    // 128.
    while ((u64{samples} * height * padded) % slice_align != 0) {
        padded += pitch_align;
    }
    return {padded, height, (u64{samples} * height * padded * bits + 7) / 8};
}

MipLayoutSize ImageSizeMicroTiled(u32 pitch, u32 height, u32 thickness, u32 bits, u32 samples) {
    u32 padded = AlignUp(pitch, 8);
    const u32 padded_height = AlignUp(height, 8);
    const auto slice = [&] { return u64{padded} * padded_height * bits * samples / 8; };
    // The 256-byte rule applies to a slice times its thickness. An 8 x 8 tile of 8-bit elements
    // has 64 bytes: thickness 1 widens the pitch to 32, while thickness 4 already reaches 256 and
    // keeps 8.
    while ((slice() * thickness) % 256 != 0) {
        padded += 8;
    }
    return {padded, padded_height, slice()};
}

MipLayoutSize ImageSizeMacroTiled(u32 pitch, u32 height, u32 thickness, u32 bits, u32 samples,
                                  TileMode tile_mode, u32 mip, bool alt) {
    const MacroTileExtents extents = GetMacroTileExtents(tile_mode, bits, samples, alt);
    ASSERT(extents.width != 0 && extents.height != 0);
    // A mip below the base that is smaller than a macro tile in either direction is laid out
    // micro-tiled. Mip 0 is padded to a full macro tile instead, however small it is.
    if (mip > 0 && (pitch < extents.width || height < extents.height)) {
        return ImageSizeMicroTiled(pitch, height, thickness, bits, samples);
    }
    const u32 padded = AlignUp(pitch, extents.width);
    const u32 padded_height = AlignUp(height, extents.height);
    return {padded, padded_height, (u64{samples} * bits * padded * padded_height + 7) / 8};
}

} // namespace VideoCore
