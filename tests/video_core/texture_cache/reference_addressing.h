/*
 * Computes the byte offset of an element within a tiled mip from first principles, one coordinate
 * at a time. The constructor takes the tiling parameters from the image info, and Address then
 * picks the micro or macro tiled path. Both paths find the element's place inside its 8x8 tile
 * through ElementOffset; the macro path also works out a pipe and a bank and weaves them into the
 * offset. The object holds no state that changes after construction, so addresses can be asked for
 * in any order.
 */
#pragma once

// The guest address library's addressing, written out as a reference for
// tests: where each element of a tiled surface lies in guest memory.

#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/texture_cache/image_info.h"

namespace TileReference {

// Returns 0 or 1, so results can be combined with XOR and shifted into place.
inline u32 Bit(u32 value, u32 bit) {
    return (value >> bit) & 1;
}

// The guest address library's addressing, element size and tile mode as
// parameters: the byte offset of element (x, y, slice) of a mip from the
// mip's start.
class ReferenceAddressing {
public:
    explicit ReferenceAddressing(const VideoCore::ImageInfo& info) : bits{info.num_bits}, samples{info.num_samples} {
        array_mode = static_cast<u32>(AmdGpu::GetArrayMode(info.tile_mode));
        micro_mode = static_cast<u32>(AmdGpu::GetMicroTileMode(info.tile_mode));
        thickness = AmdGpu::GetMicroTileThickness(AmdGpu::GetArrayMode(info.tile_mode));
        macro = AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(info.tile_mode));
        bank_swizzle = info.bank_swizzle;
        if (macro) {
            // Bank dimensions, aspect and tile split only have a meaning for macro tiled modes,
            // and they depend on element size and sample count as well as on the tile mode.
            const auto mode =
                AmdGpu::CalculateMacrotileMode(info.tile_mode, info.num_bits, info.num_samples);
            pipe_config = static_cast<u32>(AmdGpu::GetPipeConfig(info.tile_mode));
            bank_width = AmdGpu::GetBankWidth(mode);
            bank_height = AmdGpu::GetBankHeight(mode);
            banks = AmdGpu::GetNumBanks(mode);
            aspect = AmdGpu::GetMacrotileAspect(mode);
            tile_split = AmdGpu::CalculateTileSplit(info.tile_mode, AmdGpu::GetArrayMode(info.tile_mode),
                                                    AmdGpu::GetMicroTileMode(info.tile_mode),
                                                    info.num_bits);
        }
    }

    // x, y, pitch and height count elements. The tile divisions truncate, so pitch and height
    // should be whole numbers of tiles: a pitch of 20 would count as 2 tiles of 8.
    u32 Address(u32 x, u32 y, u32 slice, u32 pitch, u32 height) const {
        return macro ? MacroAddress(x, y, slice, pitch, height)
                     : MicroAddress(x, y, slice, pitch, height);
    }

private:
    // Interleaves the low three bits of each coordinate into the element's index inside its micro
    // tile. Higher bits are ignored, so callers pass full surface coordinates.
    u32 PixelIndex(u32 x, u32 y, u32 z) const {
        u32 b[9]{};
        const u32 x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
        const u32 y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
        const u32 z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
        // Fills the index from its lowest bit upwards; positions not filled stay 0.
        auto set = [&b](std::initializer_list<u32> order) {
            u32 i = 0;
            for (const u32 value : order) {
                b[i++] = value;
            }
        };
        // In this mode the bit order depends on the element size. With 32 bits, x = 5 and y = 2
        // give the bits 1, 0, 0, 1, 1, 0 from the lowest up, which is index 25.
        if (micro_mode == 0) {
            switch (bits) {
            case 8: set({x0, x1, x2, y1, y0, y2}); break;
            case 16: set({x0, x1, x2, y0, y1, y2}); break;
            case 32: set({x0, x1, y0, x2, y1, y2}); break;
            case 64: set({x0, y0, x1, x2, y1, y2}); break;
            case 128: set({y0, x0, x1, x2, y1, y2}); break;
            default: break;
            }
        } else if (micro_mode == 1 || micro_mode == 2) {
            set({x0, y0, x1, y1, x2, y2});
        } else {
            if (bits == 96) {
                b[6] = x2;
                b[7] = y2;
            } else {
                set({x0, y0, x1, z0, y1, z1, x2, y2});
            }
            // A tile of 8x8x8 holds 512 elements and needs a ninth index bit; 8x8x4 fits in eight.
            if (thickness == 8) {
                b[8] = z2;
            }
        }
        u32 index = 0;
        for (u32 i = 0; i < 9; ++i) {
            index |= b[i] << i;
        }
        return index;
    }

