#pragma once

// Reworking a game's single-button picture (BC1) into one that shows the
// player's binding, and the BC1 decoding and encoding around it.

#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shim/quarn_prompts.h"
#include "shim/quarn_prompts_painter.h"

namespace QuarnPrompts {

struct KnownTexture;

// Decoded texels, 4 bytes each (red, green, blue, alpha), row-major; a texel
// is opaque when its alpha byte is 128 or more.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<u8> rgba;
};

using Bc1Block = std::array<u8, 8>;

// The game's tiled BC1 level 0 (width x height / 2 bytes), rows in memory order.
Picture DecodeGuestBc1(std::span<const u8> guest, int width, int height);

// The 16 texels of one block, row by row, as the GPU decodes them.
std::array<std::array<u8, 4>, 16> DecodeBc1Block(const Bc1Block& block);
Bc1Block EncodeBc1Block(const std::array<std::array<u8, 4>, 16>& texels);

// Every level of the picture's mip chain as linear BC1 blocks.
Texels EncodeBc1Chain(const Picture& picture, u32 levels);

Canvas ToCanvas(const Picture& picture);

// The reworked picture with `levels` levels; the game's own, re-encoded, when
// the analysis finds nothing to rework. `label` is never empty.
std::shared_ptr<const Texels> MakePicture(const KnownTexture& texture, std::span<const u8> guest,
                                          int width, int height, u32 levels, std::string_view label,
                                          bool controller);

} // namespace QuarnPrompts
