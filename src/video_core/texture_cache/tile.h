#pragma once

#include "common/types.h"
#include "video_core/amdgpu/tiling/tiling.h"

// Sizes of guest surface layouts: linear aligned, 1D micro-tiled and 2D/3D
// macro-tiled, each for one mip of w x h elements.
namespace VideoCore {

struct MacroTileExtents {
    u32 width;
    u32 height;
};

struct MipLayoutSize {
    u32 pitch;  // elements
    u32 height; // padded height, elements
    u64 size;   // bytes of one slice
};

// The macro tile of a tile mode in elements; (0, 0) for a tile mode that is
// not macro-tiled. `samples` 1 to 8, `bits` 8 to 128.
MacroTileExtents GetMacroTileExtents(AmdGpu::TileMode tile_mode, u32 bits, u32 samples, bool alt);

MipLayoutSize ImageSizeLinearAligned(u32 pitch, u32 height, u32 bits, u32 samples);
MipLayoutSize ImageSizeMicroTiled(u32 pitch, u32 height, u32 thickness, u32 bits, u32 samples);
MipLayoutSize ImageSizeMacroTiled(u32 pitch, u32 height, u32 thickness, u32 bits, u32 samples,
                                  AmdGpu::TileMode tile_mode, u32 mip, bool alt);

} // namespace VideoCore