    // Micro mode 2 keeps the samples of a pixel side by side, so the step between pixels grows
    // with the sample count: with 32 bits and 4 samples, pixel 3 starts at byte 48. In the other
    // modes the step is one element, and pixel 3 starts at byte 12.
    u32 ElementOffset(u32 x, u32 y, u32 z) const {
        const u32 pixel = PixelIndex(x, y, z);
        return micro_mode == 2 ? pixel * bits / 8 * samples : pixel * bits / 8;
    }

    // Adds up whole slices, whole tiles in row order, and the place inside the tile. With 32 bits,
    // one sample, thickness 1, micro mode 0 and pitch 64, element (13, 10) of slice 0 is in tile 1
    // * 8 + 1 = 9, so it lies at 9 * 256 + 25 * 4 = 2404.
    u32 MicroAddress(u32 x, u32 y, u32 slice, u32 pitch, u32 height) const {
        const u32 slice_bytes = (pitch * height * thickness * bits * samples + 7) / 8;
        const u32 micro_tile_bytes = 64 * thickness * bits * samples / 8;
        return (slice / thickness) * slice_bytes +
               ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes + ElementOffset(x, y, slice);
    }

    // These array modes rotate the pipe as well as the bank from slice to slice.
    bool Is3D() const {
        return array_mode >= 12 && array_mode <= 14;
    }

    u32 Pipes() const {
        return pipe_config == 0 ? 2 : 8;
    }

    // The names give the bit of the original coordinate: x3 is bit 3 of x, the lowest bit of the
    // tile column. For configuration 10, x = 8 and y = 0 set just x3, which lands in bit 1 and
    // selects pipe 2.
    u32 Pipe(u32 x, u32 y, u32 slice) const {
        const u32 tx = x / 8, ty = y / 8;
        const u32 x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2);
        const u32 y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2);
        u32 pipe = 0;
        if (pipe_config == 0) {
            pipe = x3 ^ y3;
        } else if (pipe_config == 10) {
            pipe = (x4 ^ y3 ^ x5) | (x3 ^ y4) << 1 | (x5 ^ y5) << 2;
        } else if (pipe_config == 12) {
            pipe = (x3 ^ y3 ^ x4) | (x4 ^ y4) << 1 | (x5 ^ y5) << 2;
        }
        if (Is3D()) {
            // With 8 pipes the step is 3 per slice, wrapped by the mask. With 2 pipes the formula
            // would give 0, so max keeps the step at 1.
            pipe ^= (std::max(1u, Pipes() / 2 - 1) * (slice / thickness)) & (Pipes() - 1);
        }
        return pipe;
    }

    // Coordinates are first reduced to bank-sized units, so x3 here is the lowest bit of tx and
    // not bit 3 of x as it is in Pipe.
    u32 Bank(u32 x, u32 y, u32 slice, u32 split_slice) const {
        const u32 tx = x / 8 / (bank_width * Pipes());
        const u32 ty = y / 8 / bank_height;
        const u32 x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
        const u32 y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
        u32 bank = 0;
        switch (banks) {
        case 16: bank = (x3 ^ y6) | (x4 ^ y5 ^ y6) << 1 | (x5 ^ y4) << 2 | (x6 ^ y3) << 3; break;
        case 8: bank = (x3 ^ y5) | (x4 ^ y4 ^ y5) << 1 | (x5 ^ y3) << 2; break;
        case 4: bank = (x3 ^ y4) | (x4 ^ y3) << 1; break;
        case 2: bank = x3 ^ y3; break;
        default: break;
        }
        u32 slice_rotation = 0;
        if (array_mode == 4 || array_mode == 7 || array_mode == 8) {
            // With 16 banks each slice shifts the bank by 7, with 8 banks by 3.
            slice_rotation = (banks / 2 - 1) * (slice / thickness);
        } else if (Is3D()) {
            // This is the same product as the pipe rotation, divided by the pipe count, so it
            // counts full turns around the pipes: with 8 pipes, slice 3 gives 9 / 8 = 1.
            slice_rotation = std::max(1u, Pipes() / 2 - 1) * (slice / thickness) / Pipes();
        }
        u32 split_rotation = 0;
        if (array_mode == 4 || array_mode == 6 || array_mode == 11 || array_mode == 12) {
            // Each split slice of the same tile moves to another bank, 9 further on with 16 banks.
            split_rotation = (banks / 2 + 1) * split_slice;
        }
        // The sum may run past the last bank; the mask wraps it, which relies on the bank count
        // being a power of two.
        return ((bank ^ (bank_swizzle + slice_rotation)) ^ split_rotation) & (banks - 1);
    }

    u32 MacroAddress(u32 x, u32 y, u32 slice, u32 pitch, u32 height) const {
        u32 micro_tile_bytes = 64 * thickness * bits * samples / 8;
        u32 element_offset = ElementOffset(x, y, slice);
        u32 split_slice = 0;
        u32 slices_per_tile = 1;
        // A thin tile larger than the split size is cut into pieces stored in separate slices. At
        // 32 bits and 8 samples a tile takes 2048 bytes; with a split of 1024 that makes 2 slices
        // per tile, and element offset 1500 becomes offset 476 in split slice 1.
        if (thickness == 1 && micro_tile_bytes > tile_split) {
            slices_per_tile = micro_tile_bytes / tile_split;
            split_slice = element_offset / tile_split;
            element_offset %= tile_split;
            micro_tile_bytes = tile_split;
        }
        const u32 macro_pitch = 8 * bank_width * Pipes() * aspect;
        const u32 macro_height = 8 * bank_height * banks / aspect;
        // The division leaves the share of one pipe and bank. With 8 pipes, 16 banks, bank width
        // 1, bank height 2 and aspect 2, a macro tile is 128x128 elements; at 256 bytes per micro
        // tile the share is 256 * 16 * 16 / 128 = 512 bytes.
        const u32 macro_tile_bytes =
            micro_tile_bytes * (macro_pitch / 8) * (macro_height / 8) / (Pipes() * banks);
        const u32 slice_bytes = (pitch / macro_pitch) * (height / macro_height) * macro_tile_bytes;
        // This offset runs inside a single pipe and bank: slices first, then macro tiles, then the
        // micro tile within the bank, then the element. It must stay free of pipe and bank until
        // they are inserted below.
        const u32 offset = slice_bytes * (split_slice + slices_per_tile * (slice / thickness)) +
                           ((y / macro_height) * (pitch / macro_pitch) + x / macro_pitch) *
                               macro_tile_bytes +
                           element_offset +
                           (((y / 8) % bank_height) * bank_width + (x / 8 / Pipes()) % bank_width) *
                               micro_tile_bytes;
        const bool prt = array_mode == 5 || array_mode == 6 || array_mode == 9 ||
                         array_mode == 10 || array_mode == 11 || array_mode == 15;
        // For these modes pipe and bank follow the position inside the macro tile, so the pattern
        // repeats in each one; the others use the position in the whole surface.
        const u32 px = prt ? x % macro_pitch : x;
        const u32 py = prt ? y % macro_height : y;
        const u32 pipe_bits = std::countr_zero(Pipes());
        const u32 bank_bits = std::countr_zero(banks);
        // The low 8 bits stay, pipe and bank go in above them, and the rest of the offset moves
        // up. With 8 pipes and 16 banks, offset 0x345, pipe 2 and bank 5 give 0x45 | 0x200 |
        // 0x2800 | 0x18000 = 0x1AA45.
        return (offset & 0xFF) | Pipe(px, py, slice) << 8 |
               Bank(px, py, slice, split_slice) << (8 + pipe_bits) |
               (offset >> 8) << (8 + pipe_bits + bank_bits);
    }

    u32 bits;
    u32 samples;
    u32 array_mode = 0;
    u32 micro_mode = 0;
    u32 thickness = 1;
    bool macro = false;
    u32 bank_swizzle = 0;
    // From here down the values are read only on the macro tiled path, so other surfaces keep the
    // defaults.
    u32 pipe_config = 0;
    u32 bank_width = 1;
    u32 bank_height = 1;
    u32 banks = 2;
    u32 aspect = 1;
    u32 tile_split = 256;
};

} // namespace TileReference
